/*
 * Checks which claims the standing view offers for a mail, in what order, and how the read and the
 * joins build receive them. The Standing fixture writes one small ledger in which most claims
 * stand for one reason to be offered or left out, and the tests query it through
 * joins_standing_view, standing_view_for_read and joins_inputs. The first takes the thread key
 * from the caller, while the view for the read finds it through the batch's first mail. A last
 * test pins standing_rank, which sets the order seen in the other expectations.
 */
#include "kl/d2/read/joins_standing_view.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kl/d2/commitments/commitment_ids.hpp"
#include "kl/d2/tests/support/identity_cards_ledger.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::ViewLedger;

// Ids of the two commitments the tests follow. The deck's row is proposed while m4 counts as a
// later mail and becomes done once m4 is read, so OPEN-ROW names the row and not a fixed state.
const std::string kOpenRow = hashed_commitment_id("ana", "send the deck", "Bob Stone");
const std::string kDeclinedRow = hashed_commitment_id("ana", "book the venue", "Bob Stone");

std::string text_or_dash(const std::optional<std::string>& text) { return text ? *text : "-"; }

std::string state_name(const std::optional<CommitmentState>& state) {
  return state ? std::string(commitment_state_text(*state)) : "-";
}

// The two known ids are swapped for short names to keep the expected lines readable. Any other
// commitment id prints as its raw hash, so an unexpected row still shows up in a failure.
std::string record_line(const StandingRecord& record) {
  std::string row = text_or_dash(record.commitment_id);
  if (row == kOpenRow) row = "OPEN-ROW";
  if (row == kDeclinedRow) row = "DECLINED-ROW";
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", record.predicate, record.value, record.cited_ref,
                     text_or_dash(record.object), text_or_dash(record.due), row, text_or_dash(record.committer),
                     state_name(record.state));
}

std::vector<std::string> lines_of(const std::vector<StandingRecord>& records) {
  std::vector<std::string> lines;
  for (const StandingRecord& record : records) lines.push_back(record_line(record));
  return lines;
}

// Ana (also written "ana-old") and Bob. Thread t1 is m1, m2, m4 and m9; m4 belongs to a
// later unit of the batch and m9 is excluded. Ana was also marked in m7 (whose claim is
// filed under Zeus, a project the thread does not touch) and in m8 (unfiled).
class Standing : public ::testing::Test {
 protected:
  Standing() {
    ledger.marker("ana", "Ana Ruiz", {"ana@acme.com"}, "person", {"m1", "m7", "m8"});
    ledger.marker("ana-old", "A. Ruiz");
    ledger.marker("bob", "Bob Stone", {"bob@acme.com"});
    ledger.merge("ana-old", "ana");
    // No marker is written for bob-old, so a claim naming it can show "Bob Stone" only by
    // following this merge.
    ledger.merge("bob-old", "bob");
    ledger.project("apollo", "Apollo");
    ledger.project("zeus", "Zeus");
    // The digit in the ref gives the day of sending, so m9 goes out on 2024-01-09. Neither m8 nor
    // m20 gets an envelope, which leaves both without a thread.
    for (const char* ref : {"m1", "m2", "m4", "m9"})
      ledger.envelope(ref, "t1", fmt::format("2024-01-0{}T00:00:00.000Z", ref[1]));
    ledger.envelope("m7", "t7", "2024-01-07T00:00:00.000Z");

    // A JSON member without its braces, spliced into the claims below. In their format strings
    // three opening and three closing braces around the placeholder print one literal pair with
    // this text inside it.
    const std::string to_bob = R"("counterparty_text":"Bob Stone")";
    ledger.claim(
        "d2:claim:open",
        fmt::format(R"({{"value":"send the deck","attributes":{{{},"raw_temporal":"Friday"}},"cited_ref":"m2"}})",
                    to_bob));
    // Offered even after the decline, but with state declined, which drops it from the front of
    // the list to the last rank.
    ledger.claim("d2:claim:declined",
                 fmt::format(R"({{"value":"book the venue","attributes":{{{}}},"cited_ref":"m2"}})", to_bob));
    ledger.decline(kDeclinedRow);
    // The later unit settles the deck: read, it would make the commitment done.
    ledger.claim("d2:claim:later",
                 fmt::format(R"({{"value":"send the deck","attributes":{{{}}},"settledness":"resolved",)"
                             R"("cited_ref":"m4"}})",
                             to_bob));
    // m9 is in t1, so this claim is in scope by thread and excluded_refs alone keeps it out. The
    // joins build test excludes nothing and does get "call the vendor" back.
    ledger.claim("d2:claim:excluded",
                 fmt::format(R"({{"value":"call the vendor","attributes":{{{}}},"cited_ref":"m9"}})", to_bob));
    // Cited from m1 in the thread itself, so its absence from the results can come only from the
    // supersession, which names no successor.
    ledger.claim("d2:claim:superseded",
                 fmt::format(R"({{"value":"print the flyers","attributes":{{{}}},"cited_ref":"m1"}})", to_bob));
    ledger.supersede("d2:claim:superseded", "");
    ledger.claim("d2:claim:works-a", R"({"predicate_kind":"works-on","value":"the budget","cited_ref":"m1"})");
    // Filing this claim of m1 under apollo is what ties the thread to that project, and so brings
    // in the apollo review from m20. The subject and object are both merged-away slugs.
    ledger.claim(
        "d2:claim:works",
        R"({"subject_slug":"ana-old","predicate_kind":"works-on","value":"the launch","object_slug":"bob-old",)"
        R"("cited_ref":"m1"})",
        "apollo");
    // With the colon the attribute ranks as a decision and sorts ahead of work. The bare
    // "decision" below falls to the last rank although it cites the same mail.
    ledger.claim("d2:claim:decision",
                 R"({"predicate_kind":"attribute","attributes":{"name":"decision:vendor"},"value":"picked Acme",)"
                 R"("cited_ref":"m1"})");
    ledger.claim("d2:claim:decision-bare",
                 R"({"predicate_kind":"attribute","attributes":{"name":"decision"},"value":"no colon",)"
                 R"("cited_ref":"m1"})");
    ledger.claim("d2:claim:zeus", R"({"predicate_kind":"works-on","value":"the zeus demo","cited_ref":"m7"})", "zeus");
    // In scope just through Ana's marker in m8, so it disappears when no people are given. The
    // object slug zed has no marker, and the record shows the slug itself in place of a label.
    ledger.claim("d2:claim:unfiled",
                 R"({"predicate_kind":"works-on","value":"the m8 thing","object_slug":"zed","cited_ref":"m8"})");
    ledger.claim("d2:claim:far", R"({"predicate_kind":"works-on","value":"the apollo review","cited_ref":"m20"})",
                 "apollo");
  }

  // Everything but the people is fixed: the mail m1 in t1, with m9 excluded and m4 held back as
  // later. The thread key is set by hand, so no envelope lookup is needed to find it.
  StandingInput input(std::vector<std::string> people) {
    StandingInput in;
    in.people = std::move(people);
    in.mail_ref = "m1";
    in.excluded_refs.insert("m9");
    in.later_refs.insert("m4");
    in.thread_key = "t1";
    return in;
  }

  ViewLedger ledger;
};

// Asks by the merged-away slug and expects the claims of ana, with committers printed as ana. By
// rank the lines fall into one live commitment, one decision, four work claims and two others. The
// launch precedes the budget although both cite m1 and the budget was written first, so the order
// of writing does not decide ties.
TEST_F(Standing, OffersTheClaimsInScopeOfThePeopleAndTheThreadInStandingOrder) {
  EXPECT_EQ(lines_of(joins_standing_view(ledger.rt().runtime(), input({"ana-old"}))),
            (std::vector<std::string>{
                "commits-to|send the deck|m2|Bob Stone|Friday|OPEN-ROW|ana|proposed",
                "attribute|picked Acme|m1|-|-|-|-|-",
                "works-on|the launch|m1|Bob Stone|-|-|-|-",
                "works-on|the budget|m1|-|-|-|-|-",
                "works-on|the apollo review|m20|-|-|-|-|-",
                "works-on|the m8 thing|m8|zed|-|-|-|-",
                "attribute|no colon|m1|-|-|-|-|-",
                "commits-to|book the venue|m2|Bob Stone|-|DECLINED-ROW|ana|declined",
            }));
}

TEST_F(Standing, WithoutPeopleOnlyTheThreadAndItsProjectsDecideTheScope) {
  std::vector<std::string> lines = lines_of(joins_standing_view(ledger.rt().runtime(), input({})));
  // The bars around m8 match a whole column, so a mention of m8 inside a value, as in "the m8
  // thing", does not count.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("|m8|") != std::string::npos; }),
            0);
  // The eight lines of the previous test less the one from m8. The apollo review stays, since the
  // thread's project still reaches it without people.
  EXPECT_EQ(lines.size(), 7u);
}

// The query carries no thread key; m1 leads the batch and its envelope gives t1. The answer must
// then equal the records of joins_standing_view, converted one by one with standing_candidate.
TEST_F(Standing, TheReadsViewTakesTheThreadFromTheFirstMailsEnvelope) {
  const core::OrderedTextSet people = [] {
    core::OrderedTextSet set;
    set.insert("ana-old");
    return set;
  }();
  core::OrderedTextSet excluded;
  excluded.insert("m9");
  const std::vector<std::string> batch{"m1"};
  const std::vector<std::string> later{"m4"};
  const StandingQuery query{people, batch, excluded, later};

  std::vector<StandingCandidate> expected;
  for (const StandingRecord& record : joins_standing_view(ledger.rt().runtime(), input({"ana-old"})))
    expected.push_back(standing_candidate(record));
  // Stops the test here if the size is wrong, because calling front on an empty vector is
  // undefined. It also keeps the later equality from passing on two empty lists.
  ASSERT_EQ(expected.size(), 8u);
  EXPECT_EQ(expected.front(), (StandingCandidate{.predicate_kind = "commits-to",
                                                 .sentence = "send the deck",
                                                 .mail_ref = "m2",
                                                 .object = "Bob Stone",
                                                 .due = "Friday",
                                                 .row_key = kOpenRow,
                                                 .committer = "ana",
                                                 .state = CommitmentState::proposed}));
  EXPECT_EQ(standing_view_for_read()(ledger.rt().runtime(), query), expected);

  // A mail without an envelope has no thread: t1's m2 drops out, while m1 (where Ana was
  // marked, filed under the mail's Apollo) and the unfiled m8 stay in scope.
  const std::vector<std::string> lone{"m20"};
  std::vector<StandingCandidate> alone =
      standing_view_for_read()(ledger.rt().runtime(), StandingQuery{people, lone, excluded, later});
  std::vector<std::string> refs;
  for (const StandingCandidate& candidate : alone) refs.push_back(candidate.mail_ref);
  // The eight candidates less the two commitments from m2. In order they are the decision, the
  // launch, the budget, the apollo review, the m8 thing and the bare decision.
  EXPECT_EQ(refs, (std::vector<std::string>{"m1", "m1", "m1", "m20", "m8", "m1"}));
}

// The joins build names each batch's later mails as a tail of the read's order of mails;
// a view that keeps the order tells them by where the tail starts. Every tail, taken in
// the read's order and then again out of it, and a list that is no tail of the order,
// give what the view gives for the same mails listed on their own. m4 stands twice in
// the order: it is later as long as its last place is.
TEST_F(Standing, TheReadsViewTellsTheLaterMailsByTheirPlaceInTheReadsOrder) {
  core::OrderedTextSet people;
  people.insert("ana-old");
  const core::OrderedTextSet excluded;
  const std::vector<std::string> batch{"m1"};
  const auto order = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"m1", "m4", "m2", "m4", "m8", "m9"});
  // One index object serves every call made through this view, so a result left over from one tail
  // would show up as a mismatch on another.
  auto kept = std::make_shared<StandingIndexes>();
  const StandingView view = standing_view_for_read(kept, order);

  std::vector<std::size_t> starts;
  // Runs up to and including the size, so the last start, 6, gives an empty tail in which nothing
  // is later.
  for (std::size_t start = 0; start <= order->size(); ++start) starts.push_back(start);
  // Goes back from 6 to 0. The test compares before it decrements, so the body sees 6 first and 0
  // last, and the unsigned counter ends the loop without a negative value.
  for (std::size_t start = order->size() + 1; start-- > 0;) starts.push_back(start);
  std::vector<std::vector<StandingCandidate>> seen;
  for (std::size_t start : starts) {
    SCOPED_TRACE(start);
    // Points into the storage of the order itself, which is what lets the view recognise a tail by
    // its place. The copy made from it holds the same refs at other addresses and has to be read
    // as a plain list.
    const std::span<const std::string> tail = std::span<const std::string>(*order).subspan(start);
    const std::vector<std::string> listed(tail.begin(), tail.end());
    const std::vector<StandingCandidate> by_place = view(ledger.rt().runtime(), {people, batch, excluded, tail});
    EXPECT_EQ(by_place, standing_view_for_read()(ledger.rt().runtime(), {people, batch, excluded, listed}));
    // Gathers the distinct answers. Starts 1 and 2 hold back both m2 and m4, start 3 holds back m4
    // but lets m2 be read, and start 4 lets both be read.
    if (std::find(seen.begin(), seen.end(), by_place) == seen.end()) seen.push_back(by_place);
  }
  // The later mails decide something here: m4 and m2 are read or not.
  EXPECT_GE(seen.size(), 3u);

  // Covers m4 and m2 in the middle of the order. Judged by its start alone it would pass for the
  // tail from 1, and m8 and m9 would wrongly count as later too.
  const std::span<const std::string> inside = std::span<const std::string>(*order).subspan(1, 2);
  const std::vector<std::string> listed(inside.begin(), inside.end());
  EXPECT_EQ(view(ledger.rt().runtime(), {people, batch, excluded, inside}),
            standing_view_for_read()(ledger.rt().runtime(), {people, batch, excluded, listed}));
}

TEST_F(Standing, TheJoinsBuildOffersTheThreadsCommitmentsOfTheNewCommitter) {
  // A new mail of t1 in which Ana commits once more; the claims apply has written it.
  ledger.envelope("m10", "t1", "2024-01-10T00:00:00.000Z");
  ledger.claim("d2:claim:new",
               R"({"value":"send the slides","attributes":{"counterparty_text":"Bob Stone"},"cited_ref":"m10"})");
  // Repeats by hand what the ledger row above says, with the same key and cited mail, as the
  // request takes the written claims separately from the ledger.
  const std::vector<WrittenClaim> written{WrittenClaim{.key = "d2:claim:new",
                                                       .predicate_kind = "commits-to",
                                                       .subject_slug = "ana",
                                                       .subject_label = "Ana",
                                                       .object_slug = "",
                                                       .object_label = "",
                                                       .settledness = "proposed",
                                                       .value = "send the slides",
                                                       .cited_quote = "q",
                                                       .cited_ref = "m10",
                                                       .raw_temporal = std::nullopt}};
  const std::vector<std::string> batch{"m10"};
  // Empty later_refs let the resolved claim in m4 be read. The standing view is passed without
  // kept indexes or an order of mails.
  const JoinsRequest request{.written_claims = written,
                             .batch_refs = batch,
                             .later_refs = {},
                             .markers = nullptr,
                             .standing_view = standing_view_for_read()};
  const std::optional<JoinsInputs> inputs = joins_inputs(ledger.rt().runtime(), request);
  // The result is optional and is dereferenced below, so the test must stop here when it is empty.
  // The rows that follow are all commitments: the thread's work and decision claims are not among
  // them.
  ASSERT_TRUE(inputs.has_value());
  // The new claim's own mail is left out. With no later units, m4 is on file and settles
  // the deck, so that row is no longer live and sorts after the others.
  EXPECT_EQ(inputs->standing_lines, (std::vector<JudgeStandingRow>{
                                        {.row = hashed_commitment_id("ana", "call the vendor", "Bob Stone"),
                                         .subject = "ana",
                                         .object = "Bob Stone",
                                         .sentence = "call the vendor",
                                         .state = "proposed",
                                         .due = std::nullopt},
                                        {.row = kDeclinedRow,
                                         .subject = "ana",
                                         .object = "Bob Stone",
                                         .sentence = "book the venue",
                                         .state = "declined",
                                         .due = std::nullopt},
                                        {.row = kOpenRow,
                                         .subject = "ana",
                                         .object = "Bob Stone",
                                         .sentence = "send the deck",
                                         .state = "done",
                                         .due = "Friday"},
                                    }));
}

// Lower ranks sort first. A live commitment lifts commits-to and due to 0 but leaves member-of at
// 3, and a commits-to with no commitment ranks like a finished one. For attributes the name
// decides: "decision:x" gives 1, "decision" gives 3.
TEST(StandingRank, OrdersLiveCommitmentsDecisionsWorkAndTheRest) {
  Commitment live;
  live.state = CommitmentState::open;
  Commitment done;
  done.state = CommitmentState::done;
  struct Case {
    std::string_view kind;
    std::string_view name;
    const Commitment* commitment;
    int rank;
  } cases[] = {
      {"commits-to", "", &live, 0},
      {"due", "", &live, 0},
      {"commits-to", "", &done, 3},
      {"commits-to", "", nullptr, 3},
      {"attribute", "decision:x", nullptr, 1},
      {"attribute", "decision", nullptr, 3},
      {"works-on", "", nullptr, 2},
      {"member-of", "", &live, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(standing_rank(c.kind, c.name, c.commitment), c.rank) << c.kind << " " << c.name;
}

}  // namespace
}  // namespace ovik_kl::d2
