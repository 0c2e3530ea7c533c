// @vitest-environment happy-dom
// The onboarding frame, the welcome step, the sign-in card (embedded and on "/login")
// and the identity and projects steps, in the page's router over FakeShell.

import { flushPromises } from "@vue/test-utils";
import { SignJWT, exportJWK, generateKeyPair } from "jose";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../support/fake-shell";
import { answerBasics, openStep } from "../support/onboarding-page";
import { installHttp } from "../support/page-peer";

const shell = new FakeShell().install();
const CLOUD = "https://cloud.test";

const keys = await generateKeyPair("ES256", { extractable: true });
const jwk = { ...(await exportJWK(keys.publicKey)), kid: "k1", alg: "ES256", use: "sig" };

function token(claims: Record<string, unknown>) {
  const now = Math.floor(Date.now() / 1000);
  return new SignJWT({ org: null, ...claims }).setProtectedHeader({ alg: "ES256", kid: "k1" }).setIssuer(CLOUD).setAudience("quenth-gate").setIssuedAt(now - 10).setExpirationTime(now + 600).sign(keys.privateKey);
}

/** The cloud: the key set, and a token for the claims given (none answers 401). */
function serveCloud(claims: () => Record<string, unknown> | null) {
  return installHttp(shell, async (request) => {
    const path = new URL(request.url).pathname;
    if (path === "/api/auth/jwks") return { status: 200, body: { keys: [jwk] } };
    if (path === "/api/auth/token") {
      const current = claims();
      return current === null ? { status: 401 } : { status: 200, body: { token: await token(current) } };
    }
    if (path === "/api/auth/sign-out") return { status: 200, body: {} };
    return { status: 404 };
  });
}

beforeEach(() => {
  shell.reset();
  answerBasics(shell, CLOUD);
  document.body.innerHTML = '<div id="app"></div>';
  localStorage.clear();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the onboarding frame", () => {
  it("marks the steps before, at and after the identity step, and shows the version", async () => {
    shell.answer("kv_get", null);
    const { wrapper } = await openStep(shell, "/setup/identity");
    const states = wrapper.findAll("[data-onb-step]").map((step) => [step.attributes("data-onb-step"), step.classes().find((name) => name.startsWith("is-"))]);
    expect(states).toEqual([
      ["welcome", "is-done"],
      ["register", "is-done"],
      ["identity", "is-active"],
      ["projects", "is-wait"],
      ["ai", "is-wait"],
      ["sources", "is-wait"],
      ["build", "is-wait"],
    ]);
    expect(wrapper.find("[data-onb-step=identity]").attributes("aria-current")).toBe("step");
    expect(wrapper.find("[data-onb-step=identity] .onb-step__sub").text()).toBe("Who it serves");
    expect(wrapper.find("[data-app-version]").text()).toBe("v0.6.2 (build 19)");
  });

  it("shows vdev when the version cannot be read", async () => {
    shell.fail("get_app_version", "transport: gone");
    const { wrapper } = await openStep(shell, "/setup/identity");
    expect(wrapper.find("[data-app-version]").text()).toBe("vdev");
  });
});

describe("the welcome step", () => {
  it("advances once for two quick presses of Begin", async () => {
    const { wrapper, router } = await openStep(shell, "/welcome");
    const begin = wrapper.find("[data-welcome-begin]");
    await Promise.all([begin.trigger("click"), begin.trigger("click")]);
    await flushPromises();
    expect(shell.calls("kv_set").filter((call) => JSON.stringify(call["key"]) === '["onboarding","progress","welcome"]')).toHaveLength(1);
    expect(router.currentRoute.value.path).toBe("/register");
  });

  it("opens its links in the browser, never in the page", async () => {
    shell.answer("open_external", null);
    const { wrapper, router } = await openStep(shell, "/register");
    await wrapper.find("[data-external-link]").trigger("click");
    await flushPromises();
    expect(shell.calls("open_external")).toEqual([{ url: "https://quenth.works/privacy/" }]);
    expect(router.currentRoute.value.path).toBe("/register");
  });
});

describe("the sign-in card", () => {
  it.each([
    ["signin", "Sign in"],
    ["signup", "Sign up"],
  ])("%s asks the program to open the browser in that mode", async (mode, label) => {
    shell.answer("auth_begin", null);
    const { wrapper } = await openStep(shell, "/register");
    const button = wrapper.findAll("[data-signin-mode]").find((entry) => entry.text() === label);
    await button?.trigger("click");
    await flushPromises();
    expect(shell.calls("auth_begin")).toEqual([{ mode }]);
  });

  it.each([
    [{ code: "network", message: "" }, "Couldn't open the sign-in page. Check your connection and try again."],
    ["transport: the browser is missing", "Couldn't open the sign-in page: transport: the browser is missing"],
  ])("a page that does not open (%j) says so and frees the buttons", async (error, sentence) => {
    shell.fail("auth_begin", error);
    const { wrapper } = await openStep(shell, "/register");
    await wrapper.find("[data-signin-mode=signin]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-signin-error]").text()).toBe(sentence);
    expect(wrapper.find("[data-signin-mode=signin]").attributes("disabled")).toBeUndefined();
  });

  it("finishes on signed-in with the new email, and stays in the entry phase without claims", async () => {
    let claims: Record<string, unknown> | null = { sub: "acct-1", email: "ann@example.com" };
    serveCloud(() => claims);
    const { wrapper } = await openStep(shell, "/login");
    shell.emit("signed-in");
    await vi.waitFor(() => expect(wrapper.find("[data-signin-email]").exists()).toBe(true));
    expect(wrapper.find(".signin__title").text()).toBe("You're signed in");
    expect(wrapper.find("[data-signin-email]").text()).toBe("Signed in as ann@example.com");

    // Another sign-in while signed in shows the new address.
    claims = { sub: "acct-1", email: "ann@work.example" };
    shell.emit("signed-in");
    await vi.waitFor(() => expect(wrapper.find("[data-signin-email]").text()).toBe("Signed in as ann@work.example"));

    claims = null;
    shell.emit("signed-in");
    await vi.waitFor(() => expect(wrapper.find("[data-signin-error]").exists()).toBe(true));
    expect(wrapper.find("[data-signin-error]").text()).toBe("Couldn't complete sign-in. Check your connection and try again.");
    expect(wrapper.find("[data-signin-phase]").attributes("data-signin-phase")).toBe("entry");
  });

  it("on #signout disables both buttons, forgets every source and ends on /login even when every call fails", async () => {
    shell
      .answer("sources_state", { sources: [{ id: "gmail" }, { id: "work" }] })
      .fail("sources_forget", "transport: gone")
      .fail("platform_fetch", "transport: gone")
      .fail("secret_delete", "transport: gone");
    let reloaded: string | undefined;
    let held: (() => void) | undefined;
    const { wrapper } = await openStep(shell, "/login#signout", {
      before: ({ account }) => {
        account.pageLocation.reload = (path: string) => {
          reloaded = path;
        };
        // The cloud sign-out is held, so the screen can be seen while it signs out.
        shell.on("platform_fetch", () => new Promise((_resolve, reject) => (held = () => reject("transport: gone"))));
      },
    });
    await vi.waitFor(() => expect(held).toBeDefined());
    expect(wrapper.find("[data-signin-signing-out]").text()).toBe("Signing out…");
    expect(wrapper.findAll("[data-signin-mode]").map((button) => button.attributes("disabled"))).toEqual(["", ""]);
    expect(shell.calls("sources_forget")).toEqual([{ id: "gmail" }, { id: "work" }]);
    held?.();
    await vi.waitFor(() => expect(reloaded).toBe("/login"));
  });
});

const SCHEDULE = ["briefing", "schedule"];
const IDENTITY = ["onboarding", "step", "identity"];

async function typeInto(wrapper: Awaited<ReturnType<typeof openStep>>["wrapper"], selector: string, value: string) {
  await wrapper.find(selector).setValue(value);
}

describe("the identity step", () => {
  it("saves the normalised record, the schedule and the run-book, then goes to projects", async () => {
    const { wrapper, kv, router } = await openStep(shell, "/setup/identity");
    await typeInto(wrapper, "[name=user_name]", "Ann Lee");
    await typeInto(wrapper, "[name=owns_and_decides]", "a\n\n b ");
    await typeInto(wrapper, "[name=work_end]", "");
    await wrapper.find("[data-identity-continue]").trigger("click");
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe("/setup/projects"));
    const record = kv.get(IDENTITY) as Record<string, unknown>;
    expect(record["owns_and_decides"]).toEqual(["a", "b"]);
    expect(record["user_name"]).toBe("Ann Lee");
    expect("working_hours" in record).toBe(false);
    expect(kv.get(SCHEDULE)).toEqual({ days: "weekdays", time: "08:00" });
    expect(String(kv.get(["tenant", "runbook"]))).toContain('name: "Ann Lee"');
  });

  it("joins the working hours with an en dash", async () => {
    const { wrapper, kv, router } = await openStep(shell, "/setup/identity");
    await wrapper.find("[data-identity-continue]").trigger("click");
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe("/setup/projects"));
    expect((kv.get(IDENTITY) as Record<string, unknown>)["working_hours"]).toBe("08:00–18:30");
  });

  it("asks for a briefing time when it was cleared, and stores nothing", async () => {
    const { wrapper, router } = await openStep(shell, "/setup/identity");
    await typeInto(wrapper, "[data-briefing-time]", "");
    await wrapper.find("[data-identity-continue]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-onb-error]").text()).toBe("Choose a time for your briefing.");
    expect(shell.calls("kv_set")).toEqual([]);
    expect(router.currentRoute.value.path).toBe("/setup/identity");
  });

  it("a failing save shows its sentence, announces it and focuses it", async () => {
    const { wrapper, router, announcer } = await openStep(shell, "/setup/identity");
    shell.fail("kv_set", "transport: disk full");
    await wrapper.find("[data-identity-continue]").trigger("click");
    await vi.waitFor(() => expect(wrapper.find("[data-onb-error]").text()).toBe("Couldn't save preferences — please try again."));
    await flushPromises();
    expect(announcer.liveRegions.assertive).toBe("Couldn't save preferences — please try again.");
    expect(document.activeElement).toBe(wrapper.find("[data-onb-error]").element);
    expect(router.currentRoute.value.path).toBe("/setup/identity");
  });

  it.each([
    ["untouched", false, { days: "weekends", time: "07:30" }],
    ["after the user changed the time", true, { days: "weekdays", time: "09:15" }],
  ])("a stored schedule of weekends at 07:30 shows when %s", async (_name, touchFirst, shown) => {
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const { wrapper } = await openStep(shell, "/setup/identity", {
      kv: [[SCHEDULE, { days: "weekends", time: "07:30" }]],
      before: (_modules, kv) => {
        // The stored schedule answers only once the test let it.
        shell.on("kv_get", async (args) => {
          if (JSON.stringify(args["key"]) === JSON.stringify(SCHEDULE)) await gate;
          return kv.get(args["key"] as string[]) ?? null;
        });
      },
    });
    if (touchFirst) await typeInto(wrapper, "[data-briefing-time]", "09:15");
    release();
    await flushPromises();
    const field = wrapper.find("[data-briefing-schedule]");
    expect({ days: (field.find("select").element as HTMLSelectElement).value, time: (field.find("input").element as HTMLInputElement).value }).toEqual(shown);
  });

  it("keeps a name typed before the claims arrive, and fills an empty one from them", async () => {
    localStorage.setItem("qw.claims.v1", JSON.stringify({ claims: { sub: "acct-1", email: "ann@example.com", org: null, iss: CLOUD, aud: "quenth-gate", iat: 1, exp: 2, name: " Ann Lee " }, cachedAt: 0 }));
    let release: () => void = () => {};
    const config = new Promise<void>((resolve) => (release = resolve));
    shell.on("get_app_config", async () => {
      await config;
      return { cloudAuthUrl: CLOUD, ingestLookbackDays: 7 };
    });
    const typed = await openStep(shell, "/setup/identity");
    await typeInto(typed.wrapper, "[name=user_name]", "Annie");
    release();
    await flushPromises();
    expect((typed.wrapper.find("[name=user_name]").element as HTMLInputElement).value).toBe("Annie");
    typed.wrapper.unmount();

    shell.answer("get_app_config", { cloudAuthUrl: CLOUD, ingestLookbackDays: 7 });
    const empty = await openStep(shell, "/setup/identity");
    await flushPromises();
    expect((empty.wrapper.find("[name=user_name]").element as HTMLInputElement).value).toBe("Ann Lee");
  });
});

describe("the projects step", () => {
  const PROJECTS = ["onboarding", "step", "projects"];

  function acceptTracking(refuse: Record<string, string> = {}) {
    shell.on("kl_act", (args) => {
      const label = String((args["act"] as { label?: string }).label);
      if (label in refuse) throw { kind: "rejected", message: refuse[label] };
      return { intent_id: `i-${label}`, outputs: {} };
    });
  }

  it.each([
    ["three empty rows", []],
    ["a row with only a description", [["", "what it is"]]],
    ["a label of spaces only with no description, and nothing else", [["   ", ""]]],
  ])("%s → A project needs a name", async (_name, filled) => {
    acceptTracking();
    const { wrapper, router } = await openStep(shell, "/setup/projects");
    const rows = wrapper.findAll("[data-project-row]");
    for (const [index, [label, description]] of (filled as [string, string][]).entries()) {
      await rows[index]?.find(`[name=project_label_${index + 1}]`).setValue(label);
      await rows[index]?.find(`[name=project_description_${index + 1}]`).setValue(description);
    }
    await wrapper.find("[data-projects-continue]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-onb-error]").text()).toBe("A project needs a name");
    expect(shell.calls("kl_act")).toEqual([]);
    expect(router.currentRoute.value.path).toBe("/setup/projects");
  });

  it("lists every refusal on one line, and Continue again sends every project again", async () => {
    acceptTracking({ Alpha: "e1", Beta: "e2" });
    const { wrapper, router, kv } = await openStep(shell, "/setup/projects");
    await wrapper.find("[name=project_label_1]").setValue("Alpha");
    await wrapper.find("[name=project_label_2]").setValue(" Gamma ");
    await wrapper.find("[name=project_description_2]").setValue(" the third ");
    await wrapper.find("[name=project_label_3]").setValue("Beta");
    await wrapper.find("[data-projects-continue]").trigger("click");
    await vi.waitFor(() => expect(wrapper.find("[data-onb-error]").text()).toBe("Alpha: e1 Beta: e2"));
    const sent = () => shell.calls("kl_act").map((call) => call["act"]);
    const track = (fields: object) => ({ act: "track-project", ...fields });
    expect(sent()).toEqual([track({ label: "Alpha" }), track({ label: "Gamma", description: "the third" }), track({ label: "Beta" })]);

    acceptTracking();
    await wrapper.find("[data-projects-continue]").trigger("click");
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe("/setup/ai"));
    expect(sent()).toHaveLength(6);
    expect(kv.get(PROJECTS)).toEqual({ projects: [{ label: "Alpha" }, { label: "Gamma", description: "the third" }, { label: "Beta" }] });
  });

  it.each([
    ["two saved, padded to three", 2, 3],
    ["five saved show five", 5, 5],
  ])("coming back: %s", async (_name, saved, shown) => {
    const projects = Array.from({ length: saved }, (_, index) => (index === 0 ? { label: `P${index}`, description: "d" } : { label: `P${index}` }));
    const { wrapper } = await openStep(shell, "/setup/projects", { kv: [[PROJECTS, { projects }]] });
    const labels = wrapper.findAll("[data-project-row] [name^=project_label_]").map((input) => (input.element as HTMLInputElement).value);
    expect(labels).toHaveLength(shown);
    expect(labels.slice(0, saved)).toEqual(projects.map((project) => project.label));
    expect((wrapper.find("[name=project_description_1]").element as HTMLInputElement).value).toBe("d");
  });
});
