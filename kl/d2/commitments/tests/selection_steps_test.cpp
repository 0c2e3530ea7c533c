/*
 * Exercises three small selection helpers on plain in-memory records: one gathers allowed texts
 * without repeats, one keeps records by name or alias, and one keeps claim records by predicate
 * kind. The local structs carry just the fields the helpers read. Results are compared in order,
 * and kept records by address, so a helper that reordered or copied its input would fail.
 */
#include "kl/d2/commitments/selection_steps.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ovik_kl::d2 {
namespace {

core::OrderedTextSet step_text_set(std::initializer_list<std::string_view> texts) {
  core::OrderedTextSet set;
  for (std::string_view text : texts) set.insert(text);
  return set;
}

TEST(AppendAllowedOnce, AddsEachAllowedTextOnceInFirstSeenOrder) {
  const core::OrderedTextSet allowed = step_text_set({"ada", "bo", ""});
  core::OrderedTextSet seen;
  std::vector<std::string> out;
  // "cy" is not allowed, "Ada" differs in case, and the later "bo" and "ada" are already seen. The
  // empty text is dropped even though the allowed set holds it. Output follows the input, so "bo"
  // precedes "ada" although the allowed set lists "ada" first.
  for (std::string_view text : {"bo", "cy", "", "ada", "bo", "Ada", "ada"}) append_allowed_once(allowed, seen, out, text);
  EXPECT_EQ(out, (std::vector<std::string>{"bo", "ada"}));
  EXPECT_EQ(seen.texts(), (std::vector<std::string>{"bo", "ada"}));
}

struct NamedStep {
  std::string name;
  std::vector<std::string> aliases;
};

TEST(RecordsNaming, KeepsARecordWhoseNameOrAnyAliasPasses) {
  const std::vector<NamedStep> records = {
      {"Kestrel Works", {}},
      {"Harbor Co", {"HC", "Kestrel"}},
      {"Kestrel", {"ignored"}},
      {"Orla", {"Kestrel Works Ltd"}},
  };
  std::vector<std::string> tested;
  // Logs each text before judging it, so the test can check which texts were tried and in what
  // order, not just which records were kept.
  auto is_kestrel = [&](std::string_view text) {
    tested.emplace_back(text);
    return text == "Kestrel";
  };
  // The member pointers tell the helper where a record keeps its name and aliases. It returns
  // pointers into the given span, so the records must outlive the result.
  std::vector<const NamedStep*> kept =
      records_naming(std::span<const NamedStep>(records), &NamedStep::name, &NamedStep::aliases, is_kestrel);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], &records[1]);  // by its second alias
  EXPECT_EQ(kept[1], &records[2]);  // by its name; its aliases are never tried
  EXPECT_EQ(tested, (std::vector<std::string>{"Kestrel Works", "Harbor Co", "HC", "Kestrel", "Kestrel", "Orla",
                                              "Kestrel Works Ltd"}));
}

struct PredicateStep {
  std::string predicate_kind;
};

TEST(CommitmentClaimRecords, KeepsExactlyDueAndCommitsTo) {
  // The near misses differ by a capital, an underscore or a leading space, so matching must be
  // exact. The repeated "commits-to" is kept twice, since records are not merged by kind.
  const std::vector<PredicateStep> records = {{"commits-to"}, {"Due"}, {"due"}, {"commits_to"}, {" due"},
                                              {"attribute"},  {""},    {"commits-to"}};
  std::vector<const PredicateStep*> kept = commitment_claim_records(std::span<const PredicateStep>(records));
  EXPECT_EQ(kept, (std::vector<const PredicateStep*>{&records[0], &records[2], &records[7]}));
}

}  // namespace
}  // namespace ovik_kl::d2
