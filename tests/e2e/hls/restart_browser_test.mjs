// hls.js in headless Chromium, on the program's player page, keeps playing
// while the camera goes away and comes back: the video's time never runs
// backwards, pictures of the new attempt are shown, and no media error
// is raised.
// Usage: node restart_browser_test.mjs VISTREL TESTCAM CLIP ARTIFACT_DIR [low-latency]
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  check, finish, killAll, launchChromium, restartablePort, sleep, start, stop, waitFor,
} from '../../support/browser_harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const [vistrelBin, testcamBin, clip, artifacts, mode] = process.argv.slice(2);
const lowLatency = mode === 'low-latency';
mkdirSync(artifacts, { recursive: true });
if (!existsSync(clip)) {
  execFileSync(path.join(here, '../../support/make_clip.sh'), [clip, '--gop', '1', '--seconds', '4']);
}


async function startCamera(listen) {
  const { child, matched } = start(testcamBin, ['--clip', clip, ...(listen ? ['--listen', listen] : [])],
    'stdout', /^listening (rtsp:\/\/\S+)/, 'test camera');
  const m = await matched;
  return { child, url: m[1], address: new URL(m[1]).host };
}

const userDataDir = mkdtempSync(path.join(tmpdir(), 'vistrel-chromium-'));
let browser;
try {
  browser = await launchChromium(userDataDir);

  let cam = await startCamera(`127.0.0.1:${await restartablePort()}`);
  const { child: bridge, matched } = start(vistrelBin,
    ['--rtsp', cam.url, '--listen', '127.0.0.1:0', '--reconnect-max', '2s', '--no-ansi',
      ...(lowLatency ? ['--low-latency'] : [])], 'stderr',
    /player available at http:\/\/127\.0\.0\.1:(\d+)\//, 'vistrel');
  const port = Number((await matched)[1]);

  const page = await browser.newPage();
  const segments = [];
  page.on('request', (r) => {
    // Whole segments, or with --low-latency their parts.
    const m = r.url().match(/\/hls\/([0-9a-f]{12})_video1_seg(\d+)(?:_part\d+)?\.mp4/);
    if (m) segments.push({ prefix: m[1], number: Number(m[2]) });
  });
  await page.goto(`http://127.0.0.1:${port}/`);

  // Samples the video's clock every 250 ms for as long as the test runs.
  const samples = [];
  const sampler = setInterval(async () => {
    try {
      samples.push(await page.$eval('#video', (v) => ({ t: v.currentTime, error: v.error && v.error.message })));
    } catch { /* the page is closing */ }
  }, 250);
  const now = () => samples.at(-1)?.t ?? 0;

  const playing = await waitFor(async () => ({ ok: now() > 4, t: now() }), 40000);
  check('plays before the restart', playing.ok, JSON.stringify(playing));
  // How far from live the player aims; hls.js adds to it after a stall.
  const aim = () => page.evaluate(() => window.vistrelHls?.targetLatency ?? null);
  const aimBefore = await aim();

  await stop(cam.child);
  const timeAtLoss = now();
  await sleep(3000);
  cam = await startCamera(cam.address);
  const firstAfter = await waitFor(async () => {
    const prefixes = [...new Set(segments.map((s) => s.prefix))];
    return { ok: prefixes.length >= 2, prefixes };
  }, 30000);
  check('segments of the new attempt are fetched', firstAfter.ok, JSON.stringify(firstAfter));
  const resumed = await waitFor(async () => ({ ok: now() > timeAtLoss + 6, t: now(), timeAtLoss }), 40000);
  check('plays on through the new attempt', resumed.ok, JSON.stringify(resumed));
  // The stall was the camera's, not this viewer's network: the picture
  // goes back as close to live as it was.
  const aimed = await waitFor(async () => {
    const aimAfter = await aim();
    return { ok: aimBefore !== null && aimAfter !== null && Math.abs(aimAfter - aimBefore) < 0.01, aimBefore, aimAfter };
  }, 10000);
  check('the player aims as close to live as before the camera went away', aimed.ok, JSON.stringify(aimed));
  await page.screenshot({ path: path.join(artifacts, `hls-restart-resumed${lowLatency ? '-low-latency' : ''}.png`) });
  clearInterval(sampler);

  const backwards = samples.findIndex((s, i) => i > 0 && s.t + 0.05 < samples[i - 1].t);
  check('the video time never runs backwards', backwards < 0,
    JSON.stringify(samples.slice(Math.max(0, backwards - 3), backwards + 3)));
  const errors = samples.filter((s) => s.error);
  check('no media error', errors.length === 0, JSON.stringify(errors[0]));
  const numbers = segments.map((s) => s.number);
  const decreasing = numbers.findIndex((n, i) => i > 0 && n < numbers[i - 1]);
  check('segment numbers only go on', decreasing < 0, JSON.stringify(numbers));

  await page.close();
  await stop(bridge);
  await stop(cam.child);
} catch (e) {
  check('browser test ran', false, e.stack || String(e));
} finally {
  await browser?.close();
  killAll();
  rmSync(userDataDir, { recursive: true, force: true });
}
finish();
