#!/usr/bin/env node
// The built page as the desktop program embeds it: exactly five files (the page, its
// one script, its one style sheet, the logo and the favicon, which are the same
// picture), a page with no inline script or style, whose head names the script and the
// style sheet and whose body is only the element the application mounts on. The
// program's content security policy admits the one script by its hash, so anything
// else would be refused or, worse, slip by unhashed.
//
//   node scripts/check-dist.mjs [dist]     exits 1 and lists each finding

import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const TAG = "[A-Za-z0-9_-]{8}";
const ROLES = [
  ["page", /^index\.html$/],
  ["favicon", /^favicon\.png$/],
  ["script", new RegExp(`^assets/onb-onboarding-${TAG}\\.js$`)],
  ["style sheet", new RegExp(`^assets/onb-onboarding-${TAG}\\.css$`)],
  ["logo", new RegExp(`^assets/onb-logo-${TAG}\\.png$`)],
];
const BODY = '<div id="app"></div>';

function filesUnder(root, folder = root) {
  const out = [];
  for (const name of readdirSync(folder).sort()) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) out.push(...filesUnder(root, path));
    else out.push(relative(root, path).split("\\").join("/"));
  }
  return out;
}

/** The tags of an HTML text in order: {name, closing, attributes}. */
function tagsOf(html) {
  const tags = [];
  for (const match of html.matchAll(/<(\/?)([a-zA-Z][\w-]*)((?:[^>"']|"[^"]*"|'[^']*')*)>/g)) {
    const attributes = {};
    for (const attribute of match[3].matchAll(/([^\s=/]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g)) {
      attributes[attribute[1].toLowerCase()] = attribute[2] ?? attribute[3] ?? attribute[4] ?? "";
    }
    tags.push({ name: match[2].toLowerCase(), closing: match[1] === "/", attributes, index: match.index, end: match.index + match[0].length });
  }
  return tags;
}

function checkPage(html, files) {
  const findings = [];
  const tags = tagsOf(html);
  const opening = tags.filter((tag) => !tag.closing);
  for (const tag of opening) {
    if (tag.name === "script" && !("src" in tag.attributes)) findings.push("index.html has an inline script");
    if (tag.name === "style") findings.push("index.html has an inline style element");
    if ("style" in tag.attributes) findings.push(`index.html has an inline style attribute on <${tag.name}>`);
    for (const name of Object.keys(tag.attributes)) if (name.startsWith("on")) findings.push(`index.html has an inline handler ${name} on <${tag.name}>`);
  }
  const root = opening.find((tag) => tag.name === "html");
  if (root?.attributes.lang !== "en") findings.push('index.html: <html> is not lang="en"');

  const head = opening.filter((tag) => ["meta", "link", "title", "script"].includes(tag.name));
  const script = files.find((file) => ROLES[2][1].test(file));
  const style = files.find((file) => ROLES[3][1].test(file));
  const want = [
    ["the character set UTF-8", (t) => t.name === "meta" && t.attributes.charset?.toUpperCase() === "UTF-8"],
    ["the viewport", (t) => t.name === "meta" && t.attributes.name === "viewport" && t.attributes.content === "width=device-width, initial-scale=1.0"],
    ["the icon link", (t) => t.name === "link" && t.attributes.rel === "icon" && t.attributes.type === "image/png" && t.attributes.href === "/favicon.png"],
    ["the title", (t) => t.name === "title"],
    ["the module script", (t) => t.name === "script" && t.attributes.type === "module" && "crossorigin" in t.attributes && t.attributes.src === `/${script}`],
    ["the style sheet", (t) => t.name === "link" && t.attributes.rel === "stylesheet" && "crossorigin" in t.attributes && t.attributes.href === `/${style}`],
  ];
  if (head.length !== want.length || want.some(([, matches], i) => !matches(head[i]))) {
    findings.push(`index.html: the head is not, in order, ${want.map(([what]) => what).join(", ")}`);
  }
  const title = html.match(/<title>([^<]*)<\/title>/);
  if (title?.[1] !== "Zelto") findings.push('index.html: the title is not "Zelto"');

  const bodyOpen = tags.find((tag) => tag.name === "body" && !tag.closing);
  const bodyClose = tags.find((tag) => tag.name === "body" && tag.closing);
  const body = bodyOpen && bodyClose ? html.slice(bodyOpen.end, bodyClose.index).trim() : undefined;
  if (body !== BODY) findings.push(`index.html: the body is not exactly ${BODY}`);
  return findings;
}

/** The findings of a built page's folder; none when it is what the program embeds. */
export function checkDist(dist) {
  const findings = [];
  let files;
  try {
    files = filesUnder(dist);
  } catch {
    return [`no built page at ${dist}: run \`npm run build\` in app/ui`];
  }
  for (const [role, pattern] of ROLES) {
    const found = files.filter((file) => pattern.test(file));
    if (found.length !== 1) findings.push(`${found.length === 0 ? "no" : "more than one"} ${role} file`);
  }
  for (const file of files) {
    if (!ROLES.some(([, pattern]) => pattern.test(file))) findings.push(`an unexpected file: ${file}`);
  }
  if (files.includes("index.html")) findings.push(...checkPage(readFileSync(join(dist, "index.html"), "utf8"), files));

  const logo = files.find((file) => ROLES[4][1].test(file));
  if (files.includes("favicon.png") && logo !== undefined) {
    const favicon = readFileSync(join(dist, "favicon.png"));
    if (!favicon.equals(readFileSync(join(dist, logo)))) findings.push("the favicon and the logo differ");
  }
  // Runtime-only Vue compiles no template in the page; the policy would refuse it anyway.
  const script = files.find((file) => ROLES[2][1].test(file));
  if (script !== undefined && readFileSync(join(dist, script), "utf8").includes("new Function")) {
    findings.push(`${script} builds code from text (new Function), which the page's policy refuses`);
  }
  return findings;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const dist = process.argv[2] ?? "dist";
  const findings = checkDist(dist);
  for (const finding of findings) console.error(`check-dist: ${finding}`);
  if (findings.length > 0) process.exit(1);
  console.log(`check-dist: ${dist} holds exactly the five files of the page`);
}
