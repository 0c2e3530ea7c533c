// Mounting main-screen components over FakeShell: a fresh store library, a memory
// router whose every path shows the component under test, the confirmation box and the
// live regions beside it, and the fixture served view in the store.

import { flushPromises, mount, type VueWrapper } from "@vue/test-utils";
import { createPinia, setActivePinia, type Pinia } from "pinia";
import { defineComponent, h, type Component } from "vue";
import { createMemoryHistory, createRouter, RouterView, type Router } from "vue-router";
import fixture from "../fixtures/workspace-view.json";
import type { FakeShell } from "./fake-shell";
import ConfirmBox from "../../src/components/claims/ConfirmBox.vue";
import LiveRegions from "../../src/components/LiveRegions.vue";

export const fixtureView = (): Record<string, unknown> => JSON.parse(JSON.stringify(fixture));

/** The answers a main screen's frame and store need from the program. */
export function answerMain(shell: FakeShell, view: unknown = fixtureView()): void {
  shell
    .answer("kl_view", view)
    .answer("kl_actions", { actions: [] })
    .answer("kl_act", { outputs: {} })
    .answer("get_app_version", { version: "0.6.2", build: "19" })
    .answer("sources_state", { sources: [] })
    .answer("channel_status", { connected: false })
    .answer("updater_state", { state: "idle" })
    .answer("kv_get", null)
    .answer("kv_set", null)
    .answer("kv_delete", null);
}

export interface Mounted {
  wrapper: VueWrapper;
  router: Router;
  pinia: Pinia;
}

/** Mounts `render` at `path`, with the store's view loaded first when `loadView` is set. */
export async function mountMain(render: () => ReturnType<typeof h> | ReturnType<typeof h>[], path = "/", options: { loadView?: boolean } = {}): Promise<Mounted> {
  const pinia = createPinia();
  setActivePinia(pinia);
  if (options.loadView !== false) {
    const { useShellStore } = await import("../../src/stores/shell");
    await useShellStore().hydrateKl();
  }
  const Screen: Component = defineComponent({ setup: () => render });
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: "/:rest(.*)*", component: Screen }] });
  await router.push(path);
  const Root = defineComponent({ setup: () => () => [h(RouterView), h(ConfirmBox), h(LiveRegions)] });
  const wrapper = mount(Root, { global: { plugins: [pinia, router] }, attachTo: document.getElementById("app") as HTMLElement });
  await flushPromises();
  return { wrapper, router, pinia };
}
