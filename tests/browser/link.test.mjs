// The console on a real link: the service sends a tone to itself over loopback (mode "both", stereo
// Opus over SRT) between two null sinks of the test PulseAudio daemon; apply and disconnect are
// clicked in the page, and the monitor follows the real statistics.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  SKIP_NO_BIN, SKIP_NO_PULSE, startService, launchBrowser, openConsole, api, text, waitFor, freeUdpPort, loadNullSink,
  playTone, screenshotPath
} from './harness.mjs';

const SKIP = SKIP_NO_BIN || SKIP_NO_PULSE;
const SRC = `cvlink_${process.pid}_src`, DST = `cvlink_${process.pid}_dst`;
let svc, browser;
const cleanup = [];

before(async () => {
  if (SKIP) return;
  cleanup.push(loadNullSink(SRC), loadNullSink(DST));
  cleanup.push(playTone(SRC, 1000));
  const port = await freeUdpPort();
  svc = await startService({
    config: {
      mode: 'both', profile: 'stereo', audio_in: SRC + '.monitor', audio_out: DST,
      network: { destination_ip: '127.0.0.1', destination_port: port, listen_port: port },
      stereo: { sample_rate: 48000, codec: 'opus', bitrate_kbps: 256, jitter_buffer_ms: 200 }
    }
  });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await svc?.stop();
  for (const c of cleanup.reverse()) c();
});

const monitor = page => page.evaluate(() => {
  const $ = id => document.getElementById(id);
  return {
    running: $('bdg-status').classList.contains('badge-run'),
    gauge: $('gpct').textContent, dash: Number($('garc').style.strokeDashoffset),
    pkts: $('st-pkts').textContent, brate: $('st-brate').textContent, uptime: $('lbl-uptime').textContent,
    db: $('lbl-lvl-db').textContent, lit: [...$('lv-l').children].filter(b => b.style.opacity === '1').length,
    disconnect: getComputedStyle($('btn-disconnect')).display !== 'none', apply: $('btn-apply').textContent
  };
});
const packets = s => (s.endsWith('k') ? parseFloat(s) * 1000 : s.endsWith('M') ? parseFloat(s) * 1e6 : Number(s));

test('apply starts a real link and the monitor follows its statistics; disconnect stops it', { skip: SKIP }, async () => {
  const page = await openConsole(browser, svc);
  await page.waitForFunction(() => S.wsOk && document.getElementById('cfg-section').classList.contains('open'));
  assert.equal((await monitor(page)).running, false);
  assert.equal(await text(page, '#mode-text'), 'TX + RX — Bidireccional');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('bdg-mode').className, document.getElementById('bdg-mode').textContent,
    document.getElementById('mode-banner').className, document.getElementById('mode-icon').textContent]),
  ['badge badge-both', 'BOTH', 'mode-banner both', '⇄']);

  await page.locator('#btn-apply').click();
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'), null, { polling: 50 });
  assert.equal(await text(page, '#toast'), '✓ Conectado');
  assert.equal(svc.configFile().mode, 'both');

  // the statistics of the running link, as pushed by the service
  await page.waitForFunction(() => document.getElementById('bdg-status').classList.contains('badge-run'), null, { timeout: 15000 });
  let m;
  await waitFor(async () => {
    m = await monitor(page);
    return packets(m.pkts) > 0 && /^\d+s$|^\d+m \d+s$/.test(m.uptime) && m.gauge !== '0%' && m.lit > 0;
  }, { timeout: 20000, what: 'packets, uptime, fill and level from the real link' });
  assert.equal(m.brate, '3072 kbps');
  assert.equal(m.disconnect, true);
  assert.equal(m.apply, '⟳ Reaplicar y Reconectar');
  // the arc matches the percentage shown
  assert.ok(Math.abs(m.dash - (195 - parseInt(m.gauge, 10) * 1.95)) <= 1.0, JSON.stringify(m));
  // a 1 kHz tone at half scale: about -9 dBFS RMS, most of the bars lit
  const db = parseFloat(m.db);
  assert.ok(db > -20 && db < -3, m.db);
  assert.ok(m.lit >= 16 && m.lit <= 22, JSON.stringify(m));
  const before = packets(m.pkts);
  await waitFor(async () => packets((await monitor(page)).pkts) > before, { timeout: 5000, what: 'packet count growing' });
  const served = (await api(svc, '/api/stats')).json;
  assert.equal(served.running, true);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: screenshotPath('console-live.png'), fullPage: true });

  await page.evaluate(() => { document.getElementById('toast').className = ''; });
  await page.locator('#btn-disconnect').click();
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'), null, { polling: 50 });
  assert.equal(await text(page, '#toast'), '■ Desconectado');
  await page.waitForFunction(() => document.getElementById('bdg-status').classList.contains('badge-stop'), null, { timeout: 10000 });
  m = await monitor(page);
  assert.equal(m.disconnect, false);
  assert.equal(m.apply, '▶ Aplicar y Conectar');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
