// The built page in chromium over FakeShell (its browser build goes in as an init
// script, scripted before the page's own script runs): the blocking screens as a person
// sees them, the style rules that only a real engine computes (reduced motion and the
// overlay window chrome), the main frame with its search palette over the fixture
// view, under a strict content security policy, at 1200 and 900 pixels wide, and the
// session check of an open account whose claims the cloud does not hand out.
//
//   node test/e2e/page-looks.e2e.mjs      after `npm run build`; chromium: $ZELTO_CHROMIUM, else /usr/bin/chromium
//
// Screenshots go to $ZELTO_PAGE_SHOTS, else the working folder. Exit 77 (skipped) when
// chromium, playwright-core or the built page is missing.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { SignJWT, exportJWK, generateKeyPair } from 'jose';
import { chromiumPath, fakeShellScript, requireBrowser, serveBuiltPage, shots, ui, workspaceScript } from './built-page.mjs';

const [{ chromium }, esbuild] = await requireBrowser(['playwright-core', 'esbuild']);
const fakeShell = await fakeShellScript(esbuild);

// The built files by path; every other path is the page, as the program's asset scheme answers.
const server = await serveBuiltPage();
const origin = `http://127.0.0.1:${server.address().port}`;

/** The program's answers for one scenario, set before the page's script runs. */
function scenario({ updater = { state: 'idle' }, keyring = 'available' }) {
  return `(() => {
    const shell = window.__fakeShell;
    const table = new Map();
    shell.on('kv_get', (args) => table.get(JSON.stringify(args.key)) ?? null);
    shell.on('kv_set', (args) => void table.set(JSON.stringify(args.key), args.value));
    shell.answer('context_get', { kind: 'production', label: 'Work' })
      .answer('account_ready', { id: 'acct-1', email: 'ann@example.com' })
      .answer('keyring_status', { state: ${JSON.stringify(keyring)} })
      .answer('updater_state', ${JSON.stringify(updater)})
      .answer('get_app_version', { version: '0.6.2', build: '19' })
      .answer('telemetry_status', { active: false, testHooks: false })
      .answer('telemetry_screen', null)
      .answer('sources_state', { sources: [] })
      .answer('channel_status', { connected: false });
  })();`;
}

// The main screens: a revealed workspace of a signed-in owner, the fixture served view.
// The policy is stricter than the program's own: no inline style either.
const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const strictServer = await serveBuiltPage(POLICY);
const strictOrigin = `http://127.0.0.1:${strictServer.address().port}`;
const workspaceView = JSON.parse(await readFile(path.join(ui, 'test/fixtures/workspace-view.json'), 'utf8'));
const CLAIMS = { sub: 'acct-1', email: 'rina@example.com', org: null, iss: 'https://cloud.test', aud: 'quenth-gate', iat: 1, exp: 4102444800, name: 'Rina Vale Otto' };

const FINISHED = { runId: 'r9', reason: 'scheduled', startedAt: new Date(Date.now() - 100 * 60_000).toISOString(), endedAt: new Date(Date.now() - 90 * 60_000).toISOString(), stage: 'done', outcome: 'ok', counts: { listed: 9, read: 9, accepted: 4, duplicates: 0, left: 0, skipped: 0, aiRead: 9, aiToRead: 9 } };

/** A revealed workspace; `revealing` is one whose first build finished and waits for the reveal step. */
function mainScenario({ revealing = false, last = FINISHED } = {}) {
  const source = { id: 'gmail', kind: 'gmail', account: 'rina@example.com', userName: 'Rina Vale Otto', cursor: null, lookbackDays: 7, credential: { state: 'ok' }, current: null, last, runs: [] };
  return workspaceScript({
    claims: CLAIMS,
    identity: { user_name: 'Rina Vale Otto' },
    revealing,
    answers: {
      updater_state: { state: 'ready', version: '0.7.0' },
      sources_state: { sources: [source] },
      kl_view: workspaceView,
    },
  });
}

// The cloud's token for the session check, signed here with a key pair of its own that
// the cloud serves as its key set.
const cloudKeys = await generateKeyPair('ES256', { extractable: true });
const cloudJwk = { ...(await exportJWK(cloudKeys.publicKey)), kid: 'e2e', alg: 'ES256', use: 'sig' };
const cloudToken = await new SignJWT({ sub: 'acct-1', email: 'rina@example.com', org: null, name: 'Rina Vale Otto' })
  .setProtectedHeader({ alg: 'ES256', kid: 'e2e' })
  .setIssuer('https://cloud.test')
  .setAudience('quenth-gate')
  .setIssuedAt()
  .setExpirationTime('2h')
  .sign(cloudKeys.privateKey);

/**
 * A revealed workspace of an open account with no claims cached, and a cloud whose token
 * endpoint `window.__cloud.mode` drives: "down" (no answer), "refused" (401),
 * "no-session" (the program holds no session) or "up" (the signed token).
 */
async function openSessionCheck(mode) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, userAgent: LINUX });
  await context.addInitScript({ content: fakeShell });
  await context.addInitScript({ content: workspaceScript({ claims: null, identity: { user_name: 'Rina Vale Otto' }, answers: { kl_view: workspaceView } }) });
  await context.addInitScript({
    content: `(() => {
      const shell = window.__fakeShell;
      const token = ${JSON.stringify(cloudToken)};
      const jwk = ${JSON.stringify(cloudJwk)};
      window.__cloud = { mode: ${JSON.stringify(mode)}, tokenRequests: 0 };
      shell.answer('get_app_config', { cloudAuthUrl: 'https://cloud.test', ingestLookbackDays: 7 });
      shell.on('platform_fetch', (args, channel) => {
        if (new URL(args.req.url).pathname !== '/api/auth/token') throw 'transport: not served here';
        window.__cloud.tokenRequests += 1;
        if (window.__cloud.mode === 'down') throw 'transport: connection refused';
        if (window.__cloud.mode === 'no-session') throw 'credential_missing: session';
        if (window.__cloud.mode === 'refused') {
          channel.send({ event: 'started', data: { status: 401, headers: [] } });
          channel.send({ event: 'finished' });
          return null;
        }
        channel.send({ event: 'started', data: { status: 200, headers: [['content-type', 'application/json']] } });
        channel.send({ event: 'chunk', data: { bytes: [...new TextEncoder().encode(JSON.stringify({ token }))] } });
        channel.send({ event: 'finished' });
        return null;
      });
      shell.on('plugin:http|fetch', (args) =>
        new URL(args.url).pathname === '/api/auth/jwks'
          ? new Response(JSON.stringify({ keys: [jwk] }), { status: 200, headers: { 'content-type': 'application/json' } })
          : new Response('', { status: 404 }));
    })();`,
  });
  const page = await context.newPage();
  page.on('pageerror', (error) => failures.push(String(error)));
  await page.goto(`${strictOrigin}/`);
  return { context, page };
}

async function openMain(pathname, width, options = {}) {
  const context = await browser.newContext({ viewport: { width, height: 800 }, userAgent: LINUX });
  await context.addInitScript({ content: fakeShell });
  await context.addInitScript({ content: mainScenario(options) });
  const page = await context.newPage();
  page.on('pageerror', (error) => failures.push(String(error)));
  await page.goto(`${strictOrigin}${pathname}`);
  if (options.revealing) return { context, page };
  await page.locator('[data-shell-frame]').waitFor({ timeout: 10_000 });
  await page.locator('[data-freshness]').waitFor({ timeout: 10_000 });
  return { context, page };
}

const violations = (page) => page.evaluate(() => window.__policyViolations);

const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko)';

const browser = await chromium.launch({ executablePath: chromiumPath, headless: true });
const failures = [];

async function open(pathname, answers, options = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, userAgent: options.userAgent ?? LINUX, reducedMotion: options.reducedMotion ?? 'no-preference' });
  await context.addInitScript({ content: fakeShell });
  await context.addInitScript({ content: scenario(answers) });
  const page = await context.newPage();
  page.on('pageerror', (error) => failures.push(String(error)));
  await page.goto(`${origin}${pathname}`);
  return { context, page };
}

try {
  const downloading = { state: 'required', minVersion: '0.7.0', step: { kind: 'downloading', percent: 47 } };
  {
    const { context, page } = await open('/update-required', { updater: downloading });
    await page.locator('[data-update-step] [role=status]').getByText('Downloading — 40%').waitFor({ timeout: 10_000 });
    assert.equal(await page.locator('progress').evaluate((bar) => bar.value), 47);
    await page.screenshot({ path: path.join(shots, 'update-required.png') });
    await context.close();
  }
  {
    const { context, page } = await open('/keyring', { keyring: 'locked' });
    await page.getByText('Unlock your keyring').waitFor({ timeout: 10_000 });
    await page.screenshot({ path: path.join(shots, 'keyring.png') });
    await context.close();
  }

  const waiting = { state: 'required', minVersion: '0.7.0', step: { kind: 'waiting-for-network' } };
  const spinnerAnimation = async (reducedMotion) => {
    const { context, page } = await open('/update-required', { updater: waiting }, { reducedMotion });
    const spinner = page.locator('.update-required__spinner');
    await spinner.waitFor({ timeout: 10_000 });
    const name = await spinner.evaluate((element) => getComputedStyle(element).animationName);
    await context.close();
    return name;
  };
  assert.equal(await spinnerAnimation('reduce'), 'none', 'under reduced motion the spinner stands still');
  assert.equal(await spinnerAnimation('no-preference'), 'spin', 'otherwise it turns');

  const railTop = async (userAgent) => {
    const { context, page } = await open('/keyring', { keyring: 'locked' }, { userAgent });
    await page.getByText('Unlock your keyring').waitFor({ timeout: 10_000 });
    const measured = await page.evaluate(() => {
      const rail = document.createElement('aside');
      rail.className = 'shell-side';
      document.body.append(rail);
      return { top: parseFloat(getComputedStyle(rail).paddingTop), chrome: document.documentElement.getAttribute('data-window-chrome') };
    });
    await context.close();
    return measured;
  };
  const linux = await railTop(LINUX);
  const mac = await railTop(MAC);
  assert.deepEqual([linux.chrome, mac.chrome], [null, 'overlay']);
  assert.equal(mac.top - linux.top, 28, `the rail starts 28px lower under the overlay chrome (${linux.top}px, ${mac.top}px)`);

  for (const width of [1200, 900]) {
    const { context, page } = await openMain('/commitments', width);
    assert.equal(await page.locator('[data-frame-title]').textContent(), 'Commitments');
    assert.equal(await page.locator('[data-search-hint]').textContent(), 'Ctrl+K');
    assert.equal(await page.locator('[data-account-initials]').textContent(), 'RV');
    assert.equal(await page.locator('[data-freshness]').textContent(), 'Last sync 1 hr ago · 4 new');
    assert.equal(await page.locator('[data-nav=commitments]').getAttribute('aria-current'), 'page');
    await page.locator('[data-update-banner]').getByText('Zelto 0.7.0 is installed. Restart to use it.').waitFor({ timeout: 10_000 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(overflow, 0, `no sideways scrolling at ${width} px`);
    await page.screenshot({ path: path.join(shots, `frame-${width}.png`) });

    // Navigation moves the focus to the content region.
    await page.locator('[data-nav=network]').click();
    await page.waitForURL(/\/network$/);
    await page.waitForFunction(() => document.activeElement?.id === 'main', null, { timeout: 10_000 });
    assert.equal(await page.locator('[data-frame-title]').textContent(), 'Network');

    // Ctrl+K opens the palette with the focus in its field; Escape closes it.
    await page.keyboard.press('Control+k');
    const field = page.locator('[data-palette-field]');
    await field.waitFor({ timeout: 10_000 });
    assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute('data-palette-field')), true, 'the focus is in the search field');
    await page.keyboard.type('Atlas');
    await page.locator('#pal-hit-0').waitFor({ timeout: 10_000 });
    assert.match(await page.locator('[data-palette-count]').textContent(), /^(1 match|\d+ matches)$/);
    await page.keyboard.press('Meta+k');
    assert.equal(await field.inputValue(), 'Atlas', 'Meta+K while open keeps the query');
    if (width === 1200) await page.screenshot({ path: path.join(shots, 'palette-open.png') });
    await page.keyboard.press('Escape');
    await page.locator('[data-palette]').waitFor({ state: 'detached', timeout: 10_000 });

    // Enter on a hit opens its page, and the focus lands on the content region again.
    await page.keyboard.press('Control+k');
    await page.keyboard.type('Atlas');
    await page.locator('#pal-hit-0').waitFor({ timeout: 10_000 });
    await page.keyboard.press('Enter');
    await page.waitForURL(/\/knowledge\//);
    await page.waitForFunction(() => document.activeElement?.id === 'main', null, { timeout: 10_000 });

    assert.deepEqual(await violations(page), [], `no content security policy violation at ${width} px`);
    await context.close();
  }

  {
    // The reveal step of a first build that left mail unread: it waits for the button,
    // which opens the briefing in the frame with the focus on its content region.
    const result = { userName: 'Rina', capabilities: [{ entity: 'network', label: 'People', count: 12 }, { entity: 'projects', label: 'Projects', count: 3 }, { entity: 'commitments', label: 'Commitments', count: 7 }] };
    const last = { ...FINISHED, reason: 'first-build', head: 340, counts: { ...FINISHED.counts, left: 20 }, result };
    const { context, page } = await openMain('/setup/ready', 1280, { revealing: true, last });
    await page.locator('[data-reveal-heading]').getByText('Your workspace is ready, Rina.').waitFor({ timeout: 10_000 });
    assert.deepEqual(await page.locator('[data-reveal-chip]').allTextContents(), ['People · 12', 'Projects · 3', 'Commitments · 7']);
    await page.screenshot({ path: path.join(shots, 'reveal.png') });
    await page.locator('[data-reveal-button]').click();
    await page.waitForURL(`${strictOrigin}/`);
    await page.locator('[data-shell-frame]').waitFor({ timeout: 10_000 });
    await page.waitForFunction(() => document.activeElement?.id === 'main', null, { timeout: 10_000 });
    assert.deepEqual(await violations(page), [], 'no content security policy violation on the reveal');
    await context.close();
  }

  {
    // An open account (its session stored) whose claims the cloud does not hand out: the
    // session check says why and offers Try again instead of the sign-in card, and goes
    // on to the briefing by itself, without a reload, once the cloud answers.
    const { context, page } = await openSessionCheck('down');
    const check = page.locator('[data-session-check]');
    await check.and(page.locator('[data-session-reason=unreachable]')).waitFor({ timeout: 10_000 });
    assert.equal(await page.locator('h1').textContent(), "Zelto can't confirm your sign-in");
    assert.equal(await page.locator('[data-session-reason-text]').textContent(), 'The sign-in service did not answer. Check your internet connection.');
    assert.equal((await page.locator('[data-session-retry]').textContent()).trim(), 'Try again');
    assert.equal(await page.locator('[data-signin]').count(), 0, 'no sign-in card');
    assert.equal(await page.locator('[data-shell-frame]').count(), 0, 'no main screen without verified claims');
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0);
    await page.screenshot({ path: path.join(shots, 'session-check.png') });

    const asked = await page.evaluate(() => window.__cloud.tokenRequests);
    await page.locator('[data-session-retry]').click();
    await page.waitForFunction((before) => window.__cloud.tokenRequests > before, asked, { timeout: 10_000 });
    await page.locator('[data-session-retry]').getByText('Try again').waitFor({ timeout: 10_000 });
    assert.equal(await check.count(), 1, 'still waiting while the cloud is down');

    await page.evaluate(() => {
      window.__sameDocument = true;
      window.__cloud.mode = 'up';
    });
    await page.locator('[data-shell-frame]').waitFor({ timeout: 15_000 });
    assert.equal(await page.locator('[data-frame-title]').textContent(), 'Briefing');
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal(await page.evaluate(() => window.__sameDocument), true, 'the page went on without a reload');
    assert.deepEqual(await violations(page), [], 'no content security policy violation on the session check');
    await context.close();
  }
  {
    // A session the cloud refuses: the same check, with a way to sign in again.
    const { context, page } = await openSessionCheck('refused');
    await page.locator('[data-session-reason=refused]').waitFor({ timeout: 10_000 });
    assert.equal(await page.locator('[data-session-reason-text]').textContent(), 'The sign-in service did not accept your session. It may have ended: try again, or sign in again.');
    await page.screenshot({ path: path.join(shots, 'session-check-refused.png') });
    await page.locator('[data-session-sign-in]').click();
    await page.locator('[data-signin]').waitFor({ timeout: 10_000 });
    assert.equal(new URL(page.url()).pathname, '/login');
    await context.close();
  }
  {
    // No session stored: the sign-in card, as ever.
    const { context, page } = await openSessionCheck('no-session');
    await page.locator('[data-signin]').waitFor({ timeout: 10_000 });
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.equal(await page.locator('[data-session-check]').count(), 0);
    await context.close();
  }

  assert.deepEqual(failures, [], 'no page errors');
  console.log(`page looks: ok; screenshots in ${shots}`);
} finally {
  await browser.close();
  server.close();
  strictServer.close();
}
