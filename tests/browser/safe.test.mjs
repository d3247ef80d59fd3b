// A page from another origin cannot drive the console, and the console's passphrase field: set,
// kept, removed, never shown, with the MPX note, in the three languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';
import { SKIP_NO_BIN, sharedServiceAndBrowser, openConsole, api, freeTcpPort, settings, waitFor } from './harness.mjs';

const env = sharedServiceAndBrowser();

// A page served from another local port that tries, as soon as it loads, what a hostile site
// would: simple fetch POSTs (no preflight: text/plain, no-cors), a JSON fetch (preflighted) and a
// form POST into a hidden frame.
function hostilePage(target, body) {
  const json = JSON.stringify(body);
  return `<!doctype html><meta charset="utf-8"><title>otra página</title>
<iframe name="sink" style="display:none"></iframe>
<form id="f" method="POST" action="${target}/api/config" enctype="text/plain" target="sink">
  <input type="hidden" name='${json.slice(0, -1)},"x":"' value='"}'>
</form>
<script>
window.results = [];
const attempt = (name, p) => p.then(r => results.push(name + ':' + r.type + ':' + r.status), e => results.push(name + ':error'));
attempt('config-text', fetch('${target}/api/config', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: ${JSON.stringify(json)} }));
attempt('password', fetch('${target}/api/password', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: '{"old":"","new":"bloqueo"}' }));
attempt('stop', fetch('${target}/api/stop', { method: 'POST', mode: 'no-cors' }));
attempt('apply-json', fetch('${target}/api/apply', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: ${JSON.stringify(json)} }));
document.getElementById('f').submit();
document.getElementById('sink').onload = () => results.push('form:loaded');
</script>`;
}

test('a page from another origin changes nothing', { skip: SKIP_NO_BIN }, async () => {
  const before = env.svc.configFile();
  const hostile = settings(env.svc.port, { mode: 'tx', network: { destination_ip: '127.0.0.2' } });
  const port = await freeTcpPort();
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(hostilePage(env.svc.base, hostile));
  });
  await new Promise(resolve => server.listen(port, '127.0.0.1', resolve));
  try {
    const context = await env.browser.newContext();
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.waitForFunction(() => window.results.filter(r => !r.startsWith('form')).length >= 4, null, { timeout: 10000 });
    await page.waitForTimeout(1000); // the form's answer lands in the hidden frame
    const results = await page.evaluate(() => window.results);
    // The simple requests go out (the browser sends them without asking) and are refused; the
    // preflighted one never leaves the browser.
    assert.ok(results.includes('apply-json:error'), results.join(' '));
    await context.close();
  } finally {
    server.close();
  }
  await sleep(300);
  assert.deepEqual(env.svc.configFile(), before);
  assert.deepEqual((await api(env.svc, '/api/auth')).json, { required: false });
  assert.match(env.svc.log(), /^(?![\s\S]*pipeline: )/, 'no pipeline was started or stopped by the page');
});

test('passphrase field: never shown, set, kept, removed; the MPX note; three languages', { skip: SKIP_NO_BIN }, async () => {
  const sent = [];
  const page = await openConsole(env.browser, env.svc, {
    before: async p => {
      await p.route('**/api/apply', async r => {
        sent.push(JSON.parse(r.request().postData()));
        r.continue();
      });
    }
  });
  await page.waitForFunction(() => document.getElementById('cfg-section').classList.contains('open'));
  const apply = async () => {
    const n = sent.length;
    await page.locator('#btn-apply').click();
    await waitFor(() => sent.length > n, { what: 'apply request' });
    await page.waitForFunction(() => !document.getElementById('btn-apply').disabled);
    return sent[sent.length - 1].network;
  };
  const placeholder = () => page.locator('#cfg-pass').getAttribute('placeholder');

  // MPX (the stored profile): the note says the passphrase does not apply.
  assert.ok(await page.locator('#cfg-pass-mpx').isVisible());
  assert.equal(await placeholder(), 'vacío = sin cifrado (10 a 79 caracteres)');
  await page.locator('#ptabs .tab[data-p="stereo"]').click();
  assert.ok(!(await page.locator('#cfg-pass-mpx').isVisible()));
  await page.locator('#mtabs .tab[data-m="rx"]').click();

  // Left empty: not sent. Typed: sent once, then the field empties and says one is stored.
  assert.ok(!('passphrase' in await apply()));
  await page.locator('#cfg-pass').fill('frase-del-navegador');
  assert.equal((await apply()).passphrase, 'frase-del-navegador');
  assert.equal(env.svc.configFile().network.passphrase, 'frase-del-navegador');
  assert.equal(await page.locator('#cfg-pass').inputValue(), '');
  assert.equal(await placeholder(), 'guardada · vacío = mantenerla');
  assert.ok(!('passphrase' in await apply()), 'kept');
  assert.equal(env.svc.configFile().network.passphrase, 'frase-del-navegador');

  // A fresh console knows only that one is stored.
  const again = await openConsole(env.browser, env.svc, { locale: 'pt-BR' });
  await again.waitForFunction(() => document.getElementById('cfg-pass').placeholder !== '');
  assert.equal(await again.locator('#cfg-pass').inputValue(), '');
  assert.equal(await again.locator('#cfg-pass').getAttribute('placeholder'), 'guardada · vazio = mantê-la');
  assert.ok(!(await again.content()).includes('frase-del-navegador'));
  await again.context().close();
  const en = await openConsole(env.browser, env.svc, { locale: 'en-US' });
  await en.waitForFunction(() => document.getElementById('cfg-pass').placeholder !== '');
  assert.equal(await en.locator('[data-i18n="adv.passphrase"]').textContent(), 'SRT encryption passphrase');
  await en.context().close();

  // A refused one is reported and changes nothing; the box removes the stored one.
  await page.locator('#cfg-pass').fill('corta');
  assert.equal((await apply()).passphrase, 'corta');
  assert.equal(env.svc.configFile().network.passphrase, 'frase-del-navegador');
  await page.locator('#cfg-pass').fill('');
  await page.locator('#cfg-pass-clear').check();
  assert.equal((await apply()).passphrase, '');
  assert.ok(!('passphrase' in env.svc.configFile().network));
  assert.equal(await placeholder(), 'vacío = sin cifrado (10 a 79 caracteres)');
  await page.context().close();
});
