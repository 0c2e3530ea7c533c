// The project-link upkeep passes over a real ledger and the real link index: link rows
// written through the gate, the passes run on one index, the link rows read back.

#include "kl/d2/follow_up/project_link_upkeep.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kl/core/fsl/index.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/d2/follow_up/thread_claim_groups.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/read/conversations.hpp"
#include "kl/d2/read/judge_thread_context.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::put_claim;
using testing::put_row;
using testing::TestRuntime;
namespace fsl = core::fsl;

constexpr std::string_view kUpkeepPass = "pass-7";

// Fixture rows go in through put_row and put_claim, and the tests then run a pass on an index
// built from them. Rows are only added: a second row under a key leaves the first in the log and
// becomes the newest one, which is what state() reads.
class UpkeepLedger {
 public:
  UpkeepLedger()
      : rt_({"IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1", "ENTITY_CLAIM_V6", "PROJECT_MARKER_V2",
             "CLAIM_PROJECT_LINK_V1", "CLAIM_PROJECT_VERDICT_V1", "ARTIFACT_ENVELOPE_V2"}) {}

  TestRuntime& rt() { return rt_; }

  // With `merged_into` set the project counts as merged away. The target need not have a row of
  // its own, which one test uses to point at a project that is not on file.
  void project(std::string_view slug, std::optional<std::string> merged_into = std::nullopt) {
    ProjectRecord record;
    record.slug = slug;
    record.label = std::string(slug);
    record.merged_into = std::move(merged_into);
    put_row(rt_, std::string(kProjectKeyPrefix) + std::string(slug), std::string(kProjectMarkerKind),
            js::js_stringify(project_marker_payload(record)), fsl::Epistemic::observed, kProjectMarkerVersion);
  }

  // All mails written here carry the same `sent_at`, so they cannot be told apart by time. Tests
  // that need an order of arrival use delivery().
  void mail(std::string_view ref, std::string_view thread) {
    boost::json::object members{{"artifact_ref", ref}, {"sent_at", "2024-01-01T00:00:00Z"}};
    if (!thread.empty()) members.emplace("thread_key", thread);
    put_row(rt_, "d2:envelope:" + std::string(ref), "artifact-envelope", js::js_stringify(members),
            fsl::Epistemic::observed, 2);
  }

  /// One delivery of the mail by a source: a further envelope row under the mail's key.
  void delivery(std::string_view ref, std::string_view thread, std::string_view sent_at, std::string_view source_id) {
    // The key is the one mail() uses. A reader that takes the newest row of a key therefore sees
    // only the delivery written last, whatever its `sent_at` says.
    boost::json::object members{{"artifact_ref", ref},         {"sent_at", sent_at},
                                {"thread_key", thread},        {"source_provider", "gmail"},
                                {"source_id", source_id}};
    put_row(rt_, "d2:envelope:" + std::string(ref), "artifact-envelope", js::js_stringify(members),
            fsl::Epistemic::observed, 2);
  }

  // The record-fact tests need this row: a phone number stated of a slug without one is not
  // treated as a record fact.
  void person(std::string_view slug) {
    boost::json::object members{{"slug", slug},         {"label", slug},         {"kind", "identity"},
                                {"entity_kind", "person"}, {"status", "core"},     {"contains", boost::json::array{}},
                                {"cited_ref", ""},        {"cited_quote", ""},     {"cited_span", boost::json::array{0, 1}},
                                {"refs", boost::json::array{}}, {"worker_provider", "p"}};
    put_row(rt_, "d2:identity:" + std::string(slug), "identity-marker", js::js_stringify(members));
  }

  /// A commitment claim of the mail; `extra` members override the defaults.
  std::string claim(std::string_view name, std::string_view ref, std::string_view asserted_at,
                    std::string_view extra = "{}") {
    std::string key = "d2:claim:" + std::string(name);
    // `extra` is read first and the arguments are set over it, so a `cited_ref` inside `extra`
    // would be lost. An empty `asserted_at` leaves the member to `extra` or to the defaults of
    // put_claim.
    boost::json::object members = testing::object_of(extra);
    members["cited_ref"] = ref;
    if (!asserted_at.empty()) members["asserted_at"] = asserted_at;
    put_claim(rt_, key, js::js_stringify(members));
    return key;
  }

  /// A link row; gives its key.
  std::string link(std::string_view claim, std::string_view project, std::string_view rule, std::string_view kind,
                   boost::json::object basis = {}) {
    // Each link cites mail-1 with the same quote and rationale, whatever mail its claim comes
    // from. A link the fold derives can be recognised by these copied values.
    ClaimProjectLink link;
    link.claim_ref = claim;
    link.project_slug = project;
    link.rule = rule;
    link.evidence_kind = kind;
    link.cited_ref = "mail-1";
    link.cited_quote = "the quote";
    link.rationale = "why";
    link.basis = std::move(basis);
    // The claim key is used whole, so claim c1 and project alpha give `d2:link:d2:claim:c1:alpha`.
    // Tests spell out the same form to find links the passes write, so the two must stay alike.
    std::string key = "d2:link:" + std::string(claim) + ":" + std::string(project);
    put_row(rt_, key, std::string(kClaimProjectLinkKind), js::js_stringify(claim_project_link_payload(link)));
    return key;
  }

  // Built from the ledger as it stands at the call, so fixtures have to be written before it.
  ProjectLinkIndex index() { return build_project_link_index(rt_.log().index()); }

  /// "<rule> <project> <reason or live>" of the newest row under the link key.
  std::string state(std::string_view key) {
    // A retraction is a newer row under the same key that still carries rule and project. "none"
    // therefore means that no row was ever written under the key, not that a link was withdrawn.
    fsl::SharedRow row = fsl::latest_row_by_key(rt_.log().index(), key);
    if (!row) return "none";
    const bool retracted = row->at("retracted").as_bool();
    return fsl::row_field_text(*row, "rule") + " " + fsl::row_field_text(*row, "project_slug") + " " +
           (retracted ? fsl::row_field_text(*row, "reason") : std::string("live"));
  }

  // Counts retractions and repeated keys too, so an unchanged number shows that a pass wrote
  // nothing at all.
  std::size_t rows() const { return rt_.log().rows().size(); }

 private:
  // Mutable so that rows() can be const and still go through log().
  mutable TestRuntime rt_;
};

// Two read links put c1 in alpha and c2 in beta, and both claims belong to thread t1, so the
// thread no longer speaks for one project. What was drawn from it falls; the read links, made from
// the mails themselves, stay.
TEST(ProjectLinkUpkeepTest, AMixedThreadLosesItsThreadLinksWithThePairsDrawnFromThem) {
  UpkeepLedger ledger;
  ledger.project("alpha");
  ledger.project("beta");
  ledger.mail("mail-1", "t1");
  ledger.mail("mail-2", "t1");
  std::string c1 = ledger.claim("c1", "mail-1", "2024-01-01");
  std::string c2 = ledger.claim("c2", "mail-2", "2024-01-02");
  std::string c3 = ledger.claim("c3", "mail-1", "2024-01-03");
  std::string c4 = ledger.claim("c4", "mail-2", "2024-01-04");
  std::string read = ledger.link(c1, "alpha", "read/v1", "read");
  ledger.link(c2, "beta", "read/v1", "read");
  // The basis holds the key of the link this one was drawn from: `from` for a thread link,
  // `source` for a pair. The chain read, thread, pair is what a retraction follows downwards.
  std::string thread = ledger.link(c3, "alpha", "thread/v1", "thread", {{"from", read}});
  std::string pair = ledger.link(c4, "alpha", "pair/v1", "pair", {{"source", thread}});

  // The capture has to exist before the fold runs, or its log line would be missed.
  ovik_kl::testing::LogCapture log("ovik_kl::d2::project_links");
  ProjectLinkIndex index = ledger.index();
  auto written = fold_thread_links(ledger.rt().runtime(), kUpkeepPass, index);
  ASSERT_TRUE(written) << written.error().display();
  // The result counts links newly filed. Two links are retracted here, yet it is 0; the
  // retractions show only in the rows and in the log line.
  EXPECT_EQ(*written, 0u);
  EXPECT_EQ(ledger.state(thread), "thread/v1 alpha mixed-thread");
  EXPECT_EQ(ledger.state(pair), "pair/v1 alpha mixed-thread");
  EXPECT_EQ(ledger.state(read), "read/v1 alpha live");
  // The pass also edits the index it was given, so a later pass on the same index no longer meets
  // the retracted links.
  EXPECT_FALSE(index.links.contains(c3));
  EXPECT_FALSE(index.links.contains(c4));
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) lines.push_back(line.text);
  // The number includes the pair drawn from the thread link, not only the thread link itself.
  EXPECT_EQ(lines, (std::vector<std::string>{"d2 thread fold: 2 thread links retracted from mixed threads"}));
}

// One read link on c1 is enough to file the other claims of the thread under alpha. They cite
// mail-2 and c1 cites mail-1, so the thread key is all that joins them.
TEST(ProjectLinkUpkeepTest, AOneProjectThreadFilesItsUnlinkedClaimsOnce) {
  struct Case {
    std::string_view name;
    /// The project the second claim is linked to, merged away into a slug on no file.
    bool second_project_merged;
  };
  for (const Case& c : {Case{"one project", false}, Case{"second project merged", true}}) {
    UpkeepLedger ledger;
    ledger.project("alpha");
    ledger.mail("mail-1", "t1");
    ledger.mail("mail-2", "t1");
    std::string c1 = ledger.claim("c1", "mail-1", "2024-01-02");
    std::string c2 = ledger.claim("c2", "mail-2", "2024-01-01");
    std::string c3 = ledger.claim("c3", "mail-2", "2024-01-03");
    std::string read = ledger.link(c1, "alpha", "read/v1", "read");
    std::vector<std::string> expected_new = {c2, c3};
    if (c.second_project_merged) {
      // `zeta` has no row, so the link to beta names no second project and the thread does not
      // become mixed. c3 keeps the link it has and gets no other, which leaves c2 alone to be
      // filed.
      ledger.project("beta", "zeta");
      ledger.link(c3, "beta", "read/v1", "read");
      expected_new = {c2};
    }

    ProjectLinkIndex index = ledger.index();
    auto written = fold_thread_links(ledger.rt().runtime(), kUpkeepPass, index);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, expected_new.size()) << c.name;
    for (const std::string& claim : expected_new) {
      fsl::SharedRow row = fsl::latest_row_by_key(ledger.rt().log().index(), "d2:link:" + claim + ":alpha");
      ASSERT_TRUE(row) << c.name << " " << claim;
      EXPECT_EQ(fsl::row_field_text(*row, "rule"), "thread/v1");
      // The basis leads back to the read link on c1, and the evidence is copied from that link
      // with only the kind changed. That is why `cited_ref` is mail-1 although c2 and c3 cite
      // mail-2.
      EXPECT_EQ(js::js_stringify(row->at("basis")), R"({"from":")" + read + R"("})");
      EXPECT_EQ(js::js_stringify(row->at("evidence")),
                R"({"kind":"thread","cited_ref":"mail-1","cited_quote":"the quote","cited_span":[0,0],"rationale":"why"})");
    }

    const std::size_t settled = ledger.rows();
    // A new index is built for the second run, so its finding nothing to do rests on the rows in
    // the ledger and not on what the first run left in memory.
    ProjectLinkIndex again = ledger.index();
    auto rerun = fold_thread_links(ledger.rt().runtime(), kUpkeepPass, again);
    ASSERT_TRUE(rerun);
    EXPECT_EQ(*rerun, 0u) << c.name;
    EXPECT_EQ(ledger.rows(), settled) << c.name;
  }
}

// Claim groups, conversations and the judge's context each work out the thread of a mail. If one
// of them took the newest row while the others took the first arrival, a claim would be grouped in
// one thread and judged in another.
TEST(ProjectLinkUpkeepTest, AMailDeliveredTwiceIsFiledUnderItsFirstArrivalsThreadByEveryReader) {
  UpkeepLedger ledger;
  ledger.project("alpha");
  ledger.mail("mail-1", "t-early");
  // The mail came first in t-early; a later delivery, the newest row of its key, names
  // another thread.
  ledger.delivery("mail-2", "t-early", "2024-01-02T00:00:00.000Z", "a");
  ledger.delivery("mail-2", "t-late", "2024-01-03T00:00:00.000Z", "b");
  // Gives t-late a mail of its own without a claim, so the thread exists while the expected lists
  // still hold nothing for it.
  ledger.mail("mail-3", "t-late");
  std::string c1 = ledger.claim("c1", "mail-1", "2024-01-01");
  std::string c2 = ledger.claim("c2", "mail-2", "2024-01-02");
  ledger.link(c1, "alpha", "read/v1", "read");

  core::KlRuntime& runtime = ledger.rt().runtime();
  const ThreadClaimGroups groups = thread_claim_groups(runtime);
  std::vector<std::string> filed;
  for (const auto& [thread, items] : groups.threads.entries()) {
    for (const ThreadClaimItem& item : items) filed.push_back(thread + " " + item.claim_key);
  }
  EXPECT_EQ(filed, (std::vector<std::string>{"t-early " + c1, "t-early " + c2}));
  const core::OrderedTextMap<std::string> conversation_of = conversations(*runtime.log);
  // Stops the test before the next line would dereference a null pointer.
  ASSERT_NE(conversation_of.find("mail-2"), nullptr);
  EXPECT_EQ(*conversation_of.find("mail-2"), "t-early");
  std::vector<std::string> judged;
  for (const JudgeClaim& claim : judge_thread_context(runtime).claims) judged.push_back(claim.thread_key);
  EXPECT_EQ(judged, (std::vector<std::string>{"t-early", "t-early"}));

  // The thread fold files the mail's claim with the project of its first thread.
  ProjectLinkIndex index = ledger.index();
  auto written = fold_thread_links(ledger.rt().runtime(), kUpkeepPass, index);
  ASSERT_TRUE(written) << written.error().display();
  // c2 is filed because it shares t-early with c1. Under t-late there would be no linked claim to
  // take a project from, and the count would be 0.
  EXPECT_EQ(*written, 1u);
  EXPECT_EQ(ledger.state("d2:link:" + c2 + ":alpha"), "thread/v1 alpha live");
}

// A phone number or title of a person on file says something about the person and not about a
// project, so sharing a thread with a project's claim must not file it there.
TEST(ProjectLinkUpkeepTest, ARecordFactLosesItsThreadLinkAndIsNeverGivenOne) {
  UpkeepLedger ledger;
  ledger.project("alpha");
  ledger.person("ana");
  ledger.mail("mail-1", "t1");
  ledger.mail("mail-2", "t1");
  ledger.mail("mail-3", "t2");
  std::string c1 = ledger.claim("c1", "mail-1", "2024-01-01");
  std::string phone = ledger.claim(
      "phone", "mail-2", "2024-01-02",
      R"({"subject_slug":"ana","predicate_kind":"attribute","attributes":{"name":"phone"},"value":"555"})");
  std::string title = ledger.claim(
      "title", "mail-2", "2024-01-03",
      R"({"subject_slug":"ana","predicate_kind":"attribute","attributes":{"name":"title"},"value":"Chief"})");
  std::string plain = ledger.claim("plain", "mail-2", "2024-01-04");
  // This claim lies in thread t2, away from the others. Its pair link can fall only through its
  // source, and afterwards it stays unlinked because t2 has no linked claim.
  std::string elsewhere = ledger.claim("elsewhere", "mail-3", "2024-01-05");
  std::string read = ledger.link(c1, "alpha", "read/v1", "read");
  // A thread link written before the claim became a record fact, and a pair drawn from it.
  std::string thread = ledger.link(phone, "alpha", "thread/v1", "thread", {{"from", read}});
  std::string pair = ledger.link(elsewhere, "alpha", "pair/v1", "pair", {{"source", thread}});

  ovik_kl::testing::LogCapture log("ovik_kl::d2::project_links");
  ProjectLinkIndex index = ledger.index();
  auto written = fold_thread_links(ledger.rt().runtime(), kUpkeepPass, index);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(ledger.state(thread), "thread/v1 alpha record-fact");
  EXPECT_EQ(ledger.state(pair), "pair/v1 alpha record-fact");
  EXPECT_EQ(ledger.state(read), "read/v1 alpha live");
  EXPECT_FALSE(index.links.contains(phone));
  EXPECT_FALSE(index.links.contains(elsewhere));
  // Of the thread's unlinked claims only the one that is no record fact is filed.
  EXPECT_EQ(*written, 1u);
  EXPECT_EQ(ledger.state("d2:link:" + plain + ":alpha"), "thread/v1 alpha live");
  // "none" and not a reason: the title was passed over from the start, not linked first and
  // retracted afterwards.
  EXPECT_EQ(ledger.state("d2:link:" + title + ":alpha"), "none");
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) lines.push_back(line.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"d2 thread fold: 2 thread links retracted from record facts"}));
}

// No mail rows and no dates are written, as retiring needs no threads: it goes by the rule of a
// link and by the sources of those that depend on it.
TEST(ProjectLinkUpkeepTest, TermLinksAreRetiredWithTheirDependents) {
  UpkeepLedger ledger;
  ledger.project("alpha");
  std::string c1 = ledger.claim("c1", "mail-1", "");
  std::string c2 = ledger.claim("c2", "mail-1", "");
  std::string c3 = ledger.claim("c3", "mail-1", "");
  std::string term = ledger.link(c1, "alpha", "term/v1", "term");
  std::string pair = ledger.link(c2, "alpha", "pair/v1", "pair", {{"source", term}});
  std::string read = ledger.link(c3, "alpha", "read/v1", "read");

  ProjectLinkIndex index = ledger.index();
  auto retired = retire_term_links(ledger.rt().runtime(), kUpkeepPass, index);
  ASSERT_TRUE(retired) << retired.error().display();
  // Here the result counts retractions, the pair included. fold_thread_links counts the links it
  // files instead.
  EXPECT_EQ(*retired, 2u);
  EXPECT_EQ(ledger.state(term), "term/v1 alpha term-retired");
  EXPECT_EQ(ledger.state(pair), "pair/v1 alpha term-retired");
  EXPECT_EQ(ledger.state(read), "read/v1 alpha live");
  EXPECT_EQ(index.links.size(), 1u);

  // Met again, a retracted link writes and counts nothing.
  const std::size_t settled = ledger.rows();
  ProjectLinkIndex stale = ledger.index();
  // Put together by hand, as a caller with an old copy of the link would still hold it. The newest
  // row under its key is already a retraction, so the call must add no second one.
  ClaimProjectLink gone;
  gone.key = term;
  gone.claim_ref = c1;
  gone.project_slug = "alpha";
  auto again = retract_link_with_dependents(ledger.rt().runtime(), kUpkeepPass, stale, gone, kTermRetiredReason);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(ledger.rows(), settled);
}

// The two links agree in rule, kind and matched field, and the claims in kind of fact. Only the
// subject differs: `ana` is a person on file and `nobody` is not, so just the first claim is a
// record fact and loses its link.
TEST(ProjectLinkUpkeepTest, TheNameSweepTakesSubjectLineMatchesOffRecordFacts) {
  UpkeepLedger ledger;
  ledger.project("alpha");
  ledger.person("ana");
  std::string phone = ledger.claim(
      "phone", "mail-1", "",
      R"({"subject_slug":"ana","predicate_kind":"attribute","attributes":{"name":"phone"},"value":"555"})");
  std::string stranger = ledger.claim(
      "stranger", "mail-1", "",
      R"({"subject_slug":"nobody","predicate_kind":"attribute","attributes":{"name":"phone"},"value":"556"})");
  std::string subject_line =
      ledger.link(phone, "alpha", "name-match/v1", "name-match", {{"field", "subject_line"}, {"matched", "alpha"}});
  std::string quoted = ledger.link(stranger, "alpha", "name-match/v1", "name-match", {{"field", "subject_line"}});

  ovik_kl::testing::LogCapture log("ovik_kl::d2::backfill");
  ProjectLinkIndex index = ledger.index();
  auto swept = name_sweep_record_facts(ledger.rt().runtime(), kUpkeepPass, index);
  ASSERT_TRUE(swept) << swept.error().display();
  EXPECT_EQ(*swept, 1u);
  EXPECT_EQ(ledger.state(subject_line), "name-match/v1 alpha record-fact");
  EXPECT_EQ(ledger.state(quoted), "name-match/v1 alpha live");
  // Must be an ASSERT, since the lines below index into the list.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "d2 name sweep: 1 subject-line links retracted from record facts");
  EXPECT_EQ(log.lines()[0].level, spdlog::level::info);
}

}  // namespace
}  // namespace ovik_kl::d2
