// Watches the player page in one headless Chromium for SECONDS and prints one
// JSON line: every stall (the picture not moving for 250 ms or more while
// the page means to play), hls.js errors by detail, and the camera-to-screen
// delay sampled every second.
// Usage: node ll_soak.mjs URL SECONDS
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../web/package.json'));
const { chromium } = require('playwright-core');

const [url, seconds] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs in the page: a 50 ms sampler of the picture's position, so that a
// stall is timed by the page's own clock rather than by this script's
// round trips.
function watch() {
  const video = document.getElementById('video');
  const w = { stalls: [], errors: {}, since: null, last: -1, lastMove: performance.now(), started: false };
  window.soak = w;
  const hookErrors = () => {
    if (!window.vistrelHls) return setTimeout(hookErrors, 100);
    window.vistrelHls.on('hlsError', (e, d) => { w.errors[d.details] = (w.errors[d.details] || 0) + 1; });
  };
  hookErrors();
  setInterval(() => {
    const now = performance.now();
    const t = video.currentTime;
    if (t !== w.last) {
      if (w.since !== null && now - w.since >= 250) w.stalls.push({ at: w.since / 1000, seconds: (now - w.since) / 1000 });
      w.since = null;
      w.last = t;
      w.lastMove = now;
      if (t > 0) w.started = true;
    } else if (w.started && w.since === null && now - w.lastMove >= 250) {
      w.since = w.lastMove;
    }
  }, 50);
}

const userDataDir = mkdtempSync(path.join(tmpdir(), 'vistrel-soak-chromium-'));
const browser = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1280, height: 800 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--autoplay-policy=no-user-gesture-required'],
});
try {
  const page = await browser.newPage();
  await page.goto(url);
  await page.evaluate(watch);
  const delays = [];
  const t0 = Date.now();
  let lastReport = t0;
  while (Date.now() - t0 < Number(seconds) * 1000) {
    await sleep(1000);
    const d = await page.evaluate(() => {
      const date = window.vistrelHls?.playingDate;
      const video = document.getElementById('video');
      return date && !video.paused ? (Date.now() - date.getTime()) / 1000 : null;
    });
    if (d !== null) delays.push(d);
    if (Date.now() - lastReport >= 60000) {
      lastReport = Date.now();
      const s = await page.evaluate(() => window.soak.stalls.length);
      console.error(`soak: ${Math.round((Date.now() - t0) / 1000)} s, ${s} stall(s) so far, delay ${d?.toFixed(2)} s`);
    }
  }
  const w = await page.evaluate(() => {
    const s = window.soak;
    // A stall still open at the end counts with its length so far.
    if (s.since !== null) s.stalls.push({ at: s.since / 1000, seconds: (performance.now() - s.since) / 1000, open: true });
    return { stalls: s.stalls, errors: s.errors, started: s.started };
  });
  delays.sort((a, b) => a - b);
  const q = (p) => (delays.length ? delays[Math.min(delays.length - 1, Math.floor(p * delays.length))] : null);
  const lengths = w.stalls.map((s) => s.seconds);
  console.log(JSON.stringify({
    started: w.started,
    stalls: lengths.length,
    stallsOver1s: lengths.filter((s) => s > 1).length,
    longestStall: lengths.length ? Math.max(...lengths) : 0,
    stalledSeconds: lengths.reduce((a, b) => a + b, 0),
    stallList: w.stalls.slice(0, 20),
    errors: w.errors,
    delayMedian: q(0.5), delayP90: q(0.9), delayMax: delays.length ? delays[delays.length - 1] : null,
    samples: delays.length,
  }));
} finally {
  await browser.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
