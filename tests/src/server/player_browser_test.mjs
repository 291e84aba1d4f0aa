// The player page in headless Chromium against the real server, with a
// status record scripted through the test server's standard input.
// Usage: node player_browser_test.mjs PLAYER_TEST_SERVER ARTIFACT_DIR
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../../web/package.json'));
const { chromium } = require('playwright-core');

const [serverBin, artifacts] = process.argv.slice(2);
mkdirSync(artifacts, { recursive: true });

const GREY = 'rgb(102, 102, 102)';
const GREEN = 'rgb(68, 255, 68)';
const RED = 'rgb(255, 68, 68)';

const server = spawn(serverBin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: server.stdout });
const pending = [];
lines.on('line', (l) => pending.shift()?.(l));
const nextLine = () => new Promise((resolve) => pending.push(resolve));
async function command(text) {
  const reply = nextLine();
  server.stdin.write(text + '\n');
  if ((await reply) !== 'ok') throw new Error(`server did not take ${text}`);
}

const userDataDir = mkdtempSync(path.join(tmpdir(), 'vistrel-chromium-'));
let browser;
let failures = 0;
let passes = 0;
function check(what, ok, detail) {
  console.log(`${ok ? 'ok' : 'FAIL'} - ${what}${ok ? '' : ': ' + detail}`);
  if (ok) passes++;
  else failures++;
}

async function statusLine(page) {
  return page.$eval('#status', (el) => ({ text: el.textContent, color: getComputedStyle(el).color }));
}

async function waitForLine(page, text, color, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let seen;
  while (Date.now() < deadline) {
    seen = await statusLine(page);
    if (seen.text === text && seen.color === color) return seen;
    await new Promise((r) => setTimeout(r, 100));
  }
  return seen;
}

async function expectLine(page, name, text, color, timeoutMs) {
  const seen = await waitForLine(page, text, color, timeoutMs);
  check(`${name}: "${text}" in ${color}`, seen.text === text && seen.color === color, JSON.stringify(seen));
  await page.screenshot({ path: path.join(artifacts, `player-${name}.png`) });
}

try {
  const port = Number((await nextLine()).split(' ')[1]);
  const url = `http://127.0.0.1:${port}/`;
  // A fresh profile each run, so nothing cached or remembered plays a part.
  browser = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 800, height: 500 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(new URL(r.url()).host));

  // Hold the first status answer so that the state before it can be seen.
  let release;
  const held = new Promise((r) => { release = r; });
  let first = true;
  await page.route('**/api/status', async (route) => {
    if (first) {
      first = false;
      await held;
    }
    await route.continue();
  });

  await command('state connecting 0');
  const opened = Date.now();
  await page.goto(url);
  await expectLine(page, 'before-first-answer', 'Connecting...', GREY, 1000);
  release();
  await expectLine(page, 'not-connected', 'connecting', RED, 2000);
  check('first status requested at once, not after one poll interval', Date.now() - opened < 2500,
    `${Date.now() - opened} ms`);
  check('hls.js loaded from this server', await page.evaluate(() => typeof Hls !== 'undefined'), 'Hls undefined');

  await command('state streaming 1');
  await expectLine(page, 'streaming', 'streaming', GREEN, 4500);

  await command('stop');
  await expectLine(page, 'server-stopped', 'Server unavailable', RED, 4500);

  await command('state reconnecting 0');
  await command('start');
  await expectLine(page, 'recovered', 'reconnecting', RED, 4500);

  check('no request left the machine', requests.every((h) => h === `127.0.0.1:${port}`),
    JSON.stringify([...new Set(requests)]));

  // Without hls.js the status line still works.
  const bare = await browser.newPage();
  await bare.route('**/assets/**', (route) => route.abort());
  await bare.goto(url);
  await expectLine(bare, 'without-hlsjs', 'reconnecting', RED, 2000);
} catch (e) {
  check('browser test ran', false, e.stack || String(e));
} finally {
  await browser?.close();
  server.stdin.end('quit\n');
  rmSync(userDataDir, { recursive: true, force: true });
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
