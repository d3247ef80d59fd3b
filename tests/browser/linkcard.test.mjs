// The "Enlace" card and the alarm banner, fed known figures through an intercepted "/api/link"
// (the real figures come from the engine's gatherer, tested in the C++ suite); the idle meters and
// the page's icons against the real service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SKIP_NO_BIN, sharedServiceAndBrowser, startService, openConsole, text, screenshotPath } from './harness.mjs';

const env = sharedServiceAndBrowser();

const SENDER = {
  state: 'running', since: '2024-01-01T00:00:00Z', since_unix: 1704067200, attempt: 0, retry_in_secs: null,
  last_error: null, srt_connected: true, bitrate_kbps: 132.6, alarms: [],
  audio: { peak_dbfs: [-6, -6], rms_dbfs: [-9, -9], clipped: 0 },
  transport: { kind: 'srt', rtt_ms: 0.42, latency_ms: 125, rate_mbps: 0.14, bandwidth_mbps: 12, packets: 900, lost: 3,
    retransmitted: 7, dropped: 0, bytes: 300000 }
};
const RETRYING = {
  state: 'retrying', since: '2024-01-01T00:00:00Z', since_unix: 1704067200, attempt: 2, retry_in_secs: 4.2,
  last_error: 'Error construyendo pipeline RX', srt_connected: null, bitrate_kbps: null, alarms: ['retrying'],
  audio: { peak_dbfs: [], rms_dbfs: [], clipped: 0 }, transport: null, jitter_buffer: null, loss_pct: null
};
const RECEIVER = {
  ...SENDER, alarms: ['loss'], loss_pct: 4.25, transport: { ...SENDER.transport, latency_ms: 120 },
  jitter_buffer: { latency_ms: 200, pushed: 880, lost: 40, late: 0, duplicates: 0, avg_jitter_ms: 0.9 }
};

// A console whose "/api/link" answers whatever `link.value` holds at the moment of the request.
async function linkedConsole(opts = {}) {
  const link = { value: { uptime_secs: 1, tx: null, rx: null } };
  const page = await openConsole(env.browser, env.svc, {
    ...opts,
    before: p => p.route('**/api/link', route => route.fulfill({ contentType: 'application/json', body: JSON.stringify(link.value) }))
  });
  // Each answer is applied by renderLink: wait for the one that carries the value just set.
  const show = async value => {
    link.value = { uptime_secs: 1, ...value };
    await page.evaluate(() => pollLink());
    await page.waitForFunction(v => JSON.stringify(S.link) === v, JSON.stringify(link.value));
  };
  return { page, show };
}

function card(page) {
  return page.evaluate(() => {
    const $ = id => document.getElementById(id);
    const b = $('alarm-banner');
    return {
      tx: $('link-tx').textContent, rx: $('link-rx').textContent, retry: $('link-rx-retry')?.textContent ?? null,
      banner: getComputedStyle(b).display === 'none' ? null : $('alarm-text').textContent,
      bannerClass: b.className, bannerBorder: getComputedStyle(b).borderTopColor, lat: $('st-lat').textContent
    };
  });
}

const red = 'rgb(248, 81, 73)', orange = 'rgb(210, 153, 34)';

test('the card shows state, countdown, RTT, loss, retransmissions and bit rate; the banner follows the alarms', { skip: SKIP_NO_BIN }, async () => {
  const { page, show } = await linkedConsole();

  await show({ tx: SENDER, rx: RETRYING });
  let c = await card(page);
  assert.equal(c.tx, 'TX — EmisorEn marchaRTT0.4 msPérdida3Retransmitidos7Bitrate medido133 kbps');
  assert.equal(c.retry, 'Reintento en 5 s (intento 2)');
  assert.equal(c.banner, 'RX: Reintentando conexión');
  assert.equal(c.bannerClass, 'alarm-banner on red');
  await page.screenshot({ path: screenshotPath('link-card-1280.png'), fullPage: true });

  // The countdown follows the service's figure at each read.
  await show({ tx: SENDER, rx: { ...RETRYING, retry_in_secs: 1.5 } });
  assert.equal((await card(page)).retry, 'Reintento en 2 s (intento 2)');

  // Loss alone is orange; silence with it turns the banner red again.
  await show({ tx: SENDER, rx: RECEIVER });
  c = await card(page);
  assert.equal(c.bannerClass, 'alarm-banner on orange');
  assert.equal(c.bannerBorder, orange);
  assert.equal(c.banner, 'RX: Pérdida de paquetes');
  assert.match(c.rx, /Pérdida4\.25 %/);
  assert.equal(c.retry, null);
  // The receive side's real buffering: jitter buffer 200 ms plus SRT 120 ms.
  assert.equal(c.lat, '320 ms');

  await show({ tx: { ...SENDER, alarms: ['silence'] }, rx: RECEIVER });
  c = await card(page);
  assert.equal(c.banner, 'TX: Silencio · RX: Pérdida de paquetes');
  assert.equal(c.bannerClass, 'alarm-banner on red');
  assert.equal(c.bannerBorder === red || c.bannerBorder === 'rgba(0, 0, 0, 0)', true); // it blinks

  await show({ tx: SENDER, rx: null });
  c = await card(page);
  assert.equal(c.banner, null);
  assert.equal(c.rx, 'RX — ReceptorNo configurado');
  await page.close();
});

test('the card and the banner in the three languages', { skip: SKIP_NO_BIN }, async () => {
  const { page, show } = await linkedConsole();
  await show({ tx: { ...SENDER, alarms: ['silence'] }, rx: RETRYING });
  const cases = [
    ['en', 'TX: Silence · RX: Retrying connection', 'Retry in 5 s (attempt 2)', /^TX — SenderRunningRTT/],
    ['pt', 'TX: Silêncio · RX: Tentando reconectar', 'Nova tentativa em 5 s (tentativa 2)', /^TX — EmissorEm funcionamentoRTT/],
    ['es', 'TX: Silencio · RX: Reintentando conexión', 'Reintento en 5 s (intento 2)', /^TX — EmisorEn marchaRTT/]
  ];
  for (const [lang, banner, retry, tx] of cases) {
    await page.evaluate(l => setLocale(l), lang);
    const c = await card(page);
    assert.equal(c.banner, banner, lang);
    assert.equal(c.retry, retry, lang);
    assert.match(c.tx, tx, lang);
    assert.equal(await text(page, '[data-i18n="card.link"]'), { en: 'Link', pt: 'Enlace', es: 'Enlace' }[lang]);
  }
  await page.setViewportSize({ width: 400, height: 900 });
  await page.screenshot({ path: screenshotPath('link-card-400.png'), fullPage: true });
  await page.close();
});

test('a fresh service: both directions not configured, meters dark, no banner', { skip: SKIP_NO_BIN }, async () => {
  const page = await openConsole(env.browser, env.svc);
  // The real routes: the first record over the WebSocket and the first /api/link answer.
  await page.waitForFunction(() => S.wsOk && S.link !== null && document.getElementById('lv-l').children.length === 24);
  await page.waitForFunction(() => document.getElementById('lv-l').children[0].style.opacity !== '');
  const m = await page.evaluate(() => {
    const lit = id => [...document.getElementById(id).children].filter(b => b.style.opacity === '1').length;
    return { lit: [lit('lv-l'), lit('lv-r')], db: document.getElementById('lbl-lvl-db').textContent };
  });
  // The fresh record says 0.0 dB on both channels, which would light every bar.
  assert.deepEqual(m, { lit: [0, 0], db: '— dBFS' });
  assert.equal(await text(page, '#link-tx'), 'TX — EmisorNo configurado');
  assert.equal((await card(page)).banner, null);
  await page.close();
});

test('no pictograph that needs an emoji font is left in the page; the icons are drawn by CSS', { skip: SKIP_NO_BIN }, async () => {
  const page = await (await fetch(env.svc.base + '/')).text();
  // Emoji-presentation characters and the pictographs above the basic plane have no glyph in
  // Debian's text fonts; the stopwatch has none either.
  const found = [...page].filter(ch => /\p{Emoji_Presentation}|[\u{1F000}-\u{1FAFF}\u23F1]/u.test(ch));
  assert.deepEqual(found, []);
  const p = await openConsole(env.browser, env.svc);
  const icons = await p.evaluate(() => [...document.querySelectorAll('.ic')].filter(i => i.offsetParent !== null).map(i => {
    const cs = getComputedStyle(i);
    return cs.maskImage.startsWith('url("data:image/svg+xml') && i.getBoundingClientRect().width > 8;
  }));
  assert.ok(icons.length >= 5);
  assert.ok(icons.every(Boolean));
  await p.close();
});

test('a receiver the system refuses: the real service shows it retrying, with a countdown that runs down', { skip: SKIP_NO_BIN }, async () => {
  const svc = await startService({ config: { mode: 'rx', audio_out: 'hw:99,0', autostart: true } });
  try {
    const page = await openConsole(env.browser, svc);
    const retry = () => page.evaluate(() => document.getElementById('link-rx-retry')?.textContent ?? '');
    await page.waitForFunction(() => /^Reintento en \d+ s \(intento \d+\)$/.test(document.getElementById('link-rx-retry')?.textContent ?? ''),
      null, { polling: 100, timeout: 20000 });
    assert.match(await text(page, '#link-rx'), /^RX — ReceptorReintentando/);
    assert.equal(await text(page, '#alarm-text'), 'RX: Reintentando conexión');
    assert.equal(await page.locator('#alarm-banner').getAttribute('class'), 'alarm-banner on red');
    // Each answer of /api/link moves the countdown: two different readings come in turn.
    const first = await retry();
    await page.waitForFunction(f => { const t = document.getElementById('link-rx-retry')?.textContent; return t && t !== f; },
      first, { polling: 100, timeout: 20000 });
    await page.context().close();
  } finally {
    await svc.stop();
  }
});
