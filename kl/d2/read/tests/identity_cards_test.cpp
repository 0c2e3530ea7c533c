/*
 * Checks the cards that describe known people, and the project and organisations related to them,
 * for a set of mails. Tests file markers, envelopes and claims in a ledger, build a read context
 * from it, and compare the rendered cards as text, so both wording and order are pinned. The
 * ledger has to be filled before the context is built, since the context is what the card builder
 * reads. Two tests skip the ledger and call the line joiner and the frequency pick directly.
 * Lengths are counted in UTF-16 units, both for the bound on one card and for the total that
 * triggers a notice.
 */
#include "kl/d2/read/identity_cards.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/d2/read/claims_read_context.hpp"
#include "kl/d2/tests/support/identity_cards_ledger.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::ViewLedger;

// Flattens the map in its entry order, one line per person, so a single string comparison catches
// a wrong order, a missing card or an extra one as well as wrong text.
std::string people_of(const IdentityCards& cards) {
  std::string out;
  for (const auto& [slug, card] : cards.people.entries()) out += fmt::format("{} => {}\n", slug, card);
  return out;
}

// Keeps the order of the related list and spells out the kind, so a project and an organisation
// with the same key would still read differently.
std::string related_of(const IdentityCards& cards) {
  std::string out;
  for (const RelatedCard& card : cards.related)
    out += fmt::format("{} {} => {}\n", card.kind == RelatedCardKind::project ? "project" : "org", card.key, card.card);
  return out;
}

// Recounts the total from the finished texts, independently of the builder. Only card texts count:
// slugs and related keys add nothing. Counting UTF-16 units rather than bytes matters once a card
// holds text outside ASCII.
std::uint64_t total_of(const IdentityCards& cards) {
  std::uint64_t total = 0;
  for (const auto& [slug, card] : cards.people.entries()) total += js::utf16_length(card);
  for (const RelatedCard& card : cards.related) total += js::utf16_length(card.card);
  return total;
}

// Ana owns and decides the budget, holds three titles (one recorded by the owner), works
// at Acme and on the Apollo launch, owes Bob the deck; Bob owes Cy the plan. The thread
// t1 is m1 and m2; m1's claims are filed under Apollo.
class Cards : public ::testing::Test {
 protected:
  // Claims below that give no subject_slug are expected on Ana's card, and those that give no
  // predicate_kind are expected to read as commitments ("owes").
  Cards() {
    ledger.owner("mia@own.org");
    ledger.marker("me", "Mia Owner", {"mia@own.org"});
    ledger.marker("ana", "Ana Ruiz", {"ana@acme.com"});
    ledger.marker("bob", "Bob Stone", {"bob@acme.com"});
    ledger.marker("cy", "Cy Dee", {"cy@else.org"});
    ledger.marker("dan", "Dan Ho", {"dan@else.org"});
    ledger.marker("acme", "Acme Corp", {}, "org");
    ledger.project("apollo", "Apollo");
    ledger.envelope("m1", "t1", "2024-01-01T00:00:00.000Z");
    ledger.envelope("m2", "t1", "2024-01-02T00:00:00.000Z");

    // The extra text is spliced in raw just before the closing brace, so it must be empty or begin
    // with a comma. Name and value are not escaped either, so a quote in them would break the
    // JSON.
    auto attribute = [&](std::string key, std::string name, std::string value, std::string extra) {
      ledger.claim(key, fmt::format(R"({{"predicate_kind":"attribute","attributes":{{"name":"{}"}},"value":"{}",)"
                                    R"("cited_ref":"m5"{}}})",
                                    name, value, extra));
    };
    // The last argument files the claim under a project. This claim cites m1, which is how a read
    // of thread t1 comes to focus on apollo.
    ledger.claim("d2:claim:owns",
                 R"({"predicate_kind":"attribute","attributes":{"name":"owns-and-decides"},"value":"the budget",)"
                 R"("cited_ref":"m1"})",
                 "apollo");
    attribute("d2:claim:t-lead", "title", "Lead", R"(,"holder":"me")");
    attribute("d2:claim:t-dir", "title", "Director", R"(,"holder":"ana","asserted_at":"2024-01-03T00:00:00.000Z")");
    attribute("d2:claim:t-adv", "title", "Advisor", R"(,"holder":"ana")");
    ledger.claim("d2:claim:member",
                 R"({"predicate_kind":"member-of","object_slug":"acme","value":"Acme Corp","cited_ref":"m5"})");
    // Cites m6, a mail outside thread t1, so it reaches Ana's card through its project and not
    // through the mails being read.
    ledger.claim("d2:claim:works", R"({"predicate_kind":"works-on","value":"the launch","cited_ref":"m6"})", "apollo");
    // Cites an owner's act instead of a mail and is filed under no project, which keeps it on the
    // card under any focus.
    ledger.claim("d2:claim:tea",
                 R"({"predicate_kind":"attribute","attributes":{"name":"likes"},"value":"tea","cited_ref":"act:o-1"})");
    ledger.claim("d2:claim:deck",
                 R"({"value":"send the deck","attributes":{"counterparty_text":"Bob Stone","raw_temporal":"Friday"},)"
                 R"("cited_ref":"m1"})",
                 "apollo");
    // Names bob as its subject. Bob gets no card of his own in these tests, so this commitment is
    // visible only from Cy's side.
    ledger.claim("d2:claim:plan",
                 R"({"subject_slug":"bob","value":"review the plan","attributes":{"counterparty_text":"Cy Dee"},)"
                 R"("cited_ref":"m2"})");
  }

  // Builds a fresh context on each call, so it sees whatever the ledger holds by then. The
  // addresses carry display names and one is in capitals, yet they have to match the plain
  // lower-case addresses on the markers. Known lists ana last, so her coming first can only be due
  // to her address.
  IdentityCards cards_for(std::vector<std::string> refs) {
    const ClaimsReadContext context = build_claims_read_context(ledger.rt().runtime(), {});
    const std::vector<std::string> addresses{"Bob <bob@acme.com>", "Ana Ruiz <ANA@acme.com>"};
    const std::vector<std::string> known{"cy", "dan", "ana"};
    return identity_cards(context, refs, addresses, known);
  }

  ViewLedger ledger;
};

TEST_F(Cards, AThreadFiledUnderAProjectShowsItsFactsAndItsCards) {
  const IdentityCards cards = cards_for({"m1", "m2"});
  // Ana owns one of the addresses and comes first; Bob owns one but is not KNOWN; Dan has
  // nothing on file and no card.
  EXPECT_EQ(people_of(cards),
            "ana => owns and decides: the budget; title: Lead; title: Director; title: Advisor; at Acme Corp; "
            "owes Bob Stone: send the deck, by Friday; likes: tea; works-on: the launch\n"
            "cy => is owed by Bob Stone: review the plan\n");
  // Related cards shorten people to their first names, where the people cards write "Bob Stone" in
  // full. The project comes before the organisation.
  EXPECT_EQ(related_of(cards),
            "project apollo => Apollo: Ana; Ana owes Bob: send the deck, by Friday\n"
            "org acme => Acme Corp: Ana\n");
  EXPECT_EQ(cards.total, total_of(cards));
}

TEST_F(Cards, TheFocusProjectDecidesWhichFiledFactsAreShown) {
  struct Case {
    std::vector<std::string> refs;
    bool works_on_shown;
  } cases[] = {
      {{"m2"}, true},   // m2 counts no project itself; its thread's m1 does
      {{"m9"}, false},  // a mail whose refs count no project
  };
  for (const Case& c : cases) {
    const IdentityCards cards = cards_for(c.refs);
    const std::string* ana = cards.people.find("ana");
    // Has to be an ASSERT: the pointer is dereferenced in the checks below, and find gives null
    // when there is no card.
    ASSERT_NE(ana, nullptr);
    // Testing the end of the text also pins works-on as the last group. Without the focus the card
    // may still mention tea, but it cannot end in the works-on line.
    EXPECT_EQ(ana->ends_with("likes: tea; works-on: the launch"), c.works_on_shown) << *ana;
    // A fact that the owner acted on is shown whatever the focus.
    EXPECT_NE(ana->find("likes: tea"), std::string::npos) << *ana;
    // With the focus there are two cards, project apollo and organisation acme. Without it the
    // project card goes and the organisation stays.
    EXPECT_EQ(cards.related.size(), c.works_on_shown ? 2u : 1u) << related_of(cards);
  }
}

// The owner-held title comes first although it has no assertion time (which would put
// it last); the other titles follow latest first. The same commitment reads "owes" on the committer's card and
// "is owed by" on the counterpart's.
TEST(CardLinesOfAPerson, GroupsInOrderAndBothSidesOfACommitment) {
  ViewLedger ledger;
  ledger.owner("mia@own.org");
  ledger.marker("me", "Mia Owner", {"mia@own.org"});
  ledger.marker("ann", "Ann", {"ann@brindle.com"});
  ledger.marker("bo", "Bo", {"bo@else.org"});
  ledger.marker("brindle", "Brindle Inc", {}, "org");
  // Members follow a comma already written here, so they must not begin with one, unlike the extra
  // text in the fixture above. The facts are filed in a different order from the one expected, for
  // example the deck before what Ann owns, so filing order cannot pass for group order.
  auto fact = [&](std::string key, std::string members) {
    ledger.claim("d2:claim:" + key, R"({"subject_slug":"ann","cited_ref":"m5",)" + members + "}");
  };
  fact("title-old", R"("predicate_kind":"attribute","attributes":{"name":"title"},"value":"Analyst",)"
                    R"("holder":"ann")");
  fact("title-owner", R"("predicate_kind":"attribute","attributes":{"name":"title"},"value":"Head of Pricing",)"
                      R"("holder":"me")");
  fact("title-new", R"("predicate_kind":"attribute","attributes":{"name":"title"},"value":"Buyer",)"
                    R"("holder":"ann","asserted_at":"2024-01-01T00:00:00.000Z")");
  fact("member", R"("predicate_kind":"member-of","object_slug":"brindle","value":"Brindle Inc")");
  fact("deck", R"("value":"send the deck","attributes":{"counterparty_text":"Bo","raw_temporal":"Friday"})");
  fact("owns", R"("predicate_kind":"attribute","attributes":{"name":"owns-and-decides"},"value":"pricing")");
  const ClaimsReadContext context = build_claims_read_context(ledger.rt().runtime(), {});

  // With no addresses given, nobody is moved to the front and the cards follow this order: bo,
  // then ann.
  const std::vector<std::string> known{"bo", "ann"};
  std::vector<std::string> notices;
  const IdentityCards cards =
      identity_cards(context, {}, {}, known, [&](std::string_view line) { notices.emplace_back(line); });
  EXPECT_EQ(people_of(cards),
            "bo => is owed by Ann: send the deck, by Friday\n"
            "ann => owns and decides: pricing; title: Head of Pricing; title: Buyer; title: Analyst; at Brindle Inc; "
            "owes Bo: send the deck, by Friday\n");
  EXPECT_EQ(related_of(cards), "org brindle => Brindle Inc: Ann\n");
  EXPECT_TRUE(notices.empty());
}

// Each project is counted once, through n1 and n2. Zeus is filed first and its mail is listed
// first, so apollo can win only by its slug. The work filed under zeus then drops off Ana's card.
TEST(CardFocus, ATieOfProjectsGoesToTheSmallerSlug) {
  ViewLedger ledger;
  ledger.marker("ana", "Ana Ruiz");
  ledger.project("zeus", "Zeus");
  ledger.project("apollo", "Apollo");
  ledger.claim("d2:claim:z", R"({"predicate_kind":"works-on","value":"z","cited_ref":"n1"})", "zeus");
  ledger.claim("d2:claim:a", R"({"predicate_kind":"works-on","value":"a","cited_ref":"n2"})", "apollo");
  const ClaimsReadContext context = build_claims_read_context(ledger.rt().runtime(), {});
  const std::vector<std::string> refs{"n1", "n2"};
  const std::vector<std::string> known{"ana"};
  const IdentityCards cards = identity_cards(context, refs, {}, known);
  EXPECT_EQ(related_of(cards), "project apollo => Apollo: Ana\n");
  EXPECT_EQ(people_of(cards), "ana => works-on: a\n");
}

TEST(CardLines, AreTakenWholeUntilTheCardReachesFourHundredUnits) {
  const std::string thirty(30, 'x');
  const std::string long_line(500, 'y');
  // One code point but two units: a count by code points would take 200 of these as 200 and
  // wrongly let "a" and "b" follow.
  const std::string astral = "\U0001F600";  // two UTF-16 units
  struct Case {
    std::vector<std::string> lines;
    std::size_t taken;
  } cases[] = {
      {{}, 0},
      {{long_line, "next"}, 1},                    // the first line is always taken
      {std::vector<std::string>(20, thirty), 13},  // 12 lines make 382 units, the 13th brings 414
      {std::vector<std::string>(3, std::string(300, 'z')), 2},  // 602 units: the one crossing 400 stays
      {{std::string(1000, 'w')}, 1},
      // 200 characters of two units each are 400 units: nothing follows them.
      {{[&] {
          std::string text;
          for (int i = 0; i < 200; ++i) text += astral;
          return text;
        }(),
        "a", "b"},
       1},
  };
  for (const Case& c : cases) {
    std::string expected;
    // The two-unit separator counts towards the bound: 12 lines of 30 are 360 units, and 11
    // separators bring them to 382.
    for (std::size_t i = 0; i < c.taken; ++i) expected += (i > 0 ? "; " : "") + c.lines[i];
    EXPECT_EQ(join_card_lines(c.lines), expected) << c.lines.size() << " lines";
  }
}

TEST(CardLines, TheMostFrequentKeyBreaksTiesByUnitOrder) {
  core::OrderedTextMap<std::uint64_t> counts;
  EXPECT_EQ(most_frequent_key(counts), std::nullopt);
  counts.put("zeus", 2);
  counts.put("b", 1);
  counts.put("apollo", 2);
  EXPECT_EQ(most_frequent_key(counts), "apollo");
  // Lifts b above the 2 held by the others, so the count decides before the key order does.
  counts.put("b", 3);
  EXPECT_EQ(most_frequent_key(counts), "b");

  // A key that was never counted above zero does not win, even when it is the only one.
  core::OrderedTextMap<std::uint64_t> zeros;
  zeros.put("a", 0);
  EXPECT_EQ(most_frequent_key(zeros), std::nullopt);
  core::OrderedTextMap<std::uint64_t> tied;
  // Puts b in first, so the result cannot come from insertion order.
  tied.put("b", 2);
  tied.put("a", 2);
  EXPECT_EQ(most_frequent_key(tied), "a");
  core::OrderedTextMap<std::uint64_t> empty_winner;
  // An empty key with the highest count yields no result; the pick does not fall back to the
  // runner-up x.
  empty_winner.put("", 4);
  empty_winner.put("x", 1);
  EXPECT_EQ(most_frequent_key(empty_winner), std::nullopt);
}

TEST(CardTotal, OverThreeThousandUnitsIsReportedOnceAndNothingIsCut) {
  // Both sides of the bound: eight cards of 375 units make exactly 3000, which is still silent,
  // and one more unit makes 3001, which is reported.
  for (const std::size_t last_value : {368u, 369u}) {
    ViewLedger ledger;
    std::vector<std::string> known;
    for (int i = 0; i < 8; ++i) {
      const std::string slug = fmt::format("p{}", i);
      ledger.marker(slug, fmt::format("Person {}", i));
      // "title: " and the value: 375 units each, the last one 375 or 376.
      const std::string value(i == 7 ? last_value : 368, 'v');
      // One claim per person, filed under no project and naming no organisation, so each card is a
      // single line without separators and there are no related cards to add to the total.
      ledger.claim(fmt::format("d2:claim:{}", slug),
                   fmt::format(R"({{"subject_slug":"{}","predicate_kind":"attribute","attributes":{{"name":"title"}},)"
                               R"("value":"{}","cited_ref":"m5"}})",
                               slug, value));
      known.push_back(slug);
    }
    const ClaimsReadContext context = build_claims_read_context(ledger.rt().runtime(), {});
    ::testing::internal::CaptureStderr();
    const IdentityCards cards = identity_cards(context, {}, {}, known);
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cards.total, last_value == 369 ? 3001u : 3000u);
    // The text is plain ASCII, so its size in bytes equals its units; the 7 is the length of
    // "title: ". The full length shows that the card over the total was not shortened.
    EXPECT_EQ(cards.people.find("p7")->size(), 7 + last_value);
    EXPECT_EQ(written,
              last_value == 369 ? "d2 cards: 3001 chars over 3000 \u2014 8 people, 0 related; every card goes\n" : "");
    // A notice sink takes the same line in place of standard error, and the cards stay.
    std::vector<std::string> notices;
    ::testing::internal::CaptureStderr();
    const IdentityCards again =
        identity_cards(context, {}, {}, known, [&](std::string_view line) { notices.emplace_back(line); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(again.people.entries(), cards.people.entries());
    // The sink receives the line without the newline that standard error gets.
    EXPECT_EQ(notices, last_value == 369
                           ? std::vector<std::string>{"d2 cards: 3001 chars over 3000 \u2014 8 people, 0 related; every card goes"}
                           : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace ovik_kl::d2
