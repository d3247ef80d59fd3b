// The latency settings under "Avanzado": the expected delay beside them follows the choices on the
// page (worked out by the service), "low" and an SRT latency are stored only when chosen, and
// the texts come in the three languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SKIP_NO_BIN, sharedServiceAndBrowser, openConsole, api, waitFor } from './harness.mjs';

const env = sharedServiceAndBrowser();

test('expected delay follows mode, SRT latency and profile; stored only when chosen', { skip: SKIP_NO_BIN }, async () => {
  const sent = [];
  const page = await openConsole(env.browser, env.svc, {
    before: p => p.route('**/api/apply', r => { sent.push(JSON.parse(r.request().postData())); r.continue(); })
  });
  await page.waitForFunction(() => document.getElementById('cfg-section').classList.contains('open'));
  await page.locator('#ptabs .tab[data-p="stereo"]').click();
  await page.locator('#mtabs .tab[data-m="rx"]').click();
  const shown = async expected => {
    await page.waitForFunction(t => document.getElementById('lat-total').textContent === t, expected);
    return page.locator('#lat-parts').textContent();
  };
  // The service's own figures for what the page would send.
  const estimate = async () => (await api(env.svc, '/api/latency', {
    method: 'POST', body: await page.evaluate(() => { const c = buildCfg('default'); delete c.network.passphrase; return c; })
  })).json;

  const standard = await estimate();
  assert.equal(standard.ok, true);
  assert.ok(standard.total_ms > 500, JSON.stringify(standard));
  await shown('≈ ' + Math.round(standard.total_ms) + ' ms');

  await page.locator('#cfg-latmode').selectOption('low');
  const low = await estimate();
  assert.ok(low.total_ms < 120 && low.network_ms === 20, JSON.stringify(low));
  const parts = await shown('≈ ' + Math.round(low.total_ms) + ' ms');
  assert.match(parts, /captura 5 ms · códec 7\.5 ms · red 20 ms · búfer de red 20 ms · reproducción 30 ms/);

  await page.locator('#cfg-srtlat').fill('200');
  await shown('≈ ' + Math.round(low.total_ms + 180) + ' ms');
  await page.locator('#cfg-srtlat').fill('5'); // out of range: no figure
  await shown('—');
  await page.locator('#cfg-srtlat').fill('');

  // MPX: no SRT, and its own capture block.
  await page.locator('#ptabs .tab[data-p="mpx"]').click();
  const mpx = await estimate();
  assert.equal(mpx.network_ms, 0);
  await shown('≈ ' + Math.round(mpx.total_ms) + ' ms');

  const apply = async () => {
    const n = sent.length;
    await page.locator('#btn-apply').click();
    await waitFor(() => sent.length > n, { what: 'apply request' });
    await page.waitForFunction(() => !document.getElementById('btn-apply').disabled);
    return sent[sent.length - 1];
  };
  await page.locator('#cfg-srtlat').fill('300');
  let body = await apply();
  assert.equal(body.latency_mode, 'low');
  assert.equal(body.network.srt_latency_ms, 300);
  assert.equal(env.svc.configFile().latency_mode, 'low');
  assert.equal(env.svc.configFile().network.srt_latency_ms, 300);

  // A fresh console shows what is stored, in English.
  const en = await openConsole(env.browser, env.svc, { locale: 'en-US' });
  await en.waitForFunction(() => document.getElementById('lat-total').textContent !== '—');
  assert.equal(await en.locator('#cfg-latmode').inputValue(), 'low');
  assert.equal(await en.locator('#cfg-srtlat').inputValue(), '300');
  assert.equal(await en.locator('[data-i18n="adv.latmode"]').textContent(), 'Latency mode');
  assert.match(await en.locator('#lat-parts').textContent(), /capture .* · codec .* · network 0 ms · network buffer .* · playback 30 ms/);
  await en.context().close();
  const pt = await openConsole(env.browser, env.svc, { locale: 'pt-BR' });
  await pt.waitForFunction(() => document.getElementById('lat-total').textContent !== '—');
  assert.equal(await pt.locator('[data-i18n="adv.lat_expected"]').textContent(), 'Atraso esperado de ponta a ponta');
  await pt.context().close();

  // Back to standard with the field empty: neither member is sent nor stored.
  await page.locator('#cfg-latmode').selectOption('standard');
  await page.locator('#cfg-srtlat').fill('');
  body = await apply();
  assert.ok(!('latency_mode' in body) && !('srt_latency_ms' in body.network), JSON.stringify(body));
  assert.ok(!('latency_mode' in env.svc.configFile()));
  assert.ok(!('srt_latency_ms' in env.svc.configFile().network));
  await page.context().close();
});
