// The key test: a probe proving that a provider accepts the key and that the required
// model answers. Every failure is a sentence for the user in the result; the probe
// never throws for a provider's answer.

import { addressProblem, hostLabel, isLocalNetwork, parseAddress, serverBase } from "./address";

export const PROBE_TIMEOUT_MS = 15_000;
export const MAX_DETAIL = 200;

export const HOSTED_MODEL_LABEL = "Claude Haiku 4.5";
export const LOCAL_MODEL_LABEL = "Qwen3.8-27B";
export const ANTHROPIC_MODEL_ID = "claude-haiku-4-5";
export const BEDROCK_MODEL_ID = "anthropic.claude-haiku-4-5";
export const LOCAL_MODEL = /qwen3\.8\D*27b/i;

export type ProbeResult = { ok: true; model: string; ms: number; reasoningEffortNone?: true } | { ok: false; error: string };

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

type Answer = { response: Response } | { failed: ProbeResult & { ok: false } };

/** One request with its own time limit; the outer signal aborts it too. */
async function timedRequest(fetcher: FetchLike, url: string, init: RequestInit, host: string, outer?: AbortSignal): Promise<Answer> {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, PROBE_TIMEOUT_MS);
  const onOuterAbort = () => controller.abort();
  outer?.addEventListener("abort", onOuterAbort, { once: true });
  if (outer?.aborted) controller.abort();
  try {
    return { response: await fetcher(url, { ...init, signal: controller.signal }) };
  } catch {
    return {
      failed: {
        ok: false,
        error: timedOut ? `${host} did not answer in 15 seconds.` : `Zelto cannot reach ${host}. Check the address and that the server is running.`,
      },
    };
  } finally {
    clearTimeout(timer);
    outer?.removeEventListener("abort", onOuterAbort);
  }
}

async function readJson(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

/** The provider's own words about a failure: error.message, message or error, trimmed and cut. */
export function providerDetail(body: unknown): string {
  const record = typeof body === "object" && body !== null ? (body as Record<string, unknown>) : {};
  const error = record["error"];
  const nested = typeof error === "object" && error !== null ? (error as Record<string, unknown>)["message"] : undefined;
  const raw = [nested, record["message"], error].find((value): value is string => typeof value === "string");
  if (raw === undefined) return "";
  const detail = raw.trim().replace(/\.+$/, "");
  return detail.length > MAX_DETAIL ? `${detail.slice(0, MAX_DETAIL - 1)}…` : detail;
}

function detailSuffix(detail: string): string {
  return detail === "" ? "." : `: ${detail}.`;
}

const fail = (error: string): ProbeResult => ({ ok: false, error });

export async function probeAnthropic(fetcher: FetchLike, endpoint: string, model: string, signal?: AbortSignal): Promise<ProbeResult> {
  const started = Date.now();
  const answer = await timedRequest(
    fetcher,
    `${endpoint.replace(/\/+$/, "")}/v1/messages`,
    {
      method: "POST",
      headers: { "content-type": "application/json", "anthropic-version": "2023-06-01" },
      body: JSON.stringify({ model, max_tokens: 1, messages: [{ role: "user", content: "ping" }] }),
    },
    hostLabel(endpoint),
    signal,
  );
  if ("failed" in answer) return answer.failed;
  const { response } = answer;
  if (response.ok) {
    await response.body?.cancel().catch(() => {});
    return { ok: true, model, ms: Date.now() - started };
  }
  if (response.status === 401) return fail("The provider refused the key. Check the key and try again.");
  const detail = providerDetail(await readJson(response));
  if (response.status === 403) return fail(`The provider refused the request${detailSuffix(detail)} Check the key and the model access for Claude Haiku 4.5.`);
  if (response.status === 404) {
    return fail(
      model === BEDROCK_MODEL_ID
        ? "This account cannot use Claude Haiku 4.5. Turn on model access for it and test again."
        : "This Anthropic account cannot use Claude Haiku 4.5. Check the account and test again.",
    );
  }
  return fail(`The provider answered with HTTP ${response.status}${detailSuffix(detail)}`);
}

function showsThinking(body: unknown): boolean {
  const choice = (body as { choices?: unknown[] } | null)?.choices?.[0] as Record<string, unknown> | undefined;
  if (choice === undefined) return false;
  const message = (choice["message"] ?? {}) as Record<string, unknown>;
  const nonBlank = (value: unknown) => typeof value === "string" && value.trim() !== "";
  const content = typeof message["content"] === "string" ? message["content"] : "";
  return (
    nonBlank(message["reasoning"]) ||
    nonBlank(message["reasoning_content"]) ||
    content.includes("<think>") ||
    content.includes("</think>") ||
    choice["finish_reason"] === "length"
  );
}

export async function probeOpenAiCompatible(fetcher: FetchLike, address: string, signal?: AbortSignal): Promise<ProbeResult> {
  const problem = addressProblem(address);
  if (problem !== null) return fail(problem);
  const base = serverBase(address);
  const host = hostLabel(address);
  const parsed = parseAddress(address);
  const keySentence =
    parsed !== null && isLocalNetwork(parsed)
      ? "Your server asks for a key. Zelto sends no key to a server on this computer or on your local network. Turn off the key check on the server and test again."
      : "The provider refused the key. Check the key and try again.";
  const started = Date.now();

  const models = await timedRequest(fetcher, `${base}/v1/models`, { method: "GET" }, host, signal);
  if ("failed" in models) return models.failed;
  if (models.response.status === 401 || models.response.status === 403) return fail(keySentence);
  if (!models.response.ok) return fail(`Your server at ${host} answered with HTTP ${models.response.status} for its model list. Check the address.`);
  const list = (await readJson(models.response)) as { data?: unknown } | null;
  const entries = Array.isArray(list?.data) ? list.data : [];
  const match = entries.find((entry) => typeof entry?.id === "string" && LOCAL_MODEL.test(entry.id)) as { id: string } | undefined;
  if (match === undefined) return fail(`Your server at ${host} has no Qwen3.8-27B model. Install it (step 1), then test again.`);
  const model = match.id;

  const request = {
    model,
    max_tokens: 16,
    messages: [{ role: "user", content: "Reply with the word OK." }],
    reasoning: { enabled: false },
    chat_template_kwargs: { enable_thinking: false },
  };
  const chat = (body: object) =>
    timedRequest(fetcher, `${base}/v1/chat/completions`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) }, host, signal);

  const first = await chat(request);
  if ("failed" in first) return first.failed;
  if (first.response.status === 401 || first.response.status === 403) return fail(keySentence);
  if (!first.response.ok) return fail(`Your server at ${host} answered with HTTP ${first.response.status}${detailSuffix(providerDetail(await readJson(first.response)))}`);
  if (!showsThinking(await readJson(first.response))) return { ok: true, model, ms: Date.now() - started };

  const thinkingSentence = "Zelto cannot turn off the model's thinking on this server. Update the server software and test again.";
  const retry = await chat({ ...request, reasoning_effort: "none" });
  if ("failed" in retry) return retry.failed;
  if (!retry.response.ok) {
    await retry.response.body?.cancel().catch(() => {});
    return fail(thinkingSentence);
  }
  if (showsThinking(await readJson(retry.response))) return fail(thinkingSentence);
  return { ok: true, model, ms: Date.now() - started, reasoningEffortNone: true };
}
