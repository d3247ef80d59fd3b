// The settings side of the console: the object an apply sends, the device check, loading stored
// settings, the codec choices, the fields remembered by the env.browser, and the console password.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SKIP_NO_BIN, sharedServiceAndBrowser, startService, openConsole, api, text, waitFor } from './harness.mjs';

const env = sharedServiceAndBrowser();

// Tests here expect the Spanish texts of a browser set to Spanish: no language fixed in the settings.
async function noFixedLanguage(target = env.svc) {
  const c = (await api(target, '/api/config')).json;
  if (!('locale' in c)) return;
  delete c.locale;
  await api(target, '/api/config', { method: 'POST', body: c });
}

// A console whose apply requests are answered by the test, so the object sent can be read exactly.
async function consoleCapturingApply(opts = {}) {
  await noFixedLanguage();
  const sent = [];
  // Each apply request settles the promise its click is waiting on: the wait ends on the request
  // itself, however long a loaded machine takes to get there (the page first asks for the device
  // list, a second intercepted request, when the device is a serial number).
  let arrived = null;
  const page = await openConsole(env.browser, env.svc, {
    ...opts,
    before: async p => {
      await p.route('**/api/apply', r => {
        const req = { body: r.request().postData(), auth: r.request().headers().authorization ?? null };
        sent.push(req);
        r.fulfill({ contentType: 'application/json', body: '{"ok":true}' });
        arrived?.(req);
      });
      if (opts.before) await opts.before(p);
    }
  });
  await page.waitForFunction(() => document.getElementById('cfg-section').classList.contains('open'));
  const apply = async () => {
    await page.evaluate(() => { document.getElementById('toast').className = ''; });
    const request = new Promise(resolve => { arrived = resolve; });
    await page.locator('#btn-apply').click();
    const req = await request;
    arrived = null;
    // The button is released once the page has read the answer.
    await page.waitForFunction(() => !document.getElementById('btn-apply').disabled, null, { polling: 50, timeout: 0 });
    return req;
  };
  return { page, apply, sent };
}

const fill = async (page, values) => {
  for (const [id, v] of Object.entries(values)) await page.locator('#' + id).fill(v);
};
const toastText = page => page.waitForFunction(() => document.getElementById('toast').classList.contains('show'), null, { polling: 50 })
  .then(() => text(page, '#toast'));

test('apply sends exactly the object built from the form, per mode and profile', { skip: SKIP_NO_BIN }, async () => {
  const { page, apply } = await consoleCapturingApply();
  // The exact text sent: keys in the order of the settings form, what a case changes merged in place.
  const expected = ({ mpx = {}, stereo = {}, locale, ...top }) => JSON.stringify({
    mode: 'tx', profile: 'mpx', autostart: true, web_port: env.svc.port, audio_in: 'hw:1,0', audio_out: 'default', ...top,
    network: { destination_ip: '127.0.0.1', destination_port: 6000, listen_port: 6001 },
    mpx: { sample_rate: 192000, format: 'S16LE', processing_samples: 1024, jitter_buffer_ms: 120, target_fill_pct: 60, ...mpx },
    stereo: { sample_rate: 48000, codec: 'opus', bitrate_kbps: 256, jitter_buffer_ms: 200, ...stereo },
    mono: { sample_rate: 22050, codec: 'opus', bitrate_kbps: 32 },
    ...(locale ? { locale } : {})
  });

  // transmit, MPX: the checked main device is the input; the sample button picks processing_samples
  await page.locator('#mtabs .tab[data-m="tx"]').click();
  assert.equal(await page.locator('#cfg-audio').inputValue(), 'default', 'tx takes the advanced input field');
  await page.locator('#sbtns .sbtn[data-s="1024"]').click();
  await fill(page, { 'cfg-audio': 'hw:1,0', 'cfg-ip': '127.0.0.1', 'cfg-dport': '6000', 'cfg-lport': '6001', 'mpx-jitter': '120', 'mpx-fill': '60' });
  let req = await apply();
  assert.equal(req.body, expected({}));
  assert.equal(req.auth, null, 'no Authorization header without a console password');
  assert.equal(await toastText(page), '✓ Conectado');

  // receive, stereo AAC at 44100: the trimmed main device is the output; an empty RX buffer sends 200
  await page.locator('#mtabs .tab[data-m="rx"]').click();
  await page.locator('#ptabs .tab[data-p="stereo"]').click();
  await page.locator('#st-codec').selectOption('aac');
  await page.locator('#st-rate').selectOption('44100');
  await page.locator('#st-br').selectOption('128');
  await fill(page, { 'cfg-audio': '  alsa_output.pci-0000_00_1f.3.analog-stereo ', 'st-jitter': '', 'cfg-ain': 'mic.in' });
  req = await apply();
  const aac = { sample_rate: 44100, codec: 'aac', bitrate_kbps: 128, jitter_buffer_ms: 200 };
  assert.equal(req.body, expected({ mode: 'rx', profile: 'stereo', audio_in: 'mic.in', audio_out: 'alsa_output.pci-0000_00_1f.3.analog-stereo', stereo: aac }));
  assert.equal(await page.locator('#cfg-audio').inputValue(), 'alsa_output.pci-0000_00_1f.3.analog-stereo');

  // both ways, mono: both devices come from the advanced fields; a fixed language is sent; an empty number is null
  await page.locator('#mpx-fill').evaluate(e => { e.value = ''; }); // hidden with the stereo profile
  await page.locator('#mtabs .tab[data-m="both"]').click();
  await page.locator('#ptabs .tab[data-p="mono"]').click();
  assert.equal(await page.locator('#mpx-opts').isVisible(), false);
  assert.equal(await page.locator('#st-opts').isVisible(), false);
  await page.locator('#cfg-locale').selectOption('en');
  await fill(page, { 'cfg-audio': 'typed.only.here', 'cfg-ain': 'src_sink.monitor', 'cfg-aout': 'dst_sink' });
  req = await apply();
  assert.equal(req.body, expected({ mode: 'both', profile: 'mono', audio_in: 'src_sink.monitor', audio_out: 'dst_sink',
    mpx: { target_fill_pct: null }, stereo: aac, locale: 'en' }));
  assert.equal(await toastText(page), '✓ Connected');
  await page.locator('#cfg-locale').selectOption('auto');
  await waitFor(async () => !('locale' in (await api(env.svc, '/api/config')).json), { what: 'locale removed' });
  await page.context().close();
});

test('a digits-only device becomes the name of the device with that serial, or default with a warning', { skip: SKIP_NO_BIN }, async () => {
  let devices = [
    { serial: '7', name: 'alsa_output.pci-0000_00_1f.3.analog-stereo', description: 'pci-0000 00 1f.3.analog-stereo', spec: 's16le 2ch 48000Hz', kind: 'sink' },
    { serial: '3', name: 'alsa_input.usb-Mic.analog-mono', description: 'Mic.analog-mono', spec: 's16le 1ch 48000Hz', kind: 'source' }
  ];
  const { page, apply } = await consoleCapturingApply({
    before: p => p.route('**/api/devices', r => (devices ? r.fulfill({ contentType: 'application/json', body: JSON.stringify(devices) }) : r.abort()))
  });
  const device = async () => JSON.parse((await apply()).body).audio_out;

  await page.locator('#cfg-audio').fill('7');
  assert.equal(await device(), 'alsa_output.pci-0000_00_1f.3.analog-stereo');
  assert.equal(await page.locator('#cfg-audio').inputValue(), 'alsa_output.pci-0000_00_1f.3.analog-stereo');
  assert.equal(await page.locator('#cfg-audio-warn').isVisible(), false);

  await page.locator('#cfg-audio').fill(' 42 ');
  assert.equal(await device(), 'default');
  assert.equal(await page.locator('#cfg-audio').inputValue(), 'default');
  assert.equal(await page.locator('#cfg-audio-warn').isVisible(), true);
  assert.equal(await text(page, '#cfg-audio-warn'), "⚠ Serial no encontrado — usando 'default'");
  await page.locator('#cfg-audio-warn').waitFor({ state: 'hidden', timeout: 30000 }); // the page's own 4 s timer, late under load

  devices = null; // the list cannot be fetched: the digits go out as typed
  await page.locator('#cfg-audio').fill('42');
  assert.equal(await device(), '42');

  for (const [typed, sent] of [['', 'default'], ['  default ', 'default'], ['hw:2,0', 'hw:2,0'], ['plughw:1', 'plughw:1'], ['7a', '7a']]) {
    await page.locator('#cfg-audio').fill(typed);
    assert.equal(await device(), sent, JSON.stringify(typed));
  }
  await page.context().close();
});

test('the apply button waits for the answer and reports failures', { skip: SKIP_NO_BIN }, async () => {
  await noFixedLanguage();
  const page = await openConsole(env.browser, env.svc);
  await page.waitForFunction(() => document.getElementById('cfg-section').classList.contains('open'));
  let release;
  await page.route('**/api/apply', async r => {
    await new Promise(res => { release = res; });
    r.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: 'JSON inválido: missing field `mode` at line 1 column 2', ok: false }) });
  });
  // the label lasts only until the next statistics arrive: record what the button shows
  await page.evaluate(() => {
    window.applyLabels = [];
    new MutationObserver(() => applyLabels.push(document.getElementById('btn-apply').textContent))
      .observe(document.getElementById('btn-apply'), { childList: true, subtree: true, characterData: true });
  });
  await page.locator('#btn-apply').click();
  await page.waitForFunction(() => document.getElementById('btn-apply').disabled);
  assert.ok((await page.evaluate(() => applyLabels)).includes('… Aplicando…'));
  release();
  assert.equal(await toastText(page), '✖ JSON inválido: missing field `mode` at line 1 column 2');
  assert.equal(await page.locator('#toast').getAttribute('class'), 'show err');
  const shownAt = Date.now();
  await page.waitForFunction(() => document.getElementById('toast').className === '', null, { timeout: 5000 });
  assert.ok(Date.now() - shownAt > 2500, 'the toast went away before its time');
  await page.waitForFunction(() => !document.getElementById('btn-apply').disabled);

  await page.unroute('**/api/apply');
  await page.route('**/api/apply', r => r.abort());
  await page.evaluate(() => document.getElementById('toast').classList.remove('show'));
  await page.locator('#btn-apply').click();
  assert.match(await toastText(page), /^Error de red: \S/);
  await page.waitForFunction(() => !document.getElementById('btn-apply').disabled);
  // the next statistics restore the label
  await page.waitForFunction(() => document.getElementById('btn-apply').textContent === '▶ Aplicar y Conectar');
  await page.context().close();
});

test('codec choices: AAC 44100 to Opus to AAC, bitrates kept where offered, and the codec notes', { skip: SKIP_NO_BIN }, async () => {
  await noFixedLanguage();
  const page = await openConsole(env.browser, env.svc);
  await page.waitForFunction(() => document.getElementById('cfg-section').classList.contains('open'));
  await page.locator('#ptabs .tab[data-p="stereo"]').click();
  const state = () => page.evaluate(() => {
    const $ = id => document.getElementById(id);
    const shown = id => getComputedStyle($(id)).display !== 'none';
    return {
      rates: [...$('st-rate').options].map(o => o.value).join(','), rate: $('st-rate').value, rateShown: shown('st-rate-fg'),
      brs: [...$('st-br').options].map(o => o.value).join(','), br: $('st-br').value, brShown: shown('st-br-fg'),
      note: shown('st-codec-info') ? $('st-codec-info').textContent : null
    };
  });
  const codec = async c => { await page.locator('#st-codec').selectOption(c); return state(); };
  const STD = '64,96,128,192,256,320', OPUS = '32,64,96,128,192,256,320,512';

  let s = await codec('aac');
  assert.deepEqual(s, { rates: '44100,48000', rate: '48000', rateShown: true, brs: STD, br: '256', brShown: true, note: null });
  await page.locator('#st-rate').selectOption('44100');
  await page.locator('#st-br').selectOption('320');
  s = await codec('opus');
  assert.deepEqual(s, { rates: '48000', rate: '48000', rateShown: false, brs: OPUS, br: '320', brShown: true,
    note: 'ℹ Opus convierte cualquier entrada a 48 kHz internamente.' });
  await page.locator('#st-br').selectOption('512');
  s = await codec('aac');
  assert.deepEqual(s, { rates: '44100,48000', rate: '48000', rateShown: true, brs: STD, br: '192', brShown: true, note: null });
  s = await codec('flac');
  assert.deepEqual(s, { rates: '44100,48000', rate: '48000', rateShown: true, brs: STD, br: '192', brShown: false,
    note: 'ℹ Lossless — sin pérdida. Ancho de banda variable ≈800–1500 kbps según contenido.' });
  s = await codec('pcm');
  assert.equal(s.rates, '22050,32000,44100,48000');
  assert.equal(s.brShown, false);
  for (const [rate, note] of [
    ['48000', 'ℹ Sin compresión · requiere ≈1536 kbps en red (calidad CD).'],
    ['44100', 'ℹ Sin compresión · requiere ≈1411 kbps en red (calidad CD).'],
    ['32000', 'ℹ Sin compresión · requiere ≈1024 kbps en red (buena calidad).'],
    ['22050', 'ℹ Sin compresión · requiere ≈706 kbps en red (calidad FM).']
  ]) {
    await page.locator('#st-rate').selectOption(rate);
    assert.equal((await state()).note, note);
  }
  s = await codec('mp3');
  assert.deepEqual(s, { rates: '44100,48000', rate: '44100', rateShown: true, brs: STD, br: '192', brShown: true, note: null });
  // the note follows the language
  await page.locator('#st-codec').selectOption('pcm');
  await page.locator('#cfg-locale').selectOption('en');
  await page.waitForFunction(() => document.getElementById('st-codec-info').textContent === 'ℹ Uncompressed · requires ≈1411 kbps on the network (CD quality).');
  await page.locator('#cfg-locale').selectOption('auto');
  await waitFor(async () => !('locale' in (await api(env.svc, '/api/config')).json), { what: 'locale removed' });
  await page.context().close();
});

test('stored settings load into the form: PCM at 22050 Hz keeps its rate; storage only fills gaps', { skip: SKIP_NO_BIN }, async () => {
  const pcm = await startService({
    config: {
      mode: 'tx', profile: 'stereo', audio_in: 'hw:2,0', audio_out: 'dst_sink', locale: 'es',
      network: { destination_ip: '', destination_port: 6100, listen_port: 6101 },
      mpx: { processing_samples: 2048, jitter_buffer_ms: 70, target_fill_pct: 40 },
      stereo: { sample_rate: 22050, codec: 'pcm', bitrate_kbps: 192, jitter_buffer_ms: 300 }
    }
  });
  try {
    const page = await openConsole(env.browser, pcm, {
      locale: 'en-US',
      before: p => p.addInitScript(() => {
        localStorage.setItem('aoip.cfg-ip', '127.0.0.9');
        localStorage.setItem('aoip.cfg-dport', '9999');
      })
    });
    await page.waitForFunction(() => document.getElementById('cfg-ip').value !== '');
    const f = await page.evaluate(() => {
      const $ = id => document.getElementById(id);
      return {
        mode: document.querySelector('#mtabs .tab.active').dataset.m, profile: document.querySelector('#ptabs .tab.active').dataset.p,
        stShown: getComputedStyle($('st-opts')).display !== 'none', mpxShown: getComputedStyle($('mpx-opts')).display !== 'none',
        codec: $('st-codec').value, rate: $('st-rate').value, rates: $('st-rate').options.length, brShown: getComputedStyle($('st-br-fg')).display !== 'none',
        jitter: $('st-jitter').value, note: $('st-codec-info').textContent,
        samples: [...document.querySelectorAll('#sbtns .sbtn.active')].map(b => b.dataset.s), S: S.samples,
        mpxJitter: $('mpx-jitter').value, mpxFill: $('mpx-fill').value,
        audio: $('cfg-audio').value, ain: $('cfg-ain').value, aout: $('cfg-aout').value, wport: $('cfg-wport').value,
        ip: $('cfg-ip').value, dport: $('cfg-dport').value, lport: $('cfg-lport').value,
        locale: $('cfg-locale').value, lang: document.documentElement.lang, banner: $('mode-text').textContent,
        gaugeShown: getComputedStyle($('rx-gauge')).display !== 'none', vu: $('vu-title').textContent,
        badge: $('bdg-mode').className + '|' + $('bdg-mode').textContent, bannerClass: $('mode-banner').className,
        icon: $('mode-icon').textContent, labels: ['cfg-audio-lbl', 'dst-label', 'dport-label'].map(id => $(id).textContent)
      };
    });
    assert.deepEqual(f, {
      mode: 'tx', profile: 'stereo', stShown: true, mpxShown: false, codec: 'pcm', rate: '22050', rates: 4, brShown: false,
      jitter: '300', note: 'ℹ Sin compresión · requiere ≈706 kbps en red (calidad FM).', samples: ['2048'], S: 2048,
      mpxJitter: '70', mpxFill: '40', audio: 'hw:2,0', ain: 'hw:2,0', aout: 'dst_sink', wport: String(pcm.port),
      ip: '127.0.0.9', dport: '6100', lport: '6101', locale: 'es', lang: 'es', banner: 'TX — Emisor', gaugeShown: false,
      vu: 'Nivel de entrada (TX)', badge: 'badge badge-tx|TX', bannerClass: 'mode-banner tx', icon: '▶',
      labels: ['Dispositivo audio (TX entrada)', 'IP destino RX (TX envía a…)', 'Puerto destino']
    });
    // fields are remembered on change, never "default" or empty, and never a password
    await page.locator('#cfg-lport').fill('6200');
    await page.locator('#cfg-lport').blur();
    await page.locator('#cfg-audio').fill('default');
    await page.locator('#cfg-audio').blur();
    const stored = await page.evaluate(() => Object.fromEntries(Object.keys(localStorage).map(k => [k, localStorage.getItem(k)])));
    assert.deepEqual(stored, { 'aoip.cfg-ip': '127.0.0.9', 'aoip.cfg-dport': '6100', 'aoip.cfg-lport': '6200', 'aoip.cfg-audio': 'hw:2,0' });
    await page.context().close();
  } finally {
    await pcm.stop();
  }
});

test('console password: set, lock, wrong and right unlock, credential on guarded posts, change elsewhere, removal', { skip: SKIP_NO_BIN }, async () => {
  const own = await startService();
  const PW = 'pa ss:wörd', OTHER = 'second-one';
  const basic = pw => 'Basic ' + Buffer.from(':' + pw, 'utf8').toString('base64');
  const posts = [];
  const context = await env.browser.newContext({ locale: 'es-ES' });
  context.on('request', r => {
    if (r.method() === 'POST') posts.push({ path: new URL(r.url()).pathname, auth: r.headers().authorization ?? null });
  });
  const load = async () => {
    const page = await context.newPage();
    const auth = page.waitForResponse(r => r.url().endsWith('/api/auth'));
    await page.goto(own.base + '/');
    await auth;
    return page;
  };
  const lastPost = p => posts.filter(x => x.path === p).at(-1);
  // The first toast the action shows, recorded by an observer so that no timing of the page
  // (a toast replaced or hidden between two polls) can hide it from the test.
  const toastOf = async (page, action) => {
    await page.evaluate(() => {
      const el = document.getElementById('toast');
      el.className = '';
      window.__toasts = [];
      window.__toastWatch?.disconnect();
      window.__toastWatch = new MutationObserver(() => {
        if (el.classList.contains('show')) window.__toasts.push(el.textContent);
      });
      window.__toastWatch.observe(el, { attributes: true, attributeFilter: ['class'] });
    });
    await action();
    await page.waitForFunction(() => window.__toasts.length > 0, null, { polling: 50 });
    return page.evaluate(() => window.__toasts[0]);
  };
  try {
    let page = await load();
    await page.waitForFunction(() => document.getElementById('lock-bar').classList.contains('unlocked'));
    assert.equal(await toastOf(page, () => page.locator('#btn-disconnect').evaluate(b => b.click())), '■ Desconectado');
    assert.equal(lastPost('/api/stop').auth, null);

    // a first password locks the section at once
    await page.locator('#pwd-new').fill(`  ${PW}  `);
    assert.equal(await toastOf(page, () => page.locator('button[onclick="changePassword()"]').click()), '✓ Contraseña actualizada');
    await page.waitForFunction(() => !document.getElementById('cfg-section').classList.contains('open'));
    assert.equal(await text(page, '#lock-title'), 'Configuración — Bloqueada');
    assert.equal(await page.locator('#pwd-new').inputValue(), '');
    assert.deepEqual((await api(own, '/api/auth')).json, { required: true });
    assert.ok(!JSON.stringify(own.configFile()).includes(PW), 'the password is stored in clear');
    await page.close();

    // after a reload nothing carries a credential and the service refuses
    page = await load();
    await page.waitForFunction(() => !document.getElementById('lock-bar').classList.contains('unlocked'));
    assert.equal(await page.locator('#cfg-section').isVisible(), false);
    const refusal = (await api(own, '/api/stop', { method: 'POST' })).json.error;
    assert.ok(refusal);
    assert.equal(await toastOf(page, () => page.evaluate(() => disconnectOnly())), '✖ ' + refusal);
    assert.equal(lastPost('/api/stop').auth, null);

    // the dialog: a wrong password keeps it open, Cancel and a click outside close it
    await page.locator('#lock-bar').click();
    await page.locator('#pwd-overlay').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.activeElement.id === 'pwd-input');
    await page.locator('#pwd-input').fill('wrong');
    assert.equal(await toastOf(page, () => page.locator('#pwd-overlay .btn-save').click()), '✖ Contraseña incorrecta');
    assert.equal(await page.locator('#pwd-overlay').isVisible(), true);
    await page.locator('#pwd-overlay .btn-cancel').click();
    assert.equal(await page.locator('#pwd-overlay').isVisible(), false);
    await page.locator('#lock-bar').click();
    assert.equal(await page.locator('#pwd-input').inputValue(), '', 'the dialog opens empty');
    await page.mouse.click(5, 5);
    assert.equal(await page.locator('#pwd-overlay').isVisible(), false);

    // the right password (trimmed when it was set), submitted with Enter
    await page.locator('#lock-bar').click();
    await page.locator('#pwd-input').fill(PW);
    assert.equal(await toastOf(page, () => page.locator('#pwd-input').press('Enter')), '✓ Configuración desbloqueada');
    assert.equal(await page.locator('#pwd-overlay').isVisible(), false);
    assert.equal(await page.locator('#cfg-section').isVisible(), true);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('lock-icon').className, document.getElementById('lock-sub').textContent,
      document.getElementById('lock-arrow').textContent]), ['ic i-unlock', 'Sesión activa — recarga para bloquear', '']);
    assert.equal(await toastOf(page, () => page.evaluate(() => disconnectOnly())), '■ Desconectado');
    assert.equal(lastPost('/api/stop').auth, basic(PW));
    await page.locator('#cfg-locale').selectOption('pt');
    await waitFor(() => lastPost('/api/config'), { what: 'language saved' });
    assert.equal(lastPost('/api/config').auth, basic(PW));
    await waitFor(async () => (await api(own, '/api/config')).json.locale === 'pt', { what: 'locale stored with the credential' });
    await page.locator('#cfg-locale').selectOption('es');
    await waitFor(async () => (await api(own, '/api/config')).json.locale === 'es', { what: 'locale es stored' });

    // changed from elsewhere: apply and disconnect show the refusal; a new unlock restores them
    assert.deepEqual((await api(own, '/api/password', { method: 'POST', body: { old: PW, new: OTHER } })).json, { ok: true });
    assert.equal(await toastOf(page, () => page.evaluate(() => disconnectOnly())), '✖ ' + refusal);
    assert.equal(await toastOf(page, () => page.locator('#btn-apply').click()), '✖ ' + refusal);
    assert.equal(lastPost('/api/apply').auth, basic(PW));
    await page.close();
    page = await load();
    await page.locator('#lock-bar').click();
    await page.locator('#pwd-input').fill(OTHER);
    await page.locator('#pwd-input').press('Enter');
    await page.waitForFunction(() => S.unlocked);
    assert.equal(await toastOf(page, () => page.evaluate(() => disconnectOnly())), '■ Desconectado');

    // a wrong current password changes nothing; the right one with a blank new one removes the protection
    await page.locator('#pwd-old').fill('nope');
    await page.locator('#pwd-new').fill('x');
    assert.equal(await toastOf(page, () => page.locator('button[onclick="changePassword()"]').click()), '✖ Contraseña actual incorrecta');
    assert.deepEqual((await api(own, '/api/auth')).json, { required: true });
    await page.locator('#pwd-old').fill(OTHER);
    await page.locator('#pwd-new').fill('   ');
    assert.equal(await toastOf(page, () => page.locator('button[onclick="changePassword()"]').click()), '✓ Contraseña actualizada');
    assert.deepEqual((await api(own, '/api/auth')).json, { required: false });
    assert.equal(await text(page, '#lock-sub'), 'Sin protección por contraseña');
    assert.equal(await toastOf(page, () => page.evaluate(() => disconnectOnly())), '■ Desconectado');
    assert.equal(lastPost('/api/stop').auth, null);

    // nothing of it reached the browser's storage
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    for (const secret of [PW, OTHER]) assert.ok(!stored.includes(secret), 'a password was stored in the browser');
    assert.ok((await context.cookies()).length === 0);
  } finally {
    await context.close();
    await own.stop();
  }
});

test('second path and FEC: sent only when filled in, FEC only with MPX, loaded back, refusals shown', { skip: SKIP_NO_BIN }, async () => {
  const { page, apply } = await consoleCapturingApply();
  const network = async () => JSON.parse((await apply()).body).network;
  await page.locator('#mtabs .tab[data-m="both"]').click();
  await page.locator('#ptabs .tab[data-p="mpx"]').click();
  await fill(page, { 'cfg-ip': '127.0.0.1', 'cfg-dport': '6000', 'cfg-lport': '6000',
    'cfg-sec-ip': '', 'cfg-sec-dport': '', 'cfg-sec-lport': '', 'cfg-fec-cols': '', 'cfg-fec-rows': '' });
  assert.deepEqual(await network(), { destination_ip: '127.0.0.1', destination_port: 6000, listen_port: 6000 });

  await fill(page, { 'cfg-sec-ip': ' 10.0.0.2 ', 'cfg-sec-dport': '6010', 'cfg-sec-lport': '6010', 'cfg-fec-cols': '10', 'cfg-fec-rows': '' });
  assert.deepEqual(await network(), { destination_ip: '127.0.0.1', destination_port: 6000, listen_port: 6000,
    secondary_destination_ip: '10.0.0.2', secondary_destination_port: 6010, secondary_listen_port: 6010, fec: { columns: 10, rows: 0 } });

  // FEC is hidden and left out with an SRT profile
  await page.locator('#ptabs .tab[data-p="stereo"]').click();
  assert.equal(await page.locator('#fec-opts').isVisible(), false);
  assert.equal('fec' in await network(), false);
  await page.context().close();

  // stored members load into the form; the service's refusal names the field
  await noFixedLanguage();
  const stored = (await api(env.svc, '/api/config')).json;
  stored.profile = 'mpx';
  stored.network = { ...stored.network, secondary_listen_port: 7010, fec: { columns: 5, rows: 4 } };
  assert.deepEqual((await api(env.svc, '/api/config', { method: 'POST', body: stored })).json, { ok: true });
  const loaded = await openConsole(env.browser, env.svc);
  await loaded.waitForFunction(() => document.getElementById('cfg-fec-cols').value === '5');
  assert.deepEqual(await loaded.evaluate(() => ['cfg-sec-ip', 'cfg-sec-dport', 'cfg-sec-lport', 'cfg-fec-rows'].map(id => document.getElementById(id).value)),
    ['', '', '7010', '4']);
  for (const [lang, hint] of [['es', 'el doble de ancho de banda'], ['en', 'twice the bandwidth'], ['pt', 'o dobro da largura de banda']]) {
    await loaded.evaluate(l => setLocale(l), lang);
    assert.ok((await text(loaded, '[data-i18n="adv.sec_hint"]')).includes(hint), lang);
  }
  await loaded.evaluate(() => setLocale('es'));
  await loaded.locator('#cfg-fec-rows').fill('3');
  await loaded.locator('#btn-apply').click();
  assert.match(await toastText(loaded), /`network\.fec\.rows` fuera de rango: 3/);
  assert.equal((await api(env.svc, '/api/config')).json.network.fec.rows, 4, 'nothing stored');
  await loaded.context().close();
  delete stored.network.secondary_listen_port;
  delete stored.network.fec;
  await api(env.svc, '/api/config', { method: 'POST', body: stored });
});
