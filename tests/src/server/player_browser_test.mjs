// The player page in headless Chromium against the real server, with a
// status record scripted through the test server's standard input: the
// status line, a phone-sized screen, a path prefix as a proxy adds it, and
// the retry of the browser's own HLS player.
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
const launchOptions = {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
};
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

const fontSize = (page) => page.$eval('#status', (el) => parseFloat(getComputedStyle(el).fontSize));

async function waitForRequest(seen, pathname, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline && !seen.includes(pathname)) await new Promise((r) => setTimeout(r, 100));
}

async function waitForCount(list, n, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline && list.length < n) await new Promise((r) => setTimeout(r, 100));
  return list.length >= n;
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
  browser = await chromium.launchPersistentContext(userDataDir, { ...launchOptions, viewport: { width: 800, height: 500 } });
  const page = await browser.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(new URL(r.url()).host));

  // Hold the first status answer so that the state before it can be seen.
  let release;
  const held = new Promise((r) => { release = r; });
  let first = true;
  let firstAskedAt = 0;
  await page.route('**/api/status', async (route) => {
    if (first) {
      first = false;
      firstAskedAt = Date.now();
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
  check('first status requested at once, not after one poll interval', firstAskedAt - opened < 2500,
    `${firstAskedAt - opened} ms`);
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
  await bare.close();

  await command('state streaming 1');
  await page.setViewportSize({ width: 1280, height: 720 });
  await expectLine(page, 'desktop', 'streaming', GREEN, 4500);
  check('desktop: status text 12 px', (await fontSize(page)) === 12, await fontSize(page));
  await page.close();

  // A phone: the page is laid out at the phone's width, not at the 980 px
  // of a page without a viewport, the status is readable, and the video
  // plays in the page rather than taking over the screen.
  const phoneDir = mkdtempSync(path.join(tmpdir(), 'vistrel-phone-'));
  const phoneContext = await chromium.launchPersistentContext(phoneDir, {
    ...launchOptions,
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 3,
    isMobile: true,
    hasTouch: true,
  });
  try {
    const mobile = await phoneContext.newPage();
    await mobile.goto(url);
    await expectLine(mobile, 'phone', 'streaming', GREEN, 4500);
    const layout = await mobile.evaluate(() => ({
      width: document.documentElement.clientWidth,
      playsinline: document.getElementById('video').hasAttribute('playsinline'),
      video: document.getElementById('video').getBoundingClientRect().width,
    }));
    check('phone: laid out at the phone width', layout.width === 390, JSON.stringify(layout));
    check('phone: video plays inline', layout.playsinline, JSON.stringify(layout));
    check('phone: video as wide as the screen', layout.video === 390, JSON.stringify(layout));
    const size = await fontSize(mobile);
    check('phone: status text at least 16 px', size >= 16, size);
  } finally {
    await phoneContext.close();
    rmSync(phoneDir, { recursive: true, force: true });
  }

  // Behind a proxy under a path prefix: every request stays under it.
  const prefixed = await browser.newPage();
  const prefixSeen = [];
  await prefixed.route(`http://127.0.0.1:${port}/**`, async (route) => {
    const u = new URL(route.request().url());
    prefixSeen.push(u.pathname);
    if (!u.pathname.startsWith('/cam/front/')) return route.fulfill({ status: 404, body: 'outside the prefix' });
    u.pathname = u.pathname.slice('/cam/front'.length);
    const response = await route.fetch({ url: u.toString() });
    await route.fulfill({ response });
  });
  await prefixed.goto(`http://127.0.0.1:${port}/cam/front/`);
  await expectLine(prefixed, 'prefix', 'streaming', GREEN, 4500);
  await waitForRequest(prefixSeen, '/cam/front/hls/index.m3u8', 3000);
  check('prefix: hls.js loaded under the prefix', await prefixed.evaluate(() => typeof Hls !== 'undefined'), 'Hls undefined');
  check('prefix: every request under the prefix', prefixSeen.every((p) => p.startsWith('/cam/front/')),
    JSON.stringify(prefixSeen));
  check('prefix: playlist requested under the prefix', prefixSeen.includes('/cam/front/hls/index.m3u8'),
    JSON.stringify(prefixSeen));
  await prefixed.close();

  // A browser that plays HLS itself (hls.js withheld, the media element
  // claiming HLS): the playlist answers 503 here, so the player fails and
  // must load it again 2 s later, and again after that.
  const native = await browser.newPage();
  await native.addInitScript(() => {
    const canPlayType = HTMLMediaElement.prototype.canPlayType;
    HTMLMediaElement.prototype.canPlayType = function (type) {
      return /mpegurl/i.test(type) ? 'maybe' : canPlayType.call(this, type);
    };
  });
  await native.route('**/assets/**', (route) => route.abort());
  const playlistAt = [];
  native.on('request', (r) => {
    if (new URL(r.url()).pathname === '/hls/index.m3u8') playlistAt.push(Date.now());
  });
  await native.goto(url);
  const retried = await waitForCount(playlistAt, 3, 9000);
  const gaps = playlistAt.slice(1).map((t, i) => t - playlistAt[i]);
  check('native HLS: playlist loaded again after each failure', retried, JSON.stringify(gaps));
  check('native HLS: 2 s between attempts', gaps.length > 0 && gaps.every((g) => g >= 1800 && g < 4000),
    JSON.stringify(gaps));
  await native.close();
} catch (e) {
  check('browser test ran', false, e.stack || String(e));
} finally {
  await browser?.close();
  server.stdin.end('quit\n');
  rmSync(userDataDir, { recursive: true, force: true });
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
