// What the player page says when the browser cannot decode the camera's
// codec: headless Chromium has no H.265 decoder, so an H.265 stream must
// bring words into the box instead of black, on a phone and a desktop, by
// both of the page's ways to play (hls.js and the browser's own player).
// The page is served here with a made-up status record and playlist, as the
// words depend on nothing else; with a vistrel binary and the GStreamer
// camera given, the real program's H.265 output is shown too.
// Usage: node h265_page_browser_test.mjs PLAYER_HTML HLSJS_DIR ARTIFACT_DIR [VISTREL GST_SERVER]
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { check, finish, killAll, launchChromium, start, stop, waitFor } from '../../support/browser_harness.mjs';

const [playerHtml, hlsjsDir, artifacts, vistrelBin, gstServer] = process.argv.slice(2);
mkdirSync(artifacts, { recursive: true });

const SCREENS = { phone: { width: 390, height: 844 }, desktop: { width: 1280, height: 800 } };
const H265_STATUS = 'Cannot play H.265 here';
const H265_WORDS = "This camera sends H.265, which this browser cannot play. Open the page in Safari, or set the camera's stream to H.264.";

// The page, hls.js, a status record of a streaming camera and a multivariant
// playlist whose CODECS the test sets.
function fakeServer() {
  const page = readFileSync(playerHtml);
  const hlsjs = readFileSync(path.join(hlsjsDir, 'dist/hls.min.js'));
  const version = JSON.parse(readFileSync(path.join(hlsjsDir, 'package.json'))).version;
  const state = { codecs: 'hvc1.1.6.L93.B0' };
  const server = http.createServer((req, res) => {
    const send = (code, type, body) => {
      res.writeHead(code, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      res.end(body);
    };
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/') return send(200, 'text/html; charset=utf-8', page);
    if (url.pathname === `/assets/hls-${version}.min.js`) return send(200, 'text/javascript', hlsjs);
    if (url.pathname === '/api/status') {
      return send(200, 'application/json', JSON.stringify({
        state: 'streaming', connected: true, rtsp_url: 'rtsp://192.0.2.7:554/main', transport: 'tcp',
        audio_codec: 'pcma',
      }));
    }
    if (url.pathname === '/hls/index.m3u8') {
      return send(200, 'application/vnd.apple.mpegurl', '#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n' +
        `#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=320x240,CODECS="${state.codecs}"\nstream.m3u8\n`);
    }
    return send(404, 'text/plain', 'not found');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    state, port: server.address().port, close: () => new Promise((r) => server.close(r)),
  })));
}

// What a viewer sees: the status line, the words in the box and whether the
// box shows them, the spinner, the words' contrast on their background, and
// whether the words fit in the box without scrolling the page.
const view = (page) => page.evaluate(() => {
  const luminance = (css) => {
    const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const box = document.getElementById('unplayable');
  const style = getComputedStyle(box);
  const l1 = luminance(style.color);
  const l2 = luminance(style.backgroundColor);
  const stage = document.querySelector('.stage').getBoundingClientRect();
  return {
    status: document.getElementById('status').textContent,
    statusRole: document.getElementById('status').getAttribute('role'),
    words: box.hidden ? '' : box.innerText.replace(/\s+/g, ' ').trim(),
    spinner: !document.getElementById('veil').hidden,
    soundControl: !document.getElementById('sound').hidden || !document.getElementById('nosound').hidden,
    contrast: (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05),
    fits: box.scrollHeight <= box.clientHeight + 1 && box.getBoundingClientRect().height <= stage.height + 1,
    scrolls: document.documentElement.scrollHeight > innerHeight || document.documentElement.scrollWidth > innerWidth,
  };
});

async function expectWords(pages, name, timeoutMs) {
  for (const [screen, page] of Object.entries(pages)) {
    const v = await waitFor(async () => {
      const v = await view(page);
      return { ...v, ok: v.status === H265_STATUS && v.words === H265_WORDS };
    }, timeoutMs);
    check(`${name} (${screen}): the box says why there is no picture`, v.ok, JSON.stringify(v));
    check(`${name} (${screen}): the status line is announced`, v.statusRole === 'status', v.statusRole);
    check(`${name} (${screen}): no spinner over the words`, !v.spinner, JSON.stringify(v));
    check(`${name} (${screen}): no sound control for a picture that cannot play`, !v.soundControl, JSON.stringify(v));
    check(`${name} (${screen}): the words fit in the box, nothing to scroll`, v.fits && !v.scrolls, JSON.stringify(v));
    check(`${name} (${screen}): contrast at least 4.5:1`, v.contrast >= 4.5, v.contrast);
    await page.screenshot({ path: path.join(artifacts, `${name}-${screen}.png`) });
  }
}

async function openPages(browser, url, initScript) {
  const pages = {};
  for (const [screen, size] of Object.entries(SCREENS)) {
    const page = await browser.newPage();
    await page.setViewportSize(size);
    if (initScript) await page.addInitScript(initScript);
    await page.goto(url);
    pages[screen] = page;
  }
  return pages;
}

const closeAll = async (pages) => { for (const p of Object.values(pages)) await p.close(); };

// The browser's own HLS player, as Safari has: no hls.js, and the HLS type
// answered. Every other type keeps Chromium's own answer.
const nativeOnly = () => {
  Object.defineProperty(window, 'Hls', { configurable: false, get: () => undefined, set: () => {} });
  const real = HTMLMediaElement.prototype.canPlayType;
  HTMLMediaElement.prototype.canPlayType = function (type) {
    return type === 'application/vnd.apple.mpegurl' ? 'maybe' : real.call(this, type);
  };
};

const userDataDir = mkdtempSync(path.join(tmpdir(), 'vistrel-chromium-'));
let browser;
let fake;
try {
  browser = await launchChromium(userDataDir);
  const supported = await (await browser.newPage()).evaluate(
    () => MediaSource.isTypeSupported('video/mp4; codecs="hvc1.1.6.L93.B0"'));
  if (supported) {
    // A Chromium with an H.265 decoder plays the stream; nothing to say then.
    console.log('this Chromium decodes H.265: the words are not expected here');
  } else {
    fake = await fakeServer();
    const base = `http://127.0.0.1:${fake.port}/`;

    let pages = await openPages(browser, base);
    await expectWords(pages, 'h265-hlsjs', 8000);
    // The camera is switched to H.264: the words go at the next look.
    fake.state.codecs = 'avc1.42c01e';
    for (const [screen, page] of Object.entries(pages)) {
      const v = await waitFor(async () => {
        const v = await view(page);
        return { ...v, ok: v.words === '' && v.status !== H265_STATUS };
      }, 15000);
      check(`camera switched to H.264 (${screen}): the words go`, v.ok, JSON.stringify(v));
    }
    await closeAll(pages);

    // An H.264 stream never brings the words, however long it takes to come.
    pages = await openPages(browser, base);
    await new Promise((r) => setTimeout(r, 3000));
    for (const [screen, page] of Object.entries(pages)) {
      const v = await view(page);
      check(`h264 (${screen}): no words about the codec`, v.words === '' && v.status !== H265_STATUS, JSON.stringify(v));
    }
    await closeAll(pages);

    fake.state.codecs = 'hvc1.1.6.L93.B0,mp4a.40.2';
    pages = await openPages(browser, base, nativeOnly);
    await expectWords(pages, 'h265-native', 8000);
    await closeAll(pages);

    if (vistrelBin && gstServer) {
      // The program's own output of an H.265 camera.
      const cam = start('/usr/bin/python3', [gstServer, '--h265', '--fps', '25'], 'stdout', /^listening (\S+)/,
        'GStreamer camera');
      const camURL = (await cam.matched)[1];
      const { child: bridge, matched } = start(vistrelBin,
        ['--rtsp', camURL, '--h265', '--listen', '127.0.0.1:0', '--no-ansi'], 'stderr',
        /player available at http:\/\/127\.0\.0\.1:(\d+)\//, 'vistrel');
      const port = Number((await matched)[1]);
      pages = await openPages(browser, `http://127.0.0.1:${port}/`);
      await expectWords(pages, 'h265-vistrel', 30000);
      await closeAll(pages);
      await stop(bridge);
      await stop(cam.child);
    }
  }
} catch (e) {
  check('browser test ran', false, e.stack || String(e));
} finally {
  await browser?.close();
  await fake?.close();
  killAll();
  rmSync(userDataDir, { recursive: true, force: true });
}
finish();
