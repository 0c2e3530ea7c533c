// The built page in chromium against the program's real commands: zelto_page_host serves
// the embedded page with its policy header and runs each invocation through the page
// capability and the shell's dispatch, over a knowledge layer in a temporary folder.
// page-host-shim.js stands in for the web view's side of the bridge, under the shell's
// seven global page scripts as they are (app/src/webui/page_scripts/).
//
// Run by ctest (app_page_host_e2e) with ZELTO_PAGE_HOST (the host executable) and
// ZELTO_WEB_DIST (the built page the host embeds). Chromium: $ZELTO_CHROMIUM, else
// `chromium` on PATH. Exit 77 (skipped) when chromium, playwright-core or the built page
// is missing. Screenshots go to $ZELTO_PAGE_HOST_SHOTS, else the working folder.

import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const kSkipped = 77;
const here = path.dirname(fileURLToPath(import.meta.url));

function skip(reason) {
  console.log(`skipped: ${reason}`);
  process.exit(kSkipped);
}

function onPath(name) {
  for (const folder of (process.env.PATH ?? '').split(':')) {
    const candidate = path.join(folder, name);
    if (folder && existsSync(candidate)) return candidate;
  }
  return null;
}

const chromiumPath = process.env.ZELTO_CHROMIUM || onPath('chromium');
if (!chromiumPath) skip('no chromium: install it or set ZELTO_CHROMIUM');
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  skip('playwright-core is not installed: run `npm ci` in app/ui');
}
const dist = process.env.ZELTO_WEB_DIST ?? path.join(here, '..', '..', 'dist');
if (!existsSync(path.join(dist, 'index.html'))) skip(`no built page at ${dist}: run \`npm ci && npm run build\` in app/ui`);
const hostPath = process.env.ZELTO_PAGE_HOST;
assert.ok(hostPath && existsSync(hostPath), `ZELTO_PAGE_HOST must name the zelto_page_host executable (${hostPath})`);
const shotFolder = process.env.ZELTO_PAGE_HOST_SHOTS ?? process.cwd();
// The shell's global page scripts in the order it adds them to every page.
const pageScriptFolder = path.join(here, '..', '..', '..', 'src', 'webui', 'page_scripts');
const pageScripts = ['core', 'deep_link', 'http', 'log', 'notification', 'opener', 'updater'].map((name) =>
  path.join(pageScriptFolder, `${name}.js`),
);

/// Starts the host on a fresh folder; resolves once it listens.
async function startHost(label) {
  const data = await mkdtemp(path.join(tmpdir(), `zelto-page-host-${label}-`));
  const env = { ...process.env, HOME: data, XDG_DATA_HOME: path.join(data, 'share'), XDG_CONFIG_HOME: path.join(data, 'config') };
  delete env.KL_STATE_DIR;
  delete env.KL_WORK_DIR;
  const child = spawn(hostPath, ['--label', label, '--data', data], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const origin = await new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(() => reject(new Error(`${label}: the host did not listen within 20 s\n${stderr}`)), 20_000);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const line = /^listening (http:\/\/127\.0\.0\.1:\d+)\/$/m.exec(stdout);
      if (line) {
        clearTimeout(timer);
        resolve(line[1]);
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${label}: the host ended (${code ?? signal}) before it listened\n${stderr}`));
    });
  });
  return {
    label,
    origin,
    log: () => stderr,
    async stop() {
      // One way to end only: its standard input stays open until it has gone.
      child.kill('SIGTERM');
      const end = await exited;
      await rm(data, { recursive: true, force: true });
      assert.deepEqual(end, { code: 0, signal: null }, `${label}: the host's end\n${stderr}`);
    },
  };
}

/// A loopback server of our own for the page's HTTP interface: every request is noted,
/// and each answers 201 with a body that names its path.
async function startLoopbackServer() {
  const seen = [];
  const server = createServer((request, response) => {
    seen.push(`${request.method} ${request.url}`);
    response.writeHead(201, { 'Content-Type': 'text/plain', 'X-Loopback': 'yes' });
    response.end(`hello from ${request.url}`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    seen,
    close: () =>
      new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      }),
  };
}

/// The header's directives: name -> its sources.
function directives(header) {
  const map = new Map();
  for (const directive of header.split('; ')) {
    const [name, ...sources] = directive.split(' ');
    map.set(name, sources);
  }
  return map;
}

async function checkLabel(browser, host, loopback) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  // Everything the page asks for is logged; anything not for the host is refused.
  const requests = [];
  const refused = [];
  context.on('request', (request) => requests.push(request.url()));
  await context.route(
    (url) => url.hostname !== '127.0.0.1',
    (route) => {
      refused.push(route.request().url());
      return route.abort();
    },
  );
  await context.addInitScript({ path: path.join(here, 'page-host-shim.js') });
  for (const script of pageScripts) await context.addInitScript({ path: script });
  await context.addInitScript(() => {
    window.__policyViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__policyViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));

  // The built page under the real policy header; its script runs and mounts.
  const response = await page.goto(`${host.origin}/`);
  assert.equal(response.status(), 200);
  const policy = response.headers()['content-security-policy'];
  assert.ok(policy, 'the page is served with a policy header');
  const scriptUrl = await page.evaluate(() => document.querySelector('script[type="module"]')?.src);
  assert.ok(scriptUrl, 'the page names its script');
  const script = await context.request.get(scriptUrl);
  assert.equal(script.headers()['content-security-policy'], undefined, 'the script comes without a policy header');
  const hash = `'sha256-${createHash('sha256').update(await script.body()).digest('base64')}'`;
  const served = directives(policy);
  assert.equal(served.size, 10, `ten directives: ${policy}`);
  assert.deepEqual(served.get('script-src'), ["'self'", hash], 'script-src admits the served script by its hash');
  await page.waitForFunction(() => (document.querySelector('#app')?.childElementCount ?? 0) > 0, null, { timeout: 10_000 });
  // The page's start-up asked the real dispatch for the account and the keyring and
  // mounted the screen they lead to (without a keyring on the machine, the keyring screen).
  await page.locator('#main').waitFor({ timeout: 10_000 });

  // The real dispatch answers; the page capability refuses by the window's grant.
  assert.deepEqual(await page.evaluate(() => window.__ZELTO__.invoke('get_app_version')), { version: '0.6.2', build: '19' });
  // The shell's own commands come before the program's names.
  assert.equal(await page.evaluate(() => window.__ZELTO__.invoke('plugin:notification|is_permission_granted')), true);
  const refusal = (command) =>
    page.evaluate((name) => window.__ZELTO__.invoke(name, {}).then(() => 'answered', (error) => error), command);
  assert.equal(await refusal('KL_VIEW'), 'Command KL_VIEW not allowed by ACL');
  if (host.label === 'main-sim') {
    assert.equal(await refusal('open_external'), 'Command open_external not allowed by ACL');
  } else {
    // Granted here: the dispatch itself answers, without an application to open it with.
    assert.equal(await refusal('open_external'), 'state not managed: the application');
  }

  // The HTTP interface goes through the host's HTTP plug-in under the window's grant:
  // "main" may reach a loopback server; "main-sim" has no grant and sends nothing.
  const target = `${loopback.origin}/${host.label}`;
  const fetched = await page.evaluate(
    (url) =>
      window.__ZELTO__.http.fetch(url).then(
        async (answer) => ({ status: answer.status, loopback: answer.headers.get('x-loopback'), body: await answer.text() }),
        (error) => ({ error }),
      ),
    target,
  );
  if (host.label === 'main-sim') {
    assert.deepEqual(fetched, { error: 'Command plugin:http|fetch not allowed by ACL' });
    assert.ok(!loopback.seen.includes(`GET /${host.label}`), 'a refused fetch sends nothing');
  } else {
    assert.deepEqual(fetched, { status: 201, loopback: 'yes', body: `hello from /${host.label}` });
    assert.ok(loopback.seen.includes(`GET /${host.label}`), `the loopback server was asked: ${loopback.seen}`);
  }

  // One appended ledger row reaches the page as "kl-append" with its seq.
  await page.evaluate(() => {
    window.__appends = [];
    window.__ZELTO__.listen('kl-append', ({ payload }) => window.__appends.push(payload));
    return window.__ZELTO_PAGE_HOST__.streamOpen;
  });
  const appended = await fetch(`${host.origin}/__test/append`, { method: 'POST', body: '' });
  assert.equal(appended.status, 200, await appended.clone().text());
  const { rows } = await appended.json();
  assert.ok(rows.length >= 1 && rows.every((row) => Number.isInteger(row.seq)), `rows: ${JSON.stringify(rows)}`);
  const last = rows.at(-1).seq;
  await page.waitForFunction((seq) => window.__appends.some((note) => note.seq === seq), last, { timeout: 10_000 });
  assert.deepEqual(await page.evaluate(() => window.__appends), rows);

  // Seen by a person: the loaded page.
  await page.evaluate(async () => {
    await document.fonts.ready;
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  });
  const shot = path.join(shotFolder, `page_host_${host.label}.png`);
  await page.screenshot({ path: shot });
  console.log(`${host.label}: screenshot ${shot}`);

  assert.deepEqual(await page.evaluate(() => window.__policyViolations), [], 'no policy violation');
  assert.deepEqual(pageErrors, [], 'no uncaught page error');
  assert.deepEqual(refused, [], 'nothing asked for outside 127.0.0.1');
  const outside = requests.filter((url) => !/^(data|blob):/.test(url) && new URL(url).hostname !== '127.0.0.1');
  assert.deepEqual(outside, [], 'every request went to 127.0.0.1');
  await context.close();
  console.log(`${host.label}: ok (${requests.length} requests, ${rows.length} appended rows)`);
}

const started = Date.now();
const hosts = await Promise.all(['main', 'main-sim'].map(startHost));
const loopback = await startLoopbackServer();
const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});
let failed = null;
try {
  await Promise.all(hosts.map((host) => checkLabel(browser, host, loopback)));
} catch (error) {
  failed = error;
} finally {
  await browser.close();
  await loopback.close();
  for (const host of hosts) {
    try {
      await host.stop();
    } catch (error) {
      failed ??= error;
    }
  }
}
if (failed) {
  for (const host of hosts) console.error(`--- ${host.label}: the host's log\n${host.log()}`);
  console.error(failed);
  process.exit(1);
}
console.log(`page host: both windows passed in ${Date.now() - started} ms`);
