// The seven global page scripts run in order in a bare script context whose only way out
// is the shell's message handler, as in the web view: what they post, and what the page
// gets back from the global object.
//   node --test app/src/webui/tests/page_scripts/page_scripts.test.mjs

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const scriptDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'page_scripts');
const order = ['core', 'deep_link', 'http', 'log', 'notification', 'opener', 'updater'];
// Values made inside the page's context have that context's prototypes: compared as JSON.
const plain = (value) => JSON.parse(JSON.stringify(value));
const texts = order.map((name) => fs.readFileSync(path.join(scriptDir, name + '.js'), 'utf8'));

// A page with the shell's handler: `answers` maps a command to a function of its args
// answering a value or throwing an error value; anything else is refused with the ACL's
// text. Every posted message is logged as parsed JSON.
function page(answers = {}, { withCore = true } = {}) {
  const posted = [];
  const postMessage = async (text) => {
    assert.equal(typeof text, 'string', 'an invocation travels as one JSON text');
    const message = JSON.parse(text);
    posted.push(message);
    const answer = answers[message.cmd];
    if (!answer) throw new Error(JSON.stringify('Command ' + message.cmd + ' not allowed by ACL'));
    let value;
    try {
      value = await answer(message.args);
    } catch (error) {
      throw new Error(JSON.stringify(error));
    }
    return JSON.stringify(value === undefined ? null : value);
  };
  const window = { webkit: { messageHandlers: { zelto: { postMessage } } } };
  const context = vm.createContext({
    window, console, Request, Response, Headers, DOMException, AbortController, atob, TextDecoder,
  });
  for (const [i, text] of texts.entries()) {
    if (i === 0 && !withCore) continue;
    vm.runInContext(text, context, { filename: order[i] + '.js' });
  }
  return { z: window.__ZELTO__, window, posted };
}

test('the global object is read-only and frozen once the six plug-in members are attached', () => {
  const { z } = page();
  for (const name of ['invoke', 'listen', 'Channel', 'app', 'event', 'window', 'webview', 'path', 'image', 'menu',
    'tray', 'dpi', 'mocks', 'deepLink', 'http', 'log', 'notification', 'opener', 'updater']) {
    assert.ok(name in z, name);
  }
  assert.ok(Object.isFrozen(z));
  assert.ok(Object.isFrozen(z.http));
  assert.throws(() => z.__attach('http', {}), { name: 'TypeError' });
  assert.throws(() => { z.invoke = () => {}; }, TypeError);
});

test('scripts 2 to 7 do nothing without the core script', () => {
  const { z } = page({}, { withCore: false });
  assert.equal(z, undefined);
});

test('invoke posts {cmd, args} and rejects with the error value; channels and events reach the page', async () => {
  const { z, posted } = page({ echo: (args) => args, fail: () => { throw { kind: 'denied', message: 'm' }; } });
  const channel = new z.Channel(() => {});
  assert.deepEqual(plain(await z.invoke('echo', { a: 1, ch: channel })), { a: 1, ch: { __zeltoChannel: channel.id } });
  await assert.rejects(() => z.invoke('fail'), (e) => { assert.deepEqual(plain(e), { kind: 'denied', message: 'm' }); return true; });
  await assert.rejects(() => z.app.getVersion(), (e) => e === 'Command plugin:app|version not allowed by ACL');
  assert.deepEqual(posted.map((m) => m.cmd), ['echo', 'fail', 'plugin:app|version']);
  assert.deepEqual(posted[1].args, {});

  const seen = [];
  const ch = new z.Channel((m) => seen.push(['channel', m]));
  const unlisten = await z.event.listen('tick', (e) => seen.push(['event', e]));
  z.__emit('tick', { n: 1 });
  z.__channel(ch.id, 'one');
  unlisten();
  z.__emit('tick', { n: 2 });
  assert.deepEqual(plain(seen), [['event', { event: 'tick', payload: { n: 1 } }], ['channel', 'one']]);
});

test('the notification member asks the query key and shows nothing itself', async () => {
  const { z, posted } = page({ 'plugin:notification|is_permission_granted': () => true });
  assert.equal(await z.notification.isPermissionGranted(), true);
  await assert.rejects(() => z.notification.sendNotification('hello'),
    (e) => e === 'Command plugin:notification|notify not allowed by ACL');
  assert.deepEqual(posted[1], { cmd: 'plugin:notification|notify', args: { options: { title: 'hello' } } });
});

function httpShell(head, bodyText, log = []) {
  return {
    'plugin:http|fetch': (args) => { log.push(['fetch', args]); return { rid: 4 }; },
    'plugin:http|fetch_send': (args) => { log.push(['send', args]); return head; },
    'plugin:http|fetch_read_body': (args) => { log.push(['read', args]); return Buffer.from(bodyText).toString('base64'); },
    'plugin:http|fetch_cancel_body': (args) => { log.push(['cancel_body', args]); return null; },
    'plugin:http|fetch_cancel': (args) => { log.push(['cancel', args]); return null; },
  };
}

test('http.fetch sends through the plug-in and answers a browser Response', async () => {
  const log = [];
  const head = { status: 201, statusText: 'Created', url: 'http://localhost:11434/v1/x', headers: [['content-type', 'application/json'], ['x-a', '1']], rid: 4 };
  const { z } = page(httpShell(head, '{"ok":"é"}', log));
  const response = await z.http.fetch('http://localhost:11434/v1/x', { method: 'post', headers: { 'X-Probe': 'p' }, body: '{"q":1}' });
  assert.ok(response instanceof Response);
  assert.equal(response.status, 201);
  assert.equal(response.statusText, 'Created');
  assert.equal(response.url, 'http://localhost:11434/v1/x');
  assert.equal(response.headers.get('x-a'), '1');
  assert.deepEqual(await response.json(), { ok: 'é' });
  assert.deepEqual(log, [
    ['fetch', { method: 'POST', url: 'http://localhost:11434/v1/x', headers: [['content-type', 'text/plain;charset=UTF-8'], ['x-probe', 'p']], body: '{"q":1}' }],
    ['send', { rid: 4 }],
    ['read', { rid: 4 }],
  ]);
});

test('http.fetch: a refusal rejects with its text; a 204 has no body; a redirect is the answer', async () => {
  const refused = page({ 'plugin:http|fetch': () => { throw 'url not allowed on the configured scope: http://10.1.2.3/'; } });
  await assert.rejects(() => refused.z.http.fetch('http://10.1.2.3/'), (e) => e === 'url not allowed on the configured scope: http://10.1.2.3/');

  const log = [];
  const empty = page(httpShell({ status: 204, statusText: 'No Content', url: 'http://localhost/', headers: [], rid: 4 }, '', log));
  const none = await empty.z.http.fetch('http://localhost/');
  assert.equal(none.status, 204);
  assert.equal(none.body, null);
  assert.deepEqual(log.map(([step]) => step), ['fetch', 'send', 'cancel_body']);

  const moved = page(httpShell({ status: 302, statusText: 'Found', url: 'http://localhost/a', headers: [['location', '/b']], rid: 4 }, 'see /b'));
  const redirect = await moved.z.http.fetch('http://localhost/a');
  assert.equal(redirect.status, 302);
  assert.equal(redirect.headers.get('location'), '/b');
  assert.equal(await redirect.text(), 'see /b');
});

test('http.fetch: an abort before the start sends nothing; an abort during the send cancels the request', async () => {
  const before = page(httpShell({}, ''));
  const aborted = new AbortController();
  aborted.abort();
  await assert.rejects(() => before.z.http.fetch('http://localhost/', { signal: aborted.signal }), (e) => e.name === 'AbortError');
  assert.equal(before.posted.length, 0);

  const log = [];
  let release;
  const shell = httpShell({}, '', log);
  shell['plugin:http|fetch_send'] = () => new Promise((resolve, reject) => { release = reject; });
  shell['plugin:http|fetch_cancel'] = (args) => { log.push(['cancel', args]); release('the exchange was cancelled'); return null; };
  const during = page(shell);
  const controller = new AbortController();
  const pending = during.z.http.fetch('http://localhost/', { signal: controller.signal });
  while (release === undefined) await new Promise((r) => setTimeout(r, 1));
  controller.abort();
  await assert.rejects(() => pending, (e) => e.name === 'AbortError');
  assert.deepEqual(log.map(([step]) => step), ['fetch', 'cancel']);
});
