// The briefing and the commitments screen of the built page in chromium over FakeShell,
// under a content security policy stricter than the program's: the day list and the
// "Needs you" cards, the commitment acts with their exact payloads from the shell's
// log, the linked row's focus, the narrow table's cell labels, the search palette's
// hold on the focus, and the focus on the content region after navigation with the new
// page at its top, at 1200 and 900 pixels wide. The page clock is fixed at the
// fixture's Tuesday 3 March 2026, 15:00 UTC.
//
//   node test/e2e/main-screens.e2e.mjs    after `npm run build`; chromium: $ZELTO_CHROMIUM, else /usr/bin/chromium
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
const workspaceView = JSON.parse(await readFile(path.join(ui, 'test/fixtures/workspace-view.json'), 'utf8'));

const NOW = Date.UTC(2026, 2, 3, 15, 0);
const CLAIMS = { sub: 'acct-1', email: 'rina@example.com', org: null, iss: 'https://cloud.test', aud: 'quenth-gate', iat: 1, exp: 4102444800, name: 'Rina Park' };
const FINISHED = {
  runId: 'r9', reason: 'scheduled', startedAt: new Date(NOW - 40 * 60_000).toISOString(), endedAt: new Date(NOW - 30 * 60_000).toISOString(),
  stage: 'done', outcome: 'ok', counts: { listed: 9, read: 9, accepted: 4, duplicates: 0, left: 0, skipped: 0, aiRead: 9, aiToRead: 9 },
};
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';

/** A revealed workspace of a signed-in owner over the fixture served view. */
function scenario() {
  const source = { id: 'gmail', kind: 'gmail', account: 'rina@example.com', userName: 'Rina Park', cursor: null, lookbackDays: 7, credential: { state: 'ok' }, current: null, last: FINISHED, runs: [] };
  return workspaceScript({
    claims: CLAIMS,
    identity: { user_name: 'Rina Park' },
    kv: [[['tenant', 'connected-sources'], { gmail: { connectedAt: new Date(NOW - 86_400_000).toISOString() } }]],
    answers: {
      sources_state: { sources: [source] },
      kl_view: workspaceView,
      kl_health: { contract: '1', mode: 'live', articleCount: 3, followUp: { phase: 'idle', pendingIdentity: 0, queued: 0 } },
      kl_act: { outputs: {} },
      kl_artifact: { id: 'd2:artifact:kickoff', raw_content: 'Subject: Atlas kickoff\n\nCould you review the plan? <img src=x onerror=alert(1)>' },
    },
  });
}

const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--disable-background-networking', '--disable-component-update', '--disable-sync'] });
const failures = [];

async function open(pathname, width, { reducedMotion = 'no-preference', hasTouch = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height: 800 }, userAgent: LINUX, timezoneId: 'UTC', reducedMotion, hasTouch });
  await context.clock.setFixedTime(NOW);
  await context.addInitScript({ content: fakeShell });
  await context.addInitScript({ content: scenario() });
  const page = await context.newPage();
  page.on('pageerror', (error) => failures.push(String(error)));
  page.on('dialog', (dialog) => {
    failures.push(`a dialog opened: ${dialog.message()}`);
    void dialog.dismiss();
  });
  await page.goto(`${origin}${pathname}`);
  await page.locator('[data-shell-frame]').waitFor({ timeout: 10_000 });
  return { context, page };
}

const acts = (page) => page.evaluate(() => window.__fakeShell.calls('kl_act').map((call) => call.act));
const overflow = (page) => page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
const violations = (page) => page.evaluate(() => window.__policyViolations);

try {
  for (const width of [1200, 900]) {
    // The briefing: the three newest days with content, split at the 08:00 briefing.
    const { context, page } = await open('/', width);
    await page.locator('[data-briefing-days]').waitFor({ timeout: 10_000 });
    assert.deepEqual(await page.locator('[data-briefing-day-heading]').allTextContents(), ['Today · Tue, Mar 3', 'Yesterday · Mon, Mar 2', 'Fri, Feb 27']);
    assert.equal(await page.locator('[data-ready-separator]').textContent(), 'Ready at 8:00am');
    assert.equal(await page.locator('[data-briefing-earlier]').textContent(), ' Show earlier days ');
    assert.equal(await page.locator('[data-frame-title]').textContent(), 'Briefing');
    assert.equal(await overflow(page), 0, `no sideways scrolling on the briefing at ${width} px`);
    // A commitment line: four columns, or at 900 px two (10.5rem and the rest) with the
    // main cell across row 1, who across row 2, the mark and the due date in row 3.
    const line = await page.locator('.briefing-line').first().evaluate((element) => {
      const style = getComputedStyle(element);
      const cell = (name) => {
        const child = getComputedStyle(element.querySelector(`.briefing-line__${name}`));
        return `${child.gridRowStart}/${child.gridColumnStart}/${child.gridColumnEnd}`;
      };
      return { columns: style.gridTemplateColumns.split(' ').length, first: style.gridTemplateColumns.split(' ')[0], cells: ['main', 'who', 'mark', 'due'].map(cell) };
    });
    if (width === 900) {
      assert.deepEqual(line, { columns: 2, first: '168px', cells: ['main/main/main', 'who/who/who', 'mark/mark/mark', 'due/due/due'] }, 'the briefing rows reflow into two columns');
      const areas = await page.locator('.briefing-line').first().evaluate((element) => getComputedStyle(element).gridTemplateAreas);
      assert.equal(areas, '"main main" "who who" "mark due"');
      assert.equal(await page.locator('[data-briefing-day-heading]').first().evaluate((heading) => getComputedStyle(heading).fontSize), '17px');
    } else {
      assert.equal(line.columns, 4, 'a commitment line has four columns when wide');
    }
    await page.screenshot({ path: path.join(shots, `briefing-${width}.png`) });

    if (width === 1200) {
      // The search palette keeps the keyboard focus: Tab and Shift+Tab, pressed in a real
      // engine, move it only among the dialog's own controls.
      await page.locator('[data-search-button]').click();
      await page.locator('[data-palette-field]').waitFor({ timeout: 10_000 });
      await page.locator('[data-palette-field]').fill('atlas');
      const inDialog = () => page.evaluate(() => Boolean(document.activeElement?.closest('[data-palette] [role=dialog]')));
      for (const key of ['Tab', 'Shift+Tab', 'Tab', 'Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        assert.equal(await inDialog(), true, `the focus stays in the search palette after ${key}`);
      }
      await page.keyboard.press('Escape');
      await page.locator('[data-palette]').waitFor({ state: 'detached', timeout: 10_000 });
    }

    // A fact's citation mark opens its claim panel, and the mail shows as text.
    await page.locator('[data-briefing-day="2026-03-03"] [data-briefing-article=atlas] [data-cite-mark]').click();
    await page.locator('[data-claim-panel]').waitFor({ timeout: 10_000 });
    assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute('data-claim-panel')), true, 'the focus moves into the panel');
    if (width === 1200) await page.screenshot({ path: path.join(shots, 'briefing-claim-panel-1200.png') });
    await page.keyboard.press('Escape');
    await page.locator('[data-claim-panel]').waitFor({ state: 'detached', timeout: 10_000 });
    assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute('data-cite-mark')), true, 'the focus returns to the mark');

    // "Needs you": the review groups and the ask; Accept sends the ask's id.
    await page.locator('[data-needs-toggle]').click();
    await page.waitForURL(/\?needs=1$/);
    await page.locator('[data-briefing-needs]').waitFor({ timeout: 10_000 });
    assert.deepEqual(await page.locator('[data-review-group]').evaluateAll((groups) => groups.map((group) => group.getAttribute('data-review-group'))), ['conflicts', 'projects', 'pairs']);
    assert.equal(await overflow(page), 0, `no sideways scrolling on Needs you at ${width} px`);
    await page.screenshot({ path: path.join(shots, `briefing-needs-${width}.png`) });
    await page.locator('[data-commitment-ask="d2:commitment:review"] [data-ask-accept]').click();
    await page.waitForFunction(() => window.__fakeShell.calls('kl_act').length === 1, null, { timeout: 10_000 });
    assert.deepEqual(await acts(page), [{ act: 'accept-commitment', group_id: 'd2:commitment:review' }]);

    // Navigation to Commitments moves the focus to the content region.
    await page.locator('[data-nav=commitments]').click();
    await page.waitForURL(/\/commitments/);
    await page.waitForFunction(() => document.activeElement?.id === 'main', null, { timeout: 10_000 });

    // The account page, taller than the window, opens at its top with the top bar in
    // view: the focus on its main region scrolls nothing.
    await page.locator('[data-account-button]').click();
    await page.waitForURL(/\/user$/);
    await page.waitForFunction(() => document.activeElement?.id === 'main', null, { timeout: 10_000 });
    const frame = await page.evaluate(() => {
      const body = document.querySelector('.shell-body');
      return { top: body.scrollTop, taller: body.scrollHeight > body.clientHeight };
    });
    assert.deepEqual(frame, { top: 0, taller: true }, `the account page starts at its top at ${width} px`);
    assert.deepEqual(await violations(page), [], `no content security policy violation on the briefing at ${width} px`);
    await context.close();
  }

  for (const width of [1200, 900]) {
    const { context, page } = await open('/commitments?state=all&direction=all', width);
    await page.locator('[data-commitments-table]').waitFor({ timeout: 10_000 });
    assert.equal(await page.locator('[data-frame-title]').textContent(), 'Commitments');
    assert.equal(await page.locator('tr[data-commitment-id]').count(), 5);
    assert.equal(await overflow(page), 0, `no sideways scrolling on Commitments at ${width} px`);
    const labels = await page.locator('tr[data-commitment-id="d2:commitment:deck"] td').evaluateAll((cells) =>
      cells.map((cell) => getComputedStyle(cell, '::before').content).filter((content) => content !== 'none' && content !== 'normal'),
    );
    assert.deepEqual(labels, width === 900 ? ['"Who"', '"Due"', '"State"'] : [], `the cell labels at ${width} px`);
    // At 900 px the rows are cards: the head row is out of sight but still in the table
    // for screen readers, and each row is a block.
    const layout = await page.evaluate(() => ({
      head: document.querySelector('.commitments-table thead').getBoundingClientRect().height,
      headRead: document.querySelector('.commitments-table thead th').textContent,
      row: getComputedStyle(document.querySelector('tr[data-commitment-id]')).display,
    }));
    assert.deepEqual(layout, width === 900 ? { head: 1, headRead: 'Commitment', row: 'block' } : { head: layout.head, headRead: 'Commitment', row: 'table-row' }, `the table's layout at ${width} px`);
    assert.ok(width === 900 || layout.head > 20, 'the head row shows when wide');
    await page.screenshot({ path: path.join(shots, `commitments-${width}.png`) });

    if (width === 1200) {
      // The acts of a row, exactly as sent.
      await page.locator('tr[data-commitment-id="d2:commitment:review"] [data-row-accept]').click();
      await page.waitForFunction(() => window.__fakeShell.calls('kl_act').length === 1, null, { timeout: 10_000 });
      await page.locator('tr[data-commitment-id="d2:commitment:deck"] [data-due-edit]').click();
      await page.locator('[data-due-field]').fill('2026-03-10');
      await page.locator('[data-due-save]').click();
      await page.locator('[data-commitments-status]').getByText('Due date saved.').waitFor({ timeout: 10_000 });
      await page.locator('tr[data-commitment-id="d2:commitment:deck"] [data-due-edit]').click();
      await page.locator('[data-due-clear]').click();
      await page.locator('[data-commitments-status]').getByText('Due date cleared.').waitFor({ timeout: 10_000 });
      assert.deepEqual(await acts(page), [
        { act: 'accept-commitment', group_id: 'd2:commitment:review' },
        { act: 'set-commitment-due-date', group_id: 'd2:commitment:deck', due_date: '2026-03-10' },
        { act: 'set-commitment-due-date', group_id: 'd2:commitment:deck', due_date: null },
      ]);

      // A row without claims keeps its raw source; its mail shows as text, never as markup.
      await page.locator('tr[data-commitment-id="d2:commitment:review"] [data-view-source]').click();
      await page.locator('[data-commitment-source] [data-mail-toggle]').click();
      await page.locator('[data-mail-body]').waitFor({ timeout: 10_000 });
      assert.match(await page.locator('[data-mail-body]').textContent(), /<img src=x onerror=alert\(1\)>/);
      assert.equal(await page.locator('[data-mail-body] img').count(), 0);
      await page.screenshot({ path: path.join(shots, 'commitments-source-1200.png') });
    }
    assert.deepEqual(await violations(page), [], `no content security policy violation on Commitments at ${width} px`);
    await context.close();
  }

  {
    // The reassign controls: on a device with hover they wait for their row's hover or
    // focus; on a touch device (no hover, coarse pointer) every one shows. Reduced
    // motion, so no fade is caught half way.
    const opacities = (scope) => scope.locator('.commitments-table__reassign').evaluateAll((buttons) => buttons.map((button) => getComputedStyle(button).opacity));
    let count = 0;
    {
      const { context, page } = await open('/commitments?state=all&direction=all', 1200, { reducedMotion: 'reduce' });
      await page.locator('[data-commitments-table]').waitFor({ timeout: 10_000 });
      await page.mouse.move(0, 0);
      const resting = await opacities(page);
      count = resting.length;
      assert.ok(count > 0 && resting.every((opacity) => opacity === '0'), `hidden until hovered (${resting})`);
      const row = page.locator('tr[data-commitment-id]', { has: page.locator('.commitments-table__reassign') }).first();
      await row.hover();
      assert.deepEqual([...new Set(await opacities(row))], ['1'], "shown on its row's hover");
      await context.close();
    }
    const { context, page } = await open('/commitments?state=all&direction=all', 1200, { reducedMotion: 'reduce', hasTouch: true });
    await page.locator('[data-commitments-table]').waitFor({ timeout: 10_000 });
    assert.equal(await page.evaluate(() => matchMedia('(hover: none)').matches), true, 'the touch device has no hover');
    const touch = await opacities(page);
    assert.ok(touch.length === count && touch.every((opacity) => opacity === '1'), `every reassign control shows without hover (${touch})`);
    await context.close();
  }

  {
    // A link to one commitment sets the filters to it and focuses its row.
    const { context, page } = await open('/commitments?id=d2:commitment:done', 1200);
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-commitment-id') === 'd2:commitment:done', null, { timeout: 10_000 });
    assert.equal(await page.locator('[data-state-filter=done]').getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('[data-direction-filter=theirs]').getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('tr[data-commitment-linked]').count(), 1);
    await context.close();
  }

  assert.deepEqual(failures, [], 'no page errors');
  console.log(`main screens: ok; screenshots in ${shots}`);
} finally {
  await browser.close();
  server.close();
}
