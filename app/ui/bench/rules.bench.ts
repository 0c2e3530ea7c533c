// The rules on a synthetic view at full size (2000 identities, 20000 claims, 5000
// records, 1000 commitments, 500 subject articles) and at half size: each should grow
// at most linearly (full within 2.5x of half). A search keystroke over a prebuilt index
// is set beside a plain lower-cased `includes` scan over the same labels and prose.

import { bench, describe } from "vitest";
import { briefingStack } from "../src/lib/briefing-days";
import { commitmentRows, ownerSlugs } from "../src/lib/commitments";
import { knowledgeEntries, searchArticles, searchIndex } from "../src/lib/knowledge-base";
import { networkLayout } from "../src/lib/network";
import { syntheticView } from "../test/support/synthetic-view";

const NOW = Date.UTC(2026, 2, 3, 12);
const full = syntheticView(1);
const half = syntheticView(0.5);
const owners = ownerSlugs(full, "rina@example.com");
// Long runs: the machines that run this are shared, and one collection of the whole heap
// in a short run moves a ratio more than the code does.
const options = { time: 4000, warmupTime: 1000, warmupIterations: 3 };

describe("briefingStack", () => {
  bench("full size", () => void briefingStack(full, owners, NOW, NOW - 3_600_000), options);
  bench("half size", () => void briefingStack(half, owners, NOW, NOW - 3_600_000), options);
});

describe("knowledgeEntries + searchIndex", () => {
  bench("full size", () => void (knowledgeEntries(full), searchIndex(full)), options);
  bench("half size", () => void (knowledgeEntries(half), searchIndex(half)), options);
});

describe("commitmentRows", () => {
  bench("full size", () => void commitmentRows(full, owners, NOW), options);
  bench("half size", () => void commitmentRows(half, owners, NOW), options);
});

describe("networkLayout", () => {
  bench("full size", () => void networkLayout(full), options);
  bench("half size", () => void networkLayout(half), options);
});

describe("one search keystroke at full size", () => {
  const index = searchIndex(full);
  const texts = index.entries.flatMap((entry) => entry.fields.filter((field) => field.field === "title" || field.field === "prose").map((field) => field.text.toLowerCase()));
  const queries = ["a", "at", "atl", "atla", "atlas", "budget t", "person 1"];
  let i = 0;
  bench("searchArticles over the prebuilt index", () => void searchArticles(index, queries[i++ % queries.length]!), options);
  bench("plain lower-cased includes scan", () => {
    const query = queries[i++ % queries.length]!;
    let hits = 0;
    for (const text of texts) if (text.includes(query)) hits += 1;
    void hits;
  }, options);
});
