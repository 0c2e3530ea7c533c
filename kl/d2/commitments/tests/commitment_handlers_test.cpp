#include "kl/d2/commitments/commitment_handlers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/commitments/commitment_set.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::kTestNowText;
using testing::object_of;
using testing::put_claim;
using testing::put_row;
using testing::TestRuntime;
using testing::written_text;

/// A ledger with the surface attached (so the acts reach the handlers the way an
/// engine's acts do) and commitment claims grouped by their `attributes.row`.
class CommitmentActLedger {
 public:
  CommitmentActLedger() {
    auto attached = register_surface(rt_.runtime(), std::nullopt, nullptr);
    if (!attached) throw std::runtime_error(attached.error());
  }

  /// A "commits-to" claim of group `group` over put_claim's defaults.
  void claim(std::string_view group, std::string_view members = "{}") {
    json::object claim = object_of(members);
    json::object attributes = claim.contains("attributes") ? claim["attributes"].as_object() : json::object{};
    attributes["row"] = group;
    claim["attributes"] = std::move(attributes);
    put_claim(rt_, "d2:claim:" + std::to_string(++claims_), js::js_stringify(claim));
  }

  void identity(std::string_view slug, std::string_view label, std::string_view entity_kind = "person",
                json::array handles = {}) {
    json::object members{{"slug", slug},          {"label", label},        {"kind", "identity"},
                         {"entity_kind", entity_kind}, {"status", "core"}, {"contains", json::array{}},
                         {"cited_ref", "mail-1"}, {"cited_quote", "q"},   {"cited_span", json::array{0, 1}},
                         {"refs", json::array{}}, {"worker_provider", "p"}, {"handles", std::move(handles)},
                         {"aliases", json::array{}}};
    put_row(rt_, "d2:identity:" + std::string(slug), "identity-marker", js::js_stringify(members));
  }

  void merge(std::string_view synonym, std::string_view master) {
    json::object members{{"synonym_slug", synonym}, {"master_slug", master}, {"rationale", "same person"}};
    put_row(rt_, "d2:identity-merge:" + std::string(synonym), "identity-merge", js::js_stringify(members),
            fsl::Epistemic::observed);
  }

  /// The owner's prospect and their own person identity "me".
  void owner() {
    put_row(rt_, "d2:prospect:me", "prospect", R"({"name":"Me","handles":["me@example.com"]})",
            fsl::Epistemic::observed);
    identity("me", "Me", "person", json::array{"me@example.com"});
  }

  /// The act's outcome as one line: "answered <json>", "refused <text>" or "failed <text>".
  std::string act(std::string_view kind, std::string_view payload, std::string requester = "owner") {
    auto receipt = rt_.dispatch(kind, object_of(payload), std::move(requester));
    if (!receipt) return "dispatch " + receipt.error();
    last_intent_ = receipt->intent_id;
    const core::HandlerOutcome& outcome = receipt->outcome;
    if (outcome.is_answered()) return "answered " + js::js_stringify(outcome.output());
    return (outcome.is_refused() ? "refused " : "failed ") + std::string(outcome.message());
  }

  std::size_t versions(std::string_view key) { return rt_.log().index().rows_for_key(key).size(); }

  /// The newest row under the key as its writer built it.
  std::string newest_text(std::string_view key) {
    fsl::SharedRow row = fsl::latest_row_by_key(rt_.log().index(), key);
    return row ? written_text(*row) : "(none)";
  }

  /// The system fields every act row of the last act starts with.
  std::string stamp(std::string_view key, std::string_view kind, int version = 1) {
    return R"({"_key":")" + std::string(key) + R"(","_schema":")" + std::string(kind) + R"(","_version":)" +
           std::to_string(version) + R"(,"_actor":")" + rt_.actor_id() + R"(","_created_at":")" +
           std::string(kTestNowText) + R"(","_intent_id":")" + last_intent_ + R"(","_epistemic":"observed",)";
  }

  const std::string& last_intent() const { return last_intent_; }
  CommitmentSet commitments() { return build_commitments(rt_.log()); }
  TestRuntime& rt() { return rt_; }

 private:
  TestRuntime rt_;
  int claims_ = 0;
  std::string last_intent_;
};

constexpr std::string_view kClose = kCloseCommitmentKind;
constexpr std::string_view kAccept = kAcceptCommitmentKind;
constexpr std::string_view kDecline = kDeclineCommitmentKind;
constexpr std::string_view kDate = kSetCommitmentDueDateKind;
constexpr std::string_view kReassign = kReassignCommitmentKind;

struct CommitmentActStep {
  std::string_view kind;
  std::string_view payload;
  std::string_view outcome;
};

struct CommitmentStateCase {
  std::string_view name;
  /// The settledness of the one claim of group "g".
  std::string_view settledness;
  std::vector<CommitmentActStep> steps;
};

TEST(CommitmentActs, FollowTheCommitmentAsTheLedgerFoldsIt) {
  const CommitmentStateCase cases[] = {
      {"closing twice is idempotent",
       "proposed",
       {{kClose, R"({"group_id":"g"})", R"(answered {"closed":"g"})"},
        {kClose, R"({"group_id":"g","reason":"again"})", R"(answered {"closed":"g","idempotent":true})"}}},
      {"a closure is never reversed by a decline",
       "proposed",
       {{kClose, R"({"group_id":"g"})", R"(answered {"closed":"g"})"},
        {kDecline, R"({"group_id":"g"})",
         "refused d2.decline-commitment: 'g' is done by the owner; a finished commitment stays finished"}}},
      {"a decline is never reversed by a closure",
       "committed",
       {{kDecline, R"({"group_id":"g"})", R"(answered {"declined":"g"})"},
        {kDecline, R"({"group_id":"g"})", R"(answered {"declined":"g","idempotent":true})"},
        {kClose, R"({"group_id":"g"})",
         "refused d2.close-commitment: 'g' is declined by the owner; a finished commitment stays finished"}}},
      {"what the mail reported done the owner may still close",
       "resolved",
       {{kClose, R"({"group_id":"g"})", R"(answered {"closed":"g"})"}}},
      {"what the mail contradicted the owner may still decline",
       "contradicted",
       {{kDecline, R"({"group_id":"g"})", R"(answered {"declined":"g"})"}}},
      {"a proposal is accepted once",
       "proposed",
       {{kAccept, R"({"group_id":"g"})", R"(answered {"accepted":"g"})"},
        {kAccept, R"({"group_id":"g"})", R"(answered {"accepted":"g","idempotent":true})"}}},
      {"only a proposal can be accepted",
       "committed",
       {{kAccept, R"({"group_id":"g"})",
         "refused d2.accept-commitment: 'g' is open; only a proposed commitment can be accepted"},
        {kClose, R"({"group_id":"g"})", R"(answered {"closed":"g"})"},
        {kAccept, R"({"group_id":"g"})",
         "refused d2.accept-commitment: 'g' is done; only a proposed commitment can be accepted"}}},
      {"an accepted commitment declined is no proposal",
       "proposed",
       {{kAccept, R"({"group_id":"g"})", R"(answered {"accepted":"g"})"},
        {kDecline, R"({"group_id":"g"})", R"(answered {"declined":"g"})"},
        {kAccept, R"({"group_id":"g"})",
         "refused d2.accept-commitment: 'g' is declined; only a proposed commitment can be accepted"}}},
      {"the group id is read as ECMAScript text, but the due date asks for a string",
       "proposed",
       {{kClose, R"({})", "refused d2.close-commitment requires group_id"},
        {kAccept, R"({"group_id":null})", "refused d2.accept-commitment requires group_id"},
        {kDecline, R"({"group_id":"missing"})", "refused d2.decline-commitment: 'missing' is not a commitment group"},
        {kClose, R"({"group_id":7})", R"(answered {"closed":"7"})"},
        {kDate, R"({"group_id":7,"due_date":null})", "refused d2.set-commitment-due-date requires group_id"},
        {kReassign, R"({"group_id":[7],"counterparty_slug":"x"})",
         "refused d2.reassign-commitment: counterparty_slug 'x' is not a standing identity marker"}}},
  };
  for (const CommitmentStateCase& c : cases) {
    CommitmentActLedger ledger;
    ledger.claim("g", fmt::format(R"({{"settledness":"{}"}})", c.settledness));
    ledger.claim("7");
    for (const CommitmentActStep& step : c.steps) {
      EXPECT_EQ(ledger.act(step.kind, step.payload), step.outcome) << c.name << ": " << step.kind << " " << step.payload;
    }
  }
}

TEST(CommitmentActs, WriteOneObservedRowAndNothingWhenIdempotent) {
  CommitmentActLedger ledger;
  ledger.claim("g");
  ASSERT_EQ(ledger.act(kClose, R"({"group_id":"g","reason":"  sent it\n"})"), R"(answered {"closed":"g"})");
  EXPECT_EQ(ledger.newest_text("g:closure"),
            ledger.stamp("g:closure", "commitment-closure") + R"("group_id":"g","outcome":"completed","reason":"sent it"})");
  ASSERT_EQ(ledger.act(kClose, R"({"group_id":"g"})"), R"(answered {"closed":"g","idempotent":true})");
  EXPECT_EQ(ledger.versions("g:closure"), 1u);

  // Blank reasons are trimmed away; the field is left out.
  CommitmentActLedger declined;
  declined.claim("g");
  ASSERT_EQ(declined.act(kDecline, R"({"group_id":"g","reason":"   "})"), R"(answered {"declined":"g"})");
  EXPECT_EQ(declined.newest_text("g:decline"), declined.stamp("g:decline", "commitment-decline") + R"("group_id":"g"})");
  ASSERT_EQ(declined.act(kDecline, R"({"group_id":"g","reason":"changed my mind"})"),
            R"(answered {"declined":"g","idempotent":true})");
  EXPECT_EQ(declined.versions("g:decline"), 1u);
  EXPECT_EQ(declined.commitments().find("g")->state, CommitmentState::declined);

  CommitmentActLedger accepted;
  accepted.claim("g");
  ASSERT_EQ(accepted.act(kAccept, R"({"group_id":"g"})"), R"(answered {"accepted":"g"})");
  EXPECT_EQ(accepted.newest_text("g:acceptance"),
            accepted.stamp("g:acceptance", "commitment-acceptance") + R"("group_id":"g"})");
  EXPECT_EQ(accepted.commitments().find("g")->state, CommitmentState::open);
}

TEST(CommitmentActs, ADueDateIsARealDayOrNull) {
  CommitmentActLedger ledger;
  // The mail's own date: "by Friday" said on Wednesday 2025-03-05 is 2025-03-07.
  ledger.claim("g", R"({"asserted_at":"2025-03-05T10:00:00.000Z","attributes":{"raw_temporal":"by Friday"}})");
  const std::string refused = "refused d2.set-commitment-due-date: due_date must be a real YYYY-MM-DD date or null";
  const std::pair<std::string_view, std::string> steps[] = {
      {R"({"group_id":"g","due_date":"2023-02-29"})", refused},  // no leap year
      {R"({"group_id":"g","due_date":"2024-13-01"})", refused},
      {R"({"group_id":"g","due_date":"0000-01-01"})", refused},
      {R"({"group_id":"g","due_date":"2024-04-31"})", refused},
      {R"({"group_id":"g","due_date":"2024-2-29"})", refused},
      {R"({"group_id":"g","due_date":"2024-02-29 "})", refused},
      {R"({"group_id":"g","due_date":"2024/02/29"})", refused},
      {R"({"group_id":"g","due_date":"+02024-02-2"})", refused},
      {R"({"group_id":"g","due_date":20240229})", refused},
      {R"({"group_id":"g","due_date":false})", refused},
      {R"({"group_id":"g"})", refused},
      {R"({"group_id":"nope","due_date":"2024-02-29"})",
       "refused d2.set-commitment-due-date: 'nope' is not a commitment group"},
      // The mail's date is not the owner's: setting the same day writes the owner's row.
      {R"({"group_id":"g","due_date":"2025-03-07"})", R"(answered {"dated":"g"})"},
      {R"({"group_id":"g","due_date":"2024-02-29"})", R"(answered {"dated":"g"})"},
      {R"({"group_id":"g","due_date":"2024-02-29"})", R"(answered {"dated":"g","idempotent":true})"},
      {R"({"group_id":"g","due_date":null})", R"(answered {"dated":"g"})"},
      {R"({"group_id":"g","due_date":null})", R"(answered {"dated":"g","idempotent":true})"},
      {R"({"group_id":"g","due_date":"9999-12-31"})", R"(answered {"dated":"g"})"},
  };
  std::vector<std::string> stored;
  for (const auto& [payload, outcome] : steps) {
    EXPECT_EQ(ledger.act(kDate, payload), outcome) << payload;
    if (outcome == R"(answered {"dated":"g"})") {
      stored.push_back(fsl::row_field_text(*fsl::latest_row_by_key(ledger.rt().log().index(), "g:due-date"),
                                           "due_date"));
    }
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"2025-03-07", "2024-02-29", "", "9999-12-31"}));
  EXPECT_EQ(ledger.versions("g:due-date"), 4u);

  ASSERT_EQ(ledger.act(kDate, R"({"group_id":"g","due_date":null})"), R"(answered {"dated":"g"})");
  EXPECT_EQ(ledger.newest_text("g:due-date"),
            ledger.stamp("g:due-date", "commitment-due-date") + R"("group_id":"g","due_date":""})");
  const CommitmentSet commitments = ledger.commitments();
  const Commitment& commitment = *commitments.find("g");
  EXPECT_TRUE(commitment.due_date_set_by_owner);
  EXPECT_EQ(commitment.due_date, std::nullopt);
}

/// The learned claim's key, computed here from its parts: the SHA-256 of the attribute
/// name, a line feed and the value, first 16 hex digits.
std::string owns_and_decides_key(std::string_view subject, std::string_view value) {
  return "d2:claim:" + std::string(subject) + ":attribute:" +
         fsl::sha256_hex("owns-and-decides\n" + std::string(value)).substr(0, 16);
}

TEST(CommitmentReassignment, NamesAPersonByItsMergeMasterAndLearnsWhoOwnsTheWork) {
  CommitmentActLedger ledger;
  ledger.owner();
  ledger.identity("bo", "Bo Berg");
  ledger.identity("bo-old", "B. Berg");
  ledger.merge("bo-old", "bo");
  ledger.identity("acme", "Acme", "org");
  ledger.claim("g", R"({"value":"  Ana sends the signed contract  "})");

  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"group_id":"g","side":"committer","committer_slug":"acme"})",
       "d2.reassign-commitment: committer_slug 'acme' is not a person; a commitment's committer is always a person"},
      {R"({"group_id":"g","side":"committer","committer_slug":"ghost"})",
       "d2.reassign-commitment: committer_slug 'ghost' is not a standing identity marker"},
      {R"({"group_id":"g","side":"committer","counterparty_slug":"bo"})",
       "d2.reassign-commitment requires committer_slug"},
      {R"({"group_id":"g","side":"boss","committer_slug":"bo"})",
       "d2.reassign-commitment: side must be 'committer' or 'counterparty'"},
      // Only the text "committer" is the committer side: the guard checked this act
      // against the counterparty's key.
      {R"({"group_id":"g","side":["committer"],"committer_slug":"bo"})",
       "d2.reassign-commitment: side must be 'committer' or 'counterparty'"},
      {R"({"side":"committer","committer_slug":"bo"})", "d2.reassign-commitment requires group_id"},
      {R"({"group_id":"h","side":"committer","committer_slug":"bo"})",
       "d2.reassign-commitment: 'h' is not a commitment group"},
      {R"({"group_id":"g","counterparty_slug":"zed"})",
       "d2.reassign-commitment: counterparty_slug 'zed' is not a standing identity marker"},
  };
  for (const auto& [payload, message] : refusals) {
    EXPECT_EQ(ledger.act(kReassign, payload), "refused " + std::string(message)) << payload;
  }
  EXPECT_EQ(ledger.versions("g:committer-assignment") + ledger.versions("g:assignment"), 0u);

  const std::string statement = "Ana sends the signed contract";
  const std::string learned = owns_and_decides_key("bo", statement);
  ASSERT_EQ(ledger.act(kReassign, R"({"group_id":"g","side":"committer","committer_slug":"bo-old"})"),
            R"(answered {"assigned":"g","side":"committer","learned":")" + learned + R"("})");
  EXPECT_EQ(ledger.newest_text("g:committer-assignment"),
            ledger.stamp("g:committer-assignment", "commitment-committer-assignment") +
                R"("group_id":"g","committer_slug":"bo"})");
  fsl::SharedRow claim = fsl::latest_row_by_key(ledger.rt().log().index(), learned);
  ASSERT_TRUE(claim);
  EXPECT_EQ(fsl::row_version(*claim), 5u);
  EXPECT_EQ(fsl::row_intent_id(*claim), ledger.last_intent());
  for (const auto& [field, expected] : std::vector<std::pair<std::string_view, std::string>>{
           {"subject_slug", "bo"},
           {"subject_label", "Bo Berg"},
           {"holder", "me"},
           {"predicate_kind", "attribute"},
           {"value", statement},
           {"cited_ref", "act:" + ledger.last_intent()}}) {
    EXPECT_EQ(fsl::row_field_text(*claim, field), expected) << field;
  }
  EXPECT_EQ(js::js_stringify(claim->at("attributes")), R"({"name":"owns-and-decides"})");
  // The set read by the acts knows no identities: the slug stands for the label.
  EXPECT_EQ(ledger.commitments().find("g")->committer, (CommitmentParty{"bo", "bo"}));

  // The counterparty keeps the slug as given; a row is written every time.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(ledger.act(kReassign, R"({"group_id":"g","side":null,"counterparty_slug":"bo-old"})"),
              R"(answered {"assigned":"g"})");
  }
  EXPECT_EQ(ledger.newest_text("g:assignment"),
            ledger.stamp("g:assignment", "commitment-assignment") + R"("group_id":"g","counterparty_slug":"bo-old"})");
  EXPECT_EQ(ledger.versions("g:assignment"), 2u);
}

TEST(CommitmentReassignment, TheLearnedStatementIsCutTo200CodeUnitsAndABlankOneTeachesNothing) {
  CommitmentActLedger ledger;
  ledger.identity("cy", "");  // no label: the slug stands in; no owner: the subject holds
  std::string astral;
  for (int i = 0; i < 100; ++i) astral += "\U0001F600";
  // 201 code units: the cut splits the last pair and keeps its high half as U+FFFD.
  ledger.claim("long", R"({"value":"a)" + astral + R"("})");
  ledger.claim("blank", R"({"value":"   "})");

  std::string cut = "a";
  for (int i = 0; i < 99; ++i) cut += "\U0001F600";
  cut += "\uFFFD";
  const std::string learned = owns_and_decides_key("cy", cut);
  ASSERT_EQ(ledger.act(kReassign, R"({"group_id":"long","side":"committer","committer_slug":"cy"})"),
            R"(answered {"assigned":"long","side":"committer","learned":")" + learned + R"("})");
  fsl::SharedRow claim = fsl::latest_row_by_key(ledger.rt().log().index(), learned);
  ASSERT_TRUE(claim);
  EXPECT_EQ(fsl::row_field_text(*claim, "value"), cut);
  EXPECT_EQ(fsl::row_field_text(*claim, "subject_label"), "cy");
  EXPECT_EQ(fsl::row_field_text(*claim, "holder"), "cy");

  const std::size_t claims_before = fsl::rows_of_schema(ledger.rt().log(), "entity-claim").size();
  ASSERT_EQ(ledger.act(kReassign, R"({"group_id":"blank","side":"committer","committer_slug":"cy"})"),
            R"(answered {"assigned":"blank","side":"committer"})");
  EXPECT_EQ(fsl::rows_of_schema(ledger.rt().log(), "entity-claim").size(), claims_before);
  EXPECT_EQ(ledger.versions("blank:committer-assignment"), 1u);
}

TEST(CommitmentActs, AreGuardedOnTheKeyTheyWouldWrite) {
  CommitmentActLedger ledger;
  ledger.claim("g");
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {kClose, R"({"group_id":"g"})", "g:closure"},
      {kAccept, R"({"group_id":"g"})", "g:acceptance"},
      {kDecline, R"({"group_id":"g"})", "g:decline"},
      {kDate, R"({"group_id":"g","due_date":null})", "g:due-date"},
      {kReassign, R"({"group_id":"g","side":"committer","committer_slug":"x"})", "g:committer-assignment"},
      {kReassign, R"({"group_id":"g","counterparty_slug":"x"})", "g:assignment"},
  };
  for (const auto& [kind, payload, target] : cases) {
    std::string outcome = ledger.act(kind, payload, "agent-7");
    EXPECT_TRUE(outcome.starts_with("refused authoring refused: create-object on '" + std::string(target) + "' "))
        << kind << ": " << outcome;
  }
  EXPECT_EQ(ledger.versions("g:closure"), 0u);
}

TEST(CommitmentResponsePayload, IsTheGroupThenTheReasonOnlyWhenThereIsOne) {
  EXPECT_EQ(js::js_stringify(commitment_response_payload("g", "")), R"({"group_id":"g"})");
  EXPECT_EQ(js::js_stringify(commitment_response_payload("g", "not mine")), R"({"group_id":"g","reason":"not mine"})");

  // An acceptance keeps the owner's words the way a decline does.
  CommitmentActLedger ledger;
  ledger.claim("g");
  ASSERT_EQ(ledger.act(kAccept, R"({"group_id":"g","reason":"  happy to  "})"), R"(answered {"accepted":"g"})");
  EXPECT_EQ(ledger.newest_text("g:acceptance"),
            ledger.stamp("g:acceptance", "commitment-acceptance") + R"("group_id":"g","reason":"happy to"})");
}

}  // namespace
}  // namespace ovik_kl::d2
