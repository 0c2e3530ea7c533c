// The post-build check of the page the program embeds: five files, no inline script or
// style, and a body that is only the mount element.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, expect, it } from "vitest";
// @ts-expect-error: a plain script without type declarations.
import { checkDist } from "../scripts/check-dist.mjs";

const page = (head = "", body = '<div id="app"></div>') => `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <link rel="icon" type="image/png" href="/favicon.png" />
    <title>Zelto</title>
    <script type="module" crossorigin src="/assets/onb-onboarding-AbC_12-x.js"></script>
    <link rel="stylesheet" crossorigin href="/assets/onb-onboarding-Zz9-yy8_.css">${head}
  </head>
  <body>${body}</body>
</html>
`;

let dist = "";
afterEach(() => rmSync(dist, { recursive: true, force: true }));

function writeDist(files: Record<string, string>): string {
  dist = mkdtempSync(join(tmpdir(), "zelto-dist-"));
  mkdirSync(join(dist, "assets"));
  for (const [name, text] of Object.entries(files)) writeFileSync(join(dist, name), text);
  return dist;
}

const good = {
  "index.html": page(),
  "favicon.png": "png",
  "assets/onb-onboarding-AbC_12-x.js": "export {};",
  "assets/onb-onboarding-Zz9-yy8_.css": "body{}",
  "assets/onb-logo-Qq1234Rr.png": "png",
};

it.each([
  ["the five files", {}, []],
  ["a sixth file", { "assets/chunk-AbCdEf12.js": "x" }, ["an unexpected file: assets/chunk-AbCdEf12.js"]],
  ["an inline script", { "index.html": page("<script>alert(1)</script>") }, ["index.html has an inline script", "index.html: the head is not, in order, the character set UTF-8, the viewport, the icon link, the title, the module script, the style sheet"]],
  ["an inline style", { "index.html": page("<style>body{}</style>") }, ["index.html has an inline style element"]],
  ["a style attribute", { "index.html": page("", '<div id="app" style="color:red"></div>') }, ["index.html has an inline style attribute on <div>", 'index.html: the body is not exactly <div id="app"></div>']],
  ["another body", { "index.html": page("", '<div id="app"></div><noscript>x</noscript>') }, ['index.html: the body is not exactly <div id="app"></div>']],
  ["a favicon other than the logo", { "favicon.png": "other" }, ["the favicon and the logo differ"]],
  ["a script that builds code from text", { "assets/onb-onboarding-AbC_12-x.js": "new Function('return 1')" }, ["assets/onb-onboarding-AbC_12-x.js builds code from text (new Function), which the page's policy refuses"]],
])("%s", (_, change, findings) => {
  expect(checkDist(writeDist({ ...good, ...change }))).toEqual(findings);
});

it("names a missing role", () => {
  const files: Record<string, string> = { ...good };
  delete files["assets/onb-onboarding-Zz9-yy8_.css"];
  expect(checkDist(writeDist(files))).toEqual(["no style sheet file", "index.html: the head is not, in order, the character set UTF-8, the viewport, the icon link, the title, the module script, the style sheet"]);
});
