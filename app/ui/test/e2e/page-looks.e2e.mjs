// The built page in chromium over FakeShell (its browser build goes in as an init
// script, scripted before the page's own script runs): the blocking screens as a person
// sees them, and the style rules that only a real engine computes: reduced motion and
// the overlay window chrome.
//
//   node test/e2e/page-looks.e2e.mjs      after `npm run build`; chromium: $ZELTO_CHROMIUM, else /usr/bin/chromium
//
// Screenshots go to $ZELTO_PAGE_SHOTS, else the working folder. Exit 77 (skipped) when
// chromium, playwright-core or the built page is missing.

import assert from 'node:assert/strict';
import path from 'node:path';
import { chromiumPath, fakeShellScript, requireBrowser, serveBuiltPage, shots } from './built-page.mjs';

const [{ chromium }, esbuild] = await requireBrowser(['playwright-core', 'esbuild']);
const fakeShell = await fakeShellScript(esbuild);

// The built files by path; every other path is the page, as the program's asset scheme answers.
const server = await serveBuiltPage();
const origin = `http://127.0.0.1:${server.address().port}`;

/** The program's answers for one scenario, set before the page's script runs. */
function scenario({ updater = { state: 'idle' }, keyring = 'available' }) {
  return `(() => {
    const shell = window.__fakeShell;
    const table = new Map();
    shell.on('kv_get', (args) => table.get(JSON.stringify(args.key)) ?? null);
    shell.on('kv_set', (args) => void table.set(JSON.stringify(args.key), args.value));
    shell.answer('context_get', { kind: 'production', label: 'Work' })
      .answer('account_ready', { id: 'acct-1', email: 'ann@example.com' })
      .answer('keyring_status', { state: ${JSON.stringify(keyring)} })
      .answer('updater_state', ${JSON.stringify(updater)})
      .answer('get_app_version', { version: '0.6.2', build: '19' })
      .answer('telemetry_status', { active: false, testHooks: false })
      .answer('telemetry_screen', null)
      .answer('sources_state', { sources: [] })
      .answer('channel_status', { connected: false });
  })();`;
}

const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko)';

const browser = await chromium.launch({ executablePath: chromiumPath, headless: true });
const failures = [];

async function open(pathname, answers, options = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, userAgent: options.userAgent ?? LINUX, reducedMotion: options.reducedMotion ?? 'no-preference' });
  await context.addInitScript({ content: fakeShell });
  await context.addInitScript({ content: scenario(answers) });
  const page = await context.newPage();
  page.on('pageerror', (error) => failures.push(String(error)));
  await page.goto(`${origin}${pathname}`);
  return { context, page };
}

try {
  const downloading = { state: 'required', minVersion: '0.7.0', step: { kind: 'downloading', percent: 47 } };
  {
    const { context, page } = await open('/update-required', { updater: downloading });
    await page.locator('[data-update-step] [role=status]').getByText('Downloading — 40%').waitFor({ timeout: 10_000 });
    assert.equal(await page.locator('progress').evaluate((bar) => bar.value), 47);
    await page.screenshot({ path: path.join(shots, 'update-required.png') });
    await context.close();
  }
  {
    const { context, page } = await open('/keyring', { keyring: 'locked' });
    await page.getByText('Unlock your keyring').waitFor({ timeout: 10_000 });
    await page.screenshot({ path: path.join(shots, 'keyring.png') });
    await context.close();
  }

  const waiting = { state: 'required', minVersion: '0.7.0', step: { kind: 'waiting-for-network' } };
  const spinnerAnimation = async (reducedMotion) => {
    const { context, page } = await open('/update-required', { updater: waiting }, { reducedMotion });
    const spinner = page.locator('.update-required__spinner');
    await spinner.waitFor({ timeout: 10_000 });
    const name = await spinner.evaluate((element) => getComputedStyle(element).animationName);
    await context.close();
    return name;
  };
  assert.equal(await spinnerAnimation('reduce'), 'none', 'under reduced motion the spinner stands still');
  assert.equal(await spinnerAnimation('no-preference'), 'spin', 'otherwise it turns');

  const railTop = async (userAgent) => {
    const { context, page } = await open('/keyring', { keyring: 'locked' }, { userAgent });
    await page.getByText('Unlock your keyring').waitFor({ timeout: 10_000 });
    const measured = await page.evaluate(() => {
      const rail = document.createElement('aside');
      rail.className = 'shell-side';
      document.body.append(rail);
      return { top: parseFloat(getComputedStyle(rail).paddingTop), chrome: document.documentElement.getAttribute('data-window-chrome') };
    });
    await context.close();
    return measured;
  };
  const linux = await railTop(LINUX);
  const mac = await railTop(MAC);
  assert.deepEqual([linux.chrome, mac.chrome], [null, 'overlay']);
  assert.equal(mac.top - linux.top, 28, `the rail starts 28px lower under the overlay chrome (${linux.top}px, ${mac.top}px)`);

  assert.deepEqual(failures, [], 'no page errors');
  console.log(`page looks: ok; screenshots in ${shots}`);
} finally {
  await browser.close();
  server.close();
}
