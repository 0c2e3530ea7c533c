/*
 * Builds the fixed ServedView that the briefing input tests turn into text, using one helper for
 * each kind of row that repeats and a function that fills the lists. Plain strings tie the rows
 * together: a record claim's claim_ref repeats a served claim's id, and slugs join records to
 * projects, people, articles and claims, so a mistyped one breaks a link without a compile error.
 * The JSON test names several claim ids and expects ten claims in the text, so a change to the
 * claims here has to be matched there.
 */
#pragma once
// A small served view that gives the briefing's day stack something of every kind to
// show, around 2026-03-03: facts of records cited by served claims and of records alone,
// titles from each place a title can come from (a project, a subject article, a record,
// an identity, an authored article, a claim's subject label, a mail's label, an untitled
// project, the slug itself), a fact shown under two rows, a contact's own signature
// fact, an adopted record, a quiet sender, new people (one with an ask of a switched-off
// type), commitments made on several days, late, due today, proposed and done. Every
// record also carries members the stack never reads (bodies, quotes, spans, terms), so a
// writer that keeps them or drops them shows in its text, not in the stack's answer.

#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "kl/d2/served/served_view.hpp"

namespace ovik_kl::d2::testing {

// Fixes the members that callers don't vary, so two claims differ only in the arguments and in the
// cited_ref made from the id. Attributes are not set here: a caller that needs them, as for
// c-jo-title, adds them before pushing the claim.
inline SurfaceClaim briefing_served_claim(std::string id, std::string subject, std::string label, std::string kind,
                                          std::string value, std::string attribution = "",
                                          std::string object_slug = "") {
  SurfaceClaim claim;
  claim.id = std::move(id);
  claim.subject_slug = std::move(subject);
  claim.subject_label = std::move(label);
  claim.holder = "d2:identity:me";
  claim.predicate_kind = std::move(kind);
  claim.settledness = "asserted";
  claim.value = std::move(value);
  claim.object_slug = std::move(object_slug);
  // Reads claim.id because the parameter id was moved from above: c-x1 gives d2:artifact:m-c-x1.
  claim.cited_ref = "d2:artifact:m-" + claim.id;
  // The JSON test searches the text for this exact sentence to show that quotes stay out, so the
  // two have to change together.
  claim.cited_quote = "a quote the stack never shows";
  claim.cited_span = boost::json::array{3, 17};
  claim.attribution = std::move(attribution);
  claim.confidence = 0.75;
  claim.terms = {{"harbor", "harbor", "specific"}};
  claim.authored_by = AuthoredBy{};
  return claim;
}

// Builds a claim as a record holds it, in raw JSON instead of a SurfaceClaim. With an empty ref
// the claim_ref member is still written, as an empty string that matches no served claim, and the
// fact has to stand on its own value.
inline boost::json::object briefing_record_claim(std::string_view ref, std::string_view at, std::string_view value,
                                                 std::string_view kind = "", std::string_view name = "") {
  boost::json::object claim{{"claim_ref", ref},
                            {"asserted_at", at},
                            {"via", "subject"},
                            {"value", value},
                            {"settledness", "asserted"},
                            {"cited_quote", "never read by the stack"}};
  // An empty kind or name leaves the member out instead of writing an empty one, so the view holds
  // record claims both with and without predicate_kind and attributes.
  if (!kind.empty()) claim["predicate_kind"] = kind;
  if (!name.empty()) claim["attributes"] = boost::json::object{{"name", name}, {"note", "kept whole"}};
  claim["cited_ref"] = "d2:artifact:m-" + std::string(ref);
  claim["score"] = 0.5;
  return claim;
}

// An empty label leaves the record without a title of its own, so one has to be found through its
// slug, its claims or its sources. That is the case for every record below but gone, robot and
// ana.
inline SurfaceRecord briefing_record(std::string slug, std::string label, std::vector<std::string> kinds,
                                     boost::json::array claims, std::vector<std::string> sources = {},
                                     std::string adopted_by = "") {
  SurfaceRecord record;
  // Has to come before the next line, which moves slug away.
  record.id = "d2:record:" + slug;
  record.slug = std::move(slug);
  record.label = std::move(label);
  record.subject_kind = std::move(kinds);
  record.claims = std::move(claims);
  record.involves = boost::json::array{"d2:identity:jo"};
  record.sources = std::move(sources);
  record.conflicts = {"d2:tension:t1"};
  record.adopted_by = std::move(adopted_by);
  return record;
}

// People differ in name, first_seen and user; the other correspondence values are shared. Each
// first_seen passed below is earlier than the fixed last_seen, and a new one should be too.
inline SurfaceIdentity briefing_person(std::string slug, std::string label, std::string first_seen, bool user = false) {
  SurfaceIdentity person;
  person.id = "d2:identity:" + slug;
  person.slug = std::move(slug);
  person.label = std::move(label);
  person.entity_kind = "person";
  person.cited_quote = person.label + " <" + person.slug + "@example.com>";
  person.handles = {person.slug + "@example.com"};
  person.user = user;
  person.correspondence.from = 3;
  person.correspondence.first_seen = std::move(first_seen);
  person.correspondence.last_seen = "2026-03-03T09:00:00Z";
  return person;
}

// By default a commitment runs from me to jo and is set by a claim; callers change the parties, or
// add a requester, project or reason, on the returned value. Without a due argument due_date is
// nullopt, not an empty string.
inline Commitment briefing_commitment(std::string id, std::string title, CommitmentState state, std::string made_at,
                                      std::optional<std::string> due = std::nullopt) {
  Commitment commitment;
  commitment.id = std::move(id);
  commitment.committer = {"me", "Me"};
  commitment.to = {"jo", "Jo Park"};
  commitment.direction = "mine";
  commitment.title = std::move(title);
  // The expected text keeps commitments whole, so this value and the citations and refs below do
  // appear in it, unlike the quotes of claims.
  commitment.value = "the longest value of the group";
  commitment.citations = {{"d2:artifact:m1", "I will send it"}};
  commitment.refs = {"d2:claim:" + commitment.id};
  commitment.state = state;
  commitment.made_at = std::move(made_at);
  commitment.due_date = std::move(due);
  commitment.set_by = CommitmentSetBy::claim;
  return commitment;
}

inline ServedView briefing_input_view() {
  namespace json = boost::json;
  ServedView view;
  view.articles.push_back({"plan", "The plan", "short", "A long body of the owner's own article.",
                           json::array{"fact"}, {"tag"}, true, true});
  // Articles are not filtered in the expected text, so this one is listed there with its empty
  // title.
  view.articles.push_back({"d2:article:raw", "", "", "", {}, {}, false, std::nullopt});
  view.realm.push_back({"d2:project:harbor", "project", "business-map", true, "core"});
  view.meetings.push_back({"mt1", "Standup", "2026-03-02", {"jo"}, "notes"});

  SurfaceProspect prospect;
  prospect.id = "d2:prospect:p1";
  prospect.name = "Prospect";
  // The mailed record repeats this id in its sources. The expected text copies the label
  // unchanged, with the spaces around it, and leaves out the 2000 characters.
  prospect.artifacts.push_back({"d2:artifact:mail-7", "d2:prospect:p1", std::string(2000, 'x'), "  Budget mail  "});
  view.prospects.push_back(std::move(prospect));

  view.identities.push_back(briefing_person("me", "Me", "2025-01-01T00:00:00Z", true));
  view.identities.push_back(briefing_person("jo", "Jo Park", "2026-03-03T08:30:00Z"));
  view.identities.push_back(briefing_person("ana", "Ana Ruiz", "2026-03-01T10:00:00Z"));
  view.identities.push_back(briefing_person("old", "Old Name", "2026-02-27T10:00:00Z"));
  // back() is the person pushed just above, so a row inserted between the two lines would take the
  // adoption instead of old.
  view.identities.back().adopted_by = "jo";
  SurfaceIdentity robot = briefing_person("robot", "Robot", "2026-03-03T07:00:00Z");
  robot.automated = true;
  view.identities.push_back(std::move(robot));
  view.identity_suggestions.push_back({"k1", {"jo", "ana"}, {"Jo", "Ana"}, "e", "r", "c", "q", "open"});

  // This claim and the next four are named by a claim_ref in the records, so the expected text
  // keeps their value, attributes and kind too, not just the members that give a title.
  view.claims.push_back(briefing_served_claim("c-harbor-1", "harbor", "Harbor", "works-on", "", "", "ana"));
  view.claims.push_back(
      briefing_served_claim("c-harbor-2", "harbor", "Harbor", "commits-to", "We ship on Friday.", "first-party"));
  SurfaceClaim title = briefing_served_claim("c-jo-title", "jo", "Jo Park", "attribute", "Lead");
  title.attributes = json::object{{"name", "title"}};
  view.claims.push_back(std::move(title));
  SurfaceClaim amount = briefing_served_claim("c-shared", "budget", "Budget", "attribute", "40k");
  amount.attributes = json::object{{"name", "amount"}};
  view.claims.push_back(std::move(amount));
  view.claims.push_back(briefing_served_claim("c-labelled", "d2:subject:labelled", "Labelled by a claim", "represents",
                                              "", "", "plan"));
  // Claims no record names: they count only for their subject's title.
  view.claims.push_back(briefing_served_claim("c-x1", "harbor", "Harbor", "works-on", "unnamed"));
  // Repeats the subject and label of c-x1, so it adds nothing to the title: the expected text
  // keeps c-x1 and drops this one.
  view.claims.push_back(briefing_served_claim("c-x2", "harbor", "Harbor", "works-on", "unnamed again"));
  // The three multi claims carry two labels, in the order B, A, B. Since the labels differ, the
  // test expects all three, even though c-m3 repeats the label of c-m2.
  view.claims.push_back(briefing_served_claim("c-m2", "multi", "Multi B", "attribute", "b"));
  view.claims.push_back(briefing_served_claim("c-m1", "multi", "Multi A", "attribute", "a"));
  view.claims.push_back(briefing_served_claim("c-m3", "multi", "Multi B", "attribute", "b again"));
  view.claims.push_back(briefing_served_claim("c-self", "selfy", "selfy", "attribute", "slug as label"));
  // The empty label comes ahead of the real one: a writer that settled on the first claim of a
  // subject would pick this one and lose Solo Label.
  view.claims.push_back(briefing_served_claim("c-blank", "solo", "", "attribute", "no label"));
  view.claims.push_back(briefing_served_claim("c-solo", "solo", "Solo Label", "attribute", "s"));

  // Four claims but three distinct refs, since c-harbor-2 is listed twice with the same time.
  // c-shared also stands under budget.
  view.records.push_back(briefing_record("harbor", "", {"project"},
                                         json::array{briefing_record_claim("c-harbor-1", "2026-03-03T09:30:00Z", ""),
                                                     briefing_record_claim("c-harbor-2", "2026-03-03T07:00:00Z", ""),
                                                     briefing_record_claim("c-harbor-2", "2026-03-03T07:00:00Z", ""),
                                                     briefing_record_claim("c-shared", "2026-03-01T12:00:00Z", "")}));
  view.records.push_back(briefing_record("budget", "", {"topic"},
                                         json::array{briefing_record_claim("c-shared", "2026-03-01T12:00:00Z", ""),
                                                     briefing_record_claim("", "2026-03-01T13:00:00Z", "Approved",
                                                                           "attribute", "status")}));
  view.records.push_back(briefing_record("jo", "", {"person"},
                                         json::array{briefing_record_claim("c-jo-title", "2026-03-03T08:00:00Z", ""),
                                                     briefing_record_claim("", "2026-03-03T08:10:00Z",
                                                                           "Moved to the Lisbon office.")}));
  // No other row has the slug mailed, so a title can come only from the sources: the first matches
  // no meeting in the view, the second is the prospect's artifact. Here status is passed as the
  // kind, not as the attribute name, so the claim has no attributes.
  view.records.push_back(briefing_record("mailed", "", {"org"},
                                         json::array{briefing_record_claim("", "2026-02-27T09:00:00Z", "Signed",
                                                                           "status")},
                                         {"d2:meeting:x", "d2:artifact:mail-7"}));
  view.records.push_back(briefing_record(
      "unnamed", "", {"project"}, json::array{briefing_record_claim("", "2026-02-27T11:00:00Z", "Kickoff held.")}));
  view.records.push_back(briefing_record("d2:subject:labelled", "", {"other-kind"},
                                         json::array{briefing_record_claim("c-labelled", "2026-03-02T10:00:00Z", "")}));
  view.records.push_back(briefing_record("d2:topic:quiet-harbor", "", {},
                                         json::array{briefing_record_claim("", "2026-03-02T11:00:00Z", "Calm week")}));
  view.records.push_back(briefing_record(
      "multi", "", {"topic"}, json::array{briefing_record_claim("", "2026-03-02T12:00:00Z", "Two labels.")}));
  view.records.push_back(briefing_record(
      "solo", "", {"topic"}, json::array{briefing_record_claim("", "2026-03-02T12:30:00Z", "One label.")}));
  view.records.push_back(briefing_record(
      "selfy", "", {"topic"}, json::array{briefing_record_claim("", "2026-03-02T13:00:00Z", "Own slug.")}));
  view.records.push_back(briefing_record(
      "plan", "", {"topic"}, json::array{briefing_record_claim("", "2099-01-01T00:00:00Z", "Future fact")}));
  // The fact at 10:00 is later than harbor's latest at 09:30, so a reader that overlooked
  // adopted_by would rank Hidden above them.
  view.records.push_back(briefing_record("gone", "Gone", {"topic"},
                                         json::array{briefing_record_claim("", "2026-03-03T10:00:00Z", "Hidden")}, {},
                                         "harbor"));
  view.records.push_back(briefing_record("robot", "Robot", {"person"},
                                         json::array{briefing_record_claim("", "2026-03-03T10:00:00Z", "Beep")}));
  // The expected text passes this unparsable time through as it is; only a reader that places
  // facts by time has to cope with it.
  view.records.push_back(briefing_record(
      "ana", "Ana", {"person"}, json::array{briefing_record_claim("", "not a date", "Never placed")}));

  SurfaceSubjectArticle subject;
  subject.id = "d2:subject-article:budget";
  subject.slug = "budget";
  // Differs from the label Budget that c-shared gives the same slug, so the title shown tells
  // which of the two was used.
  subject.label = "Budget 2026";
  subject.kinds = {"topic"};
  subject.realm_status = "core";
  subject.elements = json::array{json::object{{"kind", "paragraph"}, {"text", "A paragraph."}}};
  view.subject_articles.push_back(std::move(subject));
  view.edges.push_back({"e1", "jo", "ana", 0.5, "wrote together"});

  view.commitments.push_back(
      briefing_commitment("k-late", "Send the deck", CommitmentState::open, "2026-02-20T09:00:00Z", "2026-03-01"));
  view.commitments.push_back(
      briefing_commitment("k-today", "Call the bank", CommitmentState::open, "2026-03-03T08:45:00Z", "2026-03-03"));
  Commitment ask = briefing_commitment("k-ask", "Review my CV", CommitmentState::proposed, "2026-03-01T11:00:00Z");
  ask.requester = CommitmentParty{"ana", "Ana Ruiz"};
  // This type is absent from the ask_types set at the end; adding it there would change what the
  // ask stands for.
  ask.correspondence = "recruiting";
  ask.proposal_kind = ProposalKind::ask;
  view.commitments.push_back(std::move(ask));
  Commitment theirs = briefing_commitment("k-theirs", "", CommitmentState::proposed, "2026-03-02T15:00:00Z");
  // With no direction, who owes whom can be read only from committer and to, which are swapped
  // next.
  theirs.direction = "";
  theirs.committer = {"jo", "Jo Park"};
  theirs.to = {"me", "Me"};
  theirs.project = CommitmentProject{"harbor", "Harbor"};
  theirs.proposal_kind = ProposalKind::offer;
  view.commitments.push_back(std::move(theirs));
  Commitment done = briefing_commitment("k-done", "Book the room", CommitmentState::done, "2026-03-03T06:00:00Z");
  done.reason = "booked";
  done.set_by = CommitmentSetBy::owner;
  view.commitments.push_back(std::move(done));

  SurfaceProject project;
  project.slug = "harbor";
  project.label = "Harbor rollout";
  project.description = "A description the stack never reads.";
  project.status = "active";
  project.claim_count = 2;
  view.projects.push_back(std::move(project));
  view.project_suggestions.push_back({});
  view.ask_types = {"my-organization", "known", "personal"};
  // Has to follow the last push to articles; here it gives 2.
  view.article_count = view.articles.size();
  return view;
}

}  // namespace ovik_kl::d2::testing
