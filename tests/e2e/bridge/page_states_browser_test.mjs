// What the player page says at each moment of a camera's life, on a phone
// and on a desktop at once: a camera that takes the connection and says
// nothing, one that refuses it, one that plays, the same camera killed
// mid-stream, and the program itself gone. Each state is checked in words,
// with its text readable on black, and kept as a screenshot per screen.
// Usage: node page_states_browser_test.mjs VISTREL TESTCAM CLIP ARTIFACT_DIR
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { check, finish, killAll, launchChromium, start, stop, waitFor } from '../../support/browser_harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const [vistrelBin, testcamBin, clip, artifacts] = process.argv.slice(2);
mkdirSync(artifacts, { recursive: true });
// A small camera: it must still fill a desktop screen.
if (!existsSync(clip)) {
  execFileSync(path.join(here, '../../support/make_clip.sh'), [clip, '--size', '640x360', '--seconds', '4']);
}

const CONNECTING = 'Connecting to the camera…';
const UNREACHABLE = 'Camera unreachable — retrying';
const SCREENS = { phone: { width: 390, height: 844 }, desktop: { width: 1280, height: 800 } };

// Every word the status line takes, with the video's time when it took it.
const recordWords = () => {
  window.wordsSeen = [];
  document.addEventListener('DOMContentLoaded', () => {
    const status = document.getElementById('status');
    const video = document.getElementById('video');
    const note = () => window.wordsSeen.push({ text: status.textContent, t: video.currentTime });
    note();
    new MutationObserver(note).observe(status, { childList: true, characterData: true, subtree: true });
  });
};

// What a viewer sees: the words, the latency figure, the box of the
// picture, and the lowest contrast of any text shown against the black page.
const view = (page) => page.evaluate(() => {
  const luminance = (css) => {
    const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (el) => (luminance(getComputedStyle(el).color) + 0.05) / 0.05;
  const texts = ['status', 'reason', 'behind'].map((id) => document.getElementById(id)).filter((el) => el.textContent);
  const stage = document.querySelector('.stage').getBoundingClientRect();
  const video = document.getElementById('video');
  return {
    status: document.getElementById('status').textContent,
    reason: document.getElementById('reason').textContent,
    behind: document.getElementById('behind').textContent,
    contrast: Math.min(...texts.map(contrast)),
    edge: (luminance(getComputedStyle(document.querySelector('.stage')).borderTopColor) + 0.05) / 0.05,
    stage: { x: Math.round(stage.x), y: Math.round(stage.y), w: Math.round(stage.width), h: Math.round(stage.height) },
    picture: { w: video.videoWidth, h: video.videoHeight },
    time: video.currentTime,
    title: document.title,
    scrolls: document.documentElement.scrollHeight > innerHeight || document.documentElement.scrollWidth > innerWidth,
  };
});

// Waits on both screens for `ok`, then checks the words and the text's
// contrast and keeps a screenshot of each.
async function expectState(pages, name, ok, timeoutMs) {
  const seen = {};
  for (const [screen, page] of Object.entries(pages)) {
    const v = await waitFor(async () => {
      const v = await view(page);
      return { ...v, ok: ok(v) };
    }, timeoutMs);
    seen[screen] = v;
    check(`${name} (${screen}): "${v.status}"`, v.ok, JSON.stringify(v));
    check(`${name} (${screen}): text contrast at least 4.5:1`, v.contrast >= 4.5, v.contrast);
    await page.screenshot({ path: path.join(artifacts, `${name}-${screen}.png`) });
  }
  return seen;
}

// Takes connections and never answers, as a camera still booting may.
function silentCamera() {
  const sockets = new Set();
  const server = net.createServer((s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    close: () => new Promise((r) => { server.close(r); for (const s of sockets) s.destroy(); }),
  })));
}

const userDataDir = mkdtempSync(path.join(tmpdir(), 'vistrel-chromium-'));
let browser;
try {
  browser = await launchChromium(userDataDir);
  const silent = await silentCamera();
  const cameraHost = `127.0.0.1:${silent.port}`;
  const { child: bridge, matched } = start(vistrelBin,
    ['--rtsp', `rtsp://watcher:s3cret@${cameraHost}/stream`, '--listen', '127.0.0.1:0',
      '--reconnect-max', '1s', '--no-ansi'], 'stderr',
    /player available at http:\/\/127\.0\.0\.1:(\d+)\//, 'vistrel');
  const port = Number((await matched)[1]);

  const pages = {};
  const missing = [];
  for (const [screen, size] of Object.entries(SCREENS)) {
    const page = await browser.newPage();
    await page.setViewportSize(size);
    await page.addInitScript(recordWords);
    page.on('response', (r) => {
      if (r.status() === 404 && !new URL(r.url()).pathname.startsWith('/hls/')) missing.push(r.url());
    });
    await page.goto(`http://127.0.0.1:${port}/`);
    pages[screen] = page;
  }

  const connecting = await expectState(pages, 'connecting',
    (v) => v.status === CONNECTING && v.behind === '' && v.title === `${cameraHost} — vistrel`, 4000);
  for (const [screen, v] of Object.entries(connecting)) {
    check(`${screen}: a 16:9 box before the first picture`, Math.abs(v.stage.w / v.stage.h - 16 / 9) < 0.01,
      JSON.stringify(v.stage));
    check(`${screen}: the title names the camera's host and no credentials`, !/watcher|s3cret/.test(v.title),
      v.title);
    check(`${screen}: an edge of at least 3:1 around the picture`, v.edge >= 3, v.edge);
    check(`${screen}: nothing to scroll`, !v.scrolls, JSON.stringify(v));
  }
  check('phone: the picture spans the screen', connecting.phone.stage.w === SCREENS.phone.width,
    JSON.stringify(connecting.phone.stage));
  check('desktop: the picture takes most of the screen', connecting.desktop.stage.w >= 1100,
    JSON.stringify(connecting.desktop.stage));

  // The camera hangs up and its port then refuses: a failed attempt before
  // any picture is told as such, with the reason.
  await silent.close();
  await expectState(pages, 'refused',
    (v) => v.status === UNREACHABLE && /refused/i.test(v.reason) && v.behind === '', 8000);

  const cam = start(testcamBin, ['--clip', clip, '--listen', cameraHost], 'stdout', /^listening /, 'test camera');
  await cam.matched;
  const live = await expectState(pages, 'live',
    (v) => v.status === 'Live' && /^\d+\.\d s behind live$/.test(v.behind) && v.reason === '', 30000);
  for (const [screen, v] of Object.entries(live)) {
    check(`${screen}: no layout jump when the picture comes`,
      JSON.stringify(v.stage) === JSON.stringify(connecting[screen].stage),
      `${JSON.stringify(connecting[screen].stage)} then ${JSON.stringify(v.stage)}`);
    check(`${screen}: a 640×360 picture fills a box of its own shape`,
      v.picture.w === 640 && v.picture.h === 360 && Math.abs(v.stage.w / v.stage.h - 640 / 360) < 0.01,
      JSON.stringify(v));
    const words = await pages[screen].evaluate(() => window.wordsSeen);
    const early = words.find((w) => w.text === 'Live' && w.t === 0);
    check(`${screen}: "Live" only once the picture moves`, !early, JSON.stringify(words));
    check(`${screen}: never "reconnecting" before the first connection`,
      words.every((w) => !/reconnecting/i.test(w.text)), JSON.stringify(words));
  }

  // Killed, not stopped: the connection is cut with no word from the camera.
  cam.child.kill('SIGKILL');
  await expectState(pages, 'camera-lost', (v) => v.status === UNREACHABLE && v.reason !== '' && v.behind === '', 10000);

  await stop(bridge);
  await expectState(pages, 'server-unavailable', (v) => v.status === 'Server unavailable' && v.behind === '', 8000);
  check('no request answered 404 (an icon included)', missing.length === 0, JSON.stringify(missing));
} catch (e) {
  check('browser test ran', false, e.stack || String(e));
} finally {
  await browser?.close();
  killAll();
  rmSync(userDataDir, { recursive: true, force: true });
}
finish();
