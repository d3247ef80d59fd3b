// Shared fixture of the console tests: the real service on a free loopback port with its own HOME,
// headless Chromium, and small helpers for the test PulseAudio daemon.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import dgram from 'node:dgram';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

export const BIN = process.env.CORVANE_BIN;
export const BUILD_DIR = process.env.CORVANE_BUILD_DIR || os.tmpdir();
export const HAVE_PULSE = !!process.env.PULSE_SERVER && commandWorks('pactl', ['info']);
export const SKIP_NO_BIN = BIN ? false : 'CORVANE_BIN is not set (run through ctest)';
export const SKIP_NO_PULSE = HAVE_PULSE ? false : 'PULSE_SERVER is not set or the daemon does not answer (run through scripts/test)';

function commandWorks(cmd, args) {
  try {
    execFileSync(cmd, args, { stdio: 'ignore', timeout: 5000 });
    return true;
  } catch {
    return false;
  }
}

export function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket('udp4');
    s.once('error', reject);
    s.bind(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Settings of a test service: never a transmit target outside loopback, never an autostart by accident.
export function settings(webPort, over = {}) {
  const base = {
    mode: 'rx',
    profile: 'mpx',
    web_port: webPort,
    audio_in: 'default',
    audio_out: 'default',
    network: { destination_ip: '127.0.0.1', destination_port: 5004, listen_port: 5004 },
    mpx: { sample_rate: 192000, format: 'S16LE', processing_samples: 256, jitter_buffer_ms: 50, target_fill_pct: 50 },
    stereo: { sample_rate: 48000, codec: 'opus', bitrate_kbps: 256, jitter_buffer_ms: 200 },
    mono: { sample_rate: 22050, codec: 'opus', bitrate_kbps: 32, jitter_buffer_ms: 200 },
    autostart: false,
    admin_password: ''
  };
  const out = { ...base, ...over };
  for (const k of ['network', 'mpx', 'stereo', 'mono']) out[k] = { ...base[k], ...(over[k] || {}) };
  return out;
}

// Starts the service binary; `config` is merged over the loopback defaults above.
export async function startService({ config = {}, env = {}, pathPrepend = null } = {}) {
  for (let attempt = 0; ; attempt++) {
    const port = await freeTcpPort();
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-console-'));
    const dir = path.join(home, '.config', 'corvane-aoip');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'aoip.json'), JSON.stringify(settings(port, config), null, 2));
    const childEnv = { ...process.env, HOME: home, ...env };
    if (pathPrepend) childEnv.PATH = pathPrepend + ':' + process.env.PATH;
    const proc = spawn(BIN, [], { env: childEnv, stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    proc.stderr.on('data', c => { log += c; });
    const exited = new Promise(resolve => proc.once('exit', code => resolve(code)));
    const base = `http://127.0.0.1:${port}`;
    const svc = {
      port, base, home, proc,
      log: () => log,
      configFile: () => JSON.parse(fs.readFileSync(path.join(dir, 'aoip.json'), 'utf8')),
      async stop() {
        if (proc.exitCode === null && proc.signalCode === null) {
          proc.kill('SIGTERM');
          await Promise.race([exited, sleep(3000)]);
          if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
        }
        fs.rmSync(home, { recursive: true, force: true });
      }
    };
    if (await waitReady(base, exited)) return svc;
    await svc.stop();
    if (attempt >= 2) throw new Error(`service did not come up on port ${port}:\n${log}`);
  }
}

async function waitReady(base, exited) {
  let gone = false;
  exited.then(() => { gone = true; });
  for (let i = 0; i < 100 && !gone; i++) {
    try {
      const r = await fetch(base + '/api/stats');
      if (r.ok) return true;
    } catch { /* not listening yet */ }
    await sleep(100);
  }
  return false;
}

// One service and one browser for the tests of a file; `env.svc` and `env.browser` once started.
export function sharedServiceAndBrowser(options = {}, skip = SKIP_NO_BIN) {
  const env = {};
  before(async () => {
    if (skip) return;
    env.svc = await startService(options);
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.svc?.stop();
  });
  return env;
}

export async function api(svc, p, { method = 'GET', body, password } = {}) {
  const headers = {};
  if (body !== undefined) headers['content-type'] = 'application/json';
  if (password) headers.authorization = 'Basic ' + Buffer.from(':' + password).toString('base64');
  const r = await fetch(svc.base + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await r.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* plain text answer */ }
  return { status: r.status, text, json };
}

export function launchBrowser() {
  // Playwright gives every launch a fresh temporary --user-data-dir of its own.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync']
  });
}

// A page of a fresh context (own storage), loaded from the service and settled after start-up.
export async function openConsole(browser, svc, { locale = 'es-ES', viewport = { width: 1280, height: 900 }, before } = {}) {
  const context = await browser.newContext({ locale, viewport });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', e => page.errors.push(String(e)));
  if (before) await before(page, context);
  const auth = page.waitForResponse(r => r.url().endsWith('/api/auth'));
  await page.goto(svc.base + '/');
  await auth;
  // colours are read as computed: let them land at once instead of easing towards them
  await page.addStyleTag({ content: '*{transition:none!important}' });
  return page;
}

export const text = (page, sel) => page.locator(sel).evaluate(el => el.textContent);
export const cssColour = (page, sel, prop = 'color') => page.locator(sel).evaluate((el, p) => getComputedStyle(el)[p], prop);
export const visible = (page, sel) => page.locator(sel).isVisible();

export async function waitFor(fn, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

export function screenshotPath(name) {
  const dir = path.join(BUILD_DIR, 'browser-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

// PulseAudio: null sinks of our own, unloaded again by the returned function.
export function loadNullSink(name, { rate = 48000, channels = 2 } = {}) {
  const id = execFileSync('pactl', ['load-module', 'module-null-sink', `sink_name=${name}`, `rate=${rate}`, `channels=${channels}`])
    .toString().trim();
  return () => { try { execFileSync('pactl', ['unload-module', id], { stdio: 'ignore' }); } catch { /* already gone */ } };
}

export function playTone(sink, freq = 1000) {
  const p = spawn('gst-launch-1.0', ['-q', 'audiotestsrc', `freq=${freq}`, 'volume=0.5', 'is-live=true', '!',
    'audio/x-raw,channels=2', '!', 'pulsesink', `device=${sink}`], { stdio: 'ignore' });
  return () => p.kill('SIGTERM');
}

// A directory with a stub `pactl` that lists the given sources and sinks (tab-separated lines).
export function stubPactl(sources, sinks) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-stub-'));
  const line = r => r.join('\t');
  const script = `#!/bin/sh
case "$*" in
  "info") exit 0 ;;
  "list short sources") cat "${dir}/sources" ;;
  "list short sinks") cat "${dir}/sinks" ;;
  *) exit 1 ;;
esac
`;
  fs.writeFileSync(path.join(dir, 'sources'), sources.map(line).join('\n') + '\n');
  fs.writeFileSync(path.join(dir, 'sinks'), sinks.map(line).join('\n') + '\n');
  fs.writeFileSync(path.join(dir, 'pactl'), script, { mode: 0o755 });
  return { dir, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}
