// The tenant run-book: one Markdown text filled from the template below and stored
// whole under ["tenant","runbook"]. Every placeholder sits inside a double-quoted YAML
// value, so filled values are made one line and escaped for such strings; the filling
// is one pass, so a value that itself contains "{{…}}" is stored literally.

import { describeSchedule, type BriefingSchedule } from "../lib/briefing-schedule";
import { onboardingRecords } from "./records";

export const RUNBOOK_TEMPLATE = `# Client Runbook — Template (tenant)

This run-book covers everything client-specific for a personal-sphere tenant: one
person's context. It extends the maker's core run-book and never re-declares the shell,
the tiers, the entity capabilities or the limits; it only says who the tenant is and how
the product is tuned for them. One filled copy exists per tenant. Editing it is allowed;
adding entities is not.

\`\`\`yaml
extends: quenthworks.runbook.md
schema: tenant-runbook/v1
filled_by: onboarding + construction
\`\`\`

## Tenant identity

Filled at onboarding steps 2–3.

\`\`\`yaml
org_name: "{{org_name}}"
account: "{{account_email}}"
user:
  name: "{{user_name}}"
  role: "{{user_role}}"
\`\`\`

## Preferences

Filled at step 3.

\`\`\`yaml
briefing_delivered: "{{briefing_schedule}}"
working_hours: "{{working_hours}}"
timezone: "{{timezone}}"
tone: "{{tone}}"          # default concise
\`\`\`

## AI service

Filled at step 4. The key itself never lives in this run-book, only a reference to the secret.

\`\`\`yaml
ai:
  endpoint: "{{ai_endpoint}}"
  api_key_ref: "{{ai_key_ref}}"
  model: inherited
\`\`\`

## Connectors

Filled at step 5.

\`\`\`yaml
gmail:
  enabled: "{{gmail_enabled}}"
  account: "{{gmail_account}}"
  scope: gmail.readonly
slack:
  enabled: false          # a later phase
calendar:
  enabled: false          # a later phase
\`\`\`

## Recognition tuning

Optional, off by default: empty maps inherit the core defaults, including the 0.80
auto-approve threshold.

\`\`\`yaml
recognition:
  projects: {}
  commitments: {}
  network: {}
\`\`\`

## Discovered instances

The boundary to what the first build recognises; what follows is not part of the run-book.

\`\`\`yaml
discovered:
  projects: []
  commitments: []
  network: []
\`\`\`

## Provenance

\`\`\`yaml
created_at: "{{created_at}}"
filled_at:
  identity: onboarding/step-2-3
  preferences: onboarding/step-3
  ai: onboarding/step-4
  connectors: onboarding/step-5
  discovered: construction
\`\`\`
`;

export interface OwnerIdentityRecord {
  user_name: string;
  user_role: string;
  org: string;
  email: string;
}

export interface IdentityFields {
  user_name?: unknown;
  user_role?: unknown;
  user_org?: unknown;
  working_hours?: unknown;
  timezone?: unknown;
  tone?: unknown;
}

const MAX_VALUE = 300;

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function fields(value: unknown): Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/** One line, at most 300 characters, then escaped for a double-quoted YAML value. */
export function sanitiseRunbookValue(value: unknown): string {
  return text(value)
    .replace(/[\u0000-\u001f\u007f]+/g, " ")
    .replace(/\s+/g, " ")
    .trim()
    .slice(0, MAX_VALUE)
    .replace(/\\/g, "\\\\")
    .replace(/"/g, '\\"');
}

export async function readOwnerIdentity(): Promise<OwnerIdentityRecord> {
  const [identity, register] = await Promise.all([
    onboardingRecords.getStepData("identity").then(fields),
    onboardingRecords.getStepData("register").then(fields),
  ]);
  const firstText = (...values: unknown[]) => values.map(text).find((value) => value !== "") ?? "";
  return {
    user_name: text(identity["user_name"]),
    user_role: text(identity["user_role"]),
    org: firstText(identity["user_org"], register["org_name"], register["organization"], register["org"]),
    email: firstText(register["account_email"], register["email"]),
  };
}

function browserTimeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? "";
  } catch {
    return "";
  }
}

/** The run-book text for these values; one pass over the template, so values are never expanded. */
export function renderRunbook(values: Readonly<Record<string, string>>): string {
  return RUNBOOK_TEMPLATE.replace(/\{\{([a-z_]+)\}\}/g, (whole, key: string) =>
    Object.prototype.hasOwnProperty.call(values, key) ? (values[key] as string) : whole,
  );
}

export async function fillRunBook(identity: IdentityFields, now: () => Date = () => new Date()): Promise<string> {
  const [register, schedule] = await Promise.all([
    onboardingRecords.getStepData("register").then(fields),
    onboardingRecords.getBriefingSchedule(),
  ]);
  const orgName = sanitiseRunbookValue(identity.user_org) || sanitiseRunbookValue(register["org_name"]) || sanitiseRunbookValue(register["organization"]);
  const timezone = sanitiseRunbookValue(identity.timezone) || sanitiseRunbookValue(browserTimeZone());
  const values: Record<string, string> = {
    org_name: orgName,
    account_email: sanitiseRunbookValue(register["account_email"]) || sanitiseRunbookValue(register["email"]),
    user_name: sanitiseRunbookValue(identity.user_name),
    user_role: sanitiseRunbookValue(identity.user_role),
    briefing_schedule: sanitiseRunbookValue(describeSchedule(schedule)),
    working_hours: sanitiseRunbookValue(identity.working_hours),
    timezone,
    tone: sanitiseRunbookValue(identity.tone) || "concise",
    // The computer's clock, not the page clock: a simulated context must not date the run-book.
    created_at: now().toISOString(),
  };
  const runbook = renderRunbook(values);
  await onboardingRecords.setTenantRunbook(runbook);
  return runbook;
}

export async function saveBriefingSchedule(schedule: BriefingSchedule): Promise<void> {
  await onboardingRecords.setBriefingSchedule(schedule);
  try {
    await fillRunBook(fields(await onboardingRecords.getStepData("identity")) as IdentityFields);
  } catch (error) {
    console.warn("briefing schedule: saved; the runbook line was not refilled", error);
  }
}
