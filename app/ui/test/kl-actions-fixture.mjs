// The page's copy of the engine's catalogue (test/fixtures/kl-actions.json, which the
// capability tests read) against the built tool's `zelto --json actions`: a change to
// the engine's operations fails here until the fixture, and the page with it, follow.
// The two are compared as JSON values, so the fixture keeps its indentation.
//
//   node test/kl-actions-fixture.mjs <zelto> [fixture]
//
// The tool runs keyless in a folder of its own, with no session bus and no cloud.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const [zelto, fixturePath = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures', 'kl-actions.json')] = process.argv.slice(2);
if (zelto === undefined) {
  console.error('usage: node test/kl-actions-fixture.mjs <zelto> [fixture]');
  process.exit(2);
}

const root = mkdtempSync(path.join(tmpdir(), 'kl-actions-'));
let answer;
try {
  const out = execFileSync(
    zelto,
    ['--work-dir', path.join(root, 'w'), '--state-db', path.join(root, 's.db'), '--keyless', '--quiet', '--json', 'actions'],
    { env: { PATH: '/usr/bin:/bin', HOME: root, TZ: 'UTC', DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(root, 'no-bus')}` }, encoding: 'utf8' },
  );
  answer = JSON.parse(out);
} finally {
  rmSync(root, { recursive: true, force: true });
}
const fixture = JSON.parse(readFileSync(fixturePath, 'utf8'));

/** The operations' names that only one side holds or that differ, for the message. */
function differences(tool, copy) {
  const byName = (catalogue) => new Map((catalogue.operations ?? []).map((op) => [op.name, JSON.stringify(op)]));
  const a = byName(tool);
  const b = byName(copy);
  const names = [...new Set([...a.keys(), ...b.keys()])];
  return names.filter((name) => a.get(name) !== b.get(name));
}

try {
  assert.deepStrictEqual(fixture, answer);
} catch {
  const names = differences(answer, fixture);
  console.error(`${fixturePath} differs from \`zelto --json actions\`${names.length > 0 ? ` in ${names.join(', ')}` : ''}.`);
  console.error('Bring the page up to the catalogue, then write the answer of the built tool into the fixture.');
  process.exit(1);
}
console.log(`kl-actions fixture: the same as \`zelto --json actions\` (${answer.operations.length} operations)`);
