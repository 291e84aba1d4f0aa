// nginx, configured exactly as the README shows, in front of the built
// program fed by the test camera: many viewers cost one upstream fetch per
// segment, the page works under the README's path prefix, and hls.js plays
// through the proxy across a camera reconnect without a fatal error while
// the stream is steady. Then the same with --low-latency: hls.js plays the
// parts through the proxy, blocking reloads reach the program with their
// query, and many viewers waiting on the same hinted part cost one upstream
// fetch of it.
// Usage: node proxy_browser_test.mjs VISTREL TESTCAM CLIP README NGINX ARTIFACT_DIR
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  check, finish, killAll, launchChromium, recordHlsErrors, restartablePort, sleep, start, stop, waitFor,
} from '../../support/browser_harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const [vistrelBin, testcamBin, clip, readme, nginxBin, artifacts] = process.argv.slice(2);
mkdirSync(artifacts, { recursive: true });
if (!existsSync(clip)) {
  execFileSync(path.join(here, '../../support/make_clip.sh'), [clip, '--gop', '1', '--seconds', '4']);
}

const PREFIX = '/cams/frontdoor/';
const GREEN = 'rgb(68, 255, 68)';


async function startCamera(listen) {
  const { child, matched } = start(testcamBin, ['--clip', clip, ...(listen ? ['--listen', listen] : [])],
    'stdout', /^listening (rtsp:\/\/\S+)/, 'test camera');
  const m = await matched;
  return { child, url: m[1], address: new URL(m[1]).host };
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The README's nginx block with only the addresses and the cache folder
// put in for this machine; a README that no longer holds them fails here.
function proxyConfig(work, nginxPort, vistrelPort) {
  // The caching proxy's block: the one that declares the cache.
  const block = [...readFileSync(readme, 'utf8').matchAll(/```nginx\n([\s\S]*?)```/g)]
    .find((m) => m[1].includes('proxy_cache_path'));
  if (!block) throw new Error('README has no nginx block with a cache');
  let conf = block[1];
  for (const [from, to] of [
    [/\/var\/cache\/nginx\/vistrel/g, `${work}/cache`],
    [/listen 80;/g, `listen 127.0.0.1:${nginxPort};`],
    [/127\.0\.0\.1:8000/g, `127.0.0.1:${vistrelPort}`],
    // Unchanged, but the test asks for this prefix.
    [new RegExp(`location ${PREFIX} `, 'g'), `location ${PREFIX} `],
  ]) {
    if (!from.test(conf)) throw new Error(`README nginx block lacks ${from}`);
    conf = conf.replace(from, to);
  }
  return `daemon off;
worker_processes 2;
pid ${work}/nginx.pid;
error_log ${work}/error.log;
events { worker_connections 1024; }
http {
  log_format fetches '$request_uri $status $upstream_addr $upstream_cache_status $request_time $http_user_agent';
  access_log ${work}/access.log fetches;
  client_body_temp_path ${work}/tmp;
  proxy_temp_path ${work}/tmp;
  fastcgi_temp_path ${work}/tmp;
  uwsgi_temp_path ${work}/tmp;
  scgi_temp_path ${work}/tmp;
${conf}
}
`;
}

const segmentRe = /[0-9a-f]{12}_video1_seg\d+\.mp4/g;
const mediaRe = /[0-9a-f]{12}_video1_seg\d+(?:_part\d+)?\.mp4/;
const hintRe = /#EXT-X-PRELOAD-HINT:TYPE=PART,URI="([0-9a-f]{12}_video1_seg(\d+)_part(\d+)\.mp4)"/;

function startBridge(cameraUrl, extra = []) {
  const { child, matched } = start(vistrelBin,
    ['--rtsp', cameraUrl, '--listen', '127.0.0.1:0', '--reconnect-max', '2s', '--no-ansi', ...extra], 'stderr',
    /player available at http:\/\/127\.0\.0\.1:(\d+)\//, 'vistrel');
  return matched.then((m) => ({ child, port: Number(m[1]) }));
}

// nginx with the README's block in a folder of its own, once the program's
// status comes through it.
async function startProxy(dir, vistrelPort, label) {
  // nginx workers drop root and must be able to use the cache.
  for (const d of [dir, `${dir}/tmp`, `${dir}/cache`]) {
    mkdirSync(d, { recursive: true });
    chmodSync(d, 0o777);
  }
  const port = await freePort();
  writeFileSync(`${dir}/nginx.conf`, proxyConfig(dir, port, vistrelPort));
  const nginx = start(nginxBin, ['-c', `${dir}/nginx.conf`, '-e', `${dir}/error.log`], 'stderr', null, 'nginx');
  nginx.matched.catch(() => {});
  const base = `http://127.0.0.1:${port}${PREFIX}`;
  const up = await waitFor(async () => {
    try {
      const r = await fetch(`${base}api/status`);
      return { ok: r.status === 200 && (await r.json()).state === 'streaming' };
    } catch (e) {
      return { ok: false, error: String(e) };
    }
  }, 30000);
  check(`status through the proxy under the prefix${label}`, up.ok,
    JSON.stringify(up) + readFileSync(`${dir}/error.log`, 'utf8'));
  const accessLog = () => readFileSync(`${dir}/access.log`, 'utf8').split('\n').filter(Boolean).map((line) => {
    const [uri, status, upstream, cache, seconds, ...agent] = line.split(' ');
    return { uri, status, upstream: upstream !== '-', cache, seconds: Number(seconds), agent: agent.join(' ') };
  });
  return { child: nginx.child, port, base, accessLog };
}

// Per media name answered 200: how many requests the proxy answered and how
// many of them it fetched from the program.
function fetchesByName(log) {
  const fetches = new Map();
  for (const { uri, status, upstream } of log) {
    const name = uri.match(mediaRe)?.[0];
    if (!name || status !== '200') continue;
    const f = fetches.get(name) ?? { viewers: 0, upstream: 0 };
    f.viewers++;
    if (upstream) f.upstream++;
    fetches.set(name, f);
  }
  return [...fetches.entries()];
}

// A viewer the way a player behaves: polls the media playlist and fetches
// each segment it has not seen yet.
async function viewer(base, until, counts) {
  const seen = new Set();
  while (Date.now() < until) {
    try {
      const r = await fetch(`${base}hls/video1_stream.m3u8`);
      const text = await r.text();
      for (const name of text.match(segmentRe) ?? []) {
        if (seen.has(name)) continue;
        seen.add(name);
        const s = await fetch(`${base}hls/${name}`);
        const body = await s.arrayBuffer();
        if (s.status === 200 && body.byteLength > 0) counts.ok++;
        else counts.bad++;
      }
    } catch {
      counts.bad++;
    }
    await sleep(300);
  }
}

const listsPart = (playlist, name) =>
  playlist.split('\n').some((l) => l.startsWith('#EXT-X-PART:') && l.includes(`URI="${name}"`));

// A low-latency player at its most eager: every reload blocks until the
// hinted part exists, and the hinted part is asked for at once, before it
// exists. Viewers doing this in step all wait on the same part together.
async function lowLatencyViewer(base, until, counts) {
  const parts = [];
  let asked = null;
  while (Date.now() < until) {
    try {
      const query = asked ? `?_HLS_msn=${asked[2]}&_HLS_part=${asked[3]}` : '';
      const r = await fetch(`${base}hls/video1_stream.m3u8${query}`);
      const text = await r.text();
      // A query lost on the way would come back at once without the part.
      if (asked && r.status === 200 && listsPart(text, asked[1])) counts.reloads++;
      else if (asked) counts.bad.push(`${query} ${r.status}`);
      asked = text.match(hintRe);
      if (!asked) {
        counts.bad.push(`no hint: ${r.status}`);
        await sleep(200);
        continue;
      }
      const name = asked[1];
      parts.push(fetch(`${base}hls/${name}`).then(async (p) => {
        const body = await p.arrayBuffer();
        if (p.status === 200 && body.byteLength > 0) counts.parts++;
        else counts.bad.push(`${name} ${p.status}`);
      }, (e) => counts.bad.push(`${name} ${e}`)));
    } catch (e) {
      counts.bad.push(String(e));
      asked = null;
      await sleep(200);
    }
  }
  await Promise.all(parts);
}

const currentTime = (page) => page.$eval('#video', (v) => v.currentTime);
const statusText = (page) => page.$eval('#status', (el) => ({ text: el.textContent, color: getComputedStyle(el).color }));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? 0;

const work = mkdtempSync(path.join(tmpdir(), 'vistrel-proxy-'));
chmodSync(work, 0o777);
const userDataDir = mkdtempSync(path.join(tmpdir(), 'vistrel-chromium-'));
let browser;
try {
  let cam = await startCamera(`127.0.0.1:${await restartablePort()}`);
  const bridge = await startBridge(cam.url);
  const proxy = await startProxy(`${work}/plain`, bridge.port, '');
  const { base } = proxy;
  const nginxPort = proxy.port;

  const bare = await fetch(`http://127.0.0.1:${nginxPort}${PREFIX.slice(0, -1)}`, { redirect: 'manual' });
  check('the prefix without its slash is redirected to it', bare.status === 301 &&
    new URL(bare.headers.get('location'), base).pathname === PREFIX, `${bare.status} ${bare.headers.get('location')}`);

  // Many viewers at once.
  const viewers = 40;
  const counts = { ok: 0, bad: 0 };
  const until = Date.now() + 10000;
  await Promise.all(Array.from({ length: viewers }, () => viewer(base, until, counts)));
  const segments = fetchesByName(proxy.accessLog());
  check('viewers received segments through the proxy', counts.ok >= viewers * 3 && counts.bad === 0,
    JSON.stringify(counts));
  // Viewers join the window at different moments and leave together, so the
  // first and the last segments are fetched by only some of them.
  check('segments were asked for by many viewers', segments.filter(([, f]) => f.viewers >= viewers / 2).length >= 3,
    JSON.stringify(segments));
  check('one upstream fetch per segment', segments.every(([, f]) => f.upstream === 1), JSON.stringify(segments));
  console.log(`# ${viewers} viewers, ${segments.length} segments, ${counts.ok} segment answers, ` +
    `${segments.reduce((n, [, f]) => n + f.upstream, 0)} upstream segment fetches`);

  // hls.js through the proxy, then the camera goes away and comes back.
  browser = await launchChromium(userDataDir);
  const page = await browser.newPage();
  await page.addInitScript(recordHlsErrors);
  const paths = new Set();
  page.on('request', (r) => {
    if (r.url().startsWith('http')) paths.add(`${new URL(r.url()).host}${new URL(r.url()).pathname}`);
  });
  await page.goto(base);
  const playing = await waitFor(async () => ({ ok: (await currentTime(page)) > 0 }), 30000);
  check('hls.js plays through the proxy', playing.ok, 'currentTime stayed 0');
  const t0 = await currentTime(page);
  await sleep(6000);
  const t1 = await currentTime(page);
  check('playback advances through 6 s', t1 - t0 >= 4.8, `from ${t0} to ${t1}`);
  const steadyErrors = await page.evaluate(() => window.hlsErrors);
  check('no fatal hls.js error while the stream is steady', steadyErrors.every((e) => !e.fatal),
    JSON.stringify(steadyErrors));
  await page.screenshot({ path: path.join(artifacts, 'proxy-playing.png') });

  const away = Date.now();
  await stop(cam.child);
  await waitFor(async () => ({ ok: (await statusText(page)).text === 'Camera unreachable — retrying' }), 10000);
  cam = await startCamera(cam.address);
  const back = await waitFor(async () => {
    const s = await statusText(page);
    return { ok: s.text === 'Live' && s.color === GREEN, ...s };
  }, 15000);
  check('status line back to "Live" through the proxy', back.ok, JSON.stringify(back));
  const samples = [];
  const resumed = await waitFor(async () => {
    samples.push(await currentTime(page));
    const n = samples.length;
    return { ok: n > 4 && samples[n - 1] - samples[n - 5] >= 3.2, samples };
  }, 40000, 1000);
  check('hls.js plays on through the proxy after the camera came back', resumed.ok, JSON.stringify(samples));
  const errors = await page.evaluate(() => window.hlsErrors);
  const acrossReconnect = errors.filter((e) => e.at >= away);
  console.log(`# hls.js errors across the reconnect: ${JSON.stringify(acrossReconnect)}`);
  // The camera's return is a discontinuity in one live presentation, which
  // hls.js rides through; a fatal error would mean a restart it had to be
  // rescued from.
  check('no fatal hls.js error across the reconnect', acrossReconnect.every((e) => !e.fatal),
    JSON.stringify(acrossReconnect));
  await page.screenshot({ path: path.join(artifacts, 'proxy-resumed.png') });
  check('every page request went through the proxy under the prefix',
    [...paths].every((p) => p.startsWith(`127.0.0.1:${nginxPort}${PREFIX}`)), JSON.stringify([...paths]));
  await page.close();
  await stop(proxy.child);
  await stop(bridge.child);

  // Low latency through the same configuration: hls.js plays while a crowd
  // of eager low-latency viewers waits on the same parts beside it.
  const llBridge = await startBridge(cam.url, ['--low-latency']);
  const ll = await startProxy(`${work}/low-latency`, llBridge.port, ' (low latency)');
  const llPage = await browser.newPage();
  await llPage.addInitScript(recordHlsErrors);
  await llPage.goto(ll.base);
  const llPlaying = await waitFor(async () => ({ ok: (await currentTime(llPage)) > 0 }), 30000);
  check('hls.js plays the low-latency stream through the proxy', llPlaying.ok, 'currentTime stayed 0');
  const crowd = 20;
  const llCounts = { reloads: 0, parts: 0, bad: [] };
  const crowdFrom = Date.now();
  const crowdT0 = await currentTime(llPage);
  await Promise.all(Array.from({ length: crowd }, () => lowLatencyViewer(ll.base, crowdFrom + 10000, llCounts)));
  const crowdT1 = await currentTime(llPage);
  check('low-latency playback advances beside the crowd', crowdT1 - crowdT0 >= (Date.now() - crowdFrom) / 2000,
    `from ${crowdT0} to ${crowdT1}`);
  const mode = await llPage.evaluate(() => {
    const hls = window.vistrelHls;
    const details = hls.latestLevelDetails;
    return {
      lowLatencyMode: hls.lowLatencyMode,
      parts: details?.partList?.length ?? 0,
      canBlockReload: details?.canBlockReload,
      behind: document.getElementById('behind').textContent,
    };
  });
  check('hls.js is in low-latency mode on a playlist with parts',
    mode.lowLatencyMode && mode.parts > 0 && mode.canBlockReload && /^\d+\.\d s behind live$/.test(mode.behind),
    JSON.stringify(mode));
  const llErrors = await llPage.evaluate(() => window.hlsErrors);
  check('no fatal hls.js error at low latency', llErrors.every((e) => !e.fatal), JSON.stringify(llErrors));
  await llPage.screenshot({ path: path.join(artifacts, 'proxy-low-latency.png') });
  await llPage.close();

  const llLog = ll.accessLog();
  const llMedia = fetchesByName(llLog);
  const seconds = (want) => llLog.filter(want).map((l) => l.seconds);
  const reloadSeconds = seconds((l) => l.uri.includes('_HLS_msn='));
  const cachedPartSeconds = seconds((l) => /_part\d+\.mp4$/.test(l.uri) && l.cache === 'HIT');
  const figures = `${mode.behind}; ${llMedia.length} parts and segments, ` +
    `${llMedia.reduce((n, [, f]) => n + f.viewers, 0)} answers, ` +
    `${llMedia.reduce((n, [, f]) => n + f.upstream, 0)} upstream fetches; ` +
    `blocking reloads: median ${median(reloadSeconds)} s; ` +
    `part answers from the cache: median ${median(cachedPartSeconds)} s, longest ${Math.max(0, ...cachedPartSeconds)} s`;
  console.log(`# low latency: ${figures}`);

  const fromBrowser = llLog.filter((l) => l.agent.includes('Chrome'));
  const reloads = fromBrowser.filter((l) => l.uri.includes('_HLS_msn='));
  // Each blocking reload is answered by the program once its part exists;
  // taken from the cache, or held behind another viewer's identical reload
  // by the cache lock, it would come late.
  check('the player\'s blocking reloads reached the program with their query, past the cache',
    reloads.length >= 5 && reloads.every((l) => l.status === '200' && l.upstream && l.cache === 'BYPASS'),
    JSON.stringify(reloads.filter((l) => l.status !== '200' || !l.upstream || l.cache !== 'BYPASS').slice(0, 3)) +
    ` of ${reloads.length}; ${figures}`);
  const playerParts = fromBrowser.filter((l) => /_part\d+\.mp4$/.test(l.uri));
  check('the player\'s part requests went through the proxy and were answered',
    playerParts.length >= 5 && playerParts.every((l) => l.status === '200'),
    JSON.stringify(playerParts.filter((l) => l.status !== '200').slice(0, 5)) + ` of ${playerParts.length}`);
  check('blocking reloads and hinted parts reached every viewer',
    llCounts.reloads >= crowd * 10 && llCounts.parts >= crowd * 10 && llCounts.bad.length === 0,
    JSON.stringify({ ...llCounts, bad: llCounts.bad.slice(0, 5) }));
  check('parts were waited on by many viewers at once',
    llMedia.filter(([name, f]) => name.includes('_part') && f.viewers >= crowd / 2).length >= 10,
    JSON.stringify(llMedia.slice(0, 10)));
  check('at most one upstream fetch per part or segment', llMedia.every(([, f]) => f.upstream <= 1),
    JSON.stringify(llMedia.filter(([, f]) => f.upstream > 1)));
  await stop(ll.child);
  await stop(llBridge.child);
  await stop(cam.child);
} catch (e) {
  check('proxy test ran', false, e.stack || String(e));
} finally {
  await browser?.close();
  killAll();
  rmSync(userDataDir, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
}
finish();
