// The shell store's view load: `JSON.parse` of the served view's text plus `hydrateKl`,
// on a synthetic view of about 5 MB and of about 1 MB; the cost should grow linearly
// (5 MB within 6x of 1 MB). And a burst of 100 ledger appends, which must cost one
// reload (the bench fails otherwise).

import { createPinia, setActivePinia } from "pinia";
import { bench, describe } from "vitest";
import { syntheticView } from "../test/support/synthetic-view";

// A bare page interface: the view's text is parsed on each load, as the program's
// answer is; every other command answers null.
const views = { current: "" };
let viewLoads = 0;
const listeners = new Map<string, Set<(message: { event: string; payload: unknown }) => void>>();
Object.defineProperty(globalThis, "__ZELTO__", {
  configurable: true,
  value: {
    invoke: async (cmd: string) => {
      if (cmd === "kl_view") {
        viewLoads += 1;
        return JSON.parse(views.current);
      }
      return null;
    },
    listen: (event: string, callback: (message: { event: string; payload: unknown }) => void) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(callback);
      return () => set.delete(callback);
    },
    Channel: class {},
  },
});

const { useShellStore } = await import("../src/stores/shell");
setActivePinia(createPinia());
const store = useShellStore();

const fiveMb = JSON.stringify(syntheticView(0.35));
const oneMb = JSON.stringify(syntheticView(0.07));
const options = { time: 4000, warmupTime: 1000, warmupIterations: 3 };

describe(`JSON.parse + hydrateKl`, () => {
  bench(`${(fiveMb.length / 1e6).toFixed(1)} MB view`, async () => {
    views.current = fiveMb;
    await store.hydrateKl();
  }, options);
  bench(`${(oneMb.length / 1e6).toFixed(1)} MB view`, async () => {
    views.current = oneMb;
    await store.hydrateKl();
  }, options);
});

store.subscribeToAppends();
await new Promise((resolve) => setTimeout(resolve, 0));

describe("a burst of 100 appends", () => {
  bench(
    "one reload",
    async () => {
      views.current = oneMb;
      const before = viewLoads;
      for (let seq = 0; seq < 100; seq += 1) {
        for (const callback of listeners.get("kl-append") ?? []) callback({ event: "kl-append", payload: { seq, schema: "s", key: `k${seq}` } });
      }
      await new Promise((resolve) => setTimeout(resolve, 450));
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (viewLoads - before !== 1) throw new Error(`a burst of 100 appends cost ${viewLoads - before} reloads`);
    },
    { iterations: 5, time: 0, warmupIterations: 0 },
  );
});
