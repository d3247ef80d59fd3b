// The device picker: devices listed from the test PulseAudio daemon in three tabs, picking one per
// mode, and device names holding markup (from a stub pactl) shown as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  SKIP_NO_BIN, SKIP_NO_PULSE, startService, launchBrowser, openConsole, api, text, waitFor, loadNullSink, stubPactl
} from './harness.mjs';

const SKIP = SKIP_NO_BIN || SKIP_NO_PULSE;
const OUT = `cvcon_${process.pid}_out`, IN = `cvcon_${process.pid}_in`;
let svc, browser, unload = [];

before(async () => {
  if (SKIP_NO_BIN) return;
  browser = await launchBrowser();
  if (SKIP_NO_PULSE) return;
  unload.push(loadNullSink(OUT));
  const id = execFileSync('pactl', ['load-module', 'module-null-source', `source_name=${IN}`]).toString().trim();
  unload.push(() => execFileSync('pactl', ['unload-module', id], { stdio: 'ignore' }));
  svc = await startService();
});
after(async () => {
  await browser?.close();
  await svc?.stop();
  for (const u of unload) u();
});

async function openPicker(page) {
  await page.waitForFunction(() => document.getElementById('cfg-section').classList.contains('open'));
  await page.locator('button[data-i18n-attr="title:net.search_devices"]').click();
  await page.locator('#dev-overlay').waitFor({ state: 'visible' });
  await page.waitForFunction(() => !document.getElementById('dev-list').textContent.includes('Cargando'));
}

const rows = page => page.evaluate(() => [...document.getElementById('dev-list').children].map(r => r.textContent));
const tabs = async page => (await page.mouse.move(0, 0)) ?? page.evaluate(() => ['dev-tab-src', 'dev-tab-mon', 'dev-tab-snk'].map(id => {
  const b = document.getElementById(id);
  return b.className + '|' + getComputedStyle(b).backgroundColor;
}));
const ACTIVE = 'btn btn-save btn-sm|rgb(26, 58, 107)', IDLE = 'btn btn-sm|rgb(28, 33, 40)';
const toastAfter = async (page, action) => {
  await page.evaluate(() => { document.getElementById('toast').className = ''; });
  await action();
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'), null, { polling: 50 });
  return text(page, '#toast');
};

test('the picker lists the daemon\'s devices in three tabs and picks one per mode', { skip: SKIP }, async () => {
  const listed = (await api(svc, '/api/devices')).json;
  const out = listed.find(d => d.name === OUT), mon = listed.find(d => d.name === OUT + '.monitor'), inp = listed.find(d => d.name === IN);
  assert.ok(out && mon && inp, 'the test devices are listed by the service');
  const row = d => `${d.description} ${{ sink: '(salida)', source: '(entrada)' }[d.kind]}${d.spec}${d.name}`;
  const sent = [];
  const page = await openConsole(browser, svc, {
    before: p => p.route('**/api/apply', r => { sent.push(r.request().postDataJSON()); r.fulfill({ contentType: 'application/json', body: '{"ok":true}' }); })
  });

  // receive mode opens on the outputs
  await openPicker(page);
  assert.deepEqual(await tabs(page), [IDLE, IDLE, ACTIVE]);
  let r = await rows(page);
  assert.equal(r[0], '★ Default del sistemaRecomendado — usa el dispositivo configurado en PipeWire/ALSA');
  assert.ok(r.includes(row(out)), JSON.stringify(r));
  assert.ok(r.slice(1).every(x => !x.includes('.monitor')));

  await page.locator('#dev-tab-mon').click();
  assert.deepEqual(await tabs(page), [IDLE, ACTIVE, IDLE]);
  r = await rows(page);
  assert.ok(r.includes(`${mon.description} (monitor)${mon.spec}${mon.name}`), JSON.stringify(r));
  assert.ok(r.slice(1).every(x => x.endsWith('.monitor')));

  await page.locator('#dev-tab-src').click();
  assert.deepEqual(await tabs(page), [ACTIVE, IDLE, IDLE]);
  r = await rows(page);
  assert.ok(r.includes(row(inp)), JSON.stringify(r));
  assert.ok(r.slice(1).every(x => !x.endsWith('.monitor')));

  // a monitor picked in receive mode goes to the main and the output field
  await page.locator('#dev-tab-mon').click();
  assert.equal(await toastAfter(page, () => page.locator('#dev-list > div', { hasText: mon.name }).click()), 'Dispositivo: ...monitor');
  assert.equal(await page.locator('#dev-overlay').isVisible(), false);
  assert.deepEqual([await page.locator('#cfg-audio').inputValue(), await page.locator('#cfg-aout').inputValue()], [mon.name, mon.name]);

  // both ways: the picked device is the output and is sent as audio_out; the main field alone is not sent
  await page.locator('#mtabs .tab[data-m="both"]').click();
  await openPicker(page);
  assert.deepEqual(await tabs(page), [IDLE, IDLE, ACTIVE]);
  await page.locator('#dev-list > div', { hasText: out.name }).first().click();
  assert.equal(await page.locator('#cfg-aout').inputValue(), OUT);
  await page.locator('#cfg-audio').fill('typed.only');
  await page.locator('#btn-apply').click();
  await waitFor(() => sent.length === 1, { what: 'apply' });
  assert.deepEqual([sent[0].audio_in, sent[0].audio_out], ['default', OUT]);

  // transmit opens on the inputs and fills the input field; the default row gives "default"
  await page.locator('#mtabs .tab[data-m="tx"]').click();
  await openPicker(page);
  assert.deepEqual(await tabs(page), [ACTIVE, IDLE, IDLE]);
  await page.locator('#dev-list > div', { hasText: inp.name }).first().click();
  assert.deepEqual([await page.locator('#cfg-audio').inputValue(), await page.locator('#cfg-ain').inputValue()], [IN, IN]);
  await openPicker(page);
  assert.equal(await toastAfter(page, () => page.locator('#dev-list > div').first().click()), 'Dispositivo: Default');
  assert.equal(await page.locator('#cfg-ain').inputValue(), 'default');

  // the serial number of a device typed in the main field is sent as its name (sources and sinks
  // number themselves apart, so take a number that only one device carries)
  const unique = listed.find(d => /^[0-9]+$/.test(d.serial) && listed.filter(x => x.serial === d.serial).length === 1);
  assert.ok(unique, JSON.stringify(listed));
  await page.locator('#mtabs .tab[data-m="rx"]').click();
  await page.locator('#cfg-audio').fill(unique.serial);
  await page.locator('#btn-apply').click();
  await waitFor(() => sent.length === 2, { what: 'apply' });
  assert.equal(sent[1].audio_out, unique.name);
  assert.equal(await page.locator('#cfg-audio').inputValue(), unique.name);

  // closing by the cross or outside the box changes nothing
  await openPicker(page);
  await page.locator('.dev-close').click();
  assert.equal(await page.locator('#dev-overlay').isVisible(), false);
  await openPicker(page);
  await page.mouse.click(3, 3);
  assert.equal(await page.locator('#dev-overlay').isVisible(), false);
  assert.equal(await page.locator('#cfg-audio').inputValue(), unique.name);

  // a failed fetch shows the error text
  await page.route('**/api/devices', rt => rt.abort());
  await page.locator('button[data-i18n-attr="title:net.search_devices"]').click();
  await page.waitForFunction(() => document.getElementById('dev-list').textContent === 'Error al obtener dispositivos');
  assert.equal(await page.locator('#dev-list > div').evaluate(e => getComputedStyle(e).color), 'rgb(248, 81, 73)');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('device names holding markup are shown as text and run nothing', { skip: SKIP_NO_BIN }, async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const stub = stubPactl([
    ['1', evil, 'module-null-sink.c', 's16le 2ch 48000Hz', 'IDLE'],
    ['2', `alsa_input.<b>bold</b>_<script>window.__pwned=2</script>`, 'module-alsa-card.c', '<i>s16le</i>', 'RUNNING']
  ], []);
  const own = await startService({ pathPrepend: stub.dir });
  try {
    const listed = (await api(own, '/api/devices')).json;
    assert.equal(listed[0].name, evil, 'the stub pactl is the one the service runs');
    const page = await openConsole(browser, own);
    await openPicker(page);
    // receive mode opens on the outputs, of which there are none
    assert.deepEqual(await rows(page), ['★ Default del sistemaRecomendado — usa el dispositivo configurado en PipeWire/ALSA',
      'Sin dispositivos en esta categoría']);
    await page.locator('#dev-tab-src').click();
    const r = await rows(page);
    assert.equal(r.length, 3);
    assert.ok(r[1].endsWith(evil) && r[1].includes(listed[0].description), r[1]);
    assert.ok(r[2].includes('<i>s16le</i>') && r[2].includes('<script>'), r[2]);
    await page.waitForTimeout(300);
    const dom = await page.evaluate(() => ({
      elements: document.querySelectorAll('#dev-list img, #dev-list b, #dev-list i, #dev-list script').length,
      pwned: window.__pwned ?? null
    }));
    assert.deepEqual(dom, { elements: 0, pwned: null });
    await page.locator('#dev-list > div').nth(1).click();
    assert.equal(await page.locator('#cfg-aout').inputValue(), evil);
    assert.equal(await text(page, '#toast'), 'Dispositivo: ...' + evil.slice(evil.lastIndexOf('.') + 1));
    assert.equal(await page.evaluate(() => document.querySelectorAll('#toast *').length), 0);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    await page.context().close();
  } finally {
    await own.stop();
    stub.remove();
  }
});
