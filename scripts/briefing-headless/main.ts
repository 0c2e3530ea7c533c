// The command-line briefing's script: reads the served view on standard input and
// prints the Briefing screen's day stack as one compact JSON line. The selection is the
// page's own `briefingStack` (app/ui/src/lib/briefing-days), always with no filter, so
// `zelto briefing` and the screen agree for the same view, owners, time and ready time.
//
//   node briefing-headless.mjs --now-ms <epoch-ms> [--ready-at <epoch-ms>] [--owners <json array>]
//
// The zelto build bundles this file with the page's modules into one ES module whose
// only import is node:process, for Node.js 18 and later, and carries it inside the tool.
// Failures print "briefing-headless: ..." on standard error, nothing on standard
// output, and exit with 1.

import process from "node:process";

import type { ViewInput } from "../../app/ui/src/kl/types";
import { briefingStack } from "../../app/ui/src/lib/briefing-days";

const PREFIX = "briefing-headless: ";

class UsageError extends Error {}

interface Options {
  nowMs: number;
  readyAt: number | null;
  owners: string[];
}

/** The value after each known flag; a flag given last, with no value, counts as not given. */
function flagValues(args: readonly string[]): Map<string, string> {
  const known = new Set(["--now-ms", "--ready-at", "--owners"]);
  const values = new Map<string, string>();
  for (let i = 0; i < args.length; i++) {
    const arg = args[i] as string;
    if (known.has(arg) && i + 1 < args.length) {
      values.set(arg, args[i + 1] as string);
      i++;
    }
  }
  return values;
}

/** The number a flag's text reads as, or null; an empty or blank text is no number. */
function numberOf(text: string | undefined): number | null {
  if (text === undefined || text.trim() === "") return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

function optionsOf(args: readonly string[]): Options {
  const values = flagValues(args);
  let owners: string[] = [];
  const ownersText = values.get("--owners");
  if (ownersText !== undefined) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(ownersText);
    } catch {
      throw new UsageError(`--owners must be a JSON array, got: ${ownersText}`);
    }
    // Any other JSON value names no owner.
    if (Array.isArray(parsed)) owners = parsed.map((slug) => String(slug));
  }
  const nowMs = numberOf(values.get("--now-ms"));
  if (nowMs === null) throw new UsageError("--now-ms <epoch-ms> is required");
  return { nowMs, readyAt: numberOf(values.get("--ready-at")), owners };
}

async function readStdin(): Promise<string> {
  process.stdin.setEncoding("utf8");
  let text = "";
  for await (const chunk of process.stdin) text += chunk as string;
  return text;
}

function fail(message: string): void {
  process.stderr.write(`${PREFIX}${message}\n`);
  process.exitCode = 1;
}

async function main(): Promise<void> {
  let options: Options;
  try {
    options = optionsOf(process.argv.slice(2));
  } catch (error) {
    fail(error instanceof Error ? error.message : String(error));
    return;
  }
  let input: string;
  try {
    input = await readStdin();
  } catch (error) {
    fail(error instanceof Error ? error.message : String(error));
    return;
  }
  let view: unknown;
  try {
    view = JSON.parse(input);
  } catch (error) {
    fail(`stdin is not valid JSON: ${error instanceof Error ? error.message : String(error)}`);
    return;
  }
  let text: string;
  try {
    const stack = briefingStack(view as ViewInput, new Set(options.owners), options.nowMs, options.readyAt, null);
    text = JSON.stringify(stack);
  } catch (error) {
    fail(error instanceof Error ? error.message : String(error));
    return;
  }
  process.stdout.write(`${text}\n`);
  process.exitCode = 0;
}

void main();
