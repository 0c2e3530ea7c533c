// @vitest-environment happy-dom
// The account page over FakeShell: its tabs in a simulated and a signed-in context, the
// account card's sign-out and deletion (the cloud answered through `platform_fetch`),
// the AI service panel with the own key kept until the confirmed switch, and the
// profile, projects, ask-type and start-at-login panels with exact invoke payloads.

import { shell } from "../support/installed-shell";
import { flushPromises } from "@vue/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { h } from "vue";
import UserView from "../../src/components/account/UserView.vue";
import AiPanel from "../../src/components/account/AiPanel.vue";
import { reconcileAccountAi } from "../../src/ai/connection";
import type { AiConfig } from "../../src/ai/connection";
import { pageLocation } from "../../src/session/account";
import { CLAIMS_ITEM, type Claims } from "../../src/session/claims";
import { loadContext } from "../../src/session/context";
import { answerMain, fixtureView, mountMain } from "../support/main-page";
import { installHttp, installKv, type HttpAnswer, type KvTable } from "../support/page-peer";

const CLOUD = "https://cloud.test";
const CLAIMS: Claims = { sub: "acct-1", email: "ada@example.com", org: "Analytical Engines", iss: CLOUD, aud: "quenth-gate", iat: 1, exp: 4_000_000_000, name: "Ada Lovelace" };

let kv: KvTable;
let deletion: HttpAnswer;
const secrets = new Map<string, { credential: unknown; meta: Record<string, unknown> }>();

function signIn(claims: Claims | null = CLAIMS): void {
  if (claims === null) localStorage.removeItem(CLAIMS_ITEM);
  else localStorage.setItem(CLAIMS_ITEM, JSON.stringify({ claims, cachedAt: Date.now() }));
}

async function context(kind: "sim" | "real"): Promise<void> {
  shell.answer("context_get", { kind, label: kind === "sim" ? "Simulated" : "Main", as_of_iso: "2026-03-10T12:00:00Z", owner: kind === "sim" ? { name: "Sim Owner", address: "sim@example.com" } : undefined });
  await loadContext();
}

const open = async (path = "/user") => mountMain(() => h(UserView), path);
// The page's own acts: the profile reconciliation's claims are left out.
const acts = () => shell.calls("kl_act").map((call) => call["act"] as Record<string, unknown>).filter((act) => act["act"] !== "author-subject-claim" && act["act"] !== "retract-subject-claim");

beforeEach(async () => {
  shell.reset();
  answerMain(shell);
  shell
    .answer("get_app_config", { cloudAuthUrl: CLOUD, ingestLookbackDays: 7 })
    .answer("kl_health", { mode: "live" })
    .answer("kl_stats", { records: 10, byType: { "entity-claim": 4 }, identities: 2 })
    .answer("autostart_status", { supported: true, enabled: false })
    .answer("runtime_reconfigure", null)
    .on("secret_set", (args) => void secrets.set(String(args["name"]), { credential: args["credential"], meta: args["meta"] as Record<string, unknown> }))
    .on("secret_delete", (args) => void secrets.delete(String(args["name"])))
    .on("secret_status", (args) => {
      const secret = secrets.get(String(args["name"]));
      return secret === undefined ? { configured: false } : { configured: true, meta: secret.meta };
    });
  secrets.clear();
  kv = installKv(shell, [[["onboarding", "step", "identity"], { user_name: "Ada Lovelace", user_role: "Lead", user_org: "Engines", owns_and_decides: ["Pricing"], work_start: "09:00", work_end: "17:00" }]]);
  deletion = { status: 200, body: {} };
  installHttp(shell, (request) => {
    if (request.url === `${CLOUD}/api/auth/delete-user`) return deletion;
    if (request.url === `${CLOUD}/me/ai-credential`) return { status: 200, body: { relay_token: "relay-1", endpoint: "https://relay.cloud.test/v1" } };
    return { status: 404 };
  });
  await context("real");
  signIn();
  document.body.innerHTML = '<div id="app"></div>';
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  localStorage.clear();
});

describe("the page and its tabs", () => {
  it("in a simulated context, tab=sources shows the Profile tab and the seat note", async () => {
    await context("sim");
    signIn(null);
    const { wrapper } = await open("/user?tab=sources");
    expect(wrapper.findAll("[data-tab]").map((tab) => tab.text())).toEqual(["Profile", "Preferences", "Diagnostics"]);
    expect(wrapper.find("[data-user-pane]").attributes("data-user-pane")).toBe("profile");
    expect(wrapper.find("[data-tab=profile]").attributes("aria-selected")).toBe("true");
    expect(wrapper.find("[data-masthead-sim]").text()).toBe("A simulated seat: nobody is signed in in this window, and nothing here reaches the network.");
    await context("real");
  });

  it("without claims outside a simulation shows the empty state", async () => {
    signIn(null);
    const { wrapper } = await open();
    expect(wrapper.find(".empty-state").text()).toBe("Account details load here.");
  });

  it("selecting a tab replaces the route, keeps other keys and drops tab for profile", async () => {
    const { wrapper, router } = await open("/user?tab=diagnostics&x=1");
    const before = window.history.length;
    await wrapper.find("[data-tab=preferences]").trigger("click");
    await flushPromises();
    expect(router.currentRoute.value.fullPath).toBe("/user?tab=preferences&x=1");
    await wrapper.find("[data-tab=preferences]").trigger("keydown", { key: "Home" });
    await flushPromises();
    expect(router.currentRoute.value.fullPath).toBe("/user?x=1");
    expect(window.history.length).toBe(before);
    expect(wrapper.find("[data-masthead-name]").text()).toBe("Ada Lovelace");
    expect(wrapper.find("[data-masthead-subline]").text()).toBe("Lead · Engines");
    expect(wrapper.find("[data-status-item=runtime]").text()).toBe("Runtime live");
  });
});

describe("the account card", () => {
  const openAccount = async () => {
    const mounted = await open("/user?tab=account");
    await mounted.wrapper.find("[data-delete-account]").trigger("click");
    await flushPromises();
    return mounted;
  };

  it("accepts the address in other case with blanks, and a deletion loads /login#signout", async () => {
    const reload = vi.spyOn(pageLocation, "reload").mockImplementation(() => {});
    const { wrapper } = await openAccount();
    expect(wrapper.find("[data-account-email]").text()).toBe("ada@example.com");
    await wrapper.find("[data-delete-input]").setValue("ada@example.org");
    await wrapper.find("[data-delete-confirm]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-delete-mismatch]").text()).toBe("Type your email exactly to confirm.");
    expect(wrapper.find("[data-delete-prompt]").exists()).toBe(true);
    await wrapper.find("[data-delete-input]").setValue(" ADA@example.com ");
    await wrapper.find("[data-delete-confirm]").trigger("click");
    await flushPromises();
    expect(shell.calls("platform_fetch").map((call) => (call["req"] as { url: string; method: string }))).toEqual([
      expect.objectContaining({ url: `${CLOUD}/api/auth/delete-user`, method: "POST", credential: "session" }),
    ]);
    expect(reload.mock.calls).toEqual([["/login#signout"]]);
  });

  it("a reauth answer shows the warning alert and leaves the owner signed in", async () => {
    const reload = vi.spyOn(pageLocation, "reload").mockImplementation(() => {});
    deletion = { status: 400, body: { code: "SESSION_EXPIRED" } };
    const { wrapper } = await openAccount();
    await wrapper.find("[data-delete-input]").setValue("ada@example.com");
    await wrapper.find("[data-delete-confirm]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-account-alert=warning] h2").text()).toBe("⚠ Sign in again first");
    expect(wrapper.find("[data-account-alert=warning] p").text()).toBe("To confirm it is you, sign out, sign in again, then delete the account within 15 minutes.");
    expect(reload).not.toHaveBeenCalled();
  });

  it("a failed deletion shows the error alert; cancelling sends nothing; sign out leaves for the sign-in page", async () => {
    const reload = vi.spyOn(pageLocation, "reload").mockImplementation(() => {});
    deletion = { status: 500, body: { message: "The cloud is down." } };
    const { wrapper } = await openAccount();
    await wrapper.find("[data-delete-keep]").trigger("click");
    await flushPromises();
    expect(shell.calls("platform_fetch")).toEqual([]);
    await wrapper.find("[data-delete-account]").trigger("click");
    await flushPromises();
    await wrapper.find("[data-delete-input]").setValue("ada@example.com");
    await wrapper.find("[data-delete-confirm]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-account-alert=error] p").text()).toBe("The cloud is down.");
    await wrapper.find("[data-alert-ok]").trigger("click");
    await wrapper.find("[data-sign-out]").trigger("click");
    expect(reload.mock.calls).toEqual([["/login#signout"]]);
  });
});

describe("the AI service panel", () => {
  const status = (fields: Partial<AiConfig>): AiConfig => ({ configured: true, provider: "anthropic", unsupported: false, ...fields });
  const ownSecret = (meta: Record<string, unknown>) => secrets.set("ai", { credential: { kind: "bearer", token: "sk-own" }, meta });
  const mark = () => kv.set(["ai", "source"], { source: "own", sub: "acct-1" });
  const panel = async (ai: AiConfig | null) => (await mountMain(() => h(AiPanel, { aiStatus: ai, accountId: "acct-1" }), "/user")).wrapper;

  it("shows only the checking line while the stored choice is read", async () => {
    let release: () => void = () => {};
    // Only the mark waits: the page's other reads answer as the table has them.
    shell.on("kv_get", (args) =>
      JSON.stringify(args["key"]) === '["ai","source"]' ? new Promise((resolve) => (release = () => resolve({ source: "own", sub: "acct-1" }))) : (kv.get(args["key"] as string[]) ?? null),
    );
    const wrapper = await panel(status({}));
    expect(wrapper.find("[data-ai-checking]").text()).toBe("Checking your AI service…");
    expect(wrapper.find("[data-ai-option]").exists()).toBe(false);
    release();
    await flushPromises();
    expect(wrapper.find("[data-ai-checking]").exists()).toBe(false);
    expect(wrapper.find("[data-ai-option=own] [data-ai-in-use]").exists()).toBe(true);
  });

  it.each([
    [{ provider: "openai_compatible", endpoint: "http://127.0.0.1:8000/v1" }, "Zelto reads your mail with Qwen3.8-27B on your server at 127.0.0.1:8000."],
    [{ provider: "openai_compatible", endpoint: "https://ai.example.com/v1" }, "Zelto reads your mail with Qwen3.8-27B on your server at ai.example.com. Enter a new key below to replace it."],
    [{ provider: "bedrock" }, "Zelto reads your mail with Claude Haiku 4.5 on AWS Bedrock in your region. Enter a new key below to replace it."],
    [{ provider: "bedrock", region: "eu-central-1" }, "Zelto reads your mail with Claude Haiku 4.5 on AWS Bedrock in eu-central-1. Enter a new key below to replace it."],
  ])("%j in use reads %s", async (fields, sentence) => {
    mark();
    const wrapper = await panel(status(fields as Partial<AiConfig>));
    expect(wrapper.find("[data-ai-in-use-sentence]").text()).toBe(sentence);
  });

  it("the account's service sends nothing until confirmed; Keep returns to the own option; the switch replaces the key", async () => {
    mark();
    ownSecret({ provider: "anthropic", endpoint: "https://api.anthropic.com", model: "claude-haiku-4-5" });
    const wrapper = await panel(status({}));
    await wrapper.find("[data-ai-option=account]").trigger("click");
    expect(wrapper.find("[data-ai-confirm] p").text()).toBe("Your own key is deleted from this computer, and your account's AI service reads your mail from now on.");
    expect(shell.calls("secret_set")).toEqual([]);
    expect(shell.calls("platform_fetch")).toEqual([]);
    await wrapper.find("[data-ai-keep]").trigger("click");
    expect(wrapper.find("[data-ai-option=own]").attributes("aria-checked")).toBe("true");
    expect(wrapper.find("[data-ai-confirm]").exists()).toBe(false);
    await wrapper.find("[data-ai-choose-account]").trigger("click");
    await wrapper.find("[data-ai-use-account]").trigger("click");
    await flushPromises();
    expect(shell.calls("secret_set").map((call) => (call["meta"] as Record<string, unknown>)["provider"])).toEqual(["company"]);
    expect(kv.get(["ai", "source"])).toBeUndefined();
    expect(wrapper.find("[data-ai-said]").text()).toBe("Your account's AI service reads your mail now.");
    expect(document.activeElement).toBe(wrapper.find("[data-ai-said]").element);
  });

  it("an own save is marked for the account, and a reconcile tick then leaves the own secret in place", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    installHttp(shell, (request) => {
      if (request.url.startsWith("https://api.anthropic.com")) return { status: 200, body: { id: "msg" } };
      if (request.url === `${CLOUD}/me/ai-credential`) return { status: 200, body: { relay_token: "relay-1", endpoint: "https://relay.cloud.test/v1" } };
      return { status: 404 };
    });
    const wrapper = await panel(status({ configured: false, provider: null }));
    await wrapper.find("[data-ai-option=own]").trigger("click");
    await wrapper.find("[data-ai-key]").setValue("sk-ant-own");
    await vi.advanceTimersByTimeAsync(800);
    await flushPromises();
    await wrapper.find("[data-ai-save-switch]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-ai-said]").text()).toBe("Saved.");
    expect(kv.get(["ai", "source"])).toEqual({ source: "own", sub: "acct-1" });
    expect(secrets.get("ai")?.meta["provider"]).toBe("anthropic");
    expect(await reconcileAccountAi(CLAIMS)).toEqual({ action: "unchanged" });
    expect(secrets.get("ai")?.meta["provider"]).toBe("anthropic");
    expect(shell.calls("secret_set").filter((call) => call["name"] === "ai").length).toBe(1);
  });
});

describe("the profile and projects panels", () => {
  it("stores only the trimmed, non-empty lines and says when no handle teaches the engine", async () => {
    signIn({ ...CLAIMS, email: "" });
    const { wrapper } = await open();
    await vi.waitFor(() => expect(wrapper.find("[data-profile-save]").attributes("disabled")).toBeUndefined());
    expect((wrapper.find("[data-profile-owns]").element as HTMLTextAreaElement).value).toBe("Pricing");
    await wrapper.find("[data-profile-owns]").setValue("  Pricing  \n\n   \n Hiring \n");
    await wrapper.find("[data-profile-save]").trigger("click");
    await vi.waitFor(() => expect(kv.get(["onboarding", "progress", "identity"])).toBe("done"));
    expect(kv.get(["onboarding", "step", "identity"])).toEqual({
      user_name: "Ada Lovelace",
      user_role: "Lead",
      user_org: "Engines",
      owns_and_decides: ["Pricing", "Hiring"],
      work_start: "09:00",
      work_end: "17:00",
      working_hours: "09:00–17:00",
    });
    expect(kv.get(["onboarding", "progress", "identity"])).toBe("done");
    await vi.waitFor(() => expect(wrapper.find("[data-profile-status]").text()).toBe("Saved; sign in to teach the engine"));
  });

  it("lists an added project under the slug its act answers, and an untracked one disappears at once", async () => {
    shell.on("kl_act", (args) => ((args["act"] as { act?: unknown }).act === "track-project" ? { outputs: { slug: "q3-pricing-rollout" } } : { outputs: {} }));
    const { wrapper } = await open();
    const before = wrapper.findAll("[data-project-row]").map((row) => row.attributes("data-project-row"));
    expect(before.length).toBeGreaterThan(0);
    await wrapper.find("[data-add-label]").setValue("  Q3 pricing  ");
    await wrapper.find("[data-add-project]").trigger("click");
    await flushPromises();
    expect(acts().at(-1)).toEqual({ act: "track-project", label: "Q3 pricing" });
    expect(wrapper.find("[data-project-row=q3-pricing-rollout]").exists()).toBe(true);
    expect(wrapper.find("[data-project-row='Q3 pricing']").exists()).toBe(false);
    const slug = before[0]!;
    await wrapper.find(`[data-project-row=${slug}] [data-project-untrack]`).trigger("click");
    await flushPromises();
    await wrapper.find("[data-confirm-ok]").trigger("click");
    await flushPromises();
    expect(acts().at(-1)).toEqual({ act: "untrack-project", slug });
    expect(wrapper.find(`[data-project-row=${slug}]`).exists()).toBe(false);
  });

  it("a blank name is refused on the form without an act", async () => {
    const { wrapper } = await open();
    await wrapper.find("[data-add-project]").trigger("click");
    expect(wrapper.find("[data-add-error]").text()).toBe("A project needs a name");
    expect(acts()).toEqual([]);
  });
});

describe("the preferences tab", () => {
  it("switching spam on without served ask types sends the seven defaults plus spam, in order", async () => {
    const served = fixtureView();
    delete served["askTypes"];
    shell.answer("kl_view", served);
    const { wrapper } = await open("/user?tab=preferences");
    await wrapper.find("[data-ask-type=spam] [role=switch]").trigger("click");
    await flushPromises();
    expect(acts()).toEqual([{ act: "set-ask-types", types: ["my-organization", "known", "outside-organization", "personal", "institution", "automated", "group", "spam"] }]);
  });

  it("a failing start-at-login change shows its sentence and re-reads the switch", async () => {
    shell.fail("autostart_set", "transport: the desktop file could not be written");
    const { wrapper } = await open("/user?tab=preferences");
    const toggle = wrapper.find("[data-preferences-panel] [role=switch]");
    await toggle.trigger("click");
    await flushPromises();
    expect(shell.calls("autostart_set")).toEqual([{ enabled: true }]);
    expect(wrapper.find("[data-autostart-error]").text()).toBe("⚠ Couldn’t change start at login — the previous setting is kept.");
    expect(shell.calls("autostart_status").length).toBe(2);
    expect(wrapper.find("[data-preferences-panel] [role=switch]").attributes("aria-checked")).toBe("false");
  });

  it("hides start at login where it is not supported", async () => {
    shell.answer("autostart_status", { supported: false, enabled: false });
    const { wrapper } = await open("/user?tab=preferences");
    expect(wrapper.find("[data-preferences-panel]").exists()).toBe(false);
  });
});
