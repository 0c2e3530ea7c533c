// The part of the test API the table files use, for engines without Vitest (Debian's
// `jsc`, the JavaScriptCore of WebKitGTK). The runner bundles the table files with this
// module in place of "vitest" and calls `runAll`, which prints one line per failure and
// a closing "N passed, N failed".

type Body = () => void;
interface Case {
  name: string;
  body: Body;
}

const cases: Case[] = [];
const prefix: string[] = [];

declare const print: ((...parts: unknown[]) => void) | undefined;

function say(line: string): void {
  if (typeof print === "function") print(line);
  else (globalThis as { console?: { log(text: string): void } }).console?.log(line);
}

export function describe(name: string, body: Body): void {
  prefix.push(name);
  try {
    body();
  } finally {
    prefix.pop();
  }
}

export function it(name: string, body: Body): void {
  cases.push({ name: [...prefix, name].join(" > "), body });
}

export const test = it;

function show(value: unknown): string {
  try {
    return JSON.stringify(value, (_key, v: unknown) => (v instanceof Map || v instanceof Set ? Array.from(v as Iterable<unknown>) : v));
  } catch {
    return String(value);
  }
}

function equal(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (a instanceof Map || a instanceof Set || b instanceof Map || b instanceof Set) {
    if (!(a instanceof Map || a instanceof Set) || !(b instanceof Map || b instanceof Set)) return false;
    return equal(Array.from(a as Iterable<unknown>), Array.from(b as Iterable<unknown>));
  }
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((item, i) => equal(item, b[i]));
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  // As Vitest's toEqual: a key holding undefined counts as absent.
  const keys = new Set([...Object.keys(x), ...Object.keys(y)]);
  for (const key of keys) if (!equal(x[key], y[key])) return false;
  return true;
}

class Expectation {
  constructor(
    private readonly actual: unknown,
    private readonly negated = false,
  ) {}

  get not(): Expectation {
    return new Expectation(this.actual, !this.negated);
  }

  private check(pass: boolean, words: string, expected?: unknown): void {
    if (pass === this.negated) {
      throw new Error(`expected ${show(this.actual)} ${this.negated ? "not " : ""}${words}${arguments.length > 2 ? ` ${show(expected)}` : ""}`);
    }
  }

  toBe(expected: unknown): void {
    this.check(Object.is(this.actual, expected), "to be", expected);
  }

  toEqual(expected: unknown): void {
    this.check(equal(this.actual, expected), "to equal", expected);
  }

  toStrictEqual(expected: unknown): void {
    this.toEqual(expected);
  }

  toBeNull(): void {
    this.check(this.actual === null, "to be null");
  }

  toBeUndefined(): void {
    this.check(this.actual === undefined, "to be undefined");
  }

  toBeTruthy(): void {
    this.check(Boolean(this.actual), "to be truthy");
  }

  toBeFalsy(): void {
    this.check(!this.actual, "to be falsy");
  }

  toHaveLength(length: number): void {
    this.check((this.actual as { length?: unknown })?.length === length, "to have length", length);
  }

  toContain(item: unknown): void {
    const list = this.actual as { includes?: (x: unknown) => boolean };
    this.check(typeof list?.includes === "function" && list.includes(item), "to contain", item);
  }

  toBeCloseTo(expected: number, digits = 2): void {
    const actual = this.actual as number;
    this.check(typeof actual === "number" && Math.abs(actual - expected) < 10 ** -digits / 2, `to be close to (${digits} digits)`, expected);
  }

  toBeGreaterThan(expected: number): void {
    this.check((this.actual as number) > expected, "to be greater than", expected);
  }

  toBeLessThanOrEqual(expected: number): void {
    this.check((this.actual as number) <= expected, "to be at most", expected);
  }
}

export function expect(actual: unknown): Expectation {
  return new Expectation(actual);
}

/** Runs every collected case; answers the number of failures. */
export function runAll(engine: string): number {
  let passed = 0;
  let failed = 0;
  for (const { name, body } of cases) {
    try {
      body();
      passed += 1;
    } catch (error) {
      failed += 1;
      say(`FAIL ${name}: ${error instanceof Error ? error.message : String(error)}`);
    }
  }
  say(`${engine}: ${passed} passed, ${failed} failed`);
  return failed;
}
