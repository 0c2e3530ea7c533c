// What the browser checks of the built page share: where the page and the screenshots
// are, the skip (exit 77) when chromium, a package or the built page is missing, the fake
// shell's browser build, and a loopback server for the built files that answers every
// other path with the page, as the program's asset scheme does.
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ui = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const dist = process.env.ZELTO_WEB_DIST ?? path.join(ui, 'dist');
export const shots = process.env.ZELTO_PAGE_SHOTS ?? process.cwd();
export const chromiumPath = process.env.ZELTO_CHROMIUM ?? '/usr/bin/chromium';

export function skip(reason) {
  console.log(`skipped: ${reason}`);
  process.exit(77);
}

/** Chromium and the built page must be there; then the named packages are imported. */
export async function requireBrowser(packages) {
  if (!existsSync(chromiumPath)) skip(`no chromium at ${chromiumPath}`);
  if (!existsSync(path.join(dist, 'index.html'))) skip(`no built page at ${dist}: run \`npm run build\``);
  try {
    return await Promise.all(packages.map((name) => import(name)));
  } catch {
    skip(`${packages.join(', ')} not installed: run \`npm ci\``);
  }
}

/** The fake shell's browser build, as an init script. */
export async function fakeShellScript(esbuild) {
  const built = await esbuild.build({
    entryPoints: [path.join(ui, 'test/support/fake-shell-browser.ts')], bundle: true, format: 'iife', target: 'es2022', write: false,
  });
  return built.outputFiles[0].text;
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

/** Serves the built files on 127.0.0.1; `policy`, when given, goes with the page. */
export async function serveBuiltPage(policy) {
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const file = path.join(dist, path.normalize(url.pathname));
    const found = file.startsWith(dist) && existsSync(file) && path.extname(file) !== '' ? file : path.join(dist, 'index.html');
    const headers = { 'content-type': TYPES[path.extname(found)] ?? 'application/octet-stream' };
    if (policy && found.endsWith('.html')) headers['content-security-policy'] = policy;
    response.writeHead(200, headers);
    response.end(await readFile(found));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

/** The onboarding steps, in order; a revealed workspace has every one done. */
export const ONBOARDING_STEPS = ['welcome', 'register', 'identity', 'projects', 'ai', 'sources', 'build'];

/**
 * The init script of a workspace past onboarding over the browser fake shell: policy
 * violations recorded in `window.__policyViolations`, the sign-in claims cached, a
 * key-value table holding every onboarding step done, the reveal (`pendingReveal` while
 * `revealing`), the identity record and `kv`'s rows, and the answers the main screens ask
 * for at start, `answers` added to them or put in their place.
 */
export function workspaceScript({ claims, identity, revealing = false, kv = [], answers = {} }) {
  const rows = [
    ...ONBOARDING_STEPS.map((step) => [['onboarding', 'progress', step], 'done']),
    [['onboarding', revealing ? 'pendingReveal' : 'revealed'], true],
    [['onboarding', 'step', 'identity'], identity],
    ...kv,
  ];
  const all = {
    context_get: { kind: 'production', label: 'Work' },
    account_ready: { id: 'acct-1', email: 'rina@example.com' },
    keyring_status: { state: 'available' },
    updater_state: { state: 'idle' },
    get_app_version: { version: '0.6.2', build: '19' },
    telemetry_status: { active: false, testHooks: false },
    telemetry_screen: null,
    sources_state: { sources: [] },
    channel_status: { connected: true },
    kl_actions: { actions: [] },
    ...answers,
  };
  const chain = Object.entries(all)
    .map(([command, answer]) => `.answer(${JSON.stringify(command)}, ${JSON.stringify(answer)})`)
    .join('\n      ');
  return `(() => {
    window.__policyViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__policyViolations.push(e.violatedDirective + ' ' + e.blockedURI));
    localStorage.setItem('qw.claims.v1', JSON.stringify({ claims: ${JSON.stringify(claims)}, cachedAt: Date.now() }));
    const shell = window.__fakeShell;
    const table = new Map(${JSON.stringify(rows)}.map(([key, value]) => [JSON.stringify(key), value]));
    shell.on('kv_get', (args) => table.get(JSON.stringify(args.key)) ?? null);
    shell.on('kv_set', (args) => void table.set(JSON.stringify(args.key), args.value));
    shell.on('kv_delete', (args) => void table.delete(JSON.stringify(args.key)));
    shell${chain};
  })();`;
}
