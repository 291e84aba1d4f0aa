// The camera's sound in the player page of the built program, in headless
// Chromium: the page starts muted, its sound button turns the sound on and
// hls.js decodes it; a stream without sound, or a camera that offers sound
// and sends none, says so instead, and sound that stops does not stop the
// picture.
// Usage: node sound_browser_test.mjs VISTREL TESTCAM SCRATCH_DIR ARTIFACT_DIR
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  check, finish, killAll, launchChromium, recordHlsErrors, start, stop, waitFor,
} from '../../support/browser_harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const [vistrelBin, testcamBin, scratch, artifacts] = process.argv.slice(2);
mkdirSync(artifacts, { recursive: true });
// G.711, so that the sound the browser decodes is the program's own AAC.
const clip = path.join(scratch, 'browser-sound.h264');
const sound = path.join(scratch, 'browser-sound.pcma');
if (!existsSync(clip) || !existsSync(sound)) {
  execFileSync(path.join(here, '../../support/make_clip.sh'),
    [clip, '--seconds', '2', '--size', '320x240', '--flash', '1', '--audio', sound, '--audio-codec', 'pcma']);
}

async function startBridge(rtspURL, extra = []) {
  const { child, matched } = start(vistrelBin,
    ['--rtsp', rtspURL, '--listen', '127.0.0.1:0', '--no-ansi', ...extra], 'stderr',
    /player available at http:\/\/127\.0\.0\.1:(\d+)\//, 'vistrel');
  const m = await matched;
  return { child, port: Number(m[1]) };
}

// A test camera whose sound pauses as --audio-gap says, a bridge on it with
// `extra` flags, and a page on that bridge.
async function gapCamera(gap, name, extra = []) {
  const { child, matched } = start(testcamBin,
    ['--clip', clip, '--audio', sound, '--audio-codec', 'pcma', '--audio-gap', gap],
    'stdout', /^listening (rtsp:\/\/\S+)/, name);
  const bridge = await startBridge((await matched)[1], extra);
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${bridge.port}/`);
  return {
    page,
    close: async () => {
      await page.close();
      await stop(bridge.child);
      await stop(child);
    },
  };
}

const soundControls = (page) => page.evaluate(() => {
  const b = document.getElementById('sound');
  const none = document.getElementById('nosound');
  const v = document.getElementById('video');
  return {
    button: !b.hidden && b.offsetWidth > 0 ? b.textContent : null,
    none: !none.hidden && none.offsetWidth > 0 ? none.textContent : null,
    muted: v.muted,
    decoded: v.webkitAudioDecodedByteCount,
    time: v.currentTime,
    status: document.getElementById('status').textContent,
  };
});

const userDataDir = mkdtempSync(path.join(tmpdir(), 'vistrel-chromium-'));
let browser;
try {
  browser = await launchChromium(userDataDir);
  const { child: cam, matched } = start(testcamBin, ['--clip', clip, '--audio', sound, '--audio-codec', 'pcma'],
    'stdout', /^listening (rtsp:\/\/\S+)/, 'test camera');
  const url = (await matched)[1];

  {
    const bridge = await startBridge(url);
    const page = await browser.newPage();
    await page.addInitScript(recordHlsErrors);
    await page.goto(`http://127.0.0.1:${bridge.port}/`);
    const offered = await waitFor(async () => {
      const s = await soundControls(page);
      return { ok: s.button === 'Sound on' && s.time > 0, ...s };
    }, 30000);
    check('sound: the page plays muted and offers "Sound on"', offered.ok && offered.muted && offered.none === null,
      JSON.stringify(offered));
    await page.click('#sound');
    const on = await soundControls(page);
    check('sound: the button unmutes and then offers "Sound off"', !on.muted && on.button === 'Sound off',
      JSON.stringify(on));
    const grows = await waitFor(async () => {
      const s = await soundControls(page);
      return { ok: s.decoded > on.decoded && s.time > on.time + 2, from: on.decoded, ...s };
    }, 15000);
    check('sound: hls.js decodes sound after the click', grows.ok, JSON.stringify(grows));
    await page.screenshot({ path: path.join(artifacts, 'bridge-sound-on.png') });
    const errors = await page.evaluate(() => window.hlsErrors);
    check('sound: no hls.js error', errors.length === 0, JSON.stringify(errors));
    await page.close();
    await stop(bridge.child);
  }

  {
    const bridge = await startBridge(url, ['--audio=false']);
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${bridge.port}/`);
    const quiet = await waitFor(async () => {
      const s = await soundControls(page);
      return { ok: s.none === 'no sound' && s.button === null && s.status === 'Live', ...s };
    }, 30000);
    check('no sound: the page says "no sound" and offers no button', quiet.ok, JSON.stringify(quiet));
    await page.screenshot({ path: path.join(artifacts, 'bridge-no-sound.png') });
    await page.close();
    await stop(bridge.child);
  }

  {
    // At low latency the sound of a part may end a little before its
    // picture, and hls.js then stood still at a segment's end for some
    // 5 s, most minutes. Any stall of 3 s or more is that.
    const bridge = await startBridge(url, ['--low-latency']);
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${bridge.port}/`);
    const began = await waitFor(async () => ({ ok: (await soundControls(page)).time > 0 }), 30000);
    check('low latency with sound: the page plays', began.ok);
    let last = (await soundControls(page)).time;
    let still = 0;
    let longest = 0;
    for (let i = 0; i < 160; i++) {
      await page.waitForTimeout(250);
      const t = (await soundControls(page)).time;
      still = t - last < 0.05 ? still + 250 : 0;
      longest = Math.max(longest, still);
      last = t;
    }
    check('low latency with sound: no stall of 3 s or more in 40 s', longest < 3000,
      `the picture stood still for ${longest} ms`);
    await page.close();
    await stop(bridge.child);
  }
  await stop(cam);

  {
    // Sound that stops for good 4 s in while the picture goes on, at low
    // latency where the page keeps least in hand: the picture plays on.
    const { page, close } = await gapCamera('4:1000', 'quiet camera', ['--low-latency']);
    const playing = await waitFor(async () => {
      const s = await soundControls(page);
      return { ok: s.time > 0, ...s };
    }, 30000);
    check('sound stops: the page plays', playing.ok, JSON.stringify(playing));
    // Well past the stop, which left the picture standing where it began.
    await page.waitForTimeout(6000);
    const past = await soundControls(page);
    await page.waitForTimeout(4000);
    const later = await soundControls(page);
    check('sound stops: the picture goes on playing', later.time > past.time + 3 && later.status === 'Live',
      JSON.stringify({ from: past.time, ...later }));
    await close();
  }

  {
    // A camera that offers sound and sends none (its microphone switched
    // off): the picture plays, and once the program has given up waiting
    // the page says "no sound" rather than offer silence.
    const { page, close } = await gapCamera('0:1000', 'mute camera');
    const mute = await waitFor(async () => {
      const s = await soundControls(page);
      return { ok: s.none === 'no sound' && s.button === null && s.time > 0 && s.status === 'Live', ...s };
    }, 40000);
    check('microphone off: the picture plays and the page says "no sound"', mute.ok, JSON.stringify(mute));
    await page.screenshot({ path: path.join(artifacts, 'bridge-microphone-off.png') });
    await close();
  }
} catch (e) {
  check('browser test ran', false, e.stack || String(e));
} finally {
  await browser?.close();
  killAll();
  rmSync(userDataDir, { recursive: true, force: true });
}
finish();
