// The onboarding walk of the built page in chromium on zelto_page_host, with nobody
// signed in, against a fake cloud, Gmail and model on loopback (node http servers here).
// Every answer comes from the program's own commands:
//   - the sign-in: the page's "Sign in" runs the program's sign-in start, whose opener
//     (the host's, which hands no address to a browser) prints the cloud's authorize
//     address; this test follows it as a browser would, through the cloud's redirect to
//     the program's loopback callback, whose completion trades the code for a session,
//     checks the account, keeps the session in the host's keyring and opens the
//     account's ledger; the page learns it from the program's "signed-in" event and reads
//     the claims from the cloud through the program's fetch;
//   - identity and projects: the program's key-value table and the engine's
//     "track-project" act on the new account's ledger;
//   - the AI provider: the account's own service, whose relay credential the page fetches
//     from the cloud through the program's fetch and keeps in the host's keyring;
//   - the mail source: the program's Gmail source over the session, against a fake Gmail
//     API (GMAIL_API_BASE) that holds the sample mail;
//   - the first build: the program's runner reads that mailbox into the new ledger, with
//     the fake model as the account's AI relay (AI_HOST).
// No content security policy violation and nothing asked for outside 127.0.0.1.
//
// Run by ctest (app_page_host_onboarding_e2e) with ZELTO_PAGE_HOST and ZELTO_WEB_DIST.
// Exit 77 (skipped) when chromium, playwright-core, jose or the built page is missing.
// Screenshots go to $ZELTO_PAGE_HOST_SHOTS, else the working folder.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromiumPath, requireBrowser } from './built-page.mjs';
import { endWalk, openHostPage, startPageHost } from './page-host-run.mjs';

const hostPath = process.env.ZELTO_PAGE_HOST;
assert.ok(hostPath && existsSync(hostPath), `ZELTO_PAGE_HOST must name the zelto_page_host executable (${hostPath})`);
const [{ chromium }, jose] = await requireBrowser(['playwright-core', 'jose']);
const shotFolder = process.env.ZELTO_PAGE_HOST_SHOTS ?? process.cwd();
const shot = (page, name) => page.screenshot({ path: path.join(shotFolder, `host-onb-${name}.png`) });

const ACCOUNT = 'acct-ann';
const EMAIL = 'ann@example.com';
const SESSION = 'sess-walk';

/** Answers one server's requests with `respond(request, body)` → {status, headers, body} or null (404). */
async function listen(respond) {
  const seen = [];
  const server = createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', async () => {
      seen.push({ method: request.method, url: request.url, authorization: request.headers.authorization ?? null, body });
      const answer = (await respond(request, body)) ?? { status: 404, body: 'not here' };
      response.writeHead(answer.status ?? 200, { 'content-type': 'application/json', ...answer.headers });
      response.end(typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, seen, url: `http://127.0.0.1:${server.address().port}` };
}

// The cloud: the authorize page (which grants at once), the two token endpoints, the
// session's account, the page's short-lived token and its key set.
const { privateKey, publicKey } = await jose.generateKeyPair('ES256', { extractable: true });
const jwk = { ...(await jose.exportJWK(publicKey)), kid: 'k1', alg: 'ES256', use: 'sig' };
let cloudUrl = '';
const claimsToken = () => {
  const now = Math.floor(Date.now() / 1000);
  return new jose.SignJWT({ sub: ACCOUNT, email: EMAIL, org: null, name: 'Ann Lee' })
    .setProtectedHeader({ alg: 'ES256', kid: 'k1' }).setIssuer(cloudUrl).setAudience('quenth-gate')
    .setIssuedAt(now - 10).setExpirationTime(now + 3600).sign(privateKey);
};
const cloud = await listen(async (request) => {
  const url = new URL(request.url, cloudUrl);
  const bearer = request.headers.authorization === `Bearer ${SESSION}`;
  switch (url.pathname) {
    case '/authorize/begin': {
      const back = new URL(url.searchParams.get('redirect_uri'));
      back.searchParams.set('code', 'code-1');
      back.searchParams.set('state', url.searchParams.get('state'));
      return { status: 302, headers: { location: back.href }, body: '' };
    }
    case '/api/auth/oauth2/token': return { body: { access_token: 'acc-1', token_type: 'bearer' } };
    case '/api/native/token': return { body: { token: SESSION } };
    case '/api/auth/get-session': return { body: bearer ? { user: { id: ACCOUNT, email: EMAIL } } : null };
    case '/api/auth/token': return bearer ? { body: { token: await claimsToken() } } : { status: 401, body: {} };
    case '/api/auth/jwks': return { body: { keys: [jwk] } };
    case '/me/ai-credential': return bearer ? { body: { relay_token: 'relay-1', endpoint: model.url } } : { status: 401, body: {} };
    case '/gmail/access-token': return bearer ? { body: { accessToken: 'gm-1', expiresAt: new Date(Date.now() + 3_600_000).toISOString() } } : { status: 401, body: {} };
    case '/account/push-subscription': return bearer ? { body: { ok: true } } : { status: 401, body: {} };
    default: return null;
  }
});
cloudUrl = cloud.url;

// Gmail: the sample mail as the API gives it (profile, listing, batched full messages),
// sent in the last hours so that it falls in any look-back window.
const sample = (await readFile(new URL('../../../../examples/mail.jsonl', import.meta.url), 'utf8')).split('\n').filter((line) => line.trim() !== '').map((line) => JSON.parse(line));
const base64url = (text) => Buffer.from(text, 'utf8').toString('base64url');
const messages = sample.map((item, index) => {
  const sent = Date.now() - (sample.length - index) * 3_600_000;
  const split = item.content.indexOf('\n\n');
  const headers = item.content.slice(0, split).split('\n').map((line) => ({ name: line.slice(0, line.indexOf(':')), value: line.slice(line.indexOf(':') + 1).trim() }));
  headers.push({ name: 'Date', value: new Date(sent).toUTCString() }, { name: 'Message-ID', value: `<m${index}@example.org>` });
  return { id: `m${index}`, threadId: item.threadKey, labelIds: ['INBOX'], internalDate: String(sent), historyId: '100', sizeEstimate: item.content.length, payload: { mimeType: 'text/plain', headers, body: { size: item.content.length - split - 2, data: base64url(item.content.slice(split + 2)) } } };
});
const PROFILE = { emailAddress: EMAIL, messagesTotal: messages.length, threadsTotal: new Set(messages.map((m) => m.threadId)).size, historyId: '100' };
const gmail = await listen((request, body) => {
  const url = new URL(request.url, 'http://gmail');
  if (request.headers.authorization !== 'Bearer gm-1') return { status: 401, body: { error: { code: 401, message: 'no token' } } };
  if (url.pathname === '/gmail/v1/users/me/profile') return { body: PROFILE };
  if (url.pathname === '/gmail/v1/users/me/watch') return { body: { historyId: '100', expiration: String(Date.now() + 7 * 86_400_000) } };
  if (url.pathname === '/gmail/v1/users/me/stop') return { status: 204, body: '' };
  if (url.pathname === '/gmail/v1/users/me/messages') return { body: { messages: messages.map(({ id, threadId }) => ({ id, threadId })), resultSizeEstimate: messages.length } };
  if (url.pathname === '/gmail/v1/users/me/history') return { body: { history: [], historyId: '100' } };
  if (url.pathname === '/batch/gmail/v1') {
    const boundary = 'batch_walk';
    const ids = [...body.matchAll(/GET \/gmail\/v1\/users\/me\/messages\/([^?\s]+)/g)].map(([, id]) => decodeURIComponent(id));
    const parts = ids.map((id) => {
      const found = messages.find((message) => message.id === id);
      const status = found ? '200 OK' : '404 Not Found';
      return `--${boundary}\r\nContent-Type: application/http\r\nContent-ID: <response-${id}>\r\n\r\nHTTP/1.1 ${status}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n${JSON.stringify(found ?? { error: { code: 404 } })}\r\n`;
    });
    return { headers: { 'content-type': `multipart/mixed; boundary=${boundary}` }, body: `${parts.join('')}--${boundary}--\r\n` };
  }
  return null;
});

// The model: the account's AI relay (AI_HOST, as the program reads it). The first
// build's read finds no identity, no claim and no join in the sample mail.
const NOTHING_FOUND = JSON.stringify({ markers: [], merges: [], claims: [], joins: [], contradictions: [] });
const model = await listen((request) => {
  if (request.method !== 'POST') return null;
  return { body: { choices: [{ message: { role: 'assistant', content: NOTHING_FOUND }, finish_reason: 'stop' }], usage: { prompt_tokens: 900, completion_tokens: 40 } } };
});

const data = await mkdtemp(path.join(tmpdir(), 'zelto-page-host-onboarding-'));
const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--disable-background-networking', '--disable-component-update', '--disable-sync'] });
let host = null;
let failed = null;
try {
  host = await startPageHost(hostPath, data, ['--cloud', cloud.url], { GMAIL_API_BASE: gmail.url, AI_HOST: model.url });
  assert.equal((await host.invoke('account_ready')).value, null, 'nobody is signed in yet');
  const { page, close, invokes } = await openHostPage(browser, host, '/welcome', { frame: 'body' });
  const at = (pathname) => page.waitForURL((url) => url.pathname === pathname, { timeout: 15_000 });

  // Welcome, then the sign-in card.
  await page.getByRole('button', { name: 'Begin' }).waitFor({ timeout: 15_000 });
  await page.waitForTimeout(1800); // the graph's edges finish drawing
  await shot(page, 'welcome');
  await page.getByRole('button', { name: 'Begin' }).click();
  await at('/register');
  await page.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: 15_000 });
  await shot(page, 'register');

  // The sign-in: the opener's address, followed as a browser would.
  await page.getByRole('button', { name: 'Sign in' }).click();
  const authorize = new URL(await host.nextOpened(0));
  assert.equal(authorize.origin + authorize.pathname, `${cloud.url}/authorize/begin`);
  assert.equal(authorize.searchParams.get('mode'), 'signin');
  const granted = await fetch(authorize, { redirect: 'manual' });
  assert.equal(granted.status, 302);
  const callback = new URL(granted.headers.get('location'));
  assert.equal(callback.hostname, '127.0.0.1', `the program's loopback callback: ${callback}`);
  const landed = await fetch(callback, { redirect: 'manual' });
  assert.ok(landed.status < 400, `the callback's answer: ${landed.status} ${await landed.text()}`);
  await page.getByText(`Signed in as ${EMAIL}`).waitFor({ timeout: 15_000 });
  await shot(page, 'signed-in');
  assert.deepEqual((await host.invoke('account_ready')).value, { id: ACCOUNT, email: EMAIL }, 'the account the sign-in reached is open');
  await page.getByRole('button', { name: 'Continue to Zelto' }).click();

  // Identity and projects.
  await at('/setup/identity');
  await shot(page, 'identity');
  await page.locator('[data-identity-continue]').click();
  await at('/setup/projects');
  await page.locator('[name=project_label_1]').fill('Q3 pricing rollout');
  await page.locator('[name=project_description_1]').fill('EU launch pricing');
  await shot(page, 'projects');
  await page.locator('[data-projects-continue]').click();
  await at('/setup/ai');
  const tracked = (await host.invoke('kl_view')).value.projects.filter((project) => project.status === 'tracked').map((project) => project.label);
  assert.deepEqual(tracked, ['Q3 pricing rollout'], 'the project is tracked on the new ledger');

  // The AI provider: a signed-in account's own service, connected by itself. The page
  // fetches the relay's credential from the cloud and keeps it in the keyring, and the
  // knowledge layer starts again with it.
  await page.locator('[data-ai-account]').waitFor({ timeout: 15_000 });
  await shot(page, 'ai-account');
  await at('/setup/sources');
  const ai = (await host.invoke('secret_status', { name: 'ai' })).value;
  assert.equal(ai?.meta?.provider, 'company', `the account's AI service in the keyring: ${JSON.stringify(ai)}`);

  // The mail source: Gmail through the program's own source, over the session.
  await page.locator('[data-source-connect]').click();
  await page.getByText(`${EMAIL} · ${PROFILE.messagesTotal} messages`).waitFor({ timeout: 15_000 });
  await page.locator('[data-ticker-status]').getByText(`Connected · ${PROFILE.messagesTotal} messages`).waitFor({ timeout: 15_000 });
  await page.locator('[data-sources-continue]:not([disabled])').waitFor({ timeout: 15_000 });
  await shot(page, 'sources-connected');
  await page.locator('[data-sources-continue]').click();

  // The first build: the runner reads the mailbox into the ledger, then the page moves
  // to the reveal, by itself or (when recognition found little) on Continue.
  await at('/setup/build');
  await page.locator('[data-build-bar]').waitFor({ timeout: 15_000 });
  await shot(page, 'build');
  // The page asks for the run with the projects it stored, each as the program reads a
  // project name ({label, description}); the program's answer starts the run.
  const sync = invokes.find((sent) => sent.cmd === 'sources_sync');
  assert.deepEqual(sync?.args, { id: 'gmail', reason: 'first-build', projects: [{ label: 'Q3 pricing rollout', description: 'EU launch pricing' }] }, 'the page asks for the first build');
  const ready = page.waitForURL((url) => url.pathname === '/setup/ready', { timeout: 60_000 });
  const continuing = page.locator('[data-build-continue]:not([disabled])');
  await Promise.race([ready, continuing.waitFor({ timeout: 60_000 })]);
  if (!page.url().endsWith('/setup/ready')) {
    await shot(page, 'build-done');
    await continuing.click();
  }
  await ready;
  await shot(page, 'ready');
  const stats = (await host.invoke('kl_stats')).value;
  assert.ok(JSON.stringify(stats).includes('artifact'), `the sample mail is on the new ledger: ${JSON.stringify(stats)}`);
  await close();
} catch (error) {
  failed = error;
  if (host) console.error(`--- sources_state\n${JSON.stringify(await host.invoke('sources_state'))}`);
} finally {
  failed = await endWalk(browser, host, failed);
  cloud.server.close();
  gmail.server.close();
  model.server.close();
}
await rm(data, { recursive: true, force: true });
if (failed) {
  console.error(`--- the host's log\n${host?.log() ?? ''}`);
  for (const [name, server] of [['cloud', cloud], ['Gmail', gmail], ['model', model]]) {
    console.error(`--- the ${name}'s requests\n${server.seen.map((r) => `${r.method} ${r.url}`).join('\n')}`);
  }
  console.error(failed);
  process.exit(1);
}
console.log(`page host onboarding: ok; screenshots in ${shotFolder}`);
