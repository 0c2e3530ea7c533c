#!/usr/bin/env node
// The boundary of the shared modules: what lives under the given folders is bundled into
// the command-line briefing script and runs under Node.js as well as in the page, so it
// may import only its own relative modules (no framework, no package), touch no DOM
// global, and use no feature that Node 18 or WebKitGTK's JavaScriptCore lacks.
//
//   node scripts/lint-lib.mjs <folder>...     exits 1 and lists each finding

import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import ts from "typescript";

const DOM_GLOBALS = new Set(["document", "window", "navigator", "localStorage", "sessionStorage", "HTMLElement", "customElements"]);
/** Newer than what Node 18 and JavaScriptCore both have; checked by name, whatever the receiver. */
const NEWER_MEMBERS = new Set(["toSorted", "toReversed", "toSpliced", "groupBy", "fromAsync", "withResolvers"]);
const BANNED_GLOBALS = new Set([...DOM_GLOBALS, "Intl", "require"]);

function sourcesUnder(folder) {
  const out = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) out.push(...sourcesUnder(path));
    else if (/\.(ts|mts|js|mjs)$/.test(name) && !name.endsWith(".d.ts")) out.push(path);
  }
  return out;
}

function isDeclarationName(node) {
  const parent = node.parent;
  if (parent === undefined) return false;
  if ((ts.isPropertyAccessExpression(parent) || ts.isQualifiedName(parent)) && parent.name === node) return true;
  if ((ts.isPropertyAssignment(parent) || ts.isPropertyDeclaration(parent) || ts.isPropertySignature(parent) || ts.isMethodDeclaration(parent)) && parent.name === node) return true;
  if ((ts.isImportSpecifier(parent) || ts.isExportSpecifier(parent)) && parent.propertyName === node) return true;
  return false;
}

/** The findings of one source text: [line, message] pairs. */
export function lintSource(fileName, text) {
  const file = ts.createSourceFile(fileName, text, ts.ScriptTarget.Latest, true);
  const findings = [];
  const report = (node, message) => {
    const { line } = file.getLineAndCharacterOfPosition(node.getStart(file));
    findings.push([line + 1, message]);
  };
  const checkSpecifier = (node, specifier) => {
    if (specifier === undefined || !ts.isStringLiteralLike(specifier)) return;
    const name = specifier.text;
    if (!name.startsWith("./") && !name.startsWith("../")) {
      report(node, `imports "${name}": shared modules import only their own relative modules (no framework, no package)`);
    }
  };
  const visit = (node) => {
    if (ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) checkSpecifier(node, node.moduleSpecifier);
    else if (ts.isImportEqualsDeclaration(node) && ts.isExternalModuleReference(node.moduleReference)) {
      checkSpecifier(node, node.moduleReference.expression);
    } else if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword) {
      checkSpecifier(node, node.arguments[0]);
    } else if (ts.isImportTypeNode(node) && ts.isLiteralTypeNode(node.argument)) {
      checkSpecifier(node, node.argument.literal);
    } else if (ts.isIdentifier(node)) {
      if (BANNED_GLOBALS.has(node.text) && !isDeclarationName(node)) {
        report(node, DOM_GLOBALS.has(node.text) ? `refers to "${node.text}": shared modules run where there is no DOM` : `refers to "${node.text}": not the same under Node 18 and JavaScriptCore`);
      }
      const parent = node.parent;
      if (NEWER_MEMBERS.has(node.text) && parent !== undefined && ts.isPropertyAccessExpression(parent) && parent.name === node) {
        report(node, `uses ".${node.text}": Node 18 or JavaScriptCore lacks it`);
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  return findings;
}

export function lintFolders(folders) {
  const findings = [];
  for (const folder of folders) {
    for (const path of sourcesUnder(folder)) {
      for (const [line, message] of lintSource(path, readFileSync(path, "utf8"))) findings.push(`${relative(process.cwd(), path)}:${line}: ${message}`);
    }
  }
  return findings;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const folders = process.argv.slice(2);
  if (folders.length === 0) {
    console.error("usage: node scripts/lint-lib.mjs <folder>...");
    process.exit(2);
  }
  const findings = lintFolders(folders);
  for (const finding of findings) console.error(finding);
  if (findings.length > 0) {
    console.error(`lint: ${findings.length} finding${findings.length === 1 ? "" : "s"} in ${folders.join(", ")}`);
    process.exit(1);
  }
  console.log(`lint: ${folders.join(", ")} clean`);
}
