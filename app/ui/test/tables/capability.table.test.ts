import { describe, expect, it } from "vitest";
import {
  connectionsOf,
  contextRefValue,
  detailFields,
  emptyListText,
  createLabel,
  fieldLabel,
  formValues,
  isRefInput,
  itemFacts,
  itemId,
  itemSummary,
  itemTitle,
  mainFields,
  proseMarkNumbers,
  provenanceEntries,
  routeItems,
  routeOps,
  scalarText,
  singular,
  slugHint,
  titleKeyOf,
  uncoveredOf,
  valueShape,
  withLabel,
} from "../../src/lib/capability";
import type { ServedView } from "../../src/kl/types";

const view = (members: Record<string, unknown>) => members as unknown as ServedView;

describe("capability titles", () => {
  const cases: [string, unknown, string][] = [
    ["a readable label", { label: "Ada" }, "Ada"],
    ["an engine-id label gives way to the name", { label: "d2:person:x", name: "Ada" }, "Ada"],
    ["title keys in their order", { slug: "ada", name: "Ada L", title: "Dr" }, "Dr"],
    ["a readable reference", { id: "t-1", topic: "roads" }, "t-1"],
    ["only engine ids", { id: "d2:tension:x", label: "d2:tension:x" }, "Untitled"],
    ["a later reference when the first is an engine id", { id: "d2:x:y", claim_ref: "c-7" }, "c-7"],
    ["empty texts skipped", { title: "", name: "" }, "Untitled"],
    ["not an object", "text", "Untitled"],
  ];
  for (const [name, item, title] of cases) it(name, () => expect(itemTitle(item)).toBe(title));

  it("the title key allows engine ids; the slug hint only when it differs", () => {
    expect(titleKeyOf({ label: "d2:person:x", id: "p" })).toBe("label");
    expect(titleKeyOf({ id: "p" })).toBe("id");
    expect(titleKeyOf({ n: 1 })).toBeNull();
    expect(slugHint({ slug: "ada", name: "Ada" })).toBe("ada");
    expect(slugHint({ slug: "ada" })).toBe("");
  });
});

describe("capability item parts", () => {
  it("the id is the first truthy reference in key order", () => {
    expect(itemId({ unit_ref: "", id: "d2:x:1", _key: "k" })).toBe("d2:x:1");
    expect(itemId({ note_ref: true })).toBe("true");
    expect(itemId({ name: "x" })).toBe("");
  });

  it("summary, facts, provenance, main fields and details", () => {
    const item = {
      id: "i1",
      name: "Ada",
      slug: "ada",
      status: "open",
      notes: "the notes",
      a: 1,
      b: "two",
      c: true,
      d: { x: 1 },
      e: "five",
      f: "six",
      _private: 1,
      basis: "b",
      body_hash: "h",
      cited_quote: "q",
      span: [1, 2],
      _intent_x: "i",
      uncovered: ["c1"],
    };
    expect(itemSummary(item)).toBe("the notes");
    expect(itemFacts(item)).toEqual([["a", 1], ["b", "two"], ["c", true], ["e", "five"]]);
    expect(provenanceEntries(item).map(([key]) => key)).toEqual(["cited_quote", "span", "_intent_x"]);
    expect(mainFields(item).map(([key]) => key)).toEqual(["id", "status", "notes", "a", "b", "c", "d", "e", "f"]);
    expect(detailFields(item).map(([key]) => key)).toEqual(["_private", "basis", "body_hash"]);
    expect(uncoveredOf(item)).toEqual(["c1"]);
    expect(uncoveredOf({ uncovered: ["c1", 2] })).toEqual([]);
    expect(fieldLabel("_epistemic")).toBe("Epistemic");
  });

  it("a missing label comes from the record, then the identity, with that slug", () => {
    const served = view({ records: [{ slug: "a", label: "" }, { slug: "a", label: "Rec A" }], identities: [{ slug: "b", label: "Id B" }] });
    expect(withLabel({ slug: "a" }, served)).toEqual({ slug: "a", label: "Rec A" });
    expect(withLabel({ slug: "b", label: "" }, served)).toEqual({ slug: "b", label: "Id B" });
    const own = { slug: "a", label: "Own" };
    expect(withLabel(own, served)).toBe(own);
  });

  it("unlisted and missing members list nothing", () => {
    const served = view({ meetings: [{ id: "m" }], records: [{ id: "r" }], edges: {} });
    expect(routeItems(served, "meetings")).toEqual([]);
    expect(routeItems(served, "records")).toHaveLength(1);
    expect(routeItems(served, "edges")).toEqual([]);
    expect(routeItems(null, "records")).toEqual([]);
    expect(emptyListText("meetings")).toBe("No meetings yet.");
  });
});

describe("capability value shapes", () => {
  const cases: [string, unknown, string, string][] = [
    ["empty list", [], "scalar", "—"],
    ["chips", ["a", 2, true], "chips", ""],
    ["prose", [{ text: "x", claim_refs: [] }], "prose", ""],
    ["items", [{ a: 1 }], "items", ""],
    ["an empty object in a list", [{}], "scalar", "[{}]"],
    ["null", null, "scalar", "null"],
    ["object", { a: 1 }, "scalar", '{"a":1}'],
    ["number", 3, "scalar", "3"],
  ];
  for (const [name, value, shape, text] of cases) {
    it(name, () => {
      expect(valueShape(value)).toBe(shape);
      if (shape === "scalar") expect(scalarText(value)).toBe(text);
    });
  }

  it("marks number only the elements that cite", () => {
    expect(proseMarkNumbers([{ claim_refs: [] }, { claim_refs: ["a", "b"] }, { claim_refs: ["c"] }])).toEqual([0, 1, 2]);
  });
});

describe("capability routes and forms", () => {
  const cases: [string, string][] = [
    ["people", "person"],
    ["series", "series"],
    ["entities", "entity"],
    ["keys", "key"],
    ["addresses", "address"],
    ["classes", "class"],
    ["status", "status"],
    ["analysis", "analysis"],
    ["class", "class"],
    ["records", "record"],
    ["data", "data"],
  ];
  for (const [plural, one] of cases) it(`${plural} → ${one}`, () => expect(singular(plural)).toBe(one));

  const catalogue = [
    { name: "create-person", intent: "", inputs: ["label"], outputs: [] },
    { name: "edit-person", inputs: ["target_id", "label"] },
    { name: "tag-person", inputs: ["person_ref", "tag"] },
    { name: "create-address", inputs: ["value"] },
    { name: "edit-artifact", inputs: ["target_id", "prospect_ref"] },
  ];

  it("the create and item operations of a route", () => {
    const people = routeOps(catalogue, "people");
    expect(people.create?.name).toBe("create-person");
    expect(people.itemOps.map((op) => op.name)).toEqual(["edit-person", "tag-person"]);
    expect(routeOps(catalogue, "addresses").create?.name).toBe("create-address");
    expect(routeOps(catalogue, "entities").create).toBeNull();
    expect(routeOps("nonsense", "people")).toEqual({ create: null, itemOps: [] });
    expect(createLabel("people")).toBe("New Person");
  });

  it("reference inputs take the item's first truthy reference, '' for true", () => {
    expect(isRefInput("rationale?")).toBe(false);
    expect(isRefInput("prospect_ref")).toBe(true);
    expect(isRefInput("target_id")).toBe(true);
    expect(contextRefValue(undefined)).toBe("");
    expect(contextRefValue({ unit_ref: true, id: "x" })).toBe("");
    expect(contextRefValue({ id: 7 })).toBe("7");
    const op = catalogue[4]!;
    expect(formValues(op, { id: true }, {})).toEqual({ target_id: "", prospect_ref: "" });
    expect(formValues({ name: "edit-person", inputs: ["target_id", "label", "rationale?"] }, { id: "p1" }, { label: "Ada" })).toEqual({
      target_id: "p1",
      label: "Ada",
      "rationale?": "",
    });
  });
});

describe("capability connections", () => {
  it("strongest first, named by the other side", () => {
    const edges = [
      { from_marker: "d2:identity:me", to_marker: "d2:identity:ann", weight: 0.4, rationale: "cc" },
      { from_marker: "d2:identity:bob", to_marker: "d2:identity:me", weight: 0.9, rationale: "threads" },
      { from_marker: "d2:identity:x", to_marker: "d2:identity:y", weight: 1 },
      { from_marker: "d2:identity:me", to_marker: "d2:identity:zed", weight: "high" },
    ];
    const rows = connectionsOf(edges, "d2:identity:me", [{ id: "d2:identity:bob", slug: "bob", label: "Bob" }]);
    expect(rows.map((row) => [row.name, row.percent, row.rationale])).toEqual([
      ["Bob", "90%", "threads"],
      ["ann", "40%", "cc"],
      ["zed", "0%", ""],
    ]);
  });
});
