// The live monitor: statistics pushed over the WebSocket, the polling fallback and the reconnection
// schedule. Known values are fed through an intercepted "/ws"; the real link is in link.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SKIP_NO_BIN, sharedServiceAndBrowser, openConsole, text, waitFor } from './harness.mjs';

const env = sharedServiceAndBrowser();

const STATS = {
  running: true, buffer_fill_pct: 47.5, latency_ms: 0.5, bitrate_kbps: 3072.0, packets_rx: 1500, packets_lost: 1,
  level_l: -30.0, level_r: -12.0, uptime_secs: 247
};

// A console whose "/ws" is a mock socket the test writes to.
async function mockedConsole(opts = {}) {
  let socket;
  const page = await openConsole(env.browser, env.svc, {
    ...opts,
    before: p => p.routeWebSocket('**/ws', ws => { socket = ws; })
  });
  await page.waitForFunction(() => S.wsOk);
  const push = async (stats, until) => {
    socket.send(typeof stats === 'string' ? stats : JSON.stringify(stats));
    if (until) await page.waitForFunction(until);
  };
  return { page, push };
}

function monitor(page) {
  return page.evaluate(() => {
    const $ = id => document.getElementById(id);
    const lit = id => [...$(id).children].filter(b => b.style.opacity === '1').length;
    return {
      status: $('bdg-status').textContent, statusClass: $('bdg-status').className,
      pulse: !!$('bdg-status').querySelector('.dot.pulse'),
      apply: $('btn-apply').textContent, applyClass: $('btn-apply').className,
      disconnect: getComputedStyle($('btn-disconnect')).display !== 'none',
      gauge: $('gpct').textContent, lat: $('st-lat').textContent, brate: $('st-brate').textContent,
      pkts: $('st-pkts').textContent, lost: $('st-lost').textContent, lostColour: getComputedStyle($('st-lost')).color,
      loss: $('st-loss').textContent, lossWidth: $('loss-bar').style.width, lossColour: getComputedStyle($('loss-bar')).backgroundColor,
      quality: [...document.querySelectorAll('#qbars .qb')].map(b => b.className.replace('qb', '').trim() || '-').join(' '),
      uptime: $('lbl-uptime').textContent, db: $('lbl-lvl-db').textContent, lit: [lit('lv-l'), lit('lv-r')]
    };
  });
}

const green = 'rgb(63, 185, 80)', orange = 'rgb(210, 153, 34)', red = 'rgb(248, 81, 73)';

test('statistics pushed over the WebSocket move the badge, button, gauge, counters, quality, uptime and meters', { skip: SKIP_NO_BIN }, async () => {
  const { page, push } = await mockedConsole();
  await push(STATS, () => document.getElementById('gpct').textContent === '48%');
  assert.deepEqual(await monitor(page), {
    status: '\u00a0En línea', statusClass: 'badge badge-run', pulse: true,
    apply: '⟳ Reaplicar y Reconectar', applyClass: 'btn-apply connected', disconnect: true,
    gauge: '48%', lat: '0.5 ms', brate: '3072 kbps', pkts: '1.5k', lost: '1', lostColour: orange,
    loss: '0.07%', lossWidth: '99.9334%', lossColour: green, quality: 'ok ok ok ok ok',
    uptime: '4m 7s', db: '-30.0 dBFS', lit: [12, 19]
  });

  // the loss examples: 1 of 200, 1 of 1001, nothing at all; a missing right level repeats the left
  await push({ ...STATS, packets_rx: 199, packets_lost: 1, level_l: -61, level_r: undefined }, () => document.getElementById('st-loss').textContent === '0.50%');
  let m = await monitor(page);
  assert.deepEqual([m.loss, m.lossWidth, m.lossColour, m.quality, m.lit, m.db], ['0.50%', '99.5%', orange, 'warn warn warn - -', [0, 0], '-61.0 dBFS']);
  await push({ ...STATS, packets_rx: 1000, packets_lost: 1 }, () => document.getElementById('st-loss').textContent === '0.10%');
  m = await monitor(page);
  assert.deepEqual([m.loss, m.quality, m.pkts], ['0.10%', 'ok ok ok ok ok', '1.0k']);
  await push({ ...STATS, packets_rx: 0, packets_lost: 0, buffer_fill_pct: 95, latency_ms: null }, () => document.getElementById('st-loss').textContent === '0.00%');
  m = await monitor(page);
  assert.deepEqual([m.loss, m.quality, m.lost, m.lostColour, m.lat, m.gauge], ['0.00%', 'ok ok ok ok ok', '0', green, '— ms', '95%']);
  await push({ ...STATS, packets_rx: 900, packets_lost: 100 }, () => document.getElementById('st-loss').textContent === '10.00%');
  m = await monitor(page);
  assert.deepEqual([m.lossWidth, m.lossColour, m.quality], ['90%', red, 'bad - - - -']);

  // digital silence arrives as a null level: no bar lit, no number shown
  await push({ ...STATS, level_l: null, level_r: null }, () => document.getElementById('lbl-lvl-db').textContent === '— dBFS');
  assert.deepEqual((await monitor(page)).lit, [0, 0]);

  // a message that is not JSON is dropped and changes nothing
  await push('not json{');
  await page.waitForTimeout(200);
  assert.equal((await monitor(page)).db, '— dBFS');

  // stopping: badge and button go back, the uptime line keeps its last text
  await push({ ...STATS, running: false, uptime_secs: 0 }, () => document.getElementById('bdg-status').classList.contains('badge-stop'));
  m = await monitor(page);
  assert.deepEqual([m.status, m.pulse, m.apply, m.applyClass, m.disconnect, m.uptime],
    ['\u00a0Detenido', false, '▶ Aplicar y Conectar', 'btn-apply disconnected', false, '4m 7s']);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('switching the language while running keeps the running texts', { skip: SKIP_NO_BIN }, async () => {
  const { page, push } = await mockedConsole();
  await push(STATS, () => S.running);
  await page.locator('#cfg-locale').selectOption('en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  assert.equal(await text(page, '#bdg-status'), '\u00a0Online');
  assert.equal(await text(page, '#btn-apply'), '⟳ Re-apply and Reconnect');
  await page.locator('#cfg-locale').selectOption('pt');
  await page.waitForFunction(() => document.documentElement.lang === 'pt');
  assert.equal(await text(page, '#btn-apply'), '⟳ Reaplicar e Reconectar');
  await page.locator('#cfg-locale').selectOption('auto');
  await page.waitForFunction(() => document.documentElement.lang === 'es');
  await page.context().close();
});

test('no polling while the WebSocket is open; polling within 800 ms of its closing', { skip: SKIP_NO_BIN }, async () => {
  let live = null, refuse = false;
  const polls = [];
  const page = await openConsole(env.browser, env.svc, {
    before: async p => {
      await p.routeWebSocket('**/ws', ws => {
        if (refuse) { ws.close(); return; }
        live = ws;
        ws.connectToServer(); // the real service's stream, passed through
      });
      p.on('request', r => { if (r.url().endsWith('/api/stats')) polls.push(Date.now()); });
      await p.route('**/api/stats', r => r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ...STATS, buffer_fill_pct: 42 }) }));
    }
  });
  await page.waitForFunction(() => S.wsOk && document.getElementById('ws-dot').classList.contains('ok'));
  // the real stream is applied: the fresh service is stopped
  await page.waitForFunction(() => document.getElementById('bdg-status').classList.contains('badge-stop'));
  polls.length = 0;
  await page.waitForTimeout(2000);
  assert.equal(polls.length, 0, 'GET /api/stats sent while the WebSocket was open');

  refuse = true;
  const closedAt = Date.now();
  await live.close();
  await waitFor(() => polls.length > 0, { timeout: 3000, what: 'first poll' });
  const delay = polls[0] - closedAt;
  // the timer period is 800 ms; slack for the round trip of the close and a loaded machine
  assert.ok(delay <= 1200, `first poll ${delay} ms after the close`);
  await page.waitForFunction(() => document.getElementById('gpct').textContent === '42%');
  assert.equal(await page.evaluate(() => document.getElementById('ws-dot').classList.contains('ok')), false);
  await page.context().close();
});

test('reconnection waits 500 ms more after each close, up to 5000 ms, and a success resets it', { skip: SKIP_NO_BIN }, async () => {
  let attempts = 0, accept = false;
  const page = await openConsole(env.browser, env.svc, {
    before: async p => {
      await p.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
      await p.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
      await p.routeWebSocket('**/ws', ws => {
        attempts++;
        if (!accept) ws.close();
      });
    }
  });
  const closes = () => page.evaluate(() => wsErr);
  await waitFor(async () => attempts === 1 && (await closes()) === 1, { what: 'first close' });
  const expected = [500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 4500, 5000, 5000, 5000];
  for (const [i, wait] of expected.entries()) {
    await page.clock.runFor(wait - 1);
    await page.waitForTimeout(50);
    assert.equal(attempts, i + 1, `attempt ${i + 2} came before ${wait} ms`);
    await page.clock.runFor(1);
    await waitFor(async () => attempts === i + 2 && (await closes()) === i + 2, { what: `attempt ${i + 2} after ${wait} ms` });
  }
  // a successful open resets the count: the next close waits 500 ms again
  accept = true;
  await page.clock.runFor(5000);
  await page.waitForFunction(() => S.wsOk && wsErr === 0);
  assert.equal(attempts, expected.length + 2);
  await page.context().close();
});
