// The page's configuration and version, both answered by the program.

import { platform } from "./platform";
import { hasShell, invokeCommand } from "./shell";

export interface AppConfig {
  /** Without trailing "/". */
  cloudAuthUrl: string;
  pushTopic: string | null;
  ingestLookbackDays: number;
}

export interface AppVersion {
  version: string;
  build: string;
}

/** Reads `get_app_config`; fails when no cloud URL is configured (a failed call configures none). */
export async function loadAppConfig(): Promise<AppConfig> {
  let answer: Record<string, unknown> = {};
  try {
    const value = await invokeCommand("get_app_config");
    if (typeof value === "object" && value !== null) answer = value as Record<string, unknown>;
  } catch {
    // All three stay unset.
  }
  const cloudAuthUrl = answer["cloudAuthUrl"];
  const pushTopic = answer["pushTopic"];
  const lookback = answer["ingestLookbackDays"];
  if (typeof cloudAuthUrl !== "string" || cloudAuthUrl === "") throw new Error("cloud auth URL is not configured");
  return {
    cloudAuthUrl: cloudAuthUrl.replace(/\/+$/, ""),
    pushTopic: typeof pushTopic === "string" && pushTopic.trim() !== "" ? pushTopic.trim() : null,
    ingestLookbackDays: Number.isInteger(lookback) ? (lookback as number) : 7,
  };
}

let shared: Promise<AppConfig> | undefined;

/** `loadAppConfig` once for the whole page; a failed load is forgotten so the next call tries again. */
export function appConfig(): Promise<AppConfig> {
  if (shared === undefined) {
    const loading = loadAppConfig();
    shared = loading;
    loading.catch(() => {
      if (shared === loading) shared = undefined;
    });
  }
  return shared;
}

const DEV_VERSION: AppVersion = { version: "dev", build: "dev" };

/** The program's version and build; {version: "dev", build: "dev"} outside the program or on a failure. */
export async function appVersion(): Promise<AppVersion> {
  if (!hasShell) return { ...DEV_VERSION };
  try {
    const answer = (await invokeCommand("get_app_version")) as Partial<AppVersion> | null;
    if (typeof answer?.version === "string" && typeof answer.build === "string") return { version: answer.version, build: answer.build };
  } catch {
    // The version shows as "dev".
  }
  return { ...DEV_VERSION };
}

/** "v0.6.2 (build 19)", or "vdev". */
export function appVersionLabel(version: AppVersion): string {
  return version.version === "dev" ? "vdev" : `v${version.version} (build ${version.build})`;
}

/** Opens the URL in the user's browser; a failure is only logged. */
export async function openExternalLink(url: string): Promise<void> {
  try {
    await platform.openExternal(url);
  } catch (error) {
    console.error(`Could not open ${url} in the browser:`, error);
  }
}
