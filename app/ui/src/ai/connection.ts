// The AI provider the knowledge layer uses: the owner's own (Anthropic, Bedrock or an
// OpenAI-compatible server) or the account's AI service. Keys travel only inside
// `secret_set`; the "ai" secret's metadata is what the program reads when it starts
// the runtime. An own provider is never silently replaced by the account's service:
// only the user's own choice (`useAccountAi`) replaces it.

import { loadAppConfig } from "../platform/config";
import { credentialFetch } from "../platform/fetch";
import { platform, type Credential } from "../platform/platform";
import { currentAccount } from "../session/account";
import { cachedClaims, claimsClient, type Claims } from "../session/claims";
import { isSigningOut, isSimulated } from "../session/context";
import { addressProblem, isLocalNetwork, isThisComputer, parseAddress } from "./address";
import {
  ANTHROPIC_MODEL_ID,
  BEDROCK_MODEL_ID,
  HOSTED_MODEL_LABEL,
  LOCAL_MODEL_LABEL,
  probeAnthropic,
  probeOpenAiCompatible,
  type FetchLike,
  type ProbeResult,
} from "./probe";

export type OwnProvider = "anthropic" | "bedrock" | "openai_compatible";
export const OWN_PROVIDERS: readonly OwnProvider[] = ["anthropic", "bedrock", "openai_compatible"];

export const PROVIDERS: readonly { value: OwnProvider; title: string; description: string }[] = [
  { value: "anthropic", title: "Anthropic", description: "api.anthropic.com" },
  { value: "bedrock", title: "AWS Bedrock", description: "Your AWS account and region" },
  { value: "openai_compatible", title: "OpenAI-compatible", description: "OpenRouter, Ollama, vLLM, llama.cpp" },
];

export const BEDROCK_REGIONS: readonly { value: string; label: string }[] = [
  { value: "us-east-1", label: "us-east-1 (N. Virginia)" },
  { value: "us-east-2", label: "us-east-2 (Ohio)" },
  { value: "us-west-2", label: "us-west-2 (Oregon)" },
  { value: "ca-central-1", label: "ca-central-1 (Canada Central)" },
  { value: "eu-central-1", label: "eu-central-1 (Frankfurt)" },
  { value: "eu-west-1", label: "eu-west-1 (Ireland)" },
  { value: "eu-west-2", label: "eu-west-2 (London)" },
  { value: "eu-west-3", label: "eu-west-3 (Paris)" },
  { value: "eu-north-1", label: "eu-north-1 (Stockholm)" },
  { value: "ap-northeast-1", label: "ap-northeast-1 (Tokyo)" },
  { value: "ap-southeast-2", label: "ap-southeast-2 (Sydney)" },
];

export const ANTHROPIC_ENDPOINT = "https://api.anthropic.com";
export const ACCOUNT_AI_FRESH_MS = 3_600_000;
export const RECONCILE_EVERY_MS = 900_000;
export const RECONCILE_NAVIGATION_SPACING_MS = 60_000;
export const OWN_PROVIDER_MARK_KEY = ["ai", "source"] as const;

export interface ProviderInput {
  provider: OwnProvider;
  apiKey: string;
  region?: string;
  baseUrl?: string;
}

export interface AiConfig {
  configured: boolean;
  provider: string | null;
  unsupported: boolean;
  model?: string;
  endpoint?: string;
  region?: string;
}

export type SaveAnswer = { valid: true; warning?: string };
export type ConnectAnswer = { valid: true; warning?: string } | { valid: false; error: string };
export type ReconcileAnswer =
  | { action: "skipped" }
  | { action: "unchanged" }
  | { action: "connected"; warning?: string }
  | { action: "failed"; error: string };

const START_WARNING = "Connected, but the knowledge layer couldn't start right now — it will use your key on next launch.";
const DISCONNECT_WARNING = "Disconnected, but the knowledge layer couldn't restart right now — it will run without your key on next launch.";

export function modelLabel(provider: string): string {
  return provider === "openai_compatible" ? LOCAL_MODEL_LABEL : HOSTED_MODEL_LABEL;
}

export function bedrockEndpoint(region: string): string {
  return `https://bedrock-runtime.${region}.amazonaws.com/anthropic`;
}

function openAiEndpoint(input: ProviderInput): string {
  return (input.baseUrl ?? "").trim().replace(/\/+$/, "");
}

function isLocalAddress(text: string): boolean {
  const address = parseAddress(text);
  return address !== null && isLocalNetwork(address);
}

export function providerEndpoint(input: ProviderInput): string {
  if (input.provider === "anthropic") return ANTHROPIC_ENDPOINT;
  if (input.provider === "bedrock") return bedrockEndpoint(input.region ?? "");
  return openAiEndpoint(input);
}

export function providerCredential(input: ProviderInput): Credential {
  const key = input.apiKey.trim();
  if (input.provider !== "openai_compatible") return { kind: "bearer", token: key, header: "x-api-key", scheme: "" };
  return { kind: "bearer", token: isLocalAddress(input.baseUrl ?? "") ? "" : key };
}

export function validateProviderInput(input: ProviderInput): string | null {
  if (input.provider === "bedrock" && !BEDROCK_REGIONS.some((region) => region.value === input.region)) return "Choose a region from the list.";
  if (input.provider === "openai_compatible") {
    const problem = addressProblem(input.baseUrl ?? "");
    if (problem !== null) return problem;
    if (isLocalAddress(input.baseUrl ?? "")) return null;
    return input.apiKey.trim() === "" ? "Enter the API key for this server." : null;
  }
  return input.apiKey.trim() === "" ? "Enter your API key." : null;
}

export async function testProvider(input: ProviderInput, signal?: AbortSignal): Promise<ProbeResult> {
  const problem = validateProviderInput(input);
  if (problem !== null) return { ok: false, error: problem };
  const endpoint = providerEndpoint(input);
  const probe = (fetcher: FetchLike) =>
    input.provider === "openai_compatible"
      ? probeOpenAiCompatible(fetcher, endpoint, signal)
      : probeAnthropic(fetcher, endpoint, input.provider === "bedrock" ? BEDROCK_MODEL_ID : ANTHROPIC_MODEL_ID, signal);
  const address = parseAddress(endpoint);
  if (input.provider === "openai_compatible" && address !== null && isThisComputer(address)) return probe(credentialFetch());
  try {
    await platform.secrets.set("ai_probe", providerCredential(input), { provider: input.provider, endpoint });
    return await probe(credentialFetch("ai_probe"));
  } finally {
    await platform.secrets.delete("ai_probe").catch(() => {});
  }
}

async function readMark(): Promise<{ source?: unknown; sub?: unknown } | null> {
  const value = await platform.store.get<{ source?: unknown; sub?: unknown }>(OWN_PROVIDER_MARK_KEY);
  return typeof value === "object" && value !== null ? value : null;
}

async function markIsSet(sub: string): Promise<boolean> {
  const mark = await readMark();
  return mark?.source === "own" && mark.sub === sub;
}

/** Whether the own-provider mark is set for this account. */
export function ownProviderMarked(sub: string): Promise<boolean> {
  return markIsSet(sub);
}

async function restartRuntime(warning: string): Promise<string | undefined> {
  try {
    await platform.runtime.reconfigure("ai");
    return undefined;
  } catch {
    return warning;
  }
}

async function storeOwnProvider(input: ProviderInput, probe: ProbeResult): Promise<SaveAnswer> {
  const meta: Record<string, unknown> = { provider: input.provider, endpoint: providerEndpoint(input), model: probe.ok ? probe.model : "" };
  if (input.provider === "bedrock") meta["region"] = input.region;
  if (input.provider === "openai_compatible") meta["thinking_off"] = probe.ok && probe.reasoningEffortNone === true ? "reasoning_effort" : "template";
  await platform.secrets.set("ai", providerCredential(input), meta);
  const warning = await restartRuntime(START_WARNING);
  return warning === undefined ? { valid: true } : { valid: true, warning };
}

/**
 * Stores the own provider under the own-provider mark of `accountId`, so no reconcile
 * replaces it. A failed save takes back a mark this call set.
 */
async function saveMarked(input: ProviderInput, probe: ProbeResult, accountId: string | null): Promise<SaveAnswer> {
  if (accountId === null || accountId === "") return storeOwnProvider(input, probe);
  const hadMark = await markIsSet(accountId);
  await platform.store.set(OWN_PROVIDER_MARK_KEY, { source: "own", sub: accountId });
  let answer: SaveAnswer | undefined;
  try {
    answer = await storeOwnProvider(input, probe);
    return answer;
  } finally {
    if (answer?.valid !== true && !hadMark) await platform.store.delete(OWN_PROVIDER_MARK_KEY).catch(() => {});
  }
}

/** Every own save is marked: by the claims' account, else the open account. */
export function saveProvider(input: ProviderInput, probe: ProbeResult): Promise<SaveAnswer> {
  return saveMarked(input, probe, cachedClaims()?.sub ?? currentAccount()?.id ?? null);
}

export function saveOwnProvider(input: ProviderInput, probe: ProbeResult, accountId: string): Promise<SaveAnswer> {
  return saveMarked(input, probe, accountId);
}

function endpointHost(endpoint: string): string {
  const address = parseAddress(endpoint);
  if (address !== null) return address.host;
  return endpoint.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "").replace(/\/.*$/, "");
}

export async function connectAccountAi(moment: number, accountId: string): Promise<ConnectAnswer> {
  const config = await loadAppConfig();
  const response = await platform.fetch({ url: `${config.cloudAuthUrl}/me/ai-credential`, credential: "session" });
  let body: Record<string, unknown> = {};
  try {
    const parsed: unknown = await response.json();
    if (typeof parsed === "object" && parsed !== null) body = parsed as Record<string, unknown>;
  } catch {
    // An unreadable answer: handled as a failure below.
  }
  if (!response.ok) {
    return { valid: false, error: typeof body["error"] === "string" ? body["error"] : `The account's AI service did not connect (HTTP ${response.status}).` };
  }
  const token = body["relay_token"];
  const endpoint = body["endpoint"];
  if (typeof token !== "string" || typeof endpoint !== "string") return { valid: false, error: "The account's AI service sent no usable credential." };
  await platform.secrets.set("ai", { kind: "bearer", token }, { provider: "company", endpoint: endpointHost(endpoint), minted_at: String(moment), sub: accountId });
  const warning = await restartRuntime(START_WARNING);
  return warning === undefined ? { valid: true } : { valid: true, warning };
}

/** The user's own choice of the account's service: the only way an own provider is replaced. */
export async function useAccountAi(accountId: string): Promise<ConnectAnswer> {
  const answer = await connectAccountAi(Date.now(), accountId);
  if (answer.valid) await platform.store.delete(OWN_PROVIDER_MARK_KEY);
  return answer;
}

export async function disconnectAi(): Promise<{ warning?: string }> {
  await platform.secrets.delete("ai");
  await platform.secrets.delete("ai_probe").catch(() => {});
  try {
    await platform.runtime.reconfigure();
    return {};
  } catch {
    return { warning: DISCONNECT_WARNING };
  }
}

export async function readAiConfig(): Promise<AiConfig> {
  const status = await platform.secrets.status("ai");
  const meta = status.meta ?? {};
  const provider = typeof meta["provider"] === "string" ? meta["provider"] : null;
  const own = (OWN_PROVIDERS as readonly unknown[]).includes(provider);
  const config: AiConfig = {
    configured: status.configured === true,
    provider,
    unsupported: status.configured === true && !own && provider !== "company",
  };
  if (own) {
    for (const name of ["model", "endpoint", "region"] as const) if (typeof meta[name] === "string") config[name] = meta[name];
  }
  return config;
}

export async function reconcileAccountAi(claims: Claims | null, clock: () => number = Date.now): Promise<ReconcileAnswer> {
  try {
    if (claims === null) return { action: "skipped" };
    const status = await platform.secrets.status("ai");
    const meta = status.meta ?? {};
    const provider = meta["provider"];
    // An own provider is never replaced here, marked or not: only `useAccountAi` does that.
    if (status.configured && (OWN_PROVIDERS as readonly unknown[]).includes(provider)) return { action: "unchanged" };
    const minted = Number(meta["minted_at"]);
    const age = clock() - minted;
    const fresh = status.configured && provider === "company" && meta["sub"] === claims.sub && Number.isFinite(minted) && age >= 0 && age < ACCOUNT_AI_FRESH_MS;
    if (await markIsSet(claims.sub)) {
      if (fresh) return { action: "unchanged" };
      await platform.store.delete(OWN_PROVIDER_MARK_KEY);
    }
    if (fresh) return { action: "unchanged" };
    const answer = await connectAccountAi(clock(), claims.sub);
    if (!answer.valid) return { action: "failed", error: answer.error };
    return answer.warning === undefined ? { action: "connected" } : { action: "connected", warning: answer.warning };
  } catch (error) {
    return { action: "failed", error: error instanceof Error ? error.message : String(error) };
  }
}

let reconcileStartedAt = Number.NEGATIVE_INFINITY;
let loopStarted = false;

async function reconcileOnce(): Promise<void> {
  reconcileStartedAt = Date.now();
  try {
    const client = await claimsClient();
    const answer = await reconcileAccountAi(await client.ensureFreshClaims());
    if (answer.action === "failed") console.warn(`AI service reconcile failed: ${answer.error}`);
  } catch (error) {
    console.warn("AI service reconcile failed:", error);
  }
}

function documentVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState === "visible";
}

export function startAiReconcile(): void {
  if (loopStarted) return;
  loopStarted = true;
  void reconcileOnce();
  setInterval(() => {
    if (documentVisible()) void reconcileOnce();
  }, RECONCILE_EVERY_MS);
}

export function aiReconcileOnNavigation(): void {
  if (isSimulated() || isSigningOut()) return;
  if (Date.now() - reconcileStartedAt < RECONCILE_NAVIGATION_SPACING_MS) return;
  void reconcileOnce();
}
