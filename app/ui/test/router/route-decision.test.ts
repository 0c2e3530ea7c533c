// @vitest-environment happy-dom
// The route decision over its table of states, and the route table's own redirects.

import { describe, expect, it } from "vitest";
import { createMemoryHistory, createRouter } from "vue-router";
import { routeDecision, type RouteState } from "../../src/lib/route-decision";
import { routes } from "../../src/router/routes";

const all = (steps: string[]) => Object.fromEntries(steps.map((step) => [step, "done"]));
const EVERY_STEP = all(["welcome", "register", "identity", "projects", "ai", "sources", "build"]);

describe("routeDecision", () => {
  const cases: [string, RouteState, boolean, string, string][] = [
    ["no data, welcome open", { noAccount: true, accountDataExists: false }, false, "/setup/ai", "/welcome"],
    ["no data, welcome open, sign-in", { noAccount: true, accountDataExists: false }, false, "/login", "/login"],
    ["no data, welcome done, register", { noAccount: true, steps: all(["welcome"]) }, false, "/register", "/register"],
    ["no data, welcome done, welcome", { noAccount: true, steps: all(["welcome"]) }, false, "/welcome", "/welcome"],
    ["no data, welcome done, knowledge", { noAccount: true, steps: all(["welcome"]) }, false, "/knowledge", "/register"],
    ["account data, knowledge", { noAccount: true, accountDataExists: true }, false, "/knowledge", "/login"],
    ["account data, welcome", { noAccount: true, accountDataExists: true }, false, "/welcome", "/login"],
    ["required update, keyring", { updateRequired: true, keyringUnavailable: true }, true, "/keyring", "/update-required"],
    ["required update, sign-in", { updateRequired: true }, false, "/login", "/update-required"],
    ["simulated, sign-in", { simulated: true }, false, "/login", "/"],
    ["simulated, welcome", { simulated: true }, false, "/welcome", "/"],
    ["simulated, update-required", { simulated: true }, false, "/update-required", "/"],
    ["simulated, knowledge", { simulated: true }, false, "/knowledge", "/knowledge"],
    ["keyring locked", { keyringUnavailable: true, revealed: true }, true, "/knowledge", "/keyring"],
    ["welcome and register done, ai", { steps: all(["welcome", "register"]) }, true, "/setup/ai", "/setup/identity"],
    ["three done, projects", { steps: all(["welcome", "register", "identity"]) }, true, "/setup/projects", "/setup/projects"],
    ["three done, sources", { steps: all(["welcome", "register", "identity"]) }, true, "/setup/sources", "/setup/projects"],
    ["three done, register", { steps: all(["welcome", "register", "identity"]) }, true, "/register", "/register"],
    ["three done, ready", { steps: all(["welcome", "register", "identity"]) }, true, "/setup/ready", "/setup/projects"],
    ["every step done, ready", { steps: EVERY_STEP }, true, "/setup/ready", "/setup/ready"],
    ["every step done, agent", { steps: EVERY_STEP }, true, "/agent", "/setup/ready"],
    ["revealed with claims, identity", { revealed: true, steps: EVERY_STEP }, true, "/setup/identity", "/"],
    ["revealed with claims, commitments", { revealed: true, steps: EVERY_STEP }, true, "/commitments", "/commitments"],
    ["revealed without claims", { revealed: true, steps: EVERY_STEP }, false, "/commitments", "/login"],
    ["revealed without claims, the session stored", { revealed: true, steps: EVERY_STEP, claimsProblem: true }, false, "/commitments", "/session-check"],
    ["revealed without claims, the session stored, sign-in", { revealed: true, steps: EVERY_STEP, claimsProblem: true }, false, "/login", "/login"],
    ["revealed with claims, session check", { revealed: true, steps: EVERY_STEP, claimsProblem: true }, true, "/session-check", "/"],
    ["onboarding, the session stored without claims", { steps: all(["welcome", "register"]), claimsProblem: true }, false, "/session-check", "/setup/identity"],
    ["pending reveal with claims", { pendingReveal: true, steps: all(["welcome", "register", "identity"]) }, true, "/setup/projects", "/setup/ready"],
    ["pending reveal without claims", { pendingReveal: true, steps: all(["welcome", "register", "identity"]) }, false, "/setup/projects", "/setup/projects"],
  ];
  it.each(cases)("%s: %s", (_, state, claims, path, expected) => {
    expect(routeDecision(state, claims, path)).toBe(expected);
  });
});

describe("the route table", () => {
  it.each([
    ["/nowhere", "/", {}],
    ["/projects", "/knowledge", { kind: "project" }],
    ["/projects/atlas", "/knowledge/atlas", {}],
    ["/synthesis", "/review", {}],
    ["/settings", "/user", {}],
  ])("%s leads to %s", async (path, target, query) => {
    const router = createRouter({ history: createMemoryHistory(), routes });
    await router.push(path);
    expect([router.currentRoute.value.path, router.currentRoute.value.query]).toEqual([target, query]);
  });
});
