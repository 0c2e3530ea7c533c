/*
 * Sends the owner's project acts (track, update, link, unlink, merge, accept, dismiss) through the
 * dispatcher of a test runtime and checks both the answer text and the rows left in its log. The
 * fixture registers the project schemas and handlers and hands the handlers a recording hook, so
 * searches requested by an act can be compared as plain strings. A typical test sets up rows,
 * notes the log's length, runs one act, then compares the rows written since. The log and the hook
 * are shared by all acts within a test, so later checks depend on what earlier acts left behind.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_acts.hpp"
#include "kl/d2/projects/project_suggestions.hpp"
#include "kl/d2/projects/term_verdicts.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

/// Records every request of the real hook interface, in order.
class RecordingFollowUpHook final : public FollowUpHook {
 public:
  std::string_view debug_name() const override { return "Recording"; }
  void request_backfill(std::string_view slug, BackfillTrigger trigger,
                        std::optional<std::string_view> alias) override {
    // The alias is added only when one is given: "backfill harbor alias KL-2" has the trigger name
    // "alias" and then the wording, while "backfill osprey accept-project-suggestion" ends at the
    // trigger. The views are copied into an owned string, since the list is read after the act has
    // returned.
    calls.push_back("backfill " + std::string(slug) + " " + std::string(backfill_trigger_name(trigger)) +
                    (alias ? " " + std::string(*alias) : std::string()));
  }
  void kick() override { calls.push_back("kick"); }
  std::vector<std::string> calls;
};

class ProjectLinkActs : public ::testing::Test {
 protected:
  // Handlers receive the same hook object the fixture keeps, which is how a test sees their calls.
  // Failed registration throws, because the fatal gtest assertions cannot be used in a
  // constructor.
  ProjectLinkActs()
      : rt_({"DELEGATION_V1", "AUTHORING_DENIAL_V1", "ENTITY_CLAIM_V6"}), hook_(std::make_shared<RecordingFollowUpHook>()) {
    if (!register_project_schemas(rt_.runtime())) throw std::runtime_error("project schemas");
    register_project_handlers(rt_.runtime().dispatcher, hook_);
  }

  /// The answer's text, or {"refused": message}; the intent id is kept in `last_intent_`.
  std::string act(std::string_view kind, std::string_view payload) {
    // Two levels of failure are kept apart. A dispatch that yields no receipt throws and ends the
    // test; a receipt whose outcome is a refusal comes back as text, so a test can compare the
    // message.
    auto receipt = rt_.dispatch(kind, testing::object_of(payload), "owner");
    if (!receipt) throw std::runtime_error(receipt.error());
    // Stored before the outcome is looked at, so a refused act replaces the id as well.
    last_intent_ = receipt->intent_id;
    if (receipt->outcome.is_answered()) return js::js_stringify(json::value(receipt->outcome.output()));
    // Any outcome that is neither answered nor refused is labelled "failed", so it cannot match an
    // expected refusal even if the message is the same.
    json::object refused{{receipt->outcome.is_refused() ? "refused" : "failed", receipt->outcome.message()}};
    return js::js_stringify(json::value(refused));
  }
  // The label is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
  // The answer is dropped: a refused track shows up only in later checks.
  void track(std::string_view label) { act("d2.project.track", R"({"label":")" + std::string(label) + R"("})"); }
  fsl::SharedRow newest(std::string_view key) { return fsl::latest_row_by_key(rt_.log().index(), key); }
  // Returns a copy, because the record found belongs to a temporary that dies with this statement.
  // The slug must exist, as the result of the lookup is dereferenced unchecked.
  ProjectRecord current(std::string_view slug) { return *project_markers_by_slug(rt_.log().index()).find(slug); }
  /// The kinds and keys of the rows an act wrote, leaving out its dispatch trace.
  std::vector<std::string> written_since(std::size_t from) {
    std::vector<std::string> lines;
    for (const fsl::SharedRow& row : rt_.rows_after(from)) {
      std::string_view schema = fsl::row_schema(*row);
      // Only these four kinds are reported. A test about another kind of row has to add it here,
      // or its rows are silently left out of the comparison.
      if (schema == kProjectMarkerKind || schema == kClaimProjectLinkKind || schema == kClaimProjectVerdictKind ||
          schema == kProjectSuggestionKind) {
        lines.push_back(std::string(schema) + " " + std::string(fsl::row_key(*row)));
      }
    }
    return lines;
  }
  // Members whose names start with "_" are skipped, since they carry values that differ from the
  // payload. The rest keep their stored order, so comparing the text also checks the order of
  // members.
  std::string payload_text(fsl::RowView row) {
    json::object payload;
    for (const auto& member : row) {
      if (!member.key().starts_with("_")) payload[member.key()] = member.value().to_json();
    }
    return js::js_stringify(payload);
  }
  // Writes a link row straight to the log, without the link act and the checks or displacements
  // that come with it. Claim and slug are copied rather than moved because the row key is built
  // from them afterwards: claim "d2:claim:c1" and slug "quay" give "d2:link:d2:claim:c1:quay".
  void put_link(std::string claim, std::string slug, std::string kind, std::string rule) {
    ClaimProjectLink link;
    link.claim_ref = claim;
    link.project_slug = slug;
    link.rule = std::move(rule);
    link.evidence_kind = std::move(kind);
    testing::put_row(rt_, "d2:link:" + claim + ":" + slug, kClaimProjectLinkKind,
                     js::js_stringify(claim_project_link_payload(link)));
  }

  testing::TestRuntime rt_;
  std::shared_ptr<RecordingFollowUpHook> hook_;
  // Changes with each call of act, so an expectation that cites the intent must be evaluated
  // before the next act.
  std::string last_intent_;
};

// The claim starts out linked to Quay on thread evidence, and a verdict has declined it for
// Harbor. The owner's link has to win over both.
TEST_F(ProjectLinkActs, LinkingFilesTheClaimAtTheOwnersStrength) {
  track("Harbor");
  track("Quay");
  testing::put_claim(rt_, "d2:claim:c1", "{}");
  put_link("d2:claim:c1", "quay", "thread", "thread/v1");
  testing::put_row(rt_, "d2:cpv:1", kClaimProjectVerdictKind,
                   R"({"claim_ref":"d2:claim:c1","project_slug":"harbor","verdict":"declined","rule":"judge-thread/v1",)"
                   R"("basis":{},"rationale":"r","ai_trace_ref":"t"})");
  // Counted after the setup, so the comparison below holds only what the act wrote.
  const std::size_t before = rt_.log().rows().size();
  EXPECT_EQ(act("d2.project.link", R"({"claim":"d2:claim:c1","project":"harbor"})"), R"({"link":"d2:claim:c1"})");
  // The new link comes first, and the two rows after it point back to its key: the verdict through
  // "superseded_by", the Quay link through "retracted_by".
  EXPECT_EQ(written_since(before),
            (std::vector<std::string>{"claim-project-link d2:link:d2:claim:c1:harbor", "claim-project-verdict d2:cpv:1",
                                      "claim-project-link d2:link:d2:claim:c1:quay"}));
  fsl::RowView link = *newest("d2:link:d2:claim:c1:harbor");
  // An owner's link has no source passage, so the quote is empty and the span is [0,0]. What it
  // cites is the act itself, as "act:" plus the intent id, and the basis names the actor.
  EXPECT_EQ(payload_text(link),
            R"({"claim_ref":"d2:claim:c1","project_slug":"harbor","rule":"authored/v1","evidence":{"kind":"authored",)"
            R"("cited_ref":"act:)" + last_intent_ + R"(","cited_quote":"","cited_span":[0,0],"rationale":""},)"
            R"("basis":{"act":"link-claim","actor":")" + rt_.actor_id() + R"("},"retracted":false})");
  EXPECT_EQ(fsl::row_epistemic(link), fsl::Epistemic::observed);
  // The verdict is superseded by a newer row under its own key, so looking up the newest row is
  // enough to see that "declined" no longer holds.
  fsl::RowView verdict = *newest("d2:cpv:1");
  EXPECT_EQ(fsl::row_field_text(verdict, "verdict"), "superseded");
  EXPECT_EQ(verdict.at("basis").as_object().at("superseded_by").as_string(), "d2:link:d2:claim:c1:harbor");
  fsl::RowView displaced = *newest("d2:link:d2:claim:c1:quay");
  EXPECT_EQ(fsl::row_field_text(displaced, "reason"), "outranked");
  EXPECT_EQ(fsl::row_field_text(displaced, "retracted_by"), "d2:link:d2:claim:c1:harbor");

  // The same link again is held back by the one standing: nothing is written.
  const std::size_t again = rt_.log().rows().size();
  // The answer is the same as for the first link, so a caller cannot tell from it whether a row
  // was written; only the log shows the difference.
  EXPECT_EQ(act("d2.project.link", R"({"claim":"d2:claim:c1","project":"harbor"})"), R"({"link":"d2:claim:c1"})");
  EXPECT_TRUE(written_since(again).empty());
}

TEST_F(ProjectLinkActs, LinkAndUnlinkRefuseWhatTheyCannotDo) {
  track("Harbor");
  track("Old Harbor");
  testing::put_claim(rt_, "d2:claim:c1", "{}");
  put_link("d2:claim:c1", "harbor", "read", "read/v1");
  // Old Harbor has no links of its own, so this merge leaves the claim's link to Harbor in place
  // for the unlink case below.
  act("d2.project.merge", R"({"keep":"harbor","fold":"old-harbor"})");
  struct Case {
    const char* kind;
    const char* payload;
    const char* answer;
  };
  // The cases run in order on one log. The first three are refused and leave the link standing,
  // the fourth removes it, and the fifth is refused because the fourth succeeded; reordering them
  // would change the answers. Linking does not follow a merge to the survivor, but unlinking does.
  const Case cases[] = {
      {"d2.project.link", R"({"claim":"d2:claim:c1","project":"nowhere"})", R"({"refused":"no project nowhere"})"},
      {"d2.project.link", R"({"claim":"d2:claim:zz","project":"harbor"})", R"({"refused":"no live claim d2:claim:zz"})"},
      {"d2.project.link", R"({"claim":"d2:claim:c1","project":"old-harbor"})",
       R"({"refused":"no tracked or proposed project old-harbor"})"},
      // Unlinking from the merged project takes the claim off the survivor.
      {"d2.project.unlink", R"({"claim":"d2:claim:c1","project":"old-harbor"})", R"({"link":"d2:claim:c1"})"},
      {"d2.project.unlink", R"({"claim":"d2:claim:c1","project":"harbor"})", R"({"refused":"no live link to retract"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(act(c.kind, c.payload), c.answer);
  }
  EXPECT_EQ(fsl::row_field_text(*newest("d2:link:d2:claim:c1:harbor"), "reason"), "unlinked");
  // One row from the setup and one retraction: the second unlink added nothing under this key.
  EXPECT_EQ(rt_.log().index().rows_for_key("d2:link:d2:claim:c1:harbor").size(), 2u);
}

// Kestrel Line is folded into Harbor. Its label and its alias become aliases of Harbor, its link
// moves, and one search is requested per gained wording.
TEST_F(ProjectLinkActs, MergingMovesWordingsAndLinksThenAsksForSearches) {
  track("Harbor");
  act("d2.project.track", R"({"label":"Kestrel Line","aliases":["KL-2"]})");
  act("d2.project.update", R"({"slug":"kestrel-line","excluded_terms":["old pier"]})");
  testing::put_claim(rt_, "d2:claim:c1", "{}");
  put_link("d2:claim:c1", "kestrel-line", "read", "read/v1");
  // An earlier verdict on the wording "Kestrel Line" for Harbor, still at the decision "ask". The
  // merge takes the new alias's citation and confidence from it.
  TermVerdict asked;
  asked.slug = "harbor";
  // The term is stored in normalised form, while the wording keeps the spelling that later appears
  // as the alias text.
  asked.term = normalize_words("Kestrel Line");
  asked.wording = "Kestrel Line";
  asked.meaning = TermMeaning::coined;
  asked.owns = TermOwnership::owns;
  asked.kind = TermKind::project;
  asked.confidence = 0.75;
  asked.decision = TermDecision::ask;
  asked.cited_ref = "mail-9";
  asked.cited_quote = "the Kestrel Line";
  ASSERT_TRUE(term_verdict_row(rt_.runtime(), "d2-judge-0001", asked));
  // Drops whatever the setup requested, so the list checked below belongs to the merge.
  hook_->calls.clear();

  EXPECT_EQ(act("d2.project.merge", R"({"keep":"harbor","fold":"harbor"})"),
            R"({"refused":"keep and fold are the same project"})");
  const std::size_t before = rt_.log().rows().size();
  EXPECT_EQ(act("d2.project.merge", R"({"keep":"harbor","fold":"kestrel-line"})"), R"({"slug":"harbor"})");
  // The fold's marker is written first. Harbor then gets two marker rows while gaining two
  // aliases, and the link is written under Harbor before the old one is retracted in its favour.
  EXPECT_EQ(written_since(before),
            (std::vector<std::string>{"project-marker d2:project:kestrel-line", "project-marker d2:project:harbor",
                                      "project-marker d2:project:harbor", "claim-project-link d2:link:d2:claim:c1:harbor",
                                      "claim-project-link d2:link:d2:claim:c1:kestrel-line"}));
  const std::string fold_marker = payload_text(*newest("d2:project:kestrel-line"));
  // The closing brace in the pattern pins "merged_into" as the last payload member. The excluded
  // term from the update is still on the folded marker.
  EXPECT_NE(fold_marker.find(R"("excluded_terms":["old pier"],"merged_into":"harbor"})"), std::string::npos)
      << fold_marker;
  // The version belongs to the row's schema and does not count rows: this key has been tracked,
  // updated and merged by now, yet the number is 2.
  EXPECT_EQ(fsl::row_version(*newest("d2:project:kestrel-line")), 2u);
  const ProjectRecord keep = current("harbor");
  ASSERT_EQ(keep.aliases.size(), 2u);
  // The folded project's label arrives with the verdict's evidence (mail-9, its quote, 0.75) and
  // is marked as a term from the judge.
  EXPECT_EQ(keep.aliases[0], (ProjectAlias{"Kestrel Line", "mail-9", "the Kestrel Line", 0.75, AliasKind::term,
                                           AliasSource::judge}));
  EXPECT_EQ(keep.aliases[1].text, "KL-2");
  EXPECT_EQ(fsl::row_field_text(*newest("d2:link:d2:claim:c1:kestrel-line"), "reason"), "merged");
  // Both searches come before a single kick, so the kick follows the full set of requests.
  EXPECT_EQ(hook_->calls, (std::vector<std::string>{"backfill harbor alias Kestrel Line", "backfill harbor alias KL-2",
                                                    "kick"}));
  // A project that was merged away and a slug that was never a project get different refusals.
  EXPECT_EQ(act("d2.project.merge", R"({"keep":"harbor","fold":"kestrel-line"})"),
            R"({"refused":"no tracked or proposed project kestrel-line"})");
  EXPECT_EQ(act("d2.project.merge", R"({"keep":"harbor","fold":"nowhere"})"),
            R"({"refused":"keep and fold must name projects"})");
}

TEST_F(ProjectLinkActs, AnsweringAProposalTracksFoldsOrDismissesIt) {
  track("Harbor");
  for (const char* label : {"Osprey", "Tern", "Gull", "Skua"}) {
    ProjectOffer offer;
    offer.label = label;
    // The comparison goes through string_view because comparing two const char pointers would
    // compare addresses, not text. Skua alone becomes a candidate.
    offer.candidate = std::string_view(label) == "Skua";
    ASSERT_TRUE(offer_project_suggestion(rt_.runtime(), "d2-offer-0001", offer));
  }
  // Petrel exists as a proposed project, which makes it a real slug that still cannot be the
  // target of "into".
  ProjectOffer proposed_into;
  proposed_into.label = "Petrel";
  ASSERT_TRUE(offer_project_suggestion(rt_.runtime(), "d2-offer-0001", proposed_into));
  hook_->calls.clear();

  struct Case {
    const char* kind;
    const char* payload;
    const char* answer;
  };
  // The third case gives both a label and an unknown target. Its answer is about the two being
  // exclusive, which shows that this check comes before the target is looked up.
  const Case refusals[] = {
      {"d2.project.accept", R"({"key":"d2:project-suggestion:none"})",
       R"({"refused":"no suggestion d2:project-suggestion:none"})"},
      {"d2.project.accept", R"({"key":"d2:project-suggestion:skua"})",
       R"({"refused":"suggestion d2:project-suggestion:skua is candidate"})"},
      {"d2.project.accept", R"({"key":"d2:project-suggestion:tern","into":"nowhere","label":"X"})",
       R"({"refused":"label and into are mutually exclusive"})"},
      {"d2.project.accept", R"({"key":"d2:project-suggestion:tern","into":"petrel"})",
       R"({"refused":"no tracked project petrel"})"},
  };
  const std::size_t before = rt_.log().rows().size();
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(act(c.kind, c.payload), c.answer);
  }
  EXPECT_TRUE(written_since(before).empty());

  // A label given on accepting replaces the offered one, but the slug stays "osprey" and is not
  // derived again from "Osprey Rollout".
  EXPECT_EQ(act("d2.project.accept", R"({"key":"d2:project-suggestion:osprey","label":"Osprey Rollout"})"),
            R"({"slug":"osprey"})");
  EXPECT_EQ(current("osprey").status, ProjectStatus::tracked);
  EXPECT_EQ(current("osprey").label, "Osprey Rollout");
  fsl::RowView accepted = *newest("d2:project-suggestion:osprey");
  EXPECT_EQ(fsl::row_field_text(accepted, "status"), "accepted");
  // Again a schema version: this suggestion was offered once and accepted once.
  EXPECT_EQ(fsl::row_version(accepted), 4u);
  EXPECT_EQ(fsl::row_epistemic(accepted), fsl::Epistemic::observed);

  EXPECT_EQ(act("d2.project.accept", R"({"key":"d2:project-suggestion:tern","into":"harbor"})"),
            R"({"slug":"harbor"})");
  EXPECT_EQ(current("tern").merged_into, "harbor");
  // Folding leaves the status at proposed. Code that wants to know whether a project is still on
  // its own must look at merged_into as well as the status.
  EXPECT_EQ(current("tern").status, ProjectStatus::proposed);
  EXPECT_NE(payload_text(*newest("d2:project-suggestion:tern")).find(R"("status":"accepted","into":"harbor")"),
            std::string::npos);

  const std::size_t calls = hook_->calls.size();
  EXPECT_EQ(act("d2.project.dismiss", R"({"key":"d2:project-suggestion:gull"})"),
            R"({"key":"d2:project-suggestion:gull"})");
  EXPECT_EQ(current("gull").status, ProjectStatus::dismissed);
  EXPECT_EQ(fsl::row_field_text(*newest("d2:project-suggestion:gull"), "status"), "dismissed");
  // Dismissing asks for no search, so the count taken just before still holds.
  EXPECT_EQ(hook_->calls.size(), calls);
  // Tracking Osprey requested a search under its own slug without a kick. Folding Tern requested
  // one for Harbor with Tern's label as the alias, then kicked.
  EXPECT_EQ(hook_->calls, (std::vector<std::string>{"backfill osprey accept-project-suggestion",
                                                    "backfill harbor alias Tern", "kick"}));
}

}  // namespace
}  // namespace ovik_kl::d2
