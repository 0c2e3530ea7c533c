// @vitest-environment happy-dom
// A screen of the route table reads the program's version through the bridge.

import { flushPromises, mount } from "@vue/test-utils";
import { expect, it } from "vitest";
import { FakeShell } from "./support/fake-shell";

const shell = new FakeShell().install().answer("get_app_version", { version: "0.6.2", build: "19" });
const { placeholderScreen } = await import("../src/screens/placeholder");

it("shows the logo, the product name and the program's version", async () => {
  const frame = mount(placeholderScreen("BriefingView"));
  await flushPromises();
  expect([frame.find("img").exists(), frame.find("h1").text(), frame.find("[data-app-version]").text()]).toEqual([true, "Zelto", "v0.6.2 (build 19)"]);
  expect(frame.find("main").attributes()).toMatchObject({ id: "main", tabindex: "-1" });
  expect(shell.log).toEqual([{ cmd: "get_app_version", args: {} }]);
  frame.unmount();
});
