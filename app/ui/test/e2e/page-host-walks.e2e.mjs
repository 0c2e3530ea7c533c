// The built page in chromium on zelto_page_host over a real ledger: the sample mail read
// by the real `zelto` (real-ledger.mjs) into the ledger of a signed-in account, which
// the host opens through the program's own account code. Every answer comes from the
// real commands and the real engine:
//   - on Commitments, the owner accepts the offer the mail made and gives it a due date;
//     after the host has stopped, `zelto --json commitments` on the same folder shows
//     both;
//   - in the Knowledge Base, three projects are merged into a fourth, each fold by the
//     engine's own act; the view after it holds only the kept project;
//   - in the Knowledge Base, three people are merged into a fourth while another writer
//     has just merged the kept one into the second: the engine folds the first, refuses
//     the second (the ruling would close a cycle), and the page says so in the engine's
//     words; the third is never sent.
// No content security policy violation and nothing asked for outside 127.0.0.1.
//
// Run by ctest (app_page_host_walks_e2e) with ZELTO_PAGE_HOST, ZELTO_BIN and
// ZELTO_WEB_DIST. Exit 77 (skipped) when chromium, playwright-core, the built page or
// `zelto` is missing. Screenshots go to $ZELTO_PAGE_HOST_SHOTS, else the working folder.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromiumPath, requireBrowser, skip } from './built-page.mjs';
import { endWalk, openHostPage, startPageHost } from './page-host-run.mjs';
import { ingestSampleMail } from './real-ledger.mjs';

const hostPath = process.env.ZELTO_PAGE_HOST;
const zeltoPath = process.env.ZELTO_BIN;
if (!zeltoPath || !existsSync(zeltoPath)) skip(`no zelto at ${zeltoPath}`);
assert.ok(hostPath && existsSync(hostPath), `ZELTO_PAGE_HOST must name the zelto_page_host executable (${hostPath})`);
const [{ chromium }] = await requireBrowser(['playwright-core']);
const shotFolder = process.env.ZELTO_PAGE_HOST_SHOTS ?? process.cwd();

const ACCOUNT = 'acct-dana';
const OWNER = 'dana@example.com';
const CLAIMS = { sub: ACCOUNT, email: OWNER, org: null, iss: 'https://cloud.test', aud: 'quenth-gate', iat: 1, exp: 4102444800, name: 'Dana Reyes' };
const STEPS = ['welcome', 'register', 'identity', 'projects', 'ai', 'sources', 'build'];
// The one promise of the sample mail, read as an offer still waiting for the owner.
const OFFER = { settledness: 'proposed', attributes: { proposal_kind: 'offer' } };
// One more mail, from two people the sample mail does not know.
const CATERING_MAIL = {
  kind: 'email', label: 'Atlas launch catering',
  content: 'From: Priya Nair <priya@example.net>\nTo: Dana Reyes <dana@example.com>\nCc: Marco Bellini <marco@example.net>\nSubject: Atlas launch catering\n\nHi Dana,\nSaltmarsh Kitchens caters the Atlas launch; Marco runs the bar.\nPriya\n',
  sentAt: '2026-03-04T09:00:00.000Z',
  participants: [{ handle: 'priya@example.net', role: 'from' }, { handle: 'dana@example.com', role: 'to' }, { handle: 'marco@example.net', role: 'cc' }],
  threadKey: 'atlas-catering', class: 'human', sourceRef: { provider: 'file', id: 'atlas-m5', threadId: 'atlas-catering' },
};
// The people of the merge, each with one fact from the From or Cc line that names them.
const PEOPLE = [
  { slug: 'ilse-varga', label: 'Ilse Varga', handle: 'ilse@example.org' },
  { slug: 'tom-okafor', label: 'Tom Okafor', handle: 'tom@example.org' },
  { slug: 'priya-nair', label: 'Priya Nair', handle: 'priya@example.net' },
  { slug: 'marco-bellini', label: 'Marco Bellini', handle: 'marco@example.net' },
];

/** The claims stage's email facts of the people a mail's header names. */
function peopleClaims(user) {
  const claims = [];
  for (const person of PEOPLE) {
    const quote = `${person.label} <${person.handle}>`;
    const at = user.indexOf(quote);
    if (at < 0) continue;
    const block = user.lastIndexOf('=== ref=', at);
    const end = user.indexOf(' ===', block + 8);
    claims.push({
      subject: person.label, holder: person.label, predicate_kind: 'attribute', attributes: { name: 'email' }, settledness: 'committed',
      value: `${person.label}'s email address is ${person.handle}.`, attribution: 'first-party', confidence: 0.9,
      cited_ref: user.slice(block + 8, end), quote, project: '', terms: [],
    });
  }
  return claims;
}

/** A subject article's first render: one paragraph, a sentence for each new claim. */
function articleAnswer(system, user) {
  if (!system.startsWith('You maintain the SUBJECT ARTICLE')) return null;
  const sentences = [...user.matchAll(/^ {2}- key=(\S+) value="(.*?)" settledness=/gm)].map(([, key, value]) => ({ text: value, claim_refs: [key] }));
  return JSON.stringify({ elements: [{ kind: 'paragraph', sentences }] });
}

/** Starts the host as a signed-in account over `data`; resolves once it listens. */
const startHost = (data) => startPageHost(hostPath, data, ['--account', ACCOUNT, '--email', OWNER]);

const openPage = (browser, host, pathname) => openHostPage(browser, host, pathname, { claims: CLAIMS });

const shot = (page, name) => page.screenshot({ path: path.join(shotFolder, `host-${name}.png`) });

const data = await mkdtemp(path.join(tmpdir(), 'zelto-page-host-walks-'));
const folder = path.join(data, 'accounts', ACCOUNT);
await mkdir(folder, { recursive: true });
const cateringMail = path.join(data, 'catering.jsonl');
await writeFile(cateringMail, `${JSON.stringify(CATERING_MAIL)}\n`);
// The people join the Network, so they are subjects of their own; rewriting Ilse's page
// (written at the read) runs the article pass, which writes each person's subject
// article by the model above, and the Knowledge Base lists them.
const zelto = await ingestSampleMail(folder, {
  promise: OFFER, zeltoPath, mail: [cateringMail], claims: peopleClaims, answer: articleAnswer,
  withModel: async (run) => {
    for (const { slug } of PEOPLE) await run('act', 'join-network', JSON.stringify({ slug, rationale: 'works on the Atlas launch' }));
    await run('rewrite', 'ilse-varga');
  },
});
const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--disable-background-networking', '--disable-component-update', '--disable-sync'] });
let host = null;
let failed = null;
try {
  host = await startHost(data);
  // The account's onboarding is done and its workspace revealed, in its own settings
  // database, through the program's key-value commands.
  for (const step of STEPS) assert.equal((await host.invoke('kv_set', { key: ['onboarding', 'progress', step], value: 'done' })).ok, true);
  await host.invoke('kv_set', { key: ['onboarding', 'revealed'], value: true });
  await host.invoke('kv_set', { key: ['onboarding', 'step', 'identity'], value: { user_name: 'Dana Reyes' } });

  // Commitments: accept the offer, then give it a due date.
  const view = (await host.invoke('kl_view')).value;
  const offer = view.commitments.find((row) => row.committer?.slug === 'ilse-varga');
  assert.equal(offer?.state, 'proposed', `the offer waits for the owner: ${JSON.stringify(view.commitments)}`);
  {
    const { page, close } = await openPage(browser, host, '/commitments?state=all&direction=all');
    const row = page.locator(`tr[data-commitment-id="${offer.id}"]`);
    await row.waitFor({ timeout: 15_000 });
    await shot(page, 'commitments-before');
    await row.locator('[data-row-accept]').click();
    await page.waitForFunction((id) => document.querySelector(`tr[data-commitment-id="${id}"]`)?.getAttribute('data-state') !== 'proposed', offer.id, { timeout: 15_000 });
    await row.locator('[data-due-edit]').click();
    await page.locator('[data-due-field]').fill('2026-03-20');
    await page.locator('[data-due-save]').click();
    await page.locator('[data-commitments-status]').getByText('Due date saved.').waitFor({ timeout: 15_000 });
    await page.waitForFunction((id) => /Mar 20/.test(document.querySelector(`tr[data-commitment-id="${id}"] [data-commitment-due]`)?.textContent ?? ''), offer.id, { timeout: 15_000 });
    await shot(page, 'commitments-after');
    await close();
  }

  // Knowledge Base: three projects merged into Atlas launch, one fold after another,
  // each by the engine's own merge act.
  const append = async (act) => {
    const answer = await fetch(`${host.origin}/__test/append`, { method: 'POST', body: JSON.stringify(act) });
    assert.equal(answer.status, 200, await answer.clone().text());
  };
  for (const label of ['Harbor', 'Beacon', 'Comet']) await append({ act: 'track-project', label });
  const projectsNow = async () => (await host.invoke('kl_view')).value.projects;
  const bySlug = new Map((await projectsNow()).map((project) => [project.label, project.slug]));
  const [atlas, harbor, beacon, comet] = ['Atlas launch', 'Harbor', 'Beacon', 'Comet'].map((label) => bySlug.get(label));
  {
    const { page, close } = await openPage(browser, host, '/knowledge?kind=project');
    for (const slug of [harbor, beacon, comet, atlas]) {
      await page.locator(`[data-kb-entry="${slug}"] [data-kb-select]`).check({ timeout: 15_000 });
    }
    await shot(page, 'knowledge-base-selection');
    await page.locator('[data-merge-open]').click();
    await page.locator('[data-merge-sheet]').waitFor({ timeout: 15_000 });
    await page.locator(`[data-merge-option="${atlas}"] input`).check();
    await shot(page, 'merge-sheet');
    await page.locator('[data-merge-confirm]').click();
    await page.waitForURL(new RegExp(`/knowledge/${atlas}$`), { timeout: 15_000 });
    await shot(page, 'merged-project');
    await close();
  }
  // The view after it: only the kept project stands.
  const standing = (await projectsNow()).filter((project) => project.status === 'tracked').map((project) => project.slug);
  assert.deepEqual(standing, [atlas], `projects: ${JSON.stringify(await projectsNow())}`);

  // Knowledge Base: Priya, Ilse and Marco merged into Tom, while another writer of the
  // ledger has just merged Tom into Ilse. The engine folds Priya into Tom, then refuses
  // Ilse: Tom already resolves to her. Marco is never sent.
  const articles = (await host.invoke('kl_view')).value.subjectArticles;
  const people = articles.filter((article) => article.kinds.includes('person')).map((article) => article.slug);
  for (const { slug } of PEOPLE) assert.ok(people.includes(slug), `a person article of ${slug}: ${JSON.stringify(articles.map((a) => [a.slug, a.kinds]))}`);
  const [ilse, tom, priya, marco] = PEOPLE;
  {
    const { page, close, invokes, holdViews } = await openPage(browser, host, '/knowledge?kind=person');
    for (const { slug } of [priya, ilse, marco, tom]) {
      await page.locator(`[data-kb-entry="${slug}"] [data-kb-select]`).check({ timeout: 15_000 });
    }
    await page.locator('[data-merge-open]').click();
    await page.locator('[data-merge-sheet]').waitFor({ timeout: 15_000 });
    await page.locator(`[data-merge-option="${tom.slug}"] input`).check();
    await shot(page, 'people-merge-sheet');
    const release = holdViews();
    await append({ act: 'merge-identity', synonym_slug: tom.slug, master_slug: ilse.slug, rationale: 'One person, two addresses.' });
    const sentBefore = invokes.length;
    await page.locator('[data-merge-confirm]').click();
    release();
    const message = page.locator('[data-merge-message]');
    await message.waitFor({ timeout: 15_000 });
    await shot(page, 'people-merge-refused');
    const acts = invokes.slice(sentBefore).filter((sent) => sent.cmd === 'kl_act').map((sent) => sent.args.act);
    const rationale = acts[0]?.rationale;
    assert.deepEqual(acts, [
      { act: 'merge-identity', synonym_slug: priya.slug, master_slug: tom.slug, rationale },
      { act: 'merge-identity', synonym_slug: ilse.slug, master_slug: tom.slug, rationale },
    ], 'the first fold, then the refused one; the third is never sent');
    // The engine's own answer to the refused fold, asked again: the ledger has not moved.
    const again = await host.invoke('kl_act', { act: acts[1] });
    assert.equal(again.ok, false, JSON.stringify(again));
    const refusal = typeof again.error === 'string' ? again.error : again.error.message;
    assert.equal(refusal, `d2.merge-identity: '${tom.slug}' already resolves to '${ilse.slug}' \u2014 the ruling would close a cycle`);
    assert.equal(await message.textContent(), `Merged ${priya.label} into ${tom.label}. The knowledge layer would not merge ${ilse.label}: ${refusal}`);
    await close();
  }
  // The view after it: Priya folded into Tom, who resolves to Ilse; Marco stands alone.
  const peopleAfter = (await host.invoke('kl_view')).value.subjectArticles.filter((article) => article.kinds.includes('person')).map((article) => article.slug);
  assert.deepEqual(peopleAfter.sort(), [ilse.slug, marco.slug], 'the people left standing');
} catch (error) {
  failed = error;
} finally {
  failed = await endWalk(browser, host, failed);
}

if (!failed) {
  // The ledger itself, read by the tool once the host has let it go.
  try {
    const rows = JSON.parse(await zelto('--json', 'commitments'));
    const list = Array.isArray(rows) ? rows : rows.commitments;
    const offer = list.find((row) => JSON.stringify(row).includes('ilse-varga'));
    const text = JSON.stringify(offer);
    assert.match(text, /"state":"(open|accepted)"/, `the accepted state on the ledger: ${text}`);
    assert.match(text, /2026-03-20/, `the due date on the ledger: ${text}`);
  } catch (error) {
    failed = error;
  }
}
await rm(data, { recursive: true, force: true });
if (failed) {
  console.error(`--- the host's log\n${host?.log() ?? ''}`);
  console.error(failed);
  process.exit(1);
}
console.log(`page host walks: ok; screenshots in ${shotFolder}`);
