// zelto_page_host started for a browser walk: its environment kept to the temporary
// folder (no user keyring, data or configuration), its "listening" line awaited, its
// invocations made as the page makes them, and each "opened <url>" line (the program's
// opener, which hands no address to a browser) kept for the test to follow; the built
// page opened on it in chromium, and the walk's end (the browser closed, the host stopped).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// The shell's global page scripts, their texts unchanged, after the host's shim.
const pageScripts = ['core', 'deep_link', 'http', 'log', 'notification', 'opener', 'updater'].map((name) =>
  path.join(here, '..', '..', '..', 'src', 'webui', 'page_scripts', `${name}.js`),
);

/**
 * Starts the host over `data` with `args` beyond --label and --data; resolves once it
 * listens. `env` adds variables to its environment.
 */
export async function startPageHost(hostPath, data, args = [], env = {}) {
  // No session bus: nothing the host runs can reach the user's keyring.
  const childEnv = { ...process.env, HOME: data, XDG_DATA_HOME: path.join(data, 'share'), XDG_CONFIG_HOME: path.join(data, 'config'), TZ: 'UTC', DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(data, 'no-bus')}`, ...env };
  delete childEnv.KL_STATE_DIR;
  delete childEnv.KL_WORK_DIR;
  delete childEnv.CLOUD_AUTH_URL;
  const child = spawn(hostPath, ['--label', 'main', '--data', data, ...args], { env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => (log += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const opened = [];
  const waiting = [];
  let stdout = '';
  const origin = await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      for (let end = stdout.indexOf('\n'); end >= 0; end = stdout.indexOf('\n')) {
        const line = stdout.slice(0, end);
        stdout = stdout.slice(end + 1);
        const listening = /^listening (http:\/\/127\.0\.0\.1:\d+)\/$/.exec(line);
        if (listening) resolve(listening[1]);
        if (line.startsWith('opened ')) {
          opened.push(line.slice('opened '.length));
          waiting.shift()?.();
        }
      }
    });
    exited.then(({ code, signal }) => reject(new Error(`the host ended (${code ?? signal}) before it listened\n${log}`)));
  });
  /** One invocation as the page makes it, answered {ok, value} or {ok, error}. */
  const invoke = async (cmd, args = {}) => {
    const answer = await fetch(`${origin}/__zelto/invoke`, { method: 'POST', headers: { Referer: `${origin}/` }, body: JSON.stringify({ cmd, args }) });
    return answer.json();
  };
  return {
    origin,
    invoke,
    log: () => log,
    /** The addresses handed to the opener so far, in order. */
    opened,
    /** The next address handed to the opener (the first not yet taken by this). */
    async nextOpened(taken) {
      while (opened.length <= taken) await new Promise((resolve) => waiting.push(resolve));
      return opened[taken];
    },
    async stop() {
      child.kill('SIGTERM');
      assert.deepEqual(await exited, { code: 0, signal: null }, `the host's end\n${log}`);
    },
  };
}

/**
 * The built page at `pathname` of the host, in a fresh chromium context that reaches
 * nothing outside 127.0.0.1. `claims` (optional) are the claims the page keeps of a
 * signed-in person, for a walk the cloud is not part of; `frame` is the selector awaited
 * before it answers (the shell's frame by default).
 */
export async function openHostPage(browser, host, pathname, { claims, frame = '[data-shell-frame]' } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, timezoneId: 'UTC' });
  const outside = [];
  await context.route((url) => url.hostname !== '127.0.0.1', (route) => {
    outside.push(route.request().url());
    return route.abort();
  });
  // Every invocation the page makes, in order; while `hold` is on, the page's reloads of
  // the view wait (as a slow one would), so it still shows what it showed before.
  const invokes = [];
  let held = null;
  await context.route(`${host.origin}/__zelto/invoke`, async (route) => {
    const sent = JSON.parse(route.request().postData() ?? '{}');
    invokes.push(sent);
    if (sent.cmd === 'kl_view' && held) await held.promise;
    return route.continue();
  });
  await context.addInitScript({ path: path.join(here, 'page-host-shim.js') });
  for (const script of pageScripts) await context.addInitScript({ path: script });
  await context.addInitScript((kept) => {
    window.__policyViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__policyViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
    if (kept) localStorage.setItem('qw.claims.v1', JSON.stringify({ claims: kept, cachedAt: Date.now() }));
  }, claims ?? null);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${host.origin}${pathname}`);
  await page.locator(frame).waitFor({ timeout: 15_000 });
  return {
    page,
    invokes,
    /** Holds the page's view reloads until the answered function is called. */
    holdViews() {
      let release;
      held = { promise: new Promise((resolve) => (release = resolve)) };
      return () => {
        held = null;
        release();
      };
    },
    async close() {
      assert.deepEqual(await page.evaluate(() => window.__policyViolations), [], 'no policy violation');
      assert.deepEqual(errors, [], 'no uncaught page error');
      assert.deepEqual(outside, [], 'nothing asked for outside 127.0.0.1');
      await context.close();
    },
  };
}

/**
 * The end of a walk, whatever became of it: the browser closed and the host (when it
 * started) stopped. Gives `failed`, or else the host's own failure to end cleanly, so a
 * host that ends badly fails a walk that otherwise passed.
 */
export async function endWalk(browser, host, failed) {
  await browser.close();
  try {
    await host?.stop();
  } catch (error) {
    failed ??= error;
  }
  return failed;
}
