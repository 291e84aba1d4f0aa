// Plays the player page of one bridge in N headless Chromium pages and
// prints one JSON line: the camera-to-screen delay (wall clock minus the
// programme date of the picture each page shows), sampled every 100 ms over
// the window, and the bridge's CPU and peak resident memory meanwhile.
// Usage: node viewers.mjs URL BRIDGE_PID VIEWERS SECONDS
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../web/package.json'));
const { chromium } = require('playwright-core');

const [url, pid, viewers, seconds] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// utime + stime in clock ticks; the command name may hold spaces, so the
// fields are counted from after its closing parenthesis.
function cpuTicks() {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]);
}
const rssKiB = () => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);

const delayOf = (page) => page.evaluate(() => {
  const date = window.vistrelHls?.playingDate;
  const video = document.getElementById('video');
  return date && !video.paused ? (Date.now() - date.getTime()) / 1000 : null;
});

function quantile(sorted, q) {
  if (!sorted.length) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

const userDataDir = mkdtempSync(path.join(tmpdir(), 'vistrel-bench-chromium-'));
const browser = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 640, height: 480 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--autoplay-policy=no-user-gesture-required',
    // Pages beside the first are background tabs, which Chromium would
    // otherwise slow down or stop playing.
    '--disable-background-media-suspend', '--disable-renderer-backgrounding',
    '--disable-background-timer-throttling', '--disable-backgrounding-occluded-windows'],
});
try {
  const pages = [];
  for (let i = 0; i < Number(viewers); i++) {
    const page = await browser.newPage();
    await page.goto(url);
    pages.push(page);
  }
  const deadline = Date.now() + 30000;
  while ((await delayOf(pages[0])) === null) {
    if (Date.now() > deadline) throw new Error('the first viewer never played');
    await sleep(200);
  }
  // Let the players settle on the distance they aim for.
  await sleep(4000);

  const first = [];
  const all = [];
  let peak = 0;
  const c0 = cpuTicks();
  const t0 = Date.now();
  while (Date.now() - t0 < Number(seconds) * 1000) {
    const delays = await Promise.all(pages.map(delayOf));
    if (delays[0] !== null) first.push(delays[0]);
    for (const d of delays) if (d !== null) all.push(d);
    peak = Math.max(peak, rssKiB());
    await sleep(100);
  }
  const elapsed = (Date.now() - t0) / 1000;
  const ticks = cpuTicks() - c0;
  first.sort((a, b) => a - b);
  all.sort((a, b) => a - b);
  const hz = Number(process.env.CLK_TCK || 100);
  console.log(JSON.stringify({
    median: quantile(first, 0.5),
    p10: quantile(first, 0.1),
    p90: quantile(first, 0.9),
    allMedian: quantile(all, 0.5),
    allP90: quantile(all, 0.9),
    samples: first.length,
    cpuPercent: (ticks / hz / elapsed) * 100,
    rssMiB: peak / 1024,
  }));
} finally {
  await browser.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
