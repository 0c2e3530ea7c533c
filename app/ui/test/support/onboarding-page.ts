// One onboarding screen in the page's own router and App over FakeShell: the modules
// are loaded afresh (as a document load does), the earlier steps are marked done in
// the key-value table so the guard lets the path through, and the loaded modules are
// handed back so a test reads the same instances the screen uses.

import { flushPromises, mount } from "@vue/test-utils";
import { createPinia, setActivePinia } from "pinia";
import { vi } from "vitest";
import { createMemoryHistory } from "vue-router";
import type { FakeShell } from "./fake-shell";
import { installKv, type KvTable } from "./page-peer";

const STEPS = ["welcome", "register", "identity", "projects", "ai", "sources", "build"] as const;
const STEP_PATHS = ["/welcome", "/register", "/setup/identity", "/setup/projects", "/setup/ai", "/setup/sources", "/setup/build"];

export interface StepPageOptions {
  /** Entries put in the key-value table before the page loads. */
  kv?: [readonly string[], unknown][];
  /** Runs after the modules are loaded and before the first navigation. */
  before?: (modules: PageModules, kv: KvTable) => void | Promise<void>;
}

export async function loadPageModules() {
  const [routes, app, announcer, account, onboarding] = await Promise.all([
    import("../../src/router/routes"),
    import("../../src/App.vue"),
    import("../../src/start/announcer"),
    import("../../src/session/account"),
    import("../../src/onboarding/store"),
  ]);
  return { routes, App: app.default, announcer, account, onboarding };
}

export type PageModules = Awaited<ReturnType<typeof loadPageModules>>;

/** The usual program answers around the screens: keyring, updater, version, configuration. */
export function answerBasics(shell: FakeShell, cloud = "https://cloud.test"): void {
  shell
    .answer("keyring_status", { state: "available" })
    .answer("updater_state", { state: "idle" })
    .answer("get_app_version", { version: "0.6.2", build: "19" })
    .answer("get_app_config", { cloudAuthUrl: cloud, ingestLookbackDays: 7 });
}

export async function openStep(shell: FakeShell, path: string, options: StepPageOptions = {}): Promise<{ kv: KvTable } & PageModules & Awaited<ReturnType<typeof mountAt>>> {
  const at = STEP_PATHS.indexOf(path.replace(/[#?].*$/, ""));
  const index = at < 0 ? STEPS.length : at;
  const progress: [readonly string[], unknown][] = STEPS.slice(0, index).map((key) => [["onboarding", "progress", key], "done"]);
  const kv = installKv(shell, [...progress, ...(options.kv ?? [])]);
  vi.resetModules();
  const modules = await loadPageModules();
  await options.before?.(modules, kv);
  const mounted = await mountAt(modules, path);
  return { kv, ...modules, ...mounted };
}

async function mountAt(modules: PageModules, path: string) {
  const pinia = createPinia();
  setActivePinia(pinia);
  const router = modules.routes.createPageRouter(createMemoryHistory());
  const wrapper = mount(modules.App, { global: { plugins: [pinia, router] }, attachTo: document.getElementById("app") as HTMLElement });
  await router.push(path);
  await flushPromises();
  return { router, wrapper, pinia };
}
