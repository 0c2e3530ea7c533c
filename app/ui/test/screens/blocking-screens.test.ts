// @vitest-environment happy-dom
// The update-required and keyring screens with the updater watch and the keyring
// state, in the page's router over FakeShell.

import { flushPromises, mount } from "@vue/test-utils";
import { createPinia, setActivePinia } from "pinia";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { createMemoryHistory } from "vue-router";
import { FakeShell } from "../support/fake-shell";
import { installKv } from "../support/page-peer";

const shell = new FakeShell().install();

async function page(path: string) {
  vi.resetModules();
  const { createPageRouter } = await import("../../src/router/routes");
  const { watchUpdater } = await import("../../src/updater/updater");
  const { default: App } = await import("../../src/App.vue");
  const pinia = createPinia();
  setActivePinia(pinia);
  const router = createPageRouter(createMemoryHistory());
  const wrapper = mount(App, { global: { plugins: [pinia, router] }, attachTo: document.getElementById("app") as HTMLElement });
  // As at start-up: the first navigation's guard starts the updater read, then the watch begins.
  const pushed = router.push(path);
  watchUpdater(router);
  await pushed;
  await flushPromises();
  return { router, wrapper };
}

const required = (step: unknown) => ({ state: "required", minVersion: "0.7.0", step });

beforeEach(() => {
  shell.reset();
  installKv(shell);
  document.body.innerHTML = '<div id="app"></div>';
  shell.answer("keyring_status", { state: "available" });
  shell.answer("get_app_version", { version: "0.6.2", build: "19" });
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

describe("the update-required screen", () => {
  it("shows the percent rounded down to tens with the bar at the exact percent, and leaves when the step no longer fits", async () => {
    shell.answer("updater_state", required({ kind: "downloading", percent: 47 }));
    const { router, wrapper } = await page("/knowledge");
    expect(router.currentRoute.value.path).toBe("/update-required");
    expect(wrapper.find("[data-update-step] [role=status]").text()).toBe("Downloading — 40%");
    expect((wrapper.find("progress").element as HTMLProgressElement).value).toBe(47);
    expect(wrapper.find(".standalone__lead").text()).toContain("Zelto installs version 0.7.0 and then restarts.");

    // A step that does not fit reads as idle: the page leaves for "/", where the guard decides on.
    shell.emit("updater-event", required({ kind: "downloading", percent: 101 }));
    await flushPromises();
    expect(router.currentRoute.value.path).not.toBe("/update-required");
    expect(wrapper.find("[data-update-required]").exists()).toBe(false);
  });

  it("an event during the first read wins over it", async () => {
    let answer: (value: unknown) => void = () => {};
    shell.on("updater_state", () => new Promise((resolve) => (answer = resolve)));
    const loading = page("/knowledge");
    await vi.waitFor(() => expect(shell.listenerCount("updater-event")).toBe(1));
    shell.emit("updater-event", required({ kind: "restarting" }));
    answer({ state: "idle" });
    const { router, wrapper } = await loading;
    expect(router.currentRoute.value.path).toBe("/update-required");
    expect(wrapper.find("[data-update-step]").attributes("data-update-step")).toBe("restarting");
  });

  it("offers Update now after a failed install, and says so when the request fails", async () => {
    shell.answer("updater_state", required({ kind: "install-failed", reason: "disk full" })).fail("updater_install", "transport: gone");
    const { wrapper } = await page("/update-required");
    expect(wrapper.find("[data-update-reason]").text()).toBe("disk full");
    await wrapper.find("[data-update-install]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-update-error]").text()).toBe("Zelto did not start the update. Quit Zelto, open it again, then try again.");
  });
});

describe("the keyring screen", () => {
  it("Try again while still locked says so and stays on /keyring", async () => {
    shell.answer("updater_state", { state: "idle" }).answer("keyring_status", { state: "locked" });
    const { router, wrapper } = await page("/knowledge");
    expect(router.currentRoute.value.path).toBe("/keyring");
    expect(wrapper.find("h1").text()).toBe("Unlock your keyring");
    await wrapper.find("[data-keyring-retry]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-keyring-result]").text()).toBe("Your keyring is still locked.");
    expect(router.currentRoute.value.path).toBe("/keyring");
    expect(shell.calls("keyring_status").length).toBe(2);
  });

  it("Try again once unlocked starts the runtime with the AI credential and goes home", async () => {
    shell.answer("updater_state", { state: "idle" }).answer("keyring_status", { state: "missing" }).answer("runtime_start", null);
    const { router, wrapper } = await page("/keyring");
    expect(wrapper.find("[data-keyring-steps]").attributes("data-keyring-steps")).toBe("missing");
    shell.answer("keyring_status", { state: "available" });
    await wrapper.find("[data-keyring-retry]").trigger("click");
    await flushPromises();
    expect(shell.calls("runtime_start")).toEqual([{ credential: "ai" }]);
    expect(router.currentRoute.value.path).not.toBe("/keyring");
  });
});
