/*
 * Builds small inputs in a scrambled order, runs each ordering from orderings.hpp on them and
 * compares the result with the exact sequence expected. Rows are written as JSON text and turned
 * into stored rows, then named again by a short tag or key so that a failure is readable. Several
 * orderings take callbacks for class, label or date; the tests pass small lambdas, so each
 * expected position can be worked out from the test alone. Most inputs hold a tie, a missing value
 * or a digit text such as "10" against "9", where a plausible but different comparison would give
 * another order.
 */
#include "kl/core/orderings.hpp"

#include <gtest/gtest.h>

#include <map>

#include "kl/js/json.hpp"

namespace ovik_kl::core {
namespace {

// Text that does not parse fails the test but still gives an empty row, so the failed result is
// never dereferenced and the remaining checks run.
SharedRow row(std::string_view text) {
  auto parsed = js::parse_json_object(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return fsl::make_stored_row(parsed ? *parsed : fsl::Row{});
}

std::vector<std::string> tags(const std::vector<SharedRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(row_field_text(*r, "tag"));
  return out;
}

TEST(Orderings, RowsByKeyReadKeysAsText) {
  std::vector<SharedRow> rows = {
      row(R"({"tag":"smile","_key":"\ud83d\ude00"})"), row(R"({"tag":"tilde","_key":"\uff5e"})"),
      row(R"({"tag":"nine","_key":"9"})"),             row(R"({"tag":"ten","_key":10})"),
      row(R"({"tag":"null","_key":null})"),            row(R"({"tag":"absent"})"),
      row(R"({"tag":"A","_key":"A"})"),                row(R"({"tag":"a","_key":"a"})"),
  };
  // Each ordering gets its own copy, so the second starts from the input order and not from the
  // first one's result.
  auto by_key = rows;
  order_rows_by_key(by_key);
  // Null and absent keys sort ahead of all text and keep their input order. The number 10 is
  // compared as "10", before "9". The emoji precedes U+FF5E because its first UTF-16 unit, D83D,
  // is lower than FF5E; comparing UTF-8 bytes (F0 against EF) would swap the two.
  EXPECT_EQ(tags(by_key), (std::vector<std::string>{"null", "absent", "ten", "nine", "A", "a",
                                                    "smile", "tilde"}));
  auto collated = rows;
  order_rows_by_key_collated(collated);
  // The root collation puts lower case first and sorts ten (text "10") before nine.
  auto collated_tags = tags(collated);
  // A tag that is not found gives the list's size, 8 here, which the equality checks below would
  // reject.
  auto pos = [&](std::string_view tag) {
    return std::find(collated_tags.begin(), collated_tags.end(), tag) - collated_tags.begin();
  };
  EXPECT_LT(pos("a"), pos("A"));
  EXPECT_LT(pos("ten"), pos("nine"));
  EXPECT_EQ(pos("null"), 0);
  EXPECT_EQ(pos("absent"), 1);
}

TEST(Orderings, TextPairsJoinWithALineFeed) {
  std::vector<TextPair> pairs = {{"a b", "c"}, {"a", "b"}};
  order_text_pairs(pairs);
  // The joined texts first differ at the second character: a line feed (10) in "a\nb" against a
  // space (32) in "a b\nc".
  EXPECT_EQ(pairs[0].first, "a");

  std::vector<boost::json::value> values = {boost::json::value("b"), boost::json::value(10),
                                            boost::json::value(9), boost::json::value(nullptr)};
  // Null is read as the text "null" here, whereas a null row key sorts first.
  order_values_by_text(values);
  EXPECT_EQ(values[0].as_int64(), 10);
  EXPECT_EQ(values[1].as_int64(), 9);
  EXPECT_TRUE(values[2].is_string());
  EXPECT_TRUE(values[3].is_null());  // "null" sorts after "b"
}

TEST(Orderings, StandingEntriesByClassTextThenKey) {
  StandingClassifier classify = [](std::string_view kind, std::string_view name) {
    return kind == "attribute" ? (name == "role" ? 0 : 2) : 1;
  };
  std::vector<StandingEntry> entries = {
      {row(R"({"_key":"k2","predicate_kind":"member-of"})"), "x"},
      {row(R"({"_key":"k1","predicate_kind":"member-of"})"), "x"},
      {row(R"({"_key":"k3","predicate_kind":"attribute","attributes":{"name":"role"}})"), "z"},
      {row(R"({"_key":"k4","predicate_kind":"attribute","attributes":[]})"), "a"},
  };
  // The class outranks the text: k3 is class 0 and leads despite "z", while k4, whose attributes
  // are an array without a name, is class 2 and comes last despite "a". k1 and k2 tie on class 1
  // and text "x", so the key decides.
  order_standing_entries(entries, classify);
  std::vector<std::string> keys;
  for (auto& e : entries) keys.push_back(row_field_text(*e.row, "_key"));
  EXPECT_EQ(keys, (std::vector<std::string>{"k3", "k1", "k2", "k4"}));
}

TEST(Orderings, IdentityCardsPutTheCallersSetFirst) {
  struct Card {
    std::string slug, main;
    std::optional<std::string> second;
  };
  std::vector<Card> cards = {
      {"out", "a", "zzz"}, {"p-old", "b", "m"}, {"q", "c", "y"}, {"q", "a", std::nullopt}};
  std::map<std::string, std::string> merges = {{"p-old", "p"}};
  std::map<std::string, std::string> renames = {{"p", "q"}};
  // Merges are followed before renames: p-old becomes p, then q, which puts that card in the
  // caller's set. In the other order it would stop at p and fall outside. Inside the set the
  // second value runs downwards, "y" then "m", and a card without one comes after both.
  order_identity_cards(
      cards,
      [](const Card& c) {
        // The view refers to the card's own string, so it holds only while that card is unchanged.
        return IdentityCardKeys{c.slug, c.main,
                                c.second ? std::optional<std::string_view>(*c.second) : std::nullopt};
      },
      [&](std::string_view slug) { return resolve_slug_step(renames, resolve_slug_step(merges, slug)); },
      [](std::string_view slug) { return slug == "q"; });
  std::vector<std::string> mains;
  for (auto& c : cards) mains.push_back(c.main);
  EXPECT_EQ(mains, (std::vector<std::string>{"c", "b", "a", "a"}));
  // Two cards share the main "a", so the slug is needed to show that the one outside the set is
  // last, even with the highest second value, "zzz".
  EXPECT_EQ(cards.back().slug, "out");
}

TEST(Orderings, CallerKeyedOrderings) {
  std::vector<std::size_t> items = {0, 1, 2};
  std::vector<std::optional<std::string_view>> labels = {std::nullopt, "\xEF\xBF\xBD", "b"};
  order_judge_items(items, [&](std::size_t i) { return labels[i]; },
                    [](std::size_t) { return std::string_view("m"); });
  // The other callback gives "m" for all items, so the labels decide: "b", then U+FFFD, then the
  // item with no label.
  EXPECT_EQ(items, (std::vector<std::size_t>{2, 1, 0}));

  std::vector<std::string> refs = {"r3", "r2", "r1"};
  order_artifacts_by_sent_at(refs, [](std::string_view ref) {
    return ref == "r1" ? std::string() : std::string("2024-01-01");
  });
  // The empty date sorts first; r2 and r3 share a date and fall back to the ref.
  EXPECT_EQ(refs, (std::vector<std::string>{"r1", "r2", "r3"}));

  refs = {"b", "a", "c"};
  order_refs_by_entry_text(refs, [](std::string_view ref) -> std::optional<RefEntryText> {
    if (ref == "c") return std::nullopt;
    return RefEntryText{"same", std::nullopt};
  });
  // A ref without an entry precedes those with one, and equal texts are settled by the ref.
  EXPECT_EQ(refs, (std::vector<std::string>{"c", "a", "b"}));

  std::vector<DeliveryEntry> deliveries = {{"gmail", "2"}, {"gmail", "10"}};
  order_deliveries_by_key(deliveries, [](std::string_view p, std::string_view id) {
    return std::string(p) + ":" + std::string(id);
  });
  // Keys compare as text, so the one ending in "10" precedes the one ending in "2".
  EXPECT_EQ(deliveries[0].source_id, "10");

  auto claim_ref = [](std::string_view claim) -> std::optional<std::string_view> {
    if (claim == "c1") return "row-1";
    return std::nullopt;
  };
  auto offered = [](std::string_view ref) -> std::optional<std::int64_t> {
    if (ref == "row-1") return 4;
    return std::nullopt;
  };
  // The claim is trimmed before the lookup: "  c1 " gives c1, then row-1, then position 4. A claim
  // with no ref, or a row with no claim, gives -1.
  EXPECT_EQ(joins_row_position(*row(R"({"claim":"  c1 "})"), claim_ref, offered), 4);
  EXPECT_EQ(joins_row_position(*row(R"({"claim":"c2"})"), claim_ref, offered), -1);
  EXPECT_EQ(joins_row_position(*row(R"({})"), claim_ref, offered), -1);
}

}  // namespace
}  // namespace ovik_kl::core
