// The AI service panel's rules: which service is in use, when the panel is still
// checking, and the sentence that names the own provider's model and place.

import { asText } from "./guards";

export type AiMode = "own" | "account";

/** The own provider is in use only when it is configured, named, and the stored choice is "own". */
export function aiMode(configured: boolean, ownProvider: boolean, storedOwn: boolean | null): AiMode {
  return configured && ownProvider && storedOwn === true ? "own" : "account";
}

/** A configured own provider whose stored choice is not read yet: the panel shows only its checking line. */
export function aiChecking(configured: boolean, ownProvider: boolean, storedOwn: boolean | null): boolean {
  return configured && ownProvider && storedOwn === null;
}

/** Where the own provider runs: "Anthropic", "AWS Bedrock in <region>" or "your server at <host>". */
export function aiPlace(provider: unknown, region: unknown, host: unknown): string {
  if (provider === "bedrock") return `AWS Bedrock in ${asText(region).trim() || "your region"}`;
  if (provider === "openai_compatible") return `your server at ${asText(host)}`;
  return "Anthropic";
}

/** "Zelto reads your mail with <model> on <place>." and, unless the server needs no key, the hint to replace it. */
export function aiInUseSentence(model: string, place: string, keyless: boolean): string {
  const sentence = `Zelto reads your mail with ${model} on ${place}.`;
  return keyless ? sentence : `${sentence} Enter a new key below to replace it.`;
}

/** The confirmation before the account's service replaces the own provider. */
export function aiSwitchConfirmation(keyless: boolean, host: string): string {
  return keyless
    ? `Zelto stops using your server at ${host} and reads your mail with your account's AI service.`
    : "Your own key is deleted from this computer, and your account's AI service reads your mail from now on.";
}
