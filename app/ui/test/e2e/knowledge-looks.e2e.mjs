// The built page in chromium over FakeShell: the Knowledge Base with a selection and a
// search, a person's article with two claim panels open, a project's page, the Network
// map and list, Review after a pass, and the capability list, detail and form, over the
// fixture view under a strict content security policy at 1200 pixels wide. No sideways
// scrolling, no engine id as a heading, no policy violation, no page error.
//
//   node test/e2e/knowledge-looks.e2e.mjs    after `npm run build`; chromium: $ZELTO_CHROMIUM, else /usr/bin/chromium
//
// With $ZELTO_LEDGER_VIEW naming the `zelto --json view` output of a real ledger, the
// Knowledge Base, its first project's page and the records list are shot over it too.
//
// Screenshots go to $ZELTO_PAGE_SHOTS, else the working folder. Exit 77 (skipped) when
// chromium, playwright-core or the built page is missing.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { chromiumPath, fakeShellScript, requireBrowser, serveBuiltPage, shots, ui, workspaceScript } from './built-page.mjs';

const [{ chromium }, esbuild] = await requireBrowser(['playwright-core', 'esbuild']);
const fakeShell = await fakeShellScript(esbuild);

const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const server = await serveBuiltPage(POLICY);
const origin = `http://127.0.0.1:${server.address().port}`;
const view = JSON.parse(await readFile(path.join(ui, 'test/fixtures/workspace-view.json'), 'utf8'));
const CLAIMS = { sub: 'acct-1', email: 'rina@example.com', org: null, iss: 'https://cloud.test', aud: 'quenth-gate', iat: 1, exp: 4102444800, name: 'Rina Park' };
const CATALOGUE = {
  capability: 'kl',
  operations: [
    { name: 'create-person', intent: 'Add a person', inputs: ['label', 'handle', 'notes'], outputs: ['slug'] },
    { name: 'edit-identity', intent: 'Correct an identity', inputs: ['target_id', 'label', 'rationale?'], outputs: [] },
  ],
};

const ledgerView = process.env.ZELTO_LEDGER_VIEW ? JSON.parse(await readFile(process.env.ZELTO_LEDGER_VIEW, 'utf8')) : null;

function scenario(served) {
  return workspaceScript({
    claims: CLAIMS,
    identity: { user_name: 'Rina Park' },
    answers: {
      kl_view: served,
      kl_actions: CATALOGUE,
      kl_act: { outputs: {} },
      kl_run_agent: { resolved: 1, abstained: 0, errors: [{ conflict_ref: 'd2:conflict:1', error: 'The model gave no answer.' }], agent: 'resolver' },
      kl_health: { followUp: { phase: 'idle' } },
    },
  });
}

const browser = await chromium.launch({ executablePath: chromiumPath, headless: true });
const failures = [];

async function openAt(pathname, served = view) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  await context.addInitScript({ content: fakeShell });
  await context.addInitScript({ content: scenario(served) });
  const page = await context.newPage();
  page.on('pageerror', (error) => failures.push(String(error)));
  await page.goto(`${origin}${pathname}`);
  await page.locator('[data-shell-frame]').waitFor({ timeout: 10_000 });
  return { context, page };
}

async function checked(page, name) {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.equal(overflow, 0, `no sideways scrolling on ${name}`);
  const titles = await page.locator('h1, h2, h3, h4').allTextContents();
  assert.deepEqual(titles.filter((title) => /d2:[a-z-]+:/.test(title)), [], `no engine id as a heading on ${name}`);
  assert.deepEqual(await page.evaluate(() => window.__policyViolations), [], `no policy violation on ${name}`);
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

try {
  {
    const { context, page } = await openAt('/knowledge');
    await page.locator('[data-knowledge-base]').waitFor({ timeout: 10_000 });
    await page.locator('[data-kb-entry="atlas"] [data-kb-select]').check();
    await page.locator('[data-kb-entry="jane-roe"] [data-kb-select]').check();
    assert.equal(await page.locator('[data-selection-hint]').textContent(), 'Select items of one kind.');
    await checked(page, 'knowledge-base-selection');
    await page.locator('[data-kb-search]').fill('rollout');
    await page.locator('[data-kb-snippet] mark').first().waitFor({ timeout: 10_000 });
    await checked(page, 'knowledge-base-search');
    await context.close();
  }
  {
    const { context, page } = await openAt('/knowledge/jane-roe');
    await page.locator('[data-article-state=subject]').waitFor({ timeout: 10_000 });
    await page.locator('[data-cite-element="0"] [data-cite-mark]').first().click();
    await page.locator('[data-cite-element="1"] [data-cite-mark]').first().click();
    assert.equal(await page.locator('[data-claim-panel]').count(), 2, 'two panels open at once');
    await checked(page, 'article-person');
    await context.close();
  }
  {
    const { context, page } = await openAt('/knowledge/atlas');
    await page.locator('[data-article-state]').waitFor({ timeout: 10_000 });
    await page.locator('[data-cite-element="1"] [data-cite-mark]').first().click();
    await page.locator('[data-cite-element="tail"] [data-cite-mark]').first().click();
    assert.equal(await page.locator('[data-claim-panel]').count(), 2);
    await checked(page, 'article-project');
    await context.close();
  }
  {
    const { context, page } = await openAt('/cap/identities');
    await page.locator('[data-cap-list]').waitFor({ timeout: 10_000 });
    await checked(page, 'cap-list');
    await page.locator('[data-cap-item="d2:identity:jane-roe"]').click();
    await page.locator('[data-cap-connections]').waitFor({ timeout: 10_000 });
    await checked(page, 'cap-detail');
    await page.locator('[data-cap-op="edit-identity"]').click();
    await page.locator('[data-cap-form]').waitFor({ timeout: 10_000 });
    await checked(page, 'cap-form');
    await context.close();
  }
  {
    const { context, page } = await openAt('/network');
    await page.locator('[data-network]').waitFor({ timeout: 10_000 });
    await checked(page, 'network-map');
    await page.locator('[data-network-mode=list]').click();
    await page.locator('[data-network-list]').waitFor({ timeout: 10_000 });
    await checked(page, 'network-list');
    await context.close();
  }
  {
    const { context, page } = await openAt('/review');
    await page.locator('[data-review-agent]').click();
    await page.locator('[data-review-agent-line]').getByText('error(s)').waitFor({ timeout: 10_000 });
    await checked(page, 'review-after-pass');
    await context.close();
  }
  if (ledgerView !== null) {
    const first = ledgerView.projects?.[0]?.slug;
    assert.ok(first, 'the ledger tracks a project');
    for (const [pathname, name] of [['/knowledge', 'ledger-knowledge-base'], [`/knowledge/${first}`, 'ledger-project'], ['/cap/records', 'ledger-cap-records']]) {
      const { context, page } = await openAt(pathname, ledgerView);
      await page.locator('[data-knowledge-base], [data-article-state], [data-cap-list]').first().waitFor({ timeout: 10_000 });
      await checked(page, name);
      await context.close();
    }
  }
  assert.deepEqual(failures, [], 'no page errors');
  console.log(`knowledge looks: ok; screenshots in ${shots}`);
} finally {
  await browser.close();
  server.close();
}
