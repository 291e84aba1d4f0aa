// The player page of the built program in headless Chromium, fed by the
// test camera and by the GStreamer RTSP server: video plays, the status line
// follows the bridge, and playback comes back by itself after the camera
// has been away.
// Usage: node playback_browser_test.mjs VISTREL TESTCAM CLIP GST_SERVER_PY ARTIFACT_DIR
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  check, finish, killAll, launchChromium, recordHlsErrors, restartablePort, sleep, start, stop, waitFor,
} from '../../support/browser_harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const [vistrelBin, testcamBin, clip, gstServer, artifacts] = process.argv.slice(2);
mkdirSync(artifacts, { recursive: true });
if (!existsSync(clip)) {
  execFileSync(path.join(here, '../../support/make_clip.sh'), [clip, '--gop', '1', '--seconds', '4']);
}

const GREEN = 'rgb(68, 255, 68)';
const RED = 'rgb(255, 68, 68)';
const UNREACHABLE = 'Camera unreachable — retrying';

async function startCamera(kind, listen, extra = []) {
  const { child, matched } = kind === 'gstreamer'
    ? start('/usr/bin/python3', [gstServer, ...extra], 'stdout', /^listening (rtsp:\/\/\S+)/, 'GStreamer server')
    : start(testcamBin, ['--clip', clip, ...(listen ? ['--listen', listen] : []), ...extra], 'stdout',
      /^listening (rtsp:\/\/\S+)/, 'test camera');
  const m = await matched;
  return { child, url: m[1], address: new URL(m[1]).host };
}

async function startBridge(rtspURL, extra = []) {
  const { child, matched } = start(vistrelBin,
    ['--rtsp', rtspURL, '--listen', '127.0.0.1:0', '--reconnect-max', '2s', '--no-ansi', ...extra], 'stderr',
    /player available at http:\/\/127\.0\.0\.1:(\d+)\//, 'vistrel');
  const m = await matched;
  return { child, port: Number(m[1]) };
}

async function statusLine(page) {
  return page.$eval('#status', (el) => ({ text: el.textContent, color: getComputedStyle(el).color }));
}

async function expectLine(page, name, text, color, timeoutMs) {
  const seen = await waitFor(async () => {
    const s = await statusLine(page);
    return { ok: s.text === text && s.color === color, ...s };
  }, timeoutMs);
  check(`${name}: status line "${text}" in ${color}`, seen.ok, JSON.stringify(seen));
}

const currentTime = (page) => page.$eval('#video', (v) => v.currentTime);

async function newPage() {
  const page = await browser.newPage();
  await page.addInitScript(recordHlsErrors);
  return page;
}

async function expectNoFatalHlsError(page, name) {
  const fatal = (await page.evaluate(() => window.hlsErrors)).filter((e) => e.fatal);
  check(`${name}: no fatal hls.js error`, fatal.length === 0, JSON.stringify(fatal));
}

// Samples the player once a second until the last `seconds` of them show
// it playing on (at least 80 % of real time), or `withinMs` has passed.
async function playsSteadily(page, seconds, withinMs) {
  const samples = [];
  return waitFor(async () => {
    samples.push(await currentTime(page));
    const n = samples.length;
    return { ok: n > seconds && samples[n - 1] - samples[n - 1 - seconds] >= seconds * 0.8, samples };
  }, withinMs, 1000);
}

// Waits until the video plays, then until it has played on for `seconds`.
// A low-latency player may wait once for the next part as it settles at the
// live edge on a busy machine; what counts is that it then plays on by
// itself, within a few seconds.
async function expectPlayback(page, name, seconds) {
  const playing = await waitFor(async () => ({ ok: (await currentTime(page)) > 0 }), 30000);
  check(`${name}: video starts`, playing.ok, 'currentTime stayed 0');
  if (!playing.ok) return;
  const steady = await playsSteadily(page, seconds, (seconds + 8) * 1000);
  check(`${name}: currentTime advances through ${seconds} s`, steady.ok, JSON.stringify(steady.samples));
  const error = await page.$eval('#video', (v) => v.error && v.error.message);
  check(`${name}: no media error`, !error, error);
}

// The player may sit at the end of the old stream's buffer for a while
// before it moves onto the new one; what counts is that it gets there by
// itself and then plays on.
async function expectResumes(page, name, seconds) {
  const since = Date.now();
  const steady = await playsSteadily(page, seconds, 40000);
  check(`${name}: playback resumes and advances through ${seconds} s`, steady.ok, JSON.stringify(steady.samples));
  if (steady.ok) console.log(`# ${name}: playing steadily ${Date.now() - since} ms after new segments came`);
}

const segmentPrefix = (u) => u.match(/\/hls\/([0-9a-f]{12})_video1_seg\d+\.mp4/)?.[1];

const userDataDir = mkdtempSync(path.join(tmpdir(), 'vistrel-chromium-'));
let browser;
try {
  browser = await launchChromium(userDataDir);

  // The test camera, then its loss and return.
  {
    let cam = await startCamera('testcam', `127.0.0.1:${await restartablePort()}`);
    const bridge = await startBridge(cam.url);
    const page = await newPage();
    const prefixes = [];
    const hosts = new Set();
    page.on('request', (r) => {
      if (!r.url().startsWith('http')) return;
      hosts.add(new URL(r.url()).host);
      const p = segmentPrefix(r.url());
      if (p && !prefixes.includes(p)) prefixes.push(p);
    });
    await page.goto(`http://127.0.0.1:${bridge.port}/`);
    await expectPlayback(page, 'test camera', 10);
    await expectLine(page, 'test camera', 'Live', GREEN, 4000);
    await page.screenshot({ path: path.join(artifacts, 'bridge-testcam-playing.png') });

    await stop(cam.child);
    await expectLine(page, 'camera away', UNREACHABLE, RED, 8000);
    cam = await startCamera('testcam', cam.address);
    await expectLine(page, 'camera back', 'Live', GREEN, 12000);
    const resumed = await waitFor(async () => ({ ok: prefixes.length >= 2, prefixes }), 30000);
    check('camera back: segments of a new stream are fetched', resumed.ok, JSON.stringify(resumed));
    await expectResumes(page, 'camera back', 4);
    await expectNoFatalHlsError(page, 'camera away and back');
    await page.screenshot({ path: path.join(artifacts, 'bridge-testcam-resumed.png') });
    check('no request left the machine', [...hosts].every((h) => h === `127.0.0.1:${bridge.port}`),
      JSON.stringify([...hosts]));
    await page.close();
    await stop(bridge.child);
    await stop(cam.child);
  }

  // A camera nobody here wrote.
  {
    const cam = await startCamera('gstreamer');
    const bridge = await startBridge(cam.url);
    const page = await newPage();
    await page.goto(`http://127.0.0.1:${bridge.port}/`);
    await expectPlayback(page, 'GStreamer', 10);
    await expectLine(page, 'GStreamer', 'Live', GREEN, 4000);
    await expectNoFatalHlsError(page, 'GStreamer');
    await page.screenshot({ path: path.join(artifacts, 'bridge-gstreamer-playing.png') });
    await page.close();
    await stop(bridge.child);
    await stop(cam.child);
  }

  // Parameter sets only in the stream, none in the description; then the
  // low-latency playlist against both cameras.
  for (const [name, kind, camArgs, bridgeArgs] of [
    ['in-band parameter sets, test camera', 'testcam', ['--sprop', 'none'], []],
    ['in-band parameter sets, GStreamer', 'gstreamer', ['--no-sprop'], []],
    ['low latency, test camera', 'testcam', [], ['--low-latency']],
    ['low latency, GStreamer', 'gstreamer', [], ['--low-latency']],
  ]) {
    const cam = await startCamera(kind, undefined, camArgs);
    const bridge = await startBridge(cam.url, bridgeArgs);
    const page = await newPage();
    let parts = 0;
    page.on('request', (r) => { if (/_part\d+|\.m4s/.test(r.url())) parts += 1; });
    await page.goto(`http://127.0.0.1:${bridge.port}/`);
    await expectPlayback(page, name, 6);
    await expectLine(page, name, 'Live', GREEN, 4000);
    await expectNoFatalHlsError(page, name);
    if (bridgeArgs.includes('--low-latency')) console.log(`# ${name}: ${parts} part requests`);
    if (camArgs.includes('--no-sprop')) {
      check(`${name}: the description had no parameter sets`, cam.child.log.includes('sprop-parameter-sets removed'));
    }
    await page.close();
    await stop(bridge.child);
    await stop(cam.child);
  }
} catch (e) {
  check('browser test ran', false, e.stack || String(e));
} finally {
  await browser?.close();
  killAll();
  rmSync(userDataDir, { recursive: true, force: true });
}
finish();
