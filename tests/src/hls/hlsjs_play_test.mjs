// hls.js in headless Chromium plays the muxer's live stream from the player
// page: the video's current time must advance by at least 10 s. With
// --low-latency the server makes parts, and hls.js must fetch them.
// --watch S then watches S more seconds of play, across many segment
// boundaries: the picture must never stand still for more than a second.
// --restart S has the camera go away every S seconds: no request for a
// media file may fail and hls.js may report no fragment error (stalls while
// the camera is away are expected and not counted, and so are blocking
// reloads that hls.js gives up on meanwhile).
// Usage: node hlsjs_play_test.mjs PLAY_SERVER [--low-latency] [--fps N] [--restart S] [--watch S]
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

const args = process.argv.slice(3);
const option = (name) => { const i = args.indexOf(name); return i >= 0 ? Number(args[i + 1]) : 0; };
const lowLatency = args.includes('--low-latency');
const watch = option('--watch');
const restart = option('--restart');
const serverArgs = args.filter((a, i) => a !== '--watch' && args[i - 1] !== '--watch');
const server = spawn(process.argv[2], serverArgs, { stdio: ['pipe', 'pipe', 'inherit'] });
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
  const failed = [];
  let parts = 0;
  page.on('response', (r) => {
    if (/\/hls\/.*\.mp4/.test(r.url()) && r.status() >= 400) failed.push(`${r.status()} ${r.url()}`);
  });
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
  let report = '';
  if (ok && watch > 0) {
    // hls.js's own errors, from here on.
    await page.evaluate(() => {
      window.loadErrors = [];
      window.vistrelHls.on('hlsError', (e, d) => { if (/^frag(LoadError|LoadTimeOut|ParsingError)/.test(d.details)) window.loadErrors.push(d.details); });
    });
    // Sampled every 50 ms: a stall is the time the picture stood still.
    let longest = 0, still = 0, last = now;
    const until = Date.now() + watch * 1000;
    let before = Date.now();
    const first = now;
    while (Date.now() < until) {
      await new Promise((r) => setTimeout(r, 50));
      const t = await page.$eval('#video', (v) => v.currentTime);
      const at = Date.now();
      if (t > last) {
        still = 0;
      } else {
        still += at - before;
        longest = Math.max(longest, still);
      }
      last = t;
      before = at;
    }
    const loadErrors = await page.evaluate(() => window.loadErrors);
    const played = last - first;
    if (restart > 0) {
      ok = failed.length === 0 && loadErrors.length === 0 && played > watch / 2;
    } else {
      ok = longest <= 1000 && played > watch - 2;
    }
    report = `; watched ${watch} s: played ${played.toFixed(2)} s, longest stall ${(longest / 1000).toFixed(2)} s` +
      (failed.length ? `; failed requests: ${failed.join(' ')}` : '') +
      (loadErrors.length ? `; hls.js load errors: ${loadErrors.join(' ')}` : '');
  }
  console.log(`${ok ? 'ok' : 'FAIL'} - current time advanced ${advanced.toFixed(2)} s, ${parts} parts fetched` + report +
    (foreign.length ? `; requests off loopback: ${foreign.join(' ')}` : '') +
    (!report && failed.length ? `; failed requests: ${failed.join(' ')}` : '') +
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
