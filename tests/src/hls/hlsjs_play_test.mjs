// hls.js in headless Chromium plays the muxer's live stream from the player
// page: the video's current time must advance by at least 10 s. With
// --low-latency the server makes parts, and hls.js must fetch them.
// Usage: node hlsjs_play_test.mjs PLAY_SERVER [--low-latency]
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../../web/package.json'));
const { chromium } = require('playwright-core');

const lowLatency = process.argv[3] === '--low-latency';
const server = spawn(process.argv[2], lowLatency ? ['--low-latency'] : [], { stdio: ['pipe', 'pipe', 'inherit'] });
const firstLine = new Promise((resolve) => createInterface({ input: server.stdout }).once('line', resolve));
const userDataDir = mkdtempSync(path.join(tmpdir(), 'vistrel-hlsjs-'));
let browser;
let ok = false;
try {
  const port = Number((await firstLine).split(' ')[1]);
  browser = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--autoplay-policy=no-user-gesture-required',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage();
  const foreign = [];
  let parts = 0;
  page.on('request', (r) => {
    if (/_part\d+\.mp4/.test(r.url())) parts++;
    const u = new URL(r.url());
    if (u.protocol.startsWith('http') && u.hostname !== '127.0.0.1') foreign.push(r.url());
  });
  const hlsErrors = [];
  // The favicon's 404 is the page's business, not the stream's.
  page.on('console', (m) => { if (m.type() === 'error' && !/404/.test(m.text())) hlsErrors.push(m.text()); });
  await page.goto(`http://127.0.0.1:${port}/`);
  const deadline = Date.now() + 60000;
  let start = null;
  let now = 0;
  while (Date.now() < deadline) {
    now = await page.$eval('#video', (v) => v.currentTime);
    if (start === null && now > 0) start = now;
    if (start !== null && now - start >= 10) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  const advanced = start === null ? 0 : now - start;
  ok = advanced >= 10 && foreign.length === 0 && (!lowLatency || parts > 0);
  console.log(`${ok ? 'ok' : 'FAIL'} - current time advanced ${advanced.toFixed(2)} s, ${parts} parts fetched` +
    (foreign.length ? `; requests off loopback: ${foreign.join(' ')}` : '') +
    (hlsErrors.length ? `; console errors: ${hlsErrors.join(' | ')}` : ''));
} catch (e) {
  console.log(`FAIL - ${e.stack || e}`);
} finally {
  if (browser) await browser.close();
  server.stdin.end();
  await new Promise((r) => server.once('exit', r));
  rmSync(userDataDir, { recursive: true, force: true });
}
process.exit(ok ? 0 : 1);
