// The main screens of the built page in chromium over a real ledger: the sample mail read
// by the real `zelto` (real-ledger.mjs), with one more mail asking the owner for
// something, facts on a person and on the tracked project, the person's page written by
// the model, an article of the owner's own and the resolution agent's pass; its served
// view, statistics, health, act catalogue, agent answer and cited mail given to the
// browser FakeShell, under a content security policy stricter than the program's. The
// frame with its palette open, the briefing, its "Needs you" with the owner's ask, the
// commitments table and a claim panel with its mail, the reveal, the Knowledge Base with
// a selection, a person's and a project's page with two claim panels open, the Network
// map and list, Review and Review after the agent's pass, the capability list, detail
// and form, the main screens at 1280, 900 and 760 pixels wide and the onboarding at 680
// pixels high. On each: no sideways scrolling, no engine id or
// Mac wording in the text shown, no policy violation, no page error, and a screenshot.
//
//   node test/e2e/ledger-looks.e2e.mjs    after `npm run build` and a build of `zelto`; chromium: $ZELTO_CHROMIUM, else /usr/bin/chromium
//
// Screenshots go to $ZELTO_PAGE_SHOTS, else the working folder. Exit 77 (skipped) when
// chromium, playwright-core, the built page or `zelto` is missing.

import assert from 'node:assert/strict';
import path from 'node:path';
import { chromiumPath, fakeShellScript, requireBrowser, serveBuiltPage, shots, skip, workspaceScript } from './built-page.mjs';
import { claimQuoting, realLedger, subjectArticleAnswer } from './real-ledger.mjs';

const [{ chromium }, esbuild] = await requireBrowser(['playwright-core', 'esbuild']);
// A request Ilse makes of the owner: an ask still waiting for the owner's answer.
const ASK_MAIL = {
  kind: 'email', label: 'Atlas launch catering headcount',
  content: 'From: Ilse Varga <ilse@example.org>\nTo: Dana Reyes <dana@example.com>\nSubject: Atlas launch catering headcount\n\nHi Dana,\nCould you confirm the catering headcount by Thursday?\nIlse\n',
  sentAt: '2026-03-03T13:10:00.000Z',
  participants: [{ handle: 'ilse@example.org', role: 'from' }, { handle: 'dana@example.com', role: 'to' }],
  threadKey: 'atlas-catering', class: 'human', sourceRef: { provider: 'file', id: 'atlas-m5', threadId: 'atlas-catering' },
};
// Two facts on Ilse and two on the project, each quoting the mail that states it, and the ask.
const FACTS = [
  ['Ilse Varga <ilse@example.org>', { subject: 'Ilse Varga', holder: 'Ilse Varga', predicate_kind: 'attribute', attributes: { name: 'email' }, value: "Ilse Varga's email address is ilse@example.org." }],
  ['The guest list for the Atlas launch stands at 120 people', { subject: 'Ilse Varga', holder: 'Ilse Varga', predicate_kind: 'attribute', attributes: { name: 'role' }, value: 'Ilse Varga keeps the guest list of the Atlas launch.' }],
  ['The venue for the Atlas launch is confirmed for the 14th of April', { subject: 'Atlas launch', holder: 'Ilse Varga', predicate_kind: 'attribute', attributes: { name: 'date' }, value: 'The Atlas launch takes place on the 14th of April.', project: 'Atlas launch' }],
  ['Thanks, 120 fits the hall', { subject: 'Atlas launch', holder: 'Tom Okafor', predicate_kind: 'attribute', attributes: { name: 'guests' }, value: 'The Atlas launch expects 120 guests, which the hall fits.', project: 'Atlas launch' }],
];
const ASK = ['Could you confirm the catering headcount by Thursday', { subject: 'Dana Reyes', holder: 'Ilse Varga', object: 'Ilse Varga', predicate_kind: 'commits-to', settledness: 'proposed', attributes: { proposal_kind: 'ask' }, value: 'Ilse Varga asks Dana Reyes to confirm the catering headcount by Thursday.', title: 'The catering headcount by Thursday' }];
const ledger = await realLedger({
  mail: [ASK_MAIL],
  claims: (user) => [...FACTS.map(([quote, fields]) => claimQuoting(user, quote, { settledness: 'committed', ...fields })), claimQuoting(user, ...ASK)].filter((claim) => claim !== null),
  answer: subjectArticleAnswer,
  // Ilse joins the Network and her page is written again from her facts; the owner writes
  // an article (so Review offers its passes) and runs the agent, whose answer the page gets.
  withModel: async (zelto) => {
    await zelto('act', 'join-network', JSON.stringify({ slug: 'ilse-varga', rationale: 'runs the Atlas launch budget' }));
    await zelto('rewrite', 'ilse-varga');
    await zelto('act', 'create-article', JSON.stringify({ title: 'Atlas launch plan', tldr: 'The launch on the 14th of April.', prose: 'The Atlas launch is on the 14th of April, for 120 guests.' }));
    return JSON.parse(await zelto('--json', 'agent'));
  },
});
if (ledger === null) skip('no zelto built: build the target zelto');
const fakeShell = await fakeShellScript(esbuild);

const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const server = await serveBuiltPage(POLICY);
const origin = `http://127.0.0.1:${server.address().port}`;

// The page clock: the day after the sample mail, so its day is in the briefing.
const NOW = Date.UTC(2026, 2, 3, 15, 0);
const OWNER = { name: 'Dana Reyes', email: 'dana@example.com', role: 'Events lead', org: 'Example Events' };
const CLAIMS = { sub: 'acct-1', email: OWNER.email, org: OWNER.org, iss: 'https://cloud.test', aud: 'quenth-gate', iat: 1, exp: 4102444800, name: OWNER.name };
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const { view } = ledger;
const people = view.identities.filter((identity) => identity.entity_kind === 'person' && !identity.user);
const project = view.projects[0];
assert.ok(project && people.length > 0 && view.commitments.length > 0, 'the sample mail gives a project, people and a commitment');
const budget = view.commitments.find((row) => /revised launch budget/.test(row.title));
const ask = view.commitments.find((row) => row.state === 'proposed' && row.direction === 'mine');
const person = view.subjectArticles.find((article) => article.kinds.includes('person'));
assert.ok(budget && ask && person && view.articles.length > 0, `the ledger holds the promise, the ask, a person's page and an article: ${JSON.stringify(view.commitments)}`);

const FINISHED = {
  runId: 'r1', reason: 'first-build', startedAt: new Date(NOW - 40 * 60_000).toISOString(), endedAt: new Date(NOW - 30 * 60_000).toISOString(), stage: 'done', outcome: 'ok',
  counts: { listed: 4, read: 4, accepted: 4, duplicates: 0, left: 0, skipped: 0, aiRead: 4, aiToRead: 4 },
};

function scenario({ revealing = false } = {}) {
  // The reveal's figures are the ledger's own: its people, projects and commitments. The
  // run names no mailbox head (the mail came from a file), so the step waits for its button.
  const result = { userName: 'Dana', capabilities: [{ entity: 'network', label: 'People', count: people.length }, { entity: 'projects', label: 'Projects', count: view.projects.length }, { entity: 'commitments', label: 'Commitments', count: view.commitments.length }] };
  const last = revealing ? { ...FINISHED, result } : { ...FINISHED, reason: 'scheduled' };
  const source = { id: 'gmail', kind: 'gmail', account: OWNER.email, userName: OWNER.name, cursor: null, lookbackDays: 7, credential: { state: 'ok' }, current: null, last, runs: [] };
  const base = workspaceScript({
    claims: CLAIMS,
    identity: { user_name: OWNER.name, user_role: OWNER.role, user_org: OWNER.org },
    revealing,
    kv: [[['tenant', 'connected-sources'], { gmail: { connectedAt: new Date(NOW - 86_400_000).toISOString() } }]],
    answers: {
      account_ready: { id: 'acct-1', email: OWNER.email },
      sources_state: { sources: [source] },
      kl_view: view,
      kl_stats: ledger.stats,
      kl_health: ledger.health,
      kl_actions: ledger.actions,
      kl_act: { outputs: {} },
      kl_run_agent: ledger.extra,
    },
  });
  return `${base}
    window.__fakeShell.on('kl_artifact', (args) => ({ id: args.id, raw_content: ${JSON.stringify(ledger.mail)}[args.id] ?? '' }));`;
}

const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--disable-background-networking', '--disable-component-update', '--disable-sync'] });
const failures = [];
const seen = [];

async function open(pathname, { width = 1280, height = 800, revealing = false, onboarding = null } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, userAgent: LINUX, timezoneId: 'UTC' });
  await context.clock.setFixedTime(NOW);
  await context.addInitScript({ content: fakeShell });
  const script = scenario({ revealing });
  // An onboarding in progress: only the steps named in `onboarding` are done.
  const progress = `; window.__fakeShell.on('kv_get', (args) => args.key[0] === 'onboarding' && args.key[1] === 'progress' && ${JSON.stringify(onboarding)}.includes(args.key[2]) ? 'done' : null);`;
  await context.addInitScript({ content: onboarding === null ? script : script + progress });
  const page = await context.newPage();
  page.on('pageerror', (error) => failures.push(`${pathname}: ${error}`));
  await page.goto(`${origin}${pathname}`);
  if (!revealing && onboarding === null) await page.locator('[data-shell-frame]').waitFor({ timeout: 10_000 });
  return { context, page };
}

/**
 * What every shot must hold, then the shot itself. A capability detail lists an item's
 * fields as served, ids among them, so there only its headings are held to names.
 */
async function shot(page, name, { fieldsAsServed = false } = {}) {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.equal(overflow, 0, `${name}: no sideways scrolling`);
  const text = await page.evaluate(() => document.body.innerText);
  const named = fieldsAsServed ? (await page.locator('h1, h2, h3, h4').allTextContents()).join('\n') : text;
  assert.doesNotMatch(named, /\bd2:[a-z-]+:/, `${name}: no engine id shown`);
  assert.doesNotMatch(text, /\bMac\b|⌘/, `${name}: no Mac wording`);
  assert.deepEqual(await page.evaluate(() => window.__policyViolations ?? []), [], `${name}: no policy violation`);
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
  seen.push(name);
}

try {
  // The frame with the palette open on a search that finds the tracked project.
  {
    const { context, page } = await open('/');
    await page.keyboard.press('Control+k');
    await page.locator('[data-palette-field]').waitFor({ timeout: 10_000 });
    await page.keyboard.type('Atlas');
    await page.locator('#pal-hit-0').waitFor({ timeout: 10_000 });
    await shot(page, 'palette-open');
    await context.close();
  }

  // The main screens at three widths, each holding the ledger's rows.
  const screens = [
    ['/', '[data-briefing-days]', 'briefing'],
    ['/commitments?state=all&direction=all', 'tr[data-commitment-id]', 'commitments'],
    ['/knowledge', '[data-kb-entry]', 'knowledge'],
    ['/network', '[data-network]', 'network'],
    ['/review', '[data-shell-frame] main', 'review'],
  ];
  for (const width of [1280, 900, 760]) {
    for (const [pathname, ready, name] of screens) {
      const { context, page } = await open(pathname, { width });
      await page.locator(ready).first().waitFor({ timeout: 10_000 });
      if (name === 'network') {
        // However far the map is scaled down to its card, its name labels read at 11px
        // once the card has told the sheet its scale.
        await page.waitForFunction(() => document.querySelector('[data-network-map-card]').style.getPropertyValue('--network-map-scale') !== '', null, { timeout: 10_000 });
        const shown = await page.locator('.network-map__name').first().evaluate((label) => {
          const svg = label.ownerSVGElement;
          return (parseFloat(getComputedStyle(label).fontSize) * svg.getBoundingClientRect().width) / svg.viewBox.baseVal.width;
        });
        assert.ok(Math.abs(shown - 11) < 0.5, `${name}-${width}: the map's labels show at ${shown.toFixed(1)}px`);
      }
      await shot(page, `${name}-${width}`);
      await context.close();
    }
  }

  // A claim panel with its mail, opened from the commitment's citation.
  {
    const { context, page } = await open('/commitments?state=all&direction=all');
    const row = page.locator(`tr[data-commitment-id="${budget.id}"]`);
    await row.locator('[data-cite-mark], [data-view-source]').first().click();
    await page.locator('[data-claim-panel], [data-commitment-source]').first().waitFor({ timeout: 10_000 });
    await page.locator('[data-mail-toggle]').first().click();
    await page.locator('[data-mail-body]').waitFor({ timeout: 10_000 });
    assert.match(await page.locator('[data-mail-body]').textContent(), /revised launch budget/);
    await shot(page, 'claim-panel-mail');
    await context.close();
  }

  // The Knowledge Base with its entries selected (the sample mail grounds one: the project).
  {
    const { context, page } = await open('/knowledge');
    await page.locator('[data-kb-entry]').first().waitFor({ timeout: 10_000 });
    const boxes = page.locator('[data-kb-select]');
    for (let index = 0; index < Math.min(await boxes.count(), 2); index += 1) await boxes.nth(index).check();
    await page.locator('[data-selection-count]').first().waitFor({ timeout: 10_000 });
    await shot(page, 'knowledge-selection');
    await context.close();
  }

  // A person's page and the project's page, each as it opens and with the panels of its
  // first two citations open.
  for (const [slug, name] of [[person.slug, 'article-person'], [project.slug, 'article-project']]) {
    const { context, page } = await open(`/knowledge/${slug}`);
    await page.locator('[data-article-state]').waitFor({ timeout: 10_000 });
    await shot(page, name);
    const marks = page.locator('[data-cite-mark]');
    assert.ok((await marks.count()) >= 2, `${name}: two citations at least`);
    for (let index = 0; index < 2; index += 1) await marks.nth(index).click();
    assert.equal(await page.locator('[data-claim-panel]').count(), 2, `${name}: a panel for each mark pressed`);
    await shot(page, `${name}-panels`);
    await context.close();
  }

  // The owner's ask in the briefing's "Needs you", as a card to answer.
  {
    const { context, page } = await open('/?needs=1');
    const card = page.locator(`[data-commitment-ask="${ask.id}"]`);
    await card.waitFor({ timeout: 10_000 });
    assert.match(await card.textContent(), /catering headcount/);
    await shot(page, 'review-card');
    await context.close();
  }

  // Review after the resolution agent's pass: its line holds the agent's own answer.
  {
    const { context, page } = await open('/review');
    await page.locator('[data-review-agent]').click();
    const line = page.locator('[data-review-agent-line]');
    await page.waitForFunction(() => document.querySelector('[data-review-agent-line]')?.textContent.trim() !== '', null, { timeout: 10_000 });
    assert.equal((await line.textContent()).trim(), `Resolved ${ledger.extra.resolved} · abstained ${ledger.extra.abstained}`);
    await shot(page, 'review-after-pass');
    await context.close();
  }

  // The Network as a list.
  {
    const { context, page } = await open('/network');
    await page.locator('[data-network-mode=list]').click();
    await page.locator('[data-network-list]').waitFor({ timeout: 10_000 });
    await shot(page, 'network-list');
    await context.close();
  }

  // The capability list and an item's detail over the real catalogue, which has no item
  // operation for an identity; the form is the notes' "New Note", which it has.
  {
    const { context, page } = await open('/cap/identities');
    await page.locator('[data-cap-list]').waitFor({ timeout: 10_000 });
    await shot(page, 'cap-list');
    await page.locator(`[data-cap-item="${people[0].id}"]`).click();
    await page.locator('[data-cap-detail]').waitFor({ timeout: 10_000 });
    await shot(page, 'cap-detail', { fieldsAsServed: true });
    await page.goto(`${origin}/cap/notes`);
    await page.locator('[data-cap-create]').click();
    await page.locator('[data-cap-form]').waitFor({ timeout: 10_000 });
    await shot(page, 'cap-form');
    await context.close();
  }

  // The reveal step with the ledger's figures.
  {
    const { context, page } = await open('/setup/ready', { revealing: true });
    await page.locator('[data-reveal-chip]').first().waitFor({ timeout: 10_000 });
    await shot(page, 'reveal');
    await context.close();
  }

  // The onboarding at 680 pixels high: compact paddings. The welcome tiles are shot at
  // their drawn middle (2.2 s into their 4.2 s loop), not at their blank first frame.
  for (const [pathname, done, name] of [['/welcome', [], 'onboarding-welcome-680h'], ['/setup/identity', ['welcome', 'register'], 'onboarding-identity-680h']]) {
    const { context, page } = await open(pathname, { height: 680, onboarding: done });
    await page.locator(`[data-onb-frame="${name.split('-')[1]}"]`).waitFor({ timeout: 10_000 });
    assert.equal(await page.locator('.onb-main').evaluate((main) => getComputedStyle(main).paddingTop), '18px', `${name}: the compact top padding`);
    await page.evaluate(() => document.getAnimations().forEach((animation) => (animation.currentTime = 2200)));
    await shot(page, name);
    await context.close();
  }

  assert.deepEqual(failures, [], 'no page errors');
  console.log(`ledger looks: ok; ${seen.length} screenshots in ${shots}`);
} finally {
  await browser.close();
  server.close();
}
