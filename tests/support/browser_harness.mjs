// What the end-to-end browser tests share: a tally of checks, child
// processes that are found by what they print and never outlive the test,
// polling, headless Chromium as the machine allows it, and a record of every
// error hls.js reports.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../web/package.json'));
export const { chromium } = require('playwright-core');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let failures = 0;
let passes = 0;
export function check(what, ok, detail) {
  console.log(`${ok ? 'ok' : 'FAIL'} - ${what}${ok ? '' : ': ' + detail}`);
  if (ok) passes++;
  else failures++;
}

// The closing line ctest and CI read, and the exit code that goes with it.
export function finish() {
  console.log(`${passes} passed, ${failures} failed`);
  process.exit(failures === 0 ? 0 : 1);
}

const children = new Set();

// Starts a process and resolves `matched` with the first line of `stream`
// that matches `re`, keeping every line in `child.log`.
export function start(cmd, args, stream, re, what) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  child.on('exit', () => children.delete(child));
  child.log = [];
  const matched = new Promise((resolve, reject) => {
    for (const s of ['stdout', 'stderr']) {
      createInterface({ input: child[s] }).on('line', (l) => {
        child.log.push(l);
        const m = s === stream && re && l.match(re);
        if (m) resolve(m);
      });
    }
    child.on('exit', (code) => reject(new Error(`${what} exited (${code}): ${child.log.join('\n')}`)));
    setTimeout(() => reject(new Error(`${what} never printed ${re}: ${child.log.join('\n')}`)), 30000);
  });
  return { child, matched };
}

export async function stop(child) {
  if (!child || child.exitCode !== null) return;
  const done = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await Promise.race([done, sleep(5000)]);
  if (child.exitCode === null) child.kill('SIGKILL');
}

export function killAll() {
  for (const c of children) c.kill('SIGKILL');
}

// A loopback port for a camera that goes away and comes back on it. bind(0)
// and every outgoing connection draw their ports from the kernel's ephemeral
// range, so while the camera is away a connection of any test running beside
// may take its port, and the camera cannot come back. This one is picked at
// random outside that range and found free.
export async function restartablePort() {
  let [low, high] = [32768, 60999];
  try {
    [low, high] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  } catch { /* the usual range */ }
  // Below the range where it leaves room, else above it.
  const [from, to] = low > 11000 ? [10000, low - 1] : [high + 1, 65535];
  const isFree = (port) => new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
  for (let i = 0; i < 200; i++) {
    const port = from + Math.floor(Math.random() * (to - from + 1));
    if (await isFree(port)) return port;
  }
  throw new Error(`no free port from ${from} to ${to}`);
}

// Polls `fn` until it returns { ok: true, ... }; the last answer either way.
export async function waitFor(fn, timeoutMs, stepMs = 200) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await fn();
    if (last.ok) return last;
    await sleep(stepMs);
  }
  return last;
}

// Debian's Chromium without a sandbox (we run as root) and without its
// background connections, which this machine's closed network refuses.
export function launchChromium(userDataDir, viewport = { width: 800, height: 500 }) {
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required'],
  });
}

// An init script: every error hls.js reports lands in window.hlsErrors.
export const recordHlsErrors = () => {
  window.hlsErrors = [];
  let real;
  Object.defineProperty(window, 'Hls', {
    configurable: true,
    get: () => real,
    set: (Hls) => {
      real = class extends Hls {
        constructor(config) {
          super(config);
          this.on(Hls.Events.ERROR, (event, data) => {
            window.hlsErrors.push({ at: Date.now(), type: data.type, details: data.details, fatal: data.fatal });
          });
        }
      };
    },
  });
};
