// The player page in headless Chromium against the real server, with a
// status record scripted through the test server's standard input: the
// status line, a phone-sized screen, a path prefix as a proxy adds it, and
// the retry of the browser's own HLS player, and a live stream played at
// its edge: how far behind it is, and the way back after a pause, a hidden
// tab and a stall.
// Usage: node player_browser_test.mjs PLAYER_TEST_SERVER ARTIFACT_DIR
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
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

const NEUTRAL = 'rgb(221, 221, 221)';
const GREEN = 'rgb(68, 255, 68)';
const RED = 'rgb(255, 68, 68)';
const CONNECTING = 'Connecting to the camera…';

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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A live camera made up by the test: 1 s segments cut from a clip, the
// newest published each second in a window of twelve, each dated as if shot
// one second before it was published. The camera-to-screen delay of the
// picture is then Date.now() minus its programme date, a figure the page
// does not compute itself.
function makeLiveStream() {
  const dir = mkdtempSync(path.join(tmpdir(), 'vistrel-live-'));
  const count = 120;
  execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=30',
    '-t', String(count), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    '-x264-params', 'keyint=30:min-keyint=30:scenecut=0', '-f', 'hls', '-hls_time', '1', '-hls_list_size', '0',
    '-hls_segment_type', 'fmp4', '-hls_fmp4_init_filename', 'init.mp4',
    '-hls_segment_filename', path.join(dir, 'seg%d.m4s'), path.join(dir, 'index.m3u8')]);
  const windowSize = 12;
  const t0 = Date.now();
  let held = null;
  const newest = () => Math.min(count - 1, windowSize - 1 + Math.floor((Date.now() - t0) / 1000));
  const shotAt = (i) => new Date(t0 + (i - windowSize) * 1000).toISOString();
  function playlist() {
    const last = newest();
    const first = Math.max(0, last - windowSize + 1);
    let out = '#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n' +
      `#EXT-X-MEDIA-SEQUENCE:${first}\n#EXT-X-MAP:URI="init.mp4"\n`;
    for (let i = first; i <= last; i++) {
      out += `#EXT-X-PROGRAM-DATE-TIME:${shotAt(i)}\n#EXTINF:1.000,\nseg${i}.m4s\n`;
    }
    return out;
  }
  async function serve(route) {
    const name = path.basename(new URL(route.request().url()).pathname);
    if (name === 'index.m3u8') {
      return route.fulfill({ status: 200, contentType: 'application/vnd.apple.mpegurl', body: playlist() });
    }
    if (held) await held;
    return route.fulfill({ status: 200, contentType: 'video/mp4', body: readFileSync(path.join(dir, name)) });
  }
  return {
    serve,
    // Media requests wait this long: the player runs dry and stalls.
    hold(ms) { held = sleep(ms).then(() => { held = null; }); },
    close() { rmSync(dir, { recursive: true, force: true }); },
  };
}

// What the page shows beside the status line, and the delay it should show.
async function liveFigures(page) {
  return page.evaluate(() => {
    const date = window.vistrelHls?.playingDate;
    const video = document.getElementById('video');
    return {
      shown: document.getElementById('behind').textContent,
      delay: date ? (Date.now() - date.getTime()) / 1000 : null,
      playing: !video.paused && video.currentTime > 0,
    };
  });
}

async function waitForFigures(page, ok, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let seen;
  do {
    seen = await liveFigures(page);
    if (ok(seen)) break;
    await sleep(200);
  } while (Date.now() < deadline);
  return seen;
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

async function waitForTitle(page, title, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline && (await page.title()) !== title) await sleep(100);
  return page.title();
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
  await expectLine(page, 'before-first-answer', CONNECTING, NEUTRAL, 1000);
  release();
  await expectLine(page, 'not-connected', CONNECTING, NEUTRAL, 2000);
  const titled = await waitForTitle(page, 'camera — vistrel', 2000);
  check('the title names the camera\'s host from the first answer', titled === 'camera — vistrel', titled);
  check('first status requested at once, not after one poll interval', firstAskedAt - opened < 2500,
    `${firstAskedAt - opened} ms`);
  check('hls.js loaded from this server', await page.evaluate(() => typeof Hls !== 'undefined'), 'Hls undefined');

  // The bridge streams, but no picture plays here: still no "Live".
  await command('state streaming 1');
  await sleep(2500);
  await expectLine(page, 'streaming', CONNECTING, NEUTRAL, 200);

  await command('stop');
  await expectLine(page, 'server-stopped', 'Server unavailable', RED, 4500);

  await command('state reconnecting 0');
  await command('start');
  await expectLine(page, 'recovered', CONNECTING, NEUTRAL, 4500);

  check('no request left the machine', requests.every((h) => h === `127.0.0.1:${port}`),
    JSON.stringify([...new Set(requests)]));

  // Without hls.js the status line still works.
  const bare = await browser.newPage();
  await bare.route('**/assets/**', (route) => route.abort());
  await bare.goto(url);
  await expectLine(bare, 'without-hlsjs', CONNECTING, NEUTRAL, 2000);
  await bare.close();

  await command('state streaming 1');
  await page.setViewportSize({ width: 1280, height: 720 });
  await expectLine(page, 'desktop', CONNECTING, NEUTRAL, 4500);
  check('desktop: status text at least 16 px', (await fontSize(page)) >= 16, await fontSize(page));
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
    await expectLine(mobile, 'phone', CONNECTING, NEUTRAL, 4500);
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
  await expectLine(prefixed, 'prefix', CONNECTING, NEUTRAL, 4500);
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
  // The player's own loads; the page also fetches the playlist to read its
  // codecs, which is no attempt to play.
  native.on('request', (r) => {
    if (new URL(r.url()).pathname === '/hls/index.m3u8' && r.resourceType() !== 'fetch') playlistAt.push(Date.now());
  });
  await native.goto(url);
  const retried = await waitForCount(playlistAt, 3, 9000);
  const gaps = playlistAt.slice(1).map((t, i) => t - playlistAt[i]);
  check('native HLS: playlist loaded again after each failure', retried, JSON.stringify(gaps));
  check('native HLS: 2 s between attempts', gaps.length > 0 && gaps.every((g) => g >= 1800 && g < 4000),
    JSON.stringify(gaps));
  await native.close();

  // At the live edge. hls.js aims three 1 s segments behind the edge, and
  // the newest picture is one second old when published: about 4 s from
  // camera to screen. A picture that did not come back would be 10 s or more
  // behind after each of the interruptions below.
  const live = makeLiveStream();
  const edge = await browser.newPage();
  try {
    await edge.route('**/hls/**', live.serve);
    await edge.goto(url);
    const NEAR_S = 6.5;
    const near = (f) => f.playing && f.delay !== null && f.delay < NEAR_S;
    let seen = await waitForFigures(edge, (f) => near(f) && f.shown !== '', 20000);
    check('live: plays near the edge', near(seen), JSON.stringify(seen));
    await sleep(1500);
    seen = await liveFigures(edge);
    const shown = seen.shown.match(/^(\d+\.\d) s behind live$/);
    // The page measures from the playlist's edge, which is up to one
    // segment younger than the picture's camera time.
    check('live: shows how far behind live', shown && Math.abs(Number(shown[1]) - (seen.delay - 0.5)) < 1.5,
      JSON.stringify(seen));
    const besideStatus = await edge.evaluate(() => {
      const a = document.getElementById('status').getBoundingClientRect();
      const b = document.getElementById('behind').getBoundingClientRect();
      return Math.abs(a.top - b.top) < 2 && b.left >= a.right;
    });
    check('live: figure beside the status line', besideStatus, 'not on the status line');
    const line = await statusLine(edge);
    check('live: the status line says "Live"', line.text === 'Live' && line.color === GREEN, JSON.stringify(line));
    await edge.screenshot({ path: path.join(artifacts, 'player-live.png') });

    const interruptions = [
      ['paused and played again', async () => {
        await edge.evaluate(() => document.getElementById('video').pause());
        await sleep(7000);
        await edge.evaluate(() => document.getElementById('video').play());
      }],
      ['back from a hidden tab', async () => {
        // A tab in the background falls behind; here the picture is put
        // back by hand while the page believes itself hidden.
        await edge.evaluate(() => {
          Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
          document.dispatchEvent(new Event('visibilitychange'));
          const video = document.getElementById('video');
          video.currentTime = Math.max(video.seekable.start(0), video.currentTime - 4);
        });
        await sleep(3000);
        await edge.evaluate(() => {
          Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
          document.dispatchEvent(new Event('visibilitychange'));
        });
      }],
      ['after a stall', async () => {
        live.hold(8000);
        await sleep(8000);
      }],
    ];
    // Playing faster also closes the gap, but slowly: only a jump brings the
    // picture back within a few seconds.
    for (const [name, interrupt] of interruptions) {
      await interrupt();
      seen = await waitForFigures(edge, near, 3500);
      check(`live: ${name}, returns near the edge`, near(seen), JSON.stringify(seen));
    }
  } finally {
    await edge.close();
    live.close();
  }
} catch (e) {
  check('browser test ran', false, e.stack || String(e));
} finally {
  await browser?.close();
  server.stdin.end('quit\n');
  rmSync(userDataDir, { recursive: true, force: true });
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
