// A synthetic served view for benchmarks: at scale 1, 2000 identities, 20000 claims,
// 5000 records, 1000 commitments and 500 subject articles, with the cross references a
// real view has (claims about identities and projects, records citing claims and mails,
// organisations containing people, edges between them). The same scale gives the same view.

import { seeded } from "./random-json";
import * as served from "./served";

const DAY = 86_400_000;
const WORDS = ["atlas", "beacon", "budget", "review", "launch", "contract", "deck", "hiring", "roadmap", "invoice", "pilot", "travel", "design", "audit"];

export function syntheticView(scale: number, now = Date.UTC(2026, 2, 3, 12)): any {
  const random = seeded(7 + Math.round(scale * 1000));
  const int = (n: number) => Math.floor(random() * n);
  const pick = <T>(items: readonly T[]): T => items[int(items.length)] as T;
  const count = (n: number) => Math.max(1, Math.round(n * scale));
  const sentence = () => `${pick(WORDS)} ${pick(WORDS)} ${pick(WORDS)} for the ${pick(WORDS)} team.`;
  const at = () => new Date(now - int(60) * DAY - int(DAY)).toISOString();

  const people = count(1800);
  const orgs = count(200);
  const projectCount = count(50);
  const mails = Array.from({ length: count(4000) }, (_, i) => served.mail(`d2:artifact:m${i}`, `Re: ${sentence()}`));
  const personSlugs = Array.from({ length: people }, (_, i) => `person-${i}`);
  const orgSlugs = Array.from({ length: orgs }, (_, i) => `org-${i}`);
  const projectSlugs = Array.from({ length: projectCount }, (_, i) => `project-${i}`);
  const topicSlugs = Array.from({ length: count(5000) - people - orgs - projectCount }, (_, i) => `topic-${i}`);

  const identities = [
    served.identity({ slug: "owner", label: "Rina Park", user: true, handles: ["rina@example.com"] }),
    ...personSlugs.map((slug, i) =>
      served.identity({
        slug,
        label: `Person ${i} ${pick(WORDS)}`,
        handles: [`${slug}@example.test`],
        aliases: random() < 0.2 ? [`P${i}`] : [],
        automated: random() < 0.03,
        correspondence: served.correspondence({
          from: int(40),
          to: int(40),
          cc: int(5),
          threads: int(30),
          first_seen: at(),
          last_seen: at(),
          correspondent: random() < 0.4,
        }),
      }),
    ),
    ...orgSlugs.map((slug, i) =>
      served.identity({ slug, label: `Org ${i}`, entity_kind: "org", contains: Array.from({ length: 5 }, () => `d2:identity:${pick(personSlugs)}`) }),
    ),
  ];

  const subjects = [...personSlugs, ...orgSlugs, ...projectSlugs, ...topicSlugs];
  const kinds = ["attribute", "works-on", "member-of", "due", "commits-to", "represents"];
  const claims = Array.from({ length: count(20000) }, (_, i) => {
    const subject = pick(subjects);
    const kind = pick(kinds);
    return served.claim({
      id: `d2:claim:c${i}`,
      subject_slug: subject,
      subject_label: subject,
      holder: random() < 0.3 ? pick(personSlugs) : "",
      predicate_kind: kind,
      attributes: kind === "attribute" ? { name: pick(["title", "phone", "plan", "budget"]) } : {},
      value: random() < 0.3 ? sentence() : pick(WORDS),
      object_slug: kind === "member-of" ? pick(orgSlugs) : kind === "works-on" ? pick(projectSlugs) : "",
      cited_ref: pick(mails).id as string,
      cited_quote: sentence(),
      attribution: random() < 0.2 ? "sender" : "",
      confidence: random(),
      project: random() < 0.2 ? { slug: pick(projectSlugs), label: "", evidence: { kind: "read", cited_ref: "", cited_quote: "", rationale: "" }, rule: pick(["read", "thread", "name-match"]), basis: {} } : null,
    });
  });

  const records = subjects.slice(0, count(5000)).map((slug, i) =>
    served.record({
      slug,
      label: "",
      subject_kind: [slug.split("-")[0] === "topic" ? "topic" : slug.split("-")[0]!],
      claims: Array.from({ length: 4 }, () => served.recordFact({ claim_ref: pick(claims).id as string, asserted_at: at(), via: pick(["", "subject", "other"]) })),
      involves: Array.from({ length: 3 }, () => ({ slug: pick(subjects), via: [pick(["claim", "edge"])] })),
      sources: [pick(mails).id as string, pick(mails).id as string],
      adopted_by: i % 97 === 0 ? pick(subjects) : "",
    }),
  );

  const subjectArticles = subjects.slice(0, count(500)).map((slug) =>
    served.subjectArticle({
      slug,
      label: "",
      kinds: [slug.startsWith("project") ? "project" : slug.startsWith("org") ? "org" : slug.startsWith("topic") ? "topic" : "person"],
      elements: [
        served.element("heading", "Summary"),
        ...Array.from({ length: 5 }, () => served.element(pick(["paragraph", "bullet"]), `${sentence()} ${sentence()}`, [pick(claims).id as string])),
      ],
      uncovered: [pick(claims).id as string],
    }),
  );

  const commitments = Array.from({ length: count(1000) }, (_, i) =>
    served.commitment({
      id: `d2:commitment:k${i}`,
      committer: served.party(random() < 0.4 ? "owner" : pick(personSlugs), "Someone"),
      to: served.party(random() < 0.4 ? "owner" : pick(personSlugs), "Someone else"),
      requester: random() < 0.5 ? served.party(pick(personSlugs), "Asker") : undefined,
      direction: pick(["mine", "theirs", "other"]),
      correspondence: pick(["known", "spam", "my-organization", "recruiting"]),
      title: sentence(),
      due_date: random() < 0.6 ? new Date(now + (int(60) - 30) * DAY).toISOString().slice(0, 10) : undefined,
      state: pick(["proposed", "open", "open", "done", "declined"]),
      made_at: random() < 0.8 ? at() : undefined,
    }),
  );

  const edges = Array.from({ length: count(3000) }, (_, i) =>
    served.edge({ id: `d2:edge:e${i}`, from_marker: `d2:identity:${pick(personSlugs)}`, to_marker: `d2:identity:${pick(personSlugs)}`, weight: random() }),
  );

  return served.view({
    identities,
    claims,
    records,
    subjectArticles,
    commitments,
    edges,
    projects: projectSlugs.map((slug, i) => served.project({ slug, label: `Project ${i}`, status: "tracked", claim_count: int(50) })),
    prospects: [served.prospect({ id: "d2:prospect:inbox", artifacts: mails })],
  });
}
