// The page's render benchmark, by hand (CI runs no benchmark):
//
//   node bench/page_render_bench.mjs [RUNS]      needs Debian's chromium and app/ui's packages (npm ci)
//
// Builds the page once with its bench hooks on (VITE_ZELTO_BENCH=1, into a temporary
// folder), then in headless chromium over the browser FakeShell serves the synthetic
// views of app/ui/test/support/synthetic-view.ts at scale 1 and 2 and measures, with
// `performance.now()` in the page:
//   - briefing: from `kl_view` resolving in the shell store to the briefing's days
//     painted (the second animation frame after they are in the document);
//   - commitments: the same for the first render of the commitments table;
//   - reload: a view reload that changes nothing (the same view sent again through the
//     program's "kl-resync" event), counting the briefing days that render again.
// Each figure is the median of RUNS page loads (default 5). It prints one line per size
// and the ratio of scale 2 to scale 1; the target is that each grows at most linearly
// (ratio within 2.5) and that the reload renders no briefing day again.

import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const ui = path.join(root, 'app', 'ui');
const chromiumPath = process.env.ZELTO_CHROMIUM ?? '/usr/bin/chromium';
const runs = Number(process.argv[2] ?? 5);
if (!existsSync(chromiumPath)) throw new Error(`no chromium at ${chromiumPath}`);

// app/ui's own packages, resolved from its folder (both are CommonJS modules).
const uiRequire = createRequire(path.join(ui, 'package.json'));
const [{ chromium }, esbuild] = ['playwright-core', 'esbuild'].map((name) => uiRequire(name));
const { fakeShellScript, workspaceScript } = await import(pathToFileURL(path.join(ui, 'test', 'e2e', 'built-page.mjs')).href);

const work = await mkdtemp(path.join(tmpdir(), 'zelto-page-bench-'));
const dist = path.join(work, 'dist');
execFileSync('npx', ['--no-install', 'vite', 'build', '--outDir', dist, '--emptyOutDir', '--logLevel', 'error'], { cwd: ui, stdio: 'inherit', env: { ...process.env, VITE_ZELTO_BENCH: '1' } });

// The synthetic views, made by the same module the Vitest benchmarks use.
const built = await esbuild.build({ entryPoints: [path.join(ui, 'test', 'support', 'synthetic-view.ts')], bundle: true, format: 'esm', platform: 'node', write: false });
await writeFile(path.join(work, 'synthetic-view.mjs'), built.outputFiles[0].text);
const { syntheticView } = await import(pathToFileURL(path.join(work, 'synthetic-view.mjs')).href);
// Dated from now: the page's clock stays real, since a faked clock would fake
// `performance.now()` too.
const NOW = Date.now();
const views = new Map([1, 2].map((scale) => [scale, JSON.stringify(syntheticView(scale, NOW))]));

// The built page, and each view at /bench/view-<scale>.json for the fake shell to fetch.
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
const server = createServer(async (request, response) => {
  const url = new URL(request.url, 'http://127.0.0.1');
  const view = /^\/bench\/view-(\d)\.json$/.exec(url.pathname);
  if (view) {
    response.writeHead(200, { 'content-type': 'application/json' });
    return void response.end(views.get(Number(view[1])));
  }
  const file = path.join(dist, path.normalize(url.pathname));
  const found = file.startsWith(dist) && existsSync(file) && path.extname(file) !== '' ? file : path.join(dist, 'index.html');
  response.writeHead(200, { 'content-type': TYPES[path.extname(found)] ?? 'application/octet-stream' });
  response.end(await readFile(found));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const fakeShell = await fakeShellScript(esbuild);
const CLAIMS = { sub: 'acct-1', email: 'rina@example.com', org: null, iss: 'https://cloud.test', aud: 'quenth-gate', iat: 1, exp: 4102444800, name: 'Rina Park' };

/**
 * The init script: a revealed workspace whose `kl_view` fetches the view of `scale`, and
 * `window.__painted`, the time of the second frame after an element matching `selector`
 * is first in the document: by then the frame holding it has been painted.
 */
function scenario(scale, selector) {
  const base = workspaceScript({ claims: CLAIMS, identity: { user_name: 'Rina Park' }, answers: { kl_health: { followUp: { phase: 'idle' } } } });
  return `${base}
    window.__fakeShell.on('kl_view', async () => (await fetch('/bench/view-${scale}.json')).json());
    window.__painted = new Promise((resolve) => {
      const watch = new MutationObserver(() => {
        if (!document.querySelector(${JSON.stringify(selector)})) return;
        watch.disconnect();
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())));
      });
      watch.observe(document, { childList: true, subtree: true });
    });`;
}

const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--disable-background-networking', '--disable-component-update', '--disable-sync'] });

/** One page load of `pathname` at `scale`: milliseconds from the view resolving to `selector` painted. */
async function paintTime(scale, pathname, selector, withReload = false) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, timezoneId: 'UTC' });
  await context.addInitScript({ content: fakeShell });
  await context.addInitScript({ content: scenario(scale, selector) });
  const page = await context.newPage();
  await page.goto(`${origin}${pathname}`);
  const end = await page.evaluate(() => window.__painted);
  const start = await page.evaluate(() => performance.getEntriesByName('kl-view-resolved')[0]?.startTime ?? null);
  if (start === null) throw new Error('no kl-view-resolved mark: the page was not built with VITE_ZELTO_BENCH=1');
  let again = null;
  if (withReload) {
    // The same view again, through the event the program sends after a resync; the
    // store reloads it after its short append delay.
    const before = await page.evaluate(() => ({ ...window.__benchCounts }));
    await page.evaluate(() => window.__fakeShell.emit('kl-resync', {}));
    await page.waitForFunction(() => performance.getEntriesByName('kl-view-resolved').length >= 2, null, { timeout: 60_000 });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const after = await page.evaluate(() => ({ ...window.__benchCounts }));
    again = {
      mounted: before['briefing-day-mounted'] ?? 0,
      updated: (after['briefing-day-updated'] ?? 0) - (before['briefing-day-updated'] ?? 0),
      remounted: (after['briefing-day-mounted'] ?? 0) - (before['briefing-day-mounted'] ?? 0),
    };
  }
  await context.close();
  return { ms: end - start, again };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

try {
  const results = new Map();
  for (const scale of [1, 2]) {
    const briefing = [];
    const commitments = [];
    let reload = null;
    for (let run = 0; run < runs; run += 1) {
      const shown = await paintTime(scale, '/', '[data-briefing-day]', run === 0);
      briefing.push(shown.ms);
      reload ??= shown.again;
      commitments.push((await paintTime(scale, '/commitments?state=all&direction=all', '[data-commitments-table]')).ms);
    }
    results.set(scale, { briefing: median(briefing), commitments: median(commitments), reload });
    const r = results.get(scale);
    console.log(
      `scale ${scale} (${(views.get(scale).length / 1e6).toFixed(1)} MB view): briefing painted ${r.briefing.toFixed(0)} ms, ` +
        `commitments table ${r.commitments.toFixed(0)} ms (medians of ${runs}); ` +
        `unchanged reload: ${r.reload.updated} of ${r.reload.mounted} briefing days rendered again, ${r.reload.remounted} remounted`,
    );
  }
  const ratio = (key) => results.get(2)[key] / results.get(1)[key];
  const line = ['briefing', 'commitments'].map((key) => `${key} x${ratio(key).toFixed(2)}`).join(', ');
  const ok = ratio('briefing') <= 2.5 && ratio('commitments') <= 2.5 && [1, 2].every((scale) => results.get(scale).reload.updated === 0 && results.get(scale).reload.remounted === 0);
  console.log(`ratio 2x/1x: ${line} (target at most 2.5); load ${loadavg().map((value) => value.toFixed(2)).join(' ')}; ${ok ? 'within target' : 'OUTSIDE TARGET'}`);
} finally {
  await browser.close();
  server.close();
  await rm(work, { recursive: true, force: true });
}
