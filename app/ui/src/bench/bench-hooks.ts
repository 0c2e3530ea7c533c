// Marks and counters for the page's render benchmark (bench/page_render_bench.mjs).
// Only a build made with VITE_ZELTO_BENCH=1 records anything: every other build, the
// program's page among them, reads the flag as false and each call returns at once.

const ON = import.meta.env["VITE_ZELTO_BENCH"] === "1";

type BenchWindow = { __benchCounts?: Record<string, number> };

/** A `performance` mark of that name, read back by the benchmark. */
export function benchMark(name: string): void {
  if (ON) performance.mark(name);
}

/** Adds one to `window.__benchCounts[name]`. */
export function benchCount(name: string): void {
  if (!ON) return;
  const counts = ((window as BenchWindow).__benchCounts ??= {});
  counts[name] = (counts[name] ?? 0) + 1;
}
