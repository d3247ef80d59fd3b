// The console's document: first render with and without its script, layout at desktop and phone
// width, the logo and its fallback, the requests a page load makes, and the three languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { SKIP_NO_BIN, sharedServiceAndBrowser, openConsole, api, text, screenshotPath, waitFor } from './harness.mjs';

const KEYS = `status.stopped status.running mode.tx_long mode.rx_long mode.both_long mode.tx_tab mode.rx_tab mode.both_tab
card.buffer card.stats vu.title vu.title_tx vu.title_rx stat.latency stat.bitrate stat.packets stat.lost stat.quality
lock.title_locked lock.title_unlocked lock.sub_locked lock.sub_session lock.sub_nopwd cfg.language cfg.locale_auto cfg.mode
cfg.profile profile.mono profile.stereo profile.mpx mpx.latency mpx.jitter mpx.fill st.codec st.bitrate st.rate st.jitter
net.title net.audio_tx_in net.audio_rx_out net.search_devices net.serial_warn net.dst_ip_tx net.dst_ip_info net.dst_port
net.dst_port_tx net.listen_port adv.title adv.dev_in adv.dev_out adv.web_port adv.passphrase
adv.passphrase_ph adv.passphrase_set_ph adv.passphrase_clear adv.passphrase_mpx adv.sec_ip adv.sec_dport
adv.sec_lport adv.sec_hint adv.fec_cols adv.fec_rows adv.latmode adv.latmode_std adv.latmode_low adv.srtlat adv.lat_hint
adv.lat_expected adv.lat_parts adv.fec_hint btn.apply_connect btn.reapply btn.applying
btn.disconnect_only btn.cancel btn.unlock pwd.title pwd.current pwd.current_ph pwd.new pwd.new_ph pwd.change pwd.modal_title
pwd.password pwd.modal_ph pwd.reset_hint pwd.reset_hint2 dev.title dev.inputs dev.monitors dev.outputs dev.legend
dev.sfx_input dev.sfx_output dev.sfx_monitor dev.loading dev.error dev.empty dev.default dev.default_hint toast.connected
toast.disconnected toast.net_error toast.unlocked toast.bad_pwd toast.pwd_updated toast.dev_set info.opus info.flac
info.pcm_tpl info.cd info.good info.fm
card.link link.tx link.rx link.off link.stopped link.starting link.running link.retrying link.retry_in
link.rtt link.loss link.retrans link.bitrate link.peer_gone alarm.silence alarm.loss alarm.retrying`.split(/\s+/);

const env = sharedServiceAndBrowser();

test('the markup alone shows receive mode, stopped, an empty gauge, MPX at 256 samples and a closed section', { skip: SKIP_NO_BIN }, async () => {
  const context = await env.browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(env.svc.base + '/');
  const seen = await page.evaluate(() => {
    const q = s => document.querySelector(s);
    return {
      lang: document.documentElement.lang,
      title: document.title,
      mode: q('#bdg-mode').textContent,
      modeClass: q('#bdg-mode').className,
      status: q('#bdg-status').textContent,
      statusClass: q('#bdg-status').className,
      banner: q('#mode-banner').textContent,
      bannerClass: q('#mode-banner').className,
      gauge: q('#gpct').textContent,
      dash: q('#garc').getAttribute('stroke-dashoffset'),
      profile: q('#ptabs .tab.active').dataset.p,
      modeTab: q('#mtabs .tab.active').dataset.m,
      samples: q('#sbtns .sbtn.active').dataset.s,
      sectionShown: getComputedStyle(q('#cfg-section')).display !== 'none',
      bars: q('#lv-l').children.length,
      i18n: document.querySelectorAll('[data-i18n]').length,
      i18nAttr: document.querySelectorAll('[data-i18n-attr]').length,
      styles: document.querySelectorAll('style').length,
      scripts: document.querySelectorAll('script').length,
      footer: q('footer').textContent
    };
  });
  assert.deepEqual(seen, {
    lang: 'es', title: 'Corvane · AoIP', mode: 'RX', modeClass: 'badge badge-rx', status: '\u00a0Detenido',
    statusClass: 'badge badge-stop', banner: '◀RX — Receptor', bannerClass: 'mode-banner rx', gauge: '0%', dash: '195',
    profile: 'mpx', modeTab: 'rx', samples: '256', sectionShown: false, bars: 0, i18n: 73, i18nAttr: 5, styles: 1, scripts: 1,
    footer: 'Corvane AoIP\u00a0·\u00a0v0.1.0\u00a0·\u00a0'
  });
  await context.close();
});

test('after start-up the page shows the service state, 24 bars per meter and the footer', { skip: SKIP_NO_BIN }, async () => {
  const page = await openConsole(env.browser, env.svc);
  await page.waitForFunction(() => document.querySelector('#lock-bar').classList.contains('unlocked'));
  const seen = await page.evaluate(() => ({
    bars: [...document.querySelectorAll('#lv-l .lbar, #lv-r .lbar')].length,
    colours: [...document.querySelectorAll('#lv-l .lbar')].map(b => getComputedStyle(b).backgroundColor),
    fver: document.getElementById('fver').textContent,
    fhost: document.getElementById('fhost').textContent,
    lockTitle: document.getElementById('lock-title').textContent,
    lockSub: document.getElementById('lock-sub').textContent,
    vu: document.getElementById('vu-title').textContent,
    deviceLabel: document.getElementById('cfg-audio-lbl').textContent,
    ipLabel: document.getElementById('dst-label').textContent,
    ip: document.getElementById('cfg-ip').value
  }));
  assert.equal(seen.bars, 48);
  const green = 'rgb(63, 185, 80)', orange = 'rgb(210, 153, 34)', red = 'rgb(248, 81, 73)';
  assert.deepEqual(seen.colours, [...Array(16).fill(green), ...Array(4).fill(orange), ...Array(4).fill(red)]);
  assert.equal(seen.fver, '0.1.3');
  assert.equal(seen.fhost, `127.0.0.1:${env.svc.port}`);
  assert.equal(seen.lockTitle, 'Configuración — Desbloqueada');
  assert.equal(seen.lockSub, 'Sin protección por contraseña');
  assert.equal(seen.vu, 'Nivel de audio recibido (RX)');
  assert.equal(seen.deviceLabel, 'Dispositivo audio (RX salida)');
  assert.equal(seen.ipLabel, 'IP fuente TX (informativo)');
  assert.equal(seen.ip, '127.0.0.1');
  await page.waitForFunction(() => document.getElementById('ws-dot').classList.contains('ok'));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the service serves the page and the logo of assets/ byte for byte', { skip: SKIP_NO_BIN }, async () => {
  for (const [route, file] of [['/', 'index.html'], ['/assets/logo.png', 'logo.png']]) {
    const served = Buffer.from(await (await fetch(env.svc.base + route)).arrayBuffer());
    assert.ok(served.equals(fs.readFileSync(new URL(`../../assets/${file}`, import.meta.url))), `${route} differs from assets/${file}`);
  }
});

test('loading the page asks nothing outside the service\'s own paths', { skip: SKIP_NO_BIN }, async () => {
  const urls = [];
  const page = await openConsole(env.browser, env.svc, { before: p => p.on('request', r => urls.push(r.url())) });
  await page.waitForTimeout(1500);
  const own = new Set(['/', '/assets/logo.png', '/favicon.ico', '/api/config', '/api/auth', '/api/stats', '/api/link', '/api/latency', '/ws']);
  for (const u of urls) {
    const url = new URL(u);
    assert.equal(url.host, `127.0.0.1:${env.svc.port}`, u);
    assert.ok(own.has(url.pathname), u);
  }
  assert.ok(urls.some(u => u.endsWith('/assets/logo.png')));
  const logo = await page.locator('.logo img').evaluate(i => [i.naturalWidth, i.naturalHeight, getComputedStyle(i).display]);
  assert.deepEqual(logo, [512, 517, 'block']);
  assert.equal(await page.locator('.logo-fb').isVisible(), false);
  await page.context().close();
});

test('a logo that fails to load leaves the text CV on the disc', { skip: SKIP_NO_BIN }, async () => {
  const page = await openConsole(env.browser, env.svc, { before: p => p.route('**/assets/logo.png', r => r.fulfill({ status: 404, body: '' })) });
  await page.locator('.logo-fb').waitFor({ state: 'visible' });
  assert.equal(await text(page, '.logo-fb'), 'CV');
  assert.equal(await page.locator('.logo img').isVisible(), false);
  assert.equal(await page.locator('.logo').evaluate(e => getComputedStyle(e).backgroundColor), 'rgb(26, 58, 107)');
  await page.context().close();
});

test('layout: two columns on a desktop, one on a phone; screenshots of both', { skip: SKIP_NO_BIN }, async () => {
  const columns = page => page.evaluate(() => {
    const n = el => getComputedStyle(el).gridTemplateColumns.split(' ').length;
    return {
      g2: [...document.querySelectorAll('.g2')].filter(el => el.getClientRects().length).map(n),
      g3: n(document.querySelector('.g3')),
      enlace: n(document.querySelector('.enlace-grid'))
    };
  });
  const page = await openConsole(env.browser, env.svc, { viewport: { width: 1280, height: 900 } });
  // show the stereo block so that its three-column grid is laid out
  await page.locator('#ptabs .tab[data-p="stereo"]').click();
  await page.waitForFunction(() => document.getElementById('ws-dot').classList.contains('ok'));
  let c = await columns(page);
  assert.ok(c.g2.every(x => x === 2), JSON.stringify(c));
  assert.equal(c.g3, 3);
  assert.equal(c.enlace, 2);
  await page.screenshot({ path: screenshotPath('console-1280.png'), fullPage: true });

  await page.setViewportSize({ width: 540, height: 900 });
  c = await columns(page);
  assert.ok(c.g2.every(x => x === 1) && c.g3 === 1, JSON.stringify(c));
  assert.equal(c.enlace, 2, 'the network grid keeps two columns down to 480px');

  await page.setViewportSize({ width: 400, height: 860 });
  c = await columns(page);
  assert.ok(c.g2.every(x => x === 1) && c.g3 === 1 && c.enlace === 1, JSON.stringify(c));
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `page wider than the phone by ${overflow}px`);
  await page.screenshot({ path: screenshotPath('console-400.png'), fullPage: true });
  await page.context().close();
});

test('the three tables carry the same keys in the same order, and t fills placeholders', { skip: SKIP_NO_BIN }, async () => {
  const page = await openConsole(env.browser, env.svc);
  const r = await page.evaluate(() => ({
    es: Object.keys(I18N.es), en: Object.keys(I18N.en), pt: Object.keys(I18N.pt), langs: Object.keys(I18N),
    empty: ['es', 'en', 'pt'].flatMap(l => Object.entries(I18N[l]).filter(([, v]) => !v).map(([k]) => l + ':' + k)),
    pcm: t('info.pcm_tpl', { kbps: 1536, label: 'calidad CD' }),
    partial: t('info.pcm_tpl', { kbps: 706 }),
    missing: t('no.such_key'),
    markupMismatch: [...document.querySelectorAll('[data-i18n]')].filter(e => e.textContent !== t(e.dataset.i18n)).map(e => e.dataset.i18n)
  }));
  assert.deepEqual(r.langs, ['es', 'en', 'pt']);
  assert.deepEqual(r.es, KEYS);
  assert.deepEqual(r.en, KEYS);
  assert.deepEqual(r.pt, KEYS);
  assert.deepEqual(r.empty, []);
  assert.equal(r.pcm, 'Sin compresión · requiere ≈1536 kbps en red (calidad CD).');
  assert.equal(r.partial, 'Sin compresión · requiere ≈706 kbps en red ({label}).');
  assert.equal(r.missing, 'no.such_key');
  assert.deepEqual(r.markupMismatch, []);
  // a key missing from the current table falls back to English
  const fallback = await page.evaluate(() => { delete I18N.pt['dev.error']; setLocale('pt'); return t('dev.error'); });
  assert.equal(fallback, 'Error fetching devices');
  await page.context().close();
});

test('"auto" follows the browser language; an unknown language shows English', { skip: SKIP_NO_BIN }, async () => {
  for (const [locale, lang, stopped, apply] of [
    ['pt-BR', 'pt', 'Parado', '▶ Aplicar e Conectar'],
    ['es-419', 'es', 'Detenido', '▶ Aplicar y Conectar'],
    ['fr-FR', 'en', 'Stopped', '▶ Apply and Connect'],
    ['de-DE', 'en', 'Stopped', '▶ Apply and Connect']
  ]) {
    const page = await openConsole(env.browser, env.svc, { locale });
    await page.waitForFunction(l => document.documentElement.lang === l, lang);
    assert.equal((await text(page, '#bdg-status')).trim(), stopped, locale);
    assert.equal(await text(page, '#btn-apply'), apply, locale);
    assert.equal(await page.locator('#cfg-locale').inputValue(), 'auto', locale);
    assert.equal(await page.evaluate(() => detectLocale()), lang, locale);
    await page.context().close();
  }
});

test('each language chosen in the select is shown and stored as locale; "auto" removes it', { skip: SKIP_NO_BIN }, async () => {
  const page = await openConsole(env.browser, env.svc, { locale: 'es-ES' });
  await page.waitForFunction(() => document.getElementById('cfg-section').classList.contains('open'));
  const cases = [
    ['en', 'Configuration — Unlocked', 'Search devices', 'Enter the password', '◀ RX — Receiver'],
    ['pt', 'Configuração — Desbloqueada', 'Buscar dispositivos', 'Digite a senha', '◀ RX — Receptor'],
    ['es', 'Configuración — Desbloqueada', 'Buscar dispositivos', 'Ingresa la contraseña', '◀ RX — Receptor']
  ];
  for (const [code, lockTitle, searchTitle, modalPh, rxTab] of cases) {
    const saved = page.waitForRequest(r => r.url().endsWith('/api/config') && r.method() === 'POST');
    await page.locator('#cfg-locale').selectOption(code);
    await saved;
    await waitFor(async () => (await api(env.svc, '/api/config')).json.locale === code, { what: `locale ${code} stored` });
    assert.equal(await page.evaluate(() => document.documentElement.lang), code);
    assert.equal(await text(page, '#lock-title'), lockTitle);
    assert.equal(await page.locator('button[data-i18n-attr]').getAttribute('title'), searchTitle);
    assert.equal(await page.locator('#pwd-input').getAttribute('placeholder'), modalPh);
    assert.equal(await text(page, '#mtabs .tab[data-m="rx"]'), rxTab);
    assert.equal(await page.evaluate(() => S.currentLocale), code);
  }
  await page.locator('#cfg-locale').selectOption('auto');
  await waitFor(async () => !('locale' in (await api(env.svc, '/api/config')).json), { what: 'locale removed' });
  assert.equal(await page.evaluate(() => S.currentLocale), null);

  // a reload keeps the stored language whatever the browser prefers
  await api(env.svc, '/api/config', { method: 'POST', body: { ...(await api(env.svc, '/api/config')).json, locale: 'pt' } });
  const other = await openConsole(env.browser, env.svc, { locale: 'en-US' });
  await other.waitForFunction(() => document.documentElement.lang === 'pt');
  assert.equal(await other.locator('#cfg-locale').inputValue(), 'pt');
  await other.context().close();

  // a stored language the console does not have shows English and no option selected
  await api(env.svc, '/api/config', { method: 'POST', body: { ...(await api(env.svc, '/api/config')).json, locale: 'de' } });
  const de = await openConsole(env.browser, env.svc, { locale: 'es-ES' });
  await de.waitForFunction(() => document.documentElement.lang === 'en');
  assert.equal(await de.locator('#cfg-locale').evaluate(s => s.selectedIndex), -1);
  await de.context().close();
  const c = (await api(env.svc, '/api/config')).json;
  delete c.locale;
  await api(env.svc, '/api/config', { method: 'POST', body: c });
  await page.context().close();
});

test('formatting and meter helpers at their example values', { skip: SKIP_NO_BIN }, async () => {
  const page = await openConsole(env.browser, env.svc, { before: p => p.routeWebSocket('**/ws', () => {}) });
  const r = await page.evaluate(() => {
    const style = id => getComputedStyle(document.getElementById(id));
    document.getElementById('garc').style.transition = 'none'; // read the colour set, not one eased towards it
    const gauge = pct => {
      setGauge(pct);
      return [document.getElementById('gpct').textContent, style('gpct').fill, style('garc').stroke,
        Number(document.getElementById('garc').style.strokeDashoffset)];
    };
    const lit = (l, r) => {
      updateLevel(l, r);
      const n = id => [...document.getElementById(id).children].filter(b => b.style.opacity === '1').length;
      return [n('lv-l'), n('lv-r')];
    };
    const quality = lp => {
      setQuality(lp);
      return [...document.querySelectorAll('#qbars .qb')].map(b => b.className.replace('qb', '').trim() || '-').join(' ');
    };
    return {
      fmt: [fmt(1500), fmt(2300000), fmt(999), fmt(0), fmt(1000), fmt(1000000)],
      dur: [fmtDur(3900), fmtDur(247), fmtDur(9), fmtDur(3600), fmtDur(60)],
      gauge: [gauge(9.6), gauge(50), gauge(75), gauge(0), gauge(100), gauge(25)],
      lit: [lit(-30, -30), lit(-61, -61), lit(0, 6), lit(-60, -57.5)],
      quality: [quality(0), quality(0.0999), quality(0.1), quality(0.5), quality(0.99), quality(1), quality(2.99), quality(3)]
    };
  });
  assert.deepEqual(r.fmt, ['1.5k', '2.3M', 999, 0, '1.0k', '1.0M']);
  assert.deepEqual(r.dur, ['1h 5m', '4m 7s', '9s', '1h 0m', '1m 0s']);
  const red = 'rgb(248, 81, 73)', orange = 'rgb(210, 153, 34)', green = 'rgb(63, 185, 80)';
  assert.deepEqual(r.gauge.map(g => g.slice(0, 3)), [
    ['10%', red, red], ['50%', green, green], ['75%', orange, orange], ['0%', red, red], ['100%', red, red], ['25%', orange, orange]
  ]);
  [176.28, 97.5, 48.75, 195, 0, 146.25].forEach((want, i) => assert.ok(Math.abs(r.gauge[i][3] - want) < 0.01, `${r.gauge[i][3]} != ${want}`));
  assert.deepEqual(r.lit, [[12, 12], [0, 0], [24, 24], [0, 1]]);
  assert.deepEqual(r.quality, [
    'ok ok ok ok ok', 'ok ok ok ok ok', 'ok ok ok ok -', 'warn warn warn - -', 'warn warn warn - -',
    'warn warn - - -', 'warn warn - - -', 'bad - - - -'
  ]);
  await page.context().close();
});
