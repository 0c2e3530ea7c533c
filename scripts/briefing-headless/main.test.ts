// The briefing script as the tool runs it: the built bundle under the real node, fed on
// standard input, read from standard output, standard error and its exit code. The
// build bundles this file with the page's modules too, so the script's answers are held
// against the page's own `briefingStack` on the page's fixtures.
//
//   BRIEFING_HEADLESS_BUNDLE=<bundle.mjs> BRIEFING_FIXTURES=<app/ui/test/fixtures> TZ=<zone> node --test <this, bundled>

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import process from "node:process";
import { test } from "node:test";

import { briefingStack, localDayKey } from "../../app/ui/src/lib/briefing-days";

const bundle = process.env.BRIEFING_HEADLESS_BUNDLE ?? "";
const fixtures = process.env.BRIEFING_FIXTURES ?? "";

interface Run {
  status: number | null;
  stdout: string;
  stderr: string;
}

function run(args: readonly string[], input: string): Run {
  const result = spawnSync(process.execPath, [bundle, ...args], { input, encoding: "utf8", env: process.env });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

function fixture(name: string): unknown {
  return JSON.parse(readFileSync(join(fixtures, name), "utf8"));
}

const DAY = 86_400_000;
const NOW = Date.parse("2026-03-03T15:00:00Z");

function topic(claims: { ref: string; at: number; value: string }[]): unknown {
  return {
    records: [
      {
        slug: "atlas",
        label: "Atlas",
        subject_kind: ["topic"],
        claims: claims.map((claim) => ({ claim_ref: claim.ref, asserted_at: new Date(claim.at).toISOString(), value: claim.value })),
      },
    ],
  };
}

test("the bundle's only import is node:process", () => {
  const text = readFileSync(bundle, "utf8");
  const imports = [...text.matchAll(/^\s*(?:import|export)\b[^;]*?\bfrom\s*["']([^"']+)["']/gm)].map((match) => match[1]);
  const bare = [...text.matchAll(/^\s*import\s*["']([^"']+)["']/gm)].map((match) => match[1]);
  assert.deepEqual([...imports, ...bare], ["node:process"]);
  assert.doesNotMatch(text, /\bimport\s*\(/);
  assert.doesNotMatch(text, /\brequire\s*\(/);
});

test("--now-ms is required and must be a finite number", () => {
  for (const args of [[], ["--now-ms"], ["--now-ms", "soon"], ["--now-ms", ""], ["--now-ms", "Infinity"], ["--ready-at", "5"]]) {
    assert.deepEqual(run(args, "{}"), { status: 1, stdout: "", stderr: "briefing-headless: --now-ms <epoch-ms> is required\n" }, args.join(" "));
  }
});

test("--owners must be JSON; an array names the owners and any other value none", () => {
  assert.deepEqual(run(["--now-ms", String(NOW), "--owners", "{"], "{}"), {
    status: 1,
    stdout: "",
    stderr: "briefing-headless: --owners must be a JSON array, got: {\n",
  });
  // A commitment without a served direction is the owner's when its committer is one.
  const view = { commitments: [{ id: "c1", title: "Send the deck", state: "open", committer: { slug: "me" }, to: { slug: "jo" }, made_at: "2026-03-03T12:00:00Z" }] };
  const without = run(["--now-ms", String(NOW)], JSON.stringify(view));
  assert.equal(without.status, 0);
  assert.match(without.stdout, /"direction":"other"/);
  for (const ignored of ['{"a":1}', '"me"', "null", "7"]) {
    assert.deepEqual(run(["--now-ms", String(NOW), "--owners", ignored], JSON.stringify(view)), without, ignored);
  }
  const named = run(["--now-ms", String(NOW), "--owners", '["me"]'], JSON.stringify(view));
  assert.match(named.stdout, /"direction":"mine"/);
  assert.equal(named.stdout, `${JSON.stringify(briefingStack(view as never, new Set(["me"]), NOW, null, null))}\n`);
});

test("standard input that is not JSON fails with the parser's message", () => {
  for (const input of ["", "{", "{} {}", "not json"]) {
    const result = run(["--now-ms", String(NOW)], input);
    assert.equal(result.status, 1, input);
    assert.equal(result.stdout, "", input);
    assert.match(result.stderr, /^briefing-headless: stdin is not valid JSON: .+\n$/, input);
  }
});

test("an empty view is today alone, with empty segments and no split", () => {
  const empty = { articles: [], touched: [], commitments: [], people: [] };
  for (const view of ["{}", "null", JSON.stringify(fixture("empty-view.json"))]) {
    const result = run(["--now-ms", String(NOW)], view);
    assert.equal(result.status, 0, view);
    assert.equal(result.stderr, "");
    assert.deepEqual(JSON.parse(result.stdout), [
      { type: "day", day: { key: localDayKey(NOW), isToday: true, readyAt: null, after: null, before: empty, dueToday: [], overdue: [] } },
    ]);
  }
});

test("items three days ago and today: today, two quiet days, that day", () => {
  const view = topic([
    { ref: "old", at: NOW - 3 * DAY, value: "The kickoff moved." },
    { ref: "new", at: NOW - 60_000, value: "The rollout starts." },
  ]);
  const result = run(["--now-ms", String(NOW)], JSON.stringify(view));
  assert.equal(result.status, 0);
  const stack = JSON.parse(result.stdout) as { type: string; day?: { key: string }; from?: string; to?: string; days?: number }[];
  assert.deepEqual(
    stack.map((entry) => (entry.type === "quiet" ? { quiet: [entry.from, entry.to, entry.days] } : entry.day?.key)),
    [localDayKey(NOW), { quiet: [localDayKey(NOW - 2 * DAY), localDayKey(NOW - DAY), 2] }, localDayKey(NOW - 3 * DAY)],
  );
  assert.ok(result.stdout.endsWith("]\n"));
  assert.equal(result.stdout.indexOf("\n"), result.stdout.length - 1);
});

test("--ready-at splits today; other arguments are ignored", () => {
  const ready = NOW - 3_600_000;
  const view = topic([
    { ref: "before", at: ready - 60_000, value: "Before the briefing." },
    { ref: "after", at: ready, value: "At the briefing." },
  ]);
  const result = run(["--verbose", "--now-ms", String(NOW), "--ready-at", String(ready), "extra"], JSON.stringify(view));
  assert.equal(result.status, 0);
  const [today] = JSON.parse(result.stdout) as { day: { readyAt: number; after: { articles: { claims: { claimRef: string }[] }[] }; before: { articles: { claims: { claimRef: string }[] }[] } } }[];
  assert.equal(today?.day.readyAt, ready);
  assert.deepEqual(today?.day.after.articles.flatMap((row) => row.claims.map((claim) => claim.claimRef)), ["after"]);
  assert.deepEqual(today?.day.before.articles.flatMap((row) => row.claims.map((claim) => claim.claimRef)), ["before"]);
});

test("on the page's fixtures the script's days are the page's briefingStack byte for byte", () => {
  const READY = Date.parse("2026-03-03T11:30:00Z");
  const cases: { name: string; now: number; readyAt: number | null; owners: string[] }[] = [
    { name: "workspace-view.json", now: NOW, readyAt: READY, owners: ["rina"] },
    { name: "workspace-view.json", now: NOW, readyAt: null, owners: ["rina"] },
    { name: "workspace-view.json", now: NOW, readyAt: READY, owners: [] },
    { name: "workspace-view.json", now: NOW - DAY, readyAt: READY, owners: ["rina", "kim"] },
    { name: "workspace-view.json", now: Date.parse("2026-03-10T08:00:00Z"), readyAt: null, owners: ["rina"] },
    { name: "empty-view.json", now: NOW, readyAt: READY, owners: [] },
  ];
  for (const c of cases) {
    const view = fixture(c.name);
    const args = ["--now-ms", String(c.now)];
    if (c.readyAt !== null) args.push("--ready-at", String(c.readyAt));
    if (c.owners.length > 0) args.push("--owners", JSON.stringify(c.owners));
    const result = run(args, JSON.stringify(view));
    const label = `${c.name} at ${c.now}, ready ${c.readyAt}, owners ${c.owners.join(",")}`;
    assert.equal(result.status, 0, label);
    assert.equal(result.stderr, "", label);
    assert.equal(result.stdout, `${JSON.stringify(briefingStack(view as never, new Set(c.owners), c.now, c.readyAt, null))}\n`, label);
  }
});
