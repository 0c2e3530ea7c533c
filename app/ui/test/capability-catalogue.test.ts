// The real catalogue against the capability forms' one reference value: every reference
// input of a form takes the same value, so an operation reachable from a served list
// must have at most one. test/fixtures/kl-actions.json is the `zelto --json actions`
// answer of a real engine (the catalogue `kl_actions` serves the page); refresh it when
// the catalogue changes, and a second reference input on a reachable operation fails here.
import { describe, expect, it } from "vitest";
import catalogue from "./fixtures/kl-actions.json";
import view from "./fixtures/workspace-view.json";
import { isRefInput, routeOps, UNLISTED_ROUTES } from "../src/lib/capability";

describe("the served catalogue", () => {
  const routes = Object.entries(view)
    .filter(([, member]) => Array.isArray(member))
    .map(([name]) => name)
    .filter((name) => !UNLISTED_ROUTES.has(name));

  it("reaches no operation with two reference inputs from a served list", () => {
    const reached = routes.flatMap((route) => {
      const ops = routeOps(catalogue.operations, route);
      return [...(ops.create === null ? [] : [ops.create]), ...ops.itemOps].map((op) => ({ route, op: op.name, refs: op.inputs.filter(isRefInput) }));
    });
    expect(reached.filter((entry) => entry.refs.length > 1)).toEqual([]);
  });

  it("holds the one operation with two reference inputs, under routes nothing serves", () => {
    const twoRefs = catalogue.operations.filter((op) => op.inputs.filter(isRefInput).length > 1).map((op) => op.name);
    expect(twoRefs).toEqual(["edit-artifact"]);
    expect(routes.includes("artifacts")).toBe(false);
    expect(UNLISTED_ROUTES.has("prospects")).toBe(true);
  });
});
