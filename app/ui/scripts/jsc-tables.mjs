#!/usr/bin/env node
// Runs the rule tables under Debian's `jsc` (the JavaScriptCore of WebKitGTK) in the zone
// given by TZ: the same table files Vitest runs, bundled with a small shim of
// Vitest's describe/it/expect.
//
//   node scripts/jsc-tables.mjs [path of jsc]      exits with jsc's code

import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const jsc = process.argv[2] ?? "jsc";
const dir = mkdtempSync(join(tmpdir(), "zelto-jsc-"));
const outfile = join(dir, "tables.js");
try {
  await build({
    absWorkingDir: root,
    entryPoints: ["test/jsc/tables.ts"],
    bundle: true,
    format: "iife",
    target: "safari16",
    alias: { vitest: "./test/jsc/shim.ts" },
    outfile,
    logLevel: "warning",
  });
  // Without a real locale JavaScriptCore collates by code point where Node.js uses
  // en-US; the tables expect a person's locale, as the desktop session has one.
  const env = { ...process.env, LANG: process.env.LANG && !/^(C|POSIX)(\.|$)/.test(process.env.LANG) ? process.env.LANG : "en_US.UTF-8" };
  delete env.LC_ALL;
  const run = spawnSync(jsc, [outfile], { stdio: ["ignore", "inherit", "pipe"], env, encoding: "utf8" });
  // glibc's complaint that the machine has no such locale installed; ICU has it all the same.
  const noise = /^(Locale not supported by C library\.|\tUsing the fallback 'C' locale\.)$/;
  const stderr = (run.stderr ?? "").split("\n").filter((line) => line !== "" && !noise.test(line));
  if (stderr.length > 0) console.error(stderr.join("\n"));
  if (run.error) {
    console.error(`jsc-tables: could not run ${jsc}: ${run.error.message}`);
    process.exitCode = 2;
  } else process.exitCode = run.status ?? 1;
} finally {
  rmSync(dir, { recursive: true, force: true });
}
