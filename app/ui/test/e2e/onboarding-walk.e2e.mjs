// The onboarding walk in chromium on the built page, served on 127.0.0.1 under a strict
// content security policy, with the browser build of FakeShell standing in for the
// program: welcome → sign-in → identity → projects → AI key test → Gmail → first build
// (driven by scripted source events) → "/setup/ready". Any policy violation fails it.
//
//   node test/e2e/onboarding-walk.e2e.mjs   after `npm run build`; chromium: $ZELTO_CHROMIUM, else /usr/bin/chromium
//
// Screenshots go to $ZELTO_PAGE_SHOTS, else the working folder. Exit 77 (skipped) when
// chromium, playwright-core or the built page is missing.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromiumPath, fakeShellScript, requireBrowser, serveBuiltPage, shots } from './built-page.mjs';

const [{ chromium }, esbuild, jose] = await requireBrowser(['playwright-core', 'esbuild', 'jose']);
const fakeShell = await fakeShellScript(esbuild);

// Stricter than the program's own policy: no inline style either.
const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const server = await serveBuiltPage(POLICY);
const origin = `http://127.0.0.1:${server.address().port}`;

// The cloud's signing key: the page verifies the claims token against this key set.
const CLOUD = 'https://cloud.test';
const { privateKey, publicKey } = await jose.generateKeyPair('ES256', { extractable: true });
const jwk = { ...(await jose.exportJWK(publicKey)), kid: 'k1', alg: 'ES256', use: 'sig' };
const now = Math.floor(Date.now() / 1000);
const token = await new jose.SignJWT({ sub: 'acct-1', email: 'ann@example.com', org: null, name: 'Ann Lee' })
  .setProtectedHeader({ alg: 'ES256', kid: 'k1' })
  .setIssuer(CLOUD)
  .setAudience('quenth-gate')
  .setIssuedAt(now - 10)
  .setExpirationTime(now + 3600)
  .sign(privateKey);

const SOURCE = { id: 'gmail', kind: 'gmail', account: 'ann@example.com', userName: null, cursor: null, lookbackDays: 7, credential: { state: 'ok' }, watch: null, mailbox: { account: 'ann@example.com', messagesTotal: 12345, threadsTotal: 6000 }, current: null, last: null, runs: [] };

function scenario() {
  return `(() => {
    const shell = window.__fakeShell;
    const table = new Map();
    const state = { signedIn: false };
    window.__walk = state;
    window.__policyViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__policyViolations.push(e.violatedDirective + ' ' + e.blockedURI));
    const json = (value) => new TextEncoder().encode(JSON.stringify(value));
    const stream = (channel, status, body) => {
      channel.send({ event: 'started', data: { status, headers: [['content-type', 'application/json']] } });
      channel.send({ event: 'chunk', data: { bytes: [...json(body)] } });
      channel.send({ event: 'finished' });
    };
    shell.on('kv_get', (args) => table.get(JSON.stringify(args.key)) ?? null);
    shell.on('kv_set', (args) => void table.set(JSON.stringify(args.key), args.value));
    shell.on('kv_delete', (args) => void table.delete(JSON.stringify(args.key)));
    shell.on('account_ready', () => (state.signedIn ? { id: 'acct-1', email: 'ann@example.com' } : null));
    shell.on('platform_fetch', (args, channel) => {
      const url = new URL(args.req.url);
      if (url.pathname === '/api/auth/token') return void stream(channel, state.signedIn && !state.cloudGone ? 200 : 401, { token: ${JSON.stringify(token)} });
      if (url.pathname === '/v1/messages') return void setTimeout(() => stream(channel, 200, { id: 'msg' }), 350);
      stream(channel, 404, {});
    });
    shell.on('plugin:http|fetch', () => new Response(JSON.stringify({ keys: [${JSON.stringify(jwk)}] }), { status: 200, headers: { 'content-type': 'application/json' } }));
    shell.on('sources_register', () => (${JSON.stringify(SOURCE)}));
    shell.on('sources_state', () => ({ sources: [${JSON.stringify(SOURCE)}] }));
    shell.on('sources_sync', (args) => { state.sync = args; return { runId: 'run-1', stage: 'listing' }; });
    shell.on('kl_act', (args) => ({ intent_id: 'i-1', outputs: {} }));
    shell.answer('context_get', { kind: 'production', label: 'Work' })
      .answer('account_data_exists', false)
      .answer('keyring_status', { state: 'available' })
      .answer('updater_state', { state: 'idle' })
      .answer('get_app_version', { version: '0.6.2', build: '19' })
      .answer('get_app_config', { cloudAuthUrl: ${JSON.stringify(CLOUD)}, ingestLookbackDays: 7 })
      .answer('telemetry_status', { active: false, testHooks: false })
      .answer('telemetry_screen', null)
      .answer('channel_status', { connected: false })
      .answer('auth_begin', null)
      .answer('secret_set', null)
      .answer('secret_delete', null)
      .answer('secret_status', { configured: false })
      .answer('runtime_reconfigure', null);
  })();`;
}

const counts = (fields) => ({ listed: 0, read: 0, accepted: 0, duplicates: 0, left: 0, skipped: 0, aiRead: 0, aiToRead: 0, retries: 0, ...fields });
const run = (fields) => ({ runId: 'run-1', reason: 'first-build', startedAt: new Date().toISOString(), endedAt: null, stage: 'listing', stageSince: new Date().toISOString(), progressAt: new Date().toISOString(), outcome: null, error: null, counts: counts({}), head: null, phase: null, failure: null, failurePhase: null, queued: false, projectsRejected: 0, envelopeRejected: 0, retry: null, rate: { readPerMin: 0, aiReadPerMin: 0 }, ...fields });
const RESULT = {
  plan: { rows: [{ entity: 'network', label: 'Network', count: 14, detail: '14 built' }, { entity: 'projects', label: 'Projects', count: 1, detail: '1 built' }, { entity: 'briefing', label: 'Composing your briefing & team graph', count: 80, detail: 'from 80 recognized facts — your real world' }], skipped: [], note: 'Your workspace is grounded in what was just recognized.' },
  userName: 'Ann Lee', capabilities: [{ entity: 'network', label: 'Network', count: 14 }, { entity: 'projects', label: 'Projects', count: 1 }], projectsAwaitingFacts: 0,
};

const userDataDir = mkdtempSync(path.join(tmpdir(), 'zelto-walk-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: chromiumPath,
  headless: true,
  args: ['--no-sandbox'],
  viewport: { width: 1100, height: 760 },
  userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)',
});
const pageErrors = [];
const shot = (page, name) => page.screenshot({ path: path.join(shots, name) });
try {
  await context.addInitScript({ content: fakeShell });
  await context.addInitScript({ content: scenario() });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  const emit = (event, payload) => page.evaluate(([name, value]) => window.__fakeShell.emit(name, value), [event, payload]);
  const at = (pathname) => page.waitForURL((url) => url.pathname === pathname, { timeout: 10_000 });

  await page.goto(`${origin}/welcome`);
  await page.getByRole('button', { name: 'Begin' }).waitFor({ timeout: 10_000 });
  await page.waitForTimeout(1800); // the graph's edges finish drawing
  await shot(page, 'welcome.png');
  await page.getByRole('button', { name: 'Begin' }).click();
  await at('/register');

  await page.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: 10_000 });
  await shot(page, 'register.png');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.evaluate(() => (window.__walk.signedIn = true));
  await emit('signed-in', null);
  await page.getByText('Signed in as ann@example.com').waitFor({ timeout: 10_000 });
  await page.getByRole('button', { name: 'Continue to Zelto' }).click();
  await at('/setup/identity');
  await shot(page, 'identity.png');

  await page.locator('[data-identity-continue]').click();
  await at('/setup/projects');
  await page.locator('[name=project_label_1]').fill('Q3 pricing rollout');
  await page.locator('[name=project_description_1]').fill('EU launch pricing');
  await shot(page, 'projects.png');
  // From here the cloud no longer hands out claims: the AI step falls back to the provider form.
  await page.evaluate(() => {
    window.__walk.cloudGone = true;
    localStorage.removeItem('qw.claims.v1');
  });
  await page.locator('[data-projects-continue]').click();
  await at('/setup/ai');

  // The own-server card shows what the server needs before its test call can pass.
  await page.locator('[data-ai-card=openai_compatible]').click();
  await page.locator('.ai-fields__install').waitFor({ timeout: 10_000 });
  await shot(page, 'ai-own-server.png');
  await page.locator('[data-ai-card=anthropic]').click();
  await page.locator('[data-ai-key]').fill('sk-ant-api03-walk');
  await page.getByText(/^Works: Claude Haiku 4\.5 answered in \d+\.\d s\.$/).waitFor({ timeout: 10_000 });
  await shot(page, 'ai-key-tested.png');
  await page.locator('[data-ai-save]').click();
  await at('/setup/sources');

  await page.locator('[data-source-connect]').click();
  await page.getByText('ann@example.com · 12345 messages').waitFor({ timeout: 10_000 });
  await page.locator('[data-ticker-status]').getByText('Connected · 12345 messages').waitFor();
  await page.locator('[data-sources-continue]:not([disabled])').waitFor();
  await shot(page, 'sources-connected.png');
  await page.locator('[data-sources-continue]').click();
  await at('/setup/build');

  await page.waitForFunction(() => window.__walk.sync !== undefined, null, { timeout: 10_000 });
  assert.deepEqual(await page.evaluate(() => window.__walk.sync), { id: 'gmail', reason: 'first-build', projects: [{ label: 'Q3 pricing rollout', description: 'EU launch pricing' }] });
  const reading = run({ stage: 'reading', counts: counts({ listed: 420, read: 150, left: 270 }), rate: { readPerMin: 60, aiReadPerMin: 0 } });
  await emit('sources-event', { sources: [{ ...SOURCE, current: reading }] });
  await page.getByText('Reading your world — 150 of 420 emails · 270 left · about 5 minutes left').waitFor({ timeout: 10_000 });
  assert.equal(await page.locator('[data-build-bar]').getAttribute('aria-valuenow'), '24');
  await page.waitForTimeout(400); // the bar's width transition settles before the picture
  await shot(page, 'build-mid-run.png');

  const done = run({ stage: 'done', outcome: 'ok', endedAt: new Date().toISOString(), head: 40, phase: 'idle', counts: counts({ listed: 420, read: 420, accepted: 420, aiRead: 420, aiToRead: 420 }), result: RESULT });
  await emit('sources-event', { sources: [{ ...SOURCE, current: null, last: done }] });
  await at('/setup/ready');

  assert.deepEqual(await page.evaluate(() => window.__policyViolations), [], 'no content security policy violation');
  if (pageErrors.length > 0) console.log(`page errors (not failing the walk):\n  ${pageErrors.join('\n  ')}`);
  console.log(`onboarding walk: ok; screenshots in ${shots}`);
} finally {
  await context.close();
  server.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
