// A real ledger for the browser checks: the repository's sample mail read by the real
// `zelto` against a loopback model server with one tracked project (as the command-line
// first-run test does), then its `--json view`, `--json stats` and `--json health`
// answers, which the fake shell serves as `kl_view`, `kl_stats` and `kl_health`. Null
// when no `zelto` is at hand.
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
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

/** The staged read's three stages told apart by their system texts: no identity, one promise, no join. */
function modelAnswer(body) {
  const messages = JSON.parse(body).messages ?? [];
  const system = messages.find((message) => message.role === 'system')?.content ?? '';
  const user = messages.filter((message) => message.role !== 'system').map((message) => message.content).join('\n');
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
      cited_ref: user.slice(block + 8, end), quote: PROMISE,
    });
  }
  return answer(JSON.stringify({ claims }));
}

export async function realLedger() {
  const zelto = process.env.ZELTO_BIN ?? path.join(root, 'build', 'test', 'app', 'zelto');
  if (!existsSync(zelto)) return null;
  const server = createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      const text = request.method === 'POST' ? modelAnswer(body) : null;
      response.writeHead(text === null ? 400 : 200, { 'content-type': text === null ? 'text/plain' : 'application/json' });
      response.end(text ?? 'no answer for this call');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const dir = await mkdtemp(path.join(tmpdir(), 'zelto-ledger-'));
  const env = { PATH: '/usr/bin:/bin', HOME: path.join(dir, 'home'), TZ: 'UTC', DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(dir, 'no-bus')}`, AI_HOST: `http://127.0.0.1:${server.address().port}` };
  const zeltoJson = async (...words) => {
    const { stdout } = await run(zelto, ['--work-dir', path.join(dir, 'w'), '--state-db', path.join(dir, 's.db'), ...words], { env, maxBuffer: 64 << 20 });
    return stdout;
  };
  try {
    await zeltoJson('--keyless', 'track', 'Atlas launch');
    await zeltoJson('ingest', path.join(root, 'examples', 'mail.jsonl'), '--handle', OWNER);
    const [view, stats, health] = await Promise.all([zeltoJson('--json', 'view'), zeltoJson('--json', 'stats'), zeltoJson('--json', 'health')]);
    return { view: JSON.parse(view), stats: JSON.parse(stats), health: JSON.parse(health) };
  } finally {
    server.close();
    await rm(dir, { recursive: true, force: true });
  }
}
