// The boundary of the modules the briefing script shares with the page: they bundle
// into one file with no import left, and the lint rule keeps frameworks and the DOM out.

import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "esbuild";
import { describe, expect, it } from "vitest";
// @ts-expect-error: a plain script without type declarations.
import { lintFolders, lintSource } from "../scripts/lint-lib.mjs";

const root = join(import.meta.dirname, "..");

describe("the briefing script's bundle", () => {
  it("bundles briefing-days for Node with no import at all", async () => {
    const result = await build({
      absWorkingDir: root,
      entryPoints: ["src/lib/briefing-days.ts"],
      bundle: true,
      platform: "node",
      target: "node18",
      format: "esm",
      write: false,
      metafile: true,
      logLevel: "silent",
    });
    const outputs = Object.values(result.metafile.outputs);
    expect(outputs.map((output) => output.imports)).toEqual([[]]);
    const text = result.outputFiles[0]!.text;
    expect(/\bimport\s*\(|\brequire\s*\(|^\s*import\s/m.test(text)).toBe(false);
    expect(outputs[0]!.exports).toContain("briefingStack");
  });
});

describe("the lint rule of the shared modules", () => {
  const cases: [string, string, string[]][] = [
    ["a framework import", 'import { ref } from "vue";\nexport const a = ref(1);\n', ['imports "vue"']],
    ["a type-only framework import", 'import type { Ref } from "vue";\nexport type A = Ref<number>;\n', ['imports "vue"']],
    ["a re-export of a package", 'export { h } from "@vue/runtime-core";\n', ['imports "@vue/runtime-core"']],
    ["a dynamic import", "export const load = () => import(\"pinia\");\n", ['imports "pinia"']],
    ["the document", "export function title(): string {\n  return document.title;\n}\n", ['refers to "document"']],
    ["the window", "export const width = () => window.innerWidth;\n", ['refers to "window"']],
    ["Intl", "export const f = new Intl.DateTimeFormat();\n", ['refers to "Intl"']],
    ["a newer array method", "export const s = (a: number[]) => a.toSorted();\n", ['uses ".toSorted"']],
    ["names that only look alike", 'import { x } from "./x";\nexport const o = { document: 1, window: 2 };\nexport const d = o.document + o.window;\n', []],
  ];
  for (const [name, source, expected] of cases) {
    it(name, () => {
      const findings = (lintSource("case.ts", source) as [number, string][]).map(([, message]) => message.split(":")[0]);
      expect(findings).toEqual(expected);
    });
  }

  it("fails on a vue or document reference in a folder and passes the shared modules", () => {
    const dir = mkdtempSync(join(tmpdir(), "zelto-lint-"));
    try {
      mkdirSync(join(dir, "deep"));
      writeFileSync(join(dir, "deep", "view.ts"), 'import { computed } from "vue";\nexport const c = computed(() => document.body);\n');
      const findings = lintFolders([dir]) as string[];
      expect(findings.map((finding) => finding.replace(/^.*view\.ts:/, "view.ts:").replace(/: shared.*$/, ""))).toEqual(['view.ts:1: imports "vue"', 'view.ts:2: refers to "document"']);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    expect(lintFolders([join(root, "src/lib"), join(root, "src/kl")])).toEqual([]);
  });
});

describe("the zone", () => {
  it("runs in a pinned zone that has DST", () => {
    expect(process.env.TZ).toBeTruthy();
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe(process.env.TZ);
    expect(new Date(2026, 0, 15).getTimezoneOffset()).not.toBe(new Date(2026, 6, 15).getTimezoneOffset());
  });
});
