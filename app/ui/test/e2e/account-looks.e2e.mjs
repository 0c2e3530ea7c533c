// The Agent access page and the account page with its tabs, the diagnostics and the
// claims page on the built page in chromium over FakeShell, under a strict content
// security policy: no sideways overflow at 1200 and 760 pixels wide, no "Mac" or "⌘" in
// any text shown or in the bundle, nothing animating under reduced motion, the onboarding
// frame's reflow when short or narrow, and screenshots of each.
//
//   node test/e2e/account-looks.e2e.mjs      after `npm run build`; chromium: $ZELTO_CHROMIUM, else /usr/bin/chromium
//
// Screenshots go to $ZELTO_PAGE_SHOTS, else the working folder. Exit 77 (skipped) when
// chromium, playwright-core or the built page is missing.

import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { chromiumPath, dist, fakeShellScript, requireBrowser, serveBuiltPage, shots, ui, workspaceScript } from './built-page.mjs';
import { realLedger } from './real-ledger.mjs';

const [{ chromium }, esbuild] = await requireBrowser(['playwright-core', 'esbuild']);
const fakeShell = await fakeShellScript(esbuild);

const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const server = await serveBuiltPage(POLICY);
const origin = `http://127.0.0.1:${server.address().port}`;
// The served view, statistics and health of a real ledger (the sample mail read by the
// real `zelto`); the fixture view when no `zelto` is built.
const ledger = await realLedger();
const fixture = JSON.parse(await readFile(path.join(ui, 'test/fixtures/workspace-view.json'), 'utf8'));
const view = ledger?.view ?? fixture;
if (ledger === null) {
  view.notices = [
    { stage: 'recognition', reason: 'no-grounded-facts', subject: 'merge:bo-chen:bo-c', detail: '' },
    { stage: 'recognition', reason: 'out-of-realm', subject: 'network:owner', detail: '' },
  ];
}
const stats = ledger?.stats ?? { records: 18342, byType: { artifact: 1204, 'entity-claim': 8, identity: 5, 'project-link': 3 }, identities: 5 };
const health = ledger?.health ?? { contract: 'v1', mode: 'live', articleCount: 4, followUp: { phase: 'idle', pendingIdentity: 0, queued: 0 } };
console.log(`account looks: over ${ledger === null ? 'the fixture view' : 'a real ledger of the sample mail'}`);
const OWNER = ledger === null ? { name: 'Rina Vale Otto', email: 'rina@example.com', role: 'Head of Partnerships', org: 'Northwind' } : { name: 'Dana Reyes', email: 'dana@example.com', role: 'Events lead', org: 'Example Events' };

const CLAIMS = { sub: 'acct-1', email: OWNER.email, org: OWNER.org, iss: 'https://cloud.test', aud: 'quenth-gate', iat: 1, exp: 4102444800, name: OWNER.name };
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const AGENT = {
  enabled: true, running: true, signed_in: true, exe_path: '/opt/zelto/Zelto', socket_path: '/run/user/1000/zelto/agent.sock',
  clients: [{ name: 'claude-code', version: '2.1.4', last_call: new Date(Date.now() - 90_000).toISOString(), calls_today: 14 }],
};

function scenario() {
  const now = new Date().toISOString();
  const source = { id: 'gmail', kind: 'gmail', account: OWNER.email, userName: OWNER.name, cursor: null, lookbackDays: 7, credential: { state: 'ok' }, watch: { expiresAt: now }, current: null, last: null, runs: [] };
  return workspaceScript({
    claims: CLAIMS,
    identity: { user_name: OWNER.name, user_role: OWNER.role, user_org: OWNER.org, owns_and_decides: ['Partner pricing', 'The Atlas launch'] },
    kv: [
      [['briefing', 'schedule'], { days: 'weekdays', time: '08:00' }],
      [['tenant', 'connected-sources'], { gmail: { connectedAt: now } }],
      [['ai', 'source'], { source: 'own', sub: 'acct-1' }],
    ],
    answers: {
      account_ready: { id: 'acct-1', email: OWNER.email },
      get_app_config: { cloudAuthUrl: 'https://cloud.test', ingestLookbackDays: 7 },
      sources_state: { sources: [source] },
      kl_view: view,
      kl_health: health,
      kl_stats: stats,
      agent_status: AGENT,
      autostart_status: { supported: true, enabled: true },
      secret_status: { configured: true, meta: { provider: 'anthropic', endpoint: 'https://api.anthropic.com', model: 'claude-haiku-4-5' } },
    },
  });
}

const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--disable-background-networking'] });
const failures = [];

async function open(pathname, { width = 1200, height = 820, reducedMotion = 'no-preference' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, userAgent: LINUX, reducedMotion });
  await context.addInitScript({ content: fakeShell });
  await context.addInitScript({ content: scenario() });
  const page = await context.newPage();
  page.on('pageerror', (error) => failures.push(String(error)));
  await page.goto(`${origin}${pathname}`);
  await page.locator('[data-shell-frame]').waitFor({ timeout: 10_000 });
  return { context, page };
}

/** A second screenshot with the content region scrolled to its end, for what lies below the fold. */
async function shotOfEnd(page, name) {
  await page.evaluate(() => {
    for (const element of document.querySelectorAll('*')) {
      if (element.scrollHeight > element.clientHeight && /auto|scroll/.test(getComputedStyle(element).overflowY)) element.scrollTop = element.scrollHeight;
    }
    window.scrollTo(0, document.documentElement.scrollHeight);
  });
  await page.screenshot({ path: path.join(shots, `${name}-end.png`) });
}

/** What every screen must hold: no sideways scroll, no Mac wording, no policy violation. */
async function checkScreen(page, name) {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.equal(overflow, 0, `${name}: no sideways scrolling`);
  const text = await page.evaluate(() => document.body.innerText);
  assert.doesNotMatch(text, /\bMac\b|⌘/, `${name}: no Mac wording`);
  assert.deepEqual(await page.evaluate(() => window.__policyViolations), [], `${name}: no policy violation`);
}

// The bundle's own strings: no screen text speaks of a Mac or its command key (the
// window-chrome rule's user-agent test is the only "Mac" it may hold).
for (const name of await readdir(path.join(dist, 'assets'))) {
  if (!name.endsWith('.js')) continue;
  const bundle = await readFile(path.join(dist, 'assets', name), 'utf8');
  assert.doesNotMatch(bundle, /this Mac|⌘/, `${name}: no Mac wording in the bundle`);
}

try {
  {
    const { context, page } = await open('/agent');
    await page.locator('[data-agent-client="claude-code@2.1.4"]').waitFor({ timeout: 10_000 });
    assert.equal(await page.locator('[data-last-call]').textContent(), '2 minutes ago');
    assert.equal(await page.locator('[data-agent-count]').textContent(), '1 tool connected');
    await checkScreen(page, 'agent');
    await page.screenshot({ path: path.join(shots, 'agent-1200.png') });
    await shotOfEnd(page, 'agent-1200');

    // The real clipboard in a secure context on 127.0.0.1.
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    await page.locator('[data-copy-instruction]').click();
    await page.locator('[data-agent-said]').getByText('Copied').waitFor({ timeout: 10_000 });
    assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^ {2}command: \/opt\/zelto\/Zelto$/m);
    await page.locator('[data-tab=any]').focus();
    await page.keyboard.press('End');
    await page.locator('[data-connect-codex]').waitFor({ timeout: 10_000 });
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'agent-tab-codex');
    assert.equal(await page.locator('[data-codex-command]').textContent(), '/opt/zelto/Zelto --mcp-stdio');
    await page.locator('[data-agent-connect]').screenshot({ path: path.join(shots, 'agent-codex.png') });
    await context.close();
  }

  const tabs = [
    ['profile', '[data-projects-panel]'],
    ['sources', '[data-connections-panel]'],
    ['preferences', '[data-ask-types-panel]'],
    ['account', '[data-ai-in-use-sentence]'],
    ['diagnostics', '[data-ledger-fact=records]'],
  ];
  for (const [tab, ready] of tabs) {
    const { context, page } = await open(`/user?tab=${tab}`);
    await page.locator(ready).waitFor({ timeout: 10_000 });
    assert.equal(await page.locator('[data-frame-title]').textContent(), OWNER.name);
    assert.equal(await page.locator(`[data-tab=${tab}]`).getAttribute('aria-selected'), 'true');
    if (tab === 'diagnostics') assert.equal(await page.locator('[data-ledger-fact=records] dd').textContent(), new Intl.NumberFormat('en-US').format(stats.records));
    if (tab === 'sources') assert.equal(await page.locator('[data-gmail-pill]').textContent(), 'connected');
    if (tab === 'profile') assert.equal(await page.locator('[data-status-item=push]').textContent(), 'Push connected');
    await checkScreen(page, `user ${tab}`);
    await page.screenshot({ path: path.join(shots, `user-${tab}-1200.png`) });
    await shotOfEnd(page, `user-${tab}-1200`);
    await context.close();
  }

  {
    const { context, page } = await open('/user/claims?kind=bogus');
    await page.locator('[data-claim]').first().waitFor({ timeout: 10_000 });
    assert.equal(await page.locator('[data-claims-kind=all]').getAttribute('aria-pressed'), 'true');
    await checkScreen(page, 'claims');
    await page.screenshot({ path: path.join(shots, 'user-claims-1200.png') });
    for (const [tab, ready] of [['links', '[data-links-meta], .empty-state'], ['backfill', '[data-backfill-run], .empty-state']]) {
      await page.locator(`[data-claims-page=${tab}]`).click();
      await page.locator(ready).first().waitFor({ timeout: 10_000 });
      await checkScreen(page, `claims ${tab}`);
      await page.screenshot({ path: path.join(shots, `user-claims-${tab}-1200.png`) });
    }
    await context.close();
  }

  // Narrow windows: the AI choice stacks at 640 px, nothing scrolls sideways at 760 px.
  for (const [pathname, ready, name] of [['/agent', '[data-agent-connect]', 'agent-760'], ['/user?tab=account', '[data-ai-in-use-sentence]', 'user-account-760']]) {
    const { context, page } = await open(pathname, { width: 760, height: 700 });
    await page.locator(ready).waitFor({ timeout: 10_000 });
    await checkScreen(page, name);
    await page.screenshot({ path: path.join(shots, `${name}.png`) });
    await context.close();
  }
  {
    const { context, page } = await open('/user?tab=account', { width: 640, height: 700 });
    await page.locator('[data-ai-option=own]').waitFor({ timeout: 10_000 });
    const tops = await page.locator('[data-ai-option]').evaluateAll((cards) => cards.map((card) => card.getBoundingClientRect().top));
    assert.ok(tops[1] > tops[0], 'at 640 px the two AI service cards stack');
    await context.close();
  }

  // The onboarding frame: compact at 680 px high or less, one column without the step
  // list and the aside's grid at 760 px wide or less. The welcome tiles loop, except
  // under reduced motion, where they hold their still picture.
  const onboarding = async (width, height, reducedMotion = 'no-preference') => {
    const context = await browser.newContext({ viewport: { width, height }, userAgent: LINUX, reducedMotion });
    await context.addInitScript({ content: fakeShell });
    await context.addInitScript({ content: `${scenario()}; window.__fakeShell.on('kv_get', () => null);` });
    const page = await context.newPage();
    page.on('pageerror', (error) => failures.push(String(error)));
    await page.goto(`${origin}/welcome`);
    await page.locator('[data-onb-frame]').waitFor({ timeout: 10_000 });
    const measured = await page.evaluate(() => {
      const style = (selector, pseudo) => getComputedStyle(document.querySelector(selector), pseudo);
      const px = (value) => parseFloat(value);
      const opacity = (selector) => [...new Set([...document.querySelectorAll(selector)].map((element) => getComputedStyle(element).opacity))];
      return {
        paddings: {
          main: px(style('.onb-main').paddingTop),
          head: [px(style('.onb-head').marginTop), px(style('.onb-head').marginBottom)],
          aside: [px(style('.onb-aside').paddingTop), px(style('.onb-aside').paddingBottom)],
          steps: px(style('.onb-steps').paddingTop),
        },
        columns: style('.onb').gridTemplateColumns.split(' ').length,
        steps: style('.onb-steps').display,
        grid: style('.onb-aside', '::before').display === 'none' ? 'none' : style('.onb-aside', '::before').backgroundSize,
        running: document.getAnimations().filter((animation) => animation.playState === 'running').length,
        still: { edges: opacity('.welcome__edge'), nodes: opacity('.welcome__node'), halos: opacity('.welcome__halo'), window: opacity('.welcome__win'), scan: opacity('.welcome__win-scan') },
      };
    });
    await page.screenshot({ path: path.join(shots, `onboarding-${width}x${height}${reducedMotion === 'reduce' ? '-still' : ''}.png`) });
    await context.close();
    return measured;
  };
  const roomy = await onboarding(1200, 820);
  const short = await onboarding(1200, 680);
  const narrow = await onboarding(760, 700);
  const still = await onboarding(1200, 820, 'reduce');
  assert.deepEqual(roomy.paddings, { main: 30, head: [26, 22], aside: [34, 30], steps: 26 });
  assert.deepEqual(short.paddings, { main: 18, head: [16, 16], aside: [22, 20], steps: 16 }, 'a window 680 px high compacts the onboarding paddings');
  assert.deepEqual([roomy.columns, roomy.steps, roomy.grid], [2, 'flex', '34px 34px, 34px 34px']);
  assert.deepEqual([narrow.columns, narrow.steps, narrow.grid], [1, 'none', 'none'], 'at 760 px wide the frame is one column without the step list and the grid');
  assert.ok(roomy.running > 0, 'the welcome tiles move when motion is allowed');
  assert.equal(still.running, 0, 'nothing moves on the welcome step under reduced motion');
  assert.deepEqual(still.still, { edges: ['0.45'], nodes: ['1'], halos: ['0'], window: ['1'], scan: ['0'] }, 'the welcome tiles show their still picture');

  // Under reduced motion nothing runs once a screen has loaded.
  const loaded = [
    ['/agent', '[data-agent-connect]'], ['/user?tab=preferences', '[data-ask-types-panel]'], ['/user?tab=diagnostics', '[data-ledger-card]'], ['/', '[data-briefing-days], [data-briefing-hold]'],
    ['/commitments?state=all&direction=all', '[data-commitments-table], [data-commitments-none]'], ['/knowledge', '[data-knowledge-base]'], ['/network', '[data-network]'], ['/review', '[data-shell-frame] main'], ['/cap/identities', '[data-cap-list]'],
  ];
  for (const [pathname, ready] of loaded) {
    const { context, page } = await open(pathname, { reducedMotion: 'reduce' });
    await page.locator(ready).first().waitFor({ timeout: 10_000 });
    const thumbs = await page.locator('.switch__thumb').evaluateAll((elements) => elements.map((element) => getComputedStyle(element).transitionDuration));
    assert.ok(thumbs.every((duration) => duration === '0s'), `${pathname}: no switch slides under reduced motion`);
    const running = await page.evaluate(() => document.getAnimations().filter((animation) => animation.playState === 'running').map((animation) => animation.animationName ?? animation.transitionProperty ?? 'animation'));
    assert.deepEqual(running, [], `${pathname}: nothing moves under reduced motion`);
    await context.close();
  }

  assert.deepEqual(failures, [], 'no page errors');
  console.log('account looks: ok');
} finally {
  await browser.close();
  server.close();
}
