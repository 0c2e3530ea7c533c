// A real ledger for the browser checks: the repository's sample mail read by the real
// `zelto` against a loopback model server with one tracked project (as the command-line
// first-run test does), then its `--json view`, `--json stats`, `--json health` and
// `--json actions` answers, which the fake shell serves as `kl_view`, `kl_stats`,
// `kl_health` and `kl_actions`, and the text of each mail the view cites by its id (the
// served view never holds mail text; `kl_artifact` answers it). Null when no `zelto` is
// at hand.
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { ui } from './built-page.mjs';

const run = promisify(execFile);
const root = path.join(ui, '..', '..');
const OWNER = 'dana@example.com';
const PROMISE = 'I will send you the revised launch budget by Friday';

function answer(content) {
  return JSON.stringify({ choices: [{ message: { content }, finish_reason: 'stop' }], usage: { prompt_tokens: 900, completion_tokens: 40 } });
}

/**
 * The staged read's three stages told apart by their system texts: no identity, one promise, no join.
 * `more.claims(user)` adds claims to the claims stage's answer; `more.answer(system, user)`
 * answers any other call first (its content text, or null to fall through).
 */
function modelAnswer(body, promise = {}, more = {}) {
  const messages = JSON.parse(body).messages ?? [];
  const system = messages.find((message) => message.role === 'system')?.content ?? '';
  const user = messages.filter((message) => message.role !== 'system').map((message) => message.content).join('\n');
  const own = more.answer?.(system, user) ?? null;
  if (own !== null) return answer(own);
  if (system.startsWith('You recognize IDENTITY MARKERS')) return answer('{"markers":[],"merges":[]}');
  if (system.startsWith('You judge which new commitment continues')) return answer('{"joins":[],"contradictions":[]}');
  if (!system.startsWith('You state CLAIMS')) return null;
  const claims = [];
  const at = user.indexOf(PROMISE);
  const block = at < 0 ? -1 : user.lastIndexOf('=== ref=', at);
  const end = block < 0 ? -1 : user.indexOf(' ===', block + 8);
  if (end > 0 && end < at && !user.includes('\n- d2:artifact:')) {
    claims.push({
      subject: 'Ilse Varga', holder: 'Ilse Varga', object: 'Dana Reyes', predicate_kind: 'commits-to', settledness: 'committed',
      value: 'Ilse Varga will send the revised launch budget by Friday.', attribution: 'first-party', confidence: 0.9,
      cited_ref: user.slice(block + 8, end), quote: PROMISE, ...promise,
    });
  }
  claims.push(...(more.claims?.(user) ?? []));
  return answer(JSON.stringify({ claims }));
}

/** The text of the sample mail and of `more` mail items by the id of its artifact in the view, matched by its label. */
async function mailById(view, more = []) {
  const lines = (await readFile(path.join(root, 'examples', 'mail.jsonl'), 'utf8')).split('\n').filter((line) => line.trim() !== '');
  const byLabel = new Map([...lines.map((line) => JSON.parse(line)), ...more].map((item) => [item.label, item.content]));
  const artifacts = (view.prospects ?? []).flatMap((prospect) => prospect.artifacts ?? []);
  return Object.fromEntries(artifacts.filter((artifact) => byLabel.has(artifact.label)).map((artifact) => [artifact.id, byLabel.get(artifact.label)]));
}

/**
 * A claim of the claims stage citing the mail block of `user` that holds `quote`, or null
 * when no block holds it. Mail already on file (a re-read, whose text lists the artifacts
 * it knows) gives none, so each fact is stated once.
 */
export function claimQuoting(user, quote, fields) {
  const at = user.indexOf(quote);
  const block = at < 0 ? -1 : user.lastIndexOf('=== ref=', at);
  const end = block < 0 ? -1 : user.indexOf(' ===', block + 8);
  if (end < 0 || end > at || user.includes('\n- d2:artifact:')) return null;
  return { attribution: 'first-party', confidence: 0.9, project: '', terms: [], ...fields, cited_ref: user.slice(block + 8, end), quote };
}

/** A subject article's render by the model: a paragraph of one sentence for each new claim. */
export function subjectArticleAnswer(system, user) {
  if (!system.startsWith('You maintain the SUBJECT ARTICLE')) return null;
  const elements = [...user.matchAll(/^ {2}- key=(\S+) value="(.*?)" settledness=/gm)].map(([, key, value]) => ({ kind: 'paragraph', sentences: [{ text: value, claim_refs: [key] }] }));
  return JSON.stringify({ elements });
}

/**
 * Reads the sample mail into the ledger of `workDir` (its "kl" folder) with the real
 * `zelto`, against the loopback model, with one tracked project. `promise` replaces
 * fields of the one promise the model reads (e.g. an offer still waiting for the owner);
 * `zeltoPath` defaults to the test build's tool. `mail` lists more mail files read after the
 * sample, `claims` and `answer` extend the model (see `modelAnswer`), and `withModel(zelto)`
 * runs further commands while the model still answers. Answers a runner of further
 * `zelto` commands on that folder (their standard output).
 */
export async function ingestSampleMail(workDir, { promise = {}, zeltoPath = process.env.ZELTO_BIN ?? path.join(root, 'build', 'test', 'app', 'zelto'), mail = [], claims, answer: more, withModel } = {}) {
  const server = createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      const text = request.method === 'POST' ? modelAnswer(body, promise, { claims, answer: more }) : null;
      response.writeHead(text === null ? 400 : 200, { 'content-type': text === null ? 'text/plain' : 'application/json' });
      response.end(text ?? 'no answer for this call');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const home = path.join(workDir, '..', `${path.basename(workDir)}-home`);
  const env = { PATH: '/usr/bin:/bin', HOME: home, TZ: 'UTC', DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, 'no-bus')}`, AI_HOST: `http://127.0.0.1:${server.address().port}` };
  const zeltoJson = async (...words) => {
    const { stdout } = await run(zeltoPath, ['--work-dir', workDir, '--state-db', path.join(home, 's.db'), ...words], { env, maxBuffer: 64 << 20 });
    return stdout;
  };
  try {
    await zeltoJson('--keyless', 'track', 'Atlas launch');
    await zeltoJson('ingest', path.join(root, 'examples', 'mail.jsonl'), '--handle', OWNER);
    for (const file of mail) await zeltoJson('ingest', file, '--handle', OWNER);
    await withModel?.(zeltoJson);
  } finally {
    server.close();
  }
  return zeltoJson;
}

/**
 * The served answers of a real ledger. `options.mail` lists more mail items read after the
 * sample; `claims`, `answer` and `withModel` go to `ingestSampleMail`, and what `withModel`
 * answers comes back as `extra`.
 */
export async function realLedger({ mail = [], claims, answer, withModel } = {}) {
  const zelto = process.env.ZELTO_BIN ?? path.join(root, 'build', 'test', 'app', 'zelto');
  if (!existsSync(zelto)) return null;
  const dir = await mkdtemp(path.join(tmpdir(), 'zelto-ledger-'));
  try {
    const files = [];
    if (mail.length > 0) {
      files.push(path.join(dir, 'more.jsonl'));
      await writeFile(files[0], mail.map((item) => `${JSON.stringify(item)}\n`).join(''));
    }
    let extra;
    const zeltoJson = await ingestSampleMail(path.join(dir, 'w'), {
      zeltoPath: zelto, mail: files, claims, answer,
      withModel: withModel && (async (run) => (extra = await withModel(run))),
    });
    const [view, stats, health, actions] = await Promise.all(['view', 'stats', 'health', 'actions'].map((word) => zeltoJson('--json', word)));
    const served = JSON.parse(view);
    return { view: served, stats: JSON.parse(stats), health: JSON.parse(health), actions: JSON.parse(actions), mail: await mailById(served, mail), extra };
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}
