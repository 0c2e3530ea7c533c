/*
 * Compares the argument checks, the owner filter, the project summary and contact matching with
 * exact expected results. Refusals are flattened to one line of message and compact data, so a
 * table row holds the whole outcome, and a changed word, number or member order fails it. The size
 * checks and the owner filter run from tables; the other tests build their records by hand.
 */
#include "app/src/agent/tools/argument_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kl/js/compact_json.hpp"

namespace zelto::agent {
namespace {

/// "" when the check passes, else the message and the compact data joined by " | ".
std::string check_outcome(const std::expected<void, ToolError>& checked) {
  // A failed code comparison does not stop the function, so the message is still compared. -32602
  // is JSON-RPC's code for invalid params. The data is dereferenced, so a refusal has to carry
  // some.
  if (checked) return "";
  EXPECT_EQ(checked.error().code, -32602);
  return checked.error().message + " | " + ovik_kl::js::compact_json_text(*checked.error().data);
}

std::string filler_bytes(std::size_t count) { return std::string(count, 'x'); }

std::vector<std::string> filler_texts(std::size_t count, std::size_t each = 1) {
  return std::vector<std::string>(count, filler_bytes(each));
}

// The check is held as a function and run only in the loop. name and expected are views, so they
// must point at text that outlives the table, as literals do.
struct CheckCase {
  std::string_view name;
  std::function<std::expected<void, ToolError>()> check;
  std::string_view expected;
};

TEST(ArgumentChecks, SizesAreMeasuredInBytesAndListsAreCountedFirst) {
  // Each character takes two bytes in UTF-8, so this is 400 characters and 800 bytes. Against a
  // limit of 799 it is refused only if bytes are counted.
  std::string two_byte_characters;
  for (int i = 0; i < 400; ++i) two_byte_characters += "\xC3\xA4";
  std::vector<std::string> oversized_third = filler_texts(20);
  oversized_third[2] = filler_bytes(65537);
  // Breaks both rules, with 21 items and a first one of 70000 bytes; the expected message names
  // the count, which shows that it is checked first.
  std::vector<std::string> too_many_and_oversized = filler_texts(21);
  too_many_and_oversized[0] = filler_bytes(70000);

  // Limits are tried at their edge and one past it: 65536 and 65537 bytes, 1024 and 1025, 50 and
  // 51 items. Where subject and value are both too large, only the subject is reported.
  const std::vector<CheckCase> cases = {
      {"value at the limit", [] { return check_tool_arguments(RecordFact{"s", FactName::role, filler_bytes(65536)}); }, ""},
      {"value over the limit", [] { return check_tool_arguments(RecordFact{"s", FactName::role, filler_bytes(65537)}); },
       R"(value is 65537 bytes; the limit is 65536 | {"field":"value","bytes":65537,"kind":"malformed"})"},
      {"subject before value",
       [] { return check_tool_arguments(RecordFact{filler_bytes(1025), FactName::role, filler_bytes(65537)}); },
       R"(subject is 1025 bytes; the limit is 1024 | {"field":"subject","bytes":1025,"kind":"malformed"})"},
      {"slug at the limit", [] { return check_tool_arguments(GetProject{filler_bytes(1024)}); }, ""},
      {"slug over", [] { return check_tool_arguments(UntrackProject{filler_bytes(1025)}); },
       R"(slug is 1025 bytes; the limit is 1024 | {"field":"slug","bytes":1025,"kind":"malformed"})"},
      {"two-byte characters",
       [&] { return check_text_size("query", two_byte_characters.size(), 799); },
       R"(query is 800 bytes; the limit is 799 | {"field":"query","bytes":800,"kind":"malformed"})"},
      {"third alias oversized",
       [&] { return check_tool_arguments(TrackProject{"L", std::nullopt, oversized_third}); },
       R"(aliases is 65537 bytes; the limit is 65536 | {"field":"aliases","bytes":65537,"kind":"malformed"})"},
      {"21 aliases counted before any is measured",
       [&] { return check_tool_arguments(TrackProject{"L", std::nullopt, too_many_and_oversized}); },
       R"(aliases has 21 items; the limit is 20 | {"field":"aliases","count":21,"kind":"malformed"})"},
      {"50 refs", [] { return check_tool_arguments(AddNote{"t", std::nullopt, filler_texts(50)}); }, ""},
      {"51 refs", [] { return check_tool_arguments(AddNote{"t", std::nullopt, filler_texts(51)}); },
       R"(refs has 51 items; the limit is 50 | {"field":"refs","count":51,"kind":"malformed"})"},
      {"empty list", [] { return check_text_list("refs", {}, 0); }, ""},
      {"absent optionals are not measured",
       [] { return check_tool_arguments(AnswerCommitment{"x", Action::due, std::nullopt, std::nullopt}); }, ""},
      {"a given reason is", [] { return check_tool_arguments(AnswerCommitment{"x", Action::done, filler_bytes(65537), {}}); },
       R"(reason is 65537 bytes; the limit is 65536 | {"field":"reason","bytes":65537,"kind":"malformed"})"},
      {"owner of list_commitments",
       [] { return check_tool_arguments(ListCommitments{std::nullopt, filler_bytes(1025), std::nullopt, std::nullopt}); },
       R"(owner is 1025 bytes; the limit is 1024 | {"field":"owner","bytes":1025,"kind":"malformed"})"},
      {"get_source ref", [] { return check_tool_arguments(GetSource{filler_bytes(1025)}); },
       R"(ref is 1025 bytes; the limit is 1024 | {"field":"ref","bytes":1025,"kind":"malformed"})"},
      {"retract rationale", [] { return check_tool_arguments(RetractFact{"c", filler_bytes(65537)}); },
       R"(rationale is 65537 bytes; the limit is 65536 | {"field":"rationale","bytes":65537,"kind":"malformed"})"},
      {"search query", [] { return check_tool_arguments(Search{filler_bytes(65536), 1000}); }, ""},
      {"add_note body", [] { return check_tool_arguments(AddNote{"t", filler_bytes(65537), std::nullopt}); },
       R"(body is 65537 bytes; the limit is 65536 | {"field":"body","bytes":65537,"kind":"malformed"})"},
  };
  EXPECT_EQ(two_byte_characters.size(), 800u);
  for (const CheckCase& c : cases) EXPECT_EQ(check_outcome(c.check()), c.expected) << c.name;
}

TEST(ArgumentChecks, TheOwnerFilterComparesMeByteForByte) {
  using Kind = OwnerFilter::Kind;
  struct OwnerCase {
    std::optional<std::string> owner;
    std::optional<std::string> owner_slug;
    OwnerFilter expected;
  };
  // Only the exact bytes "me" stand for the owner's slug; "Me" is taken as a slug itself. An empty
  // owner still filters, by an empty slug, while an absent one filters nothing. "me" without a
  // known slug has an outcome of its own.
  const std::vector<OwnerCase> cases = {
      {std::nullopt, "s", {Kind::none, ""}},
      {std::nullopt, std::nullopt, {Kind::none, ""}},
      {"me", "s", {Kind::slug, "s"}},
      {"Me", "s", {Kind::slug, "Me"}},
      {"me", std::nullopt, {Kind::owner_unknown, ""}},
      {"", "s", {Kind::slug, ""}},
      {"ann", std::nullopt, {Kind::slug, "ann"}},
  };
  for (const OwnerCase& c : cases) {
    EXPECT_EQ(owner_filter(c.owner, c.owner_slug), c.expected) << c.owner.value_or("(absent)");
  }
}

TEST(ArgumentChecks, AProjectSummaryWritesItsMembersInOrder) {
  ovik_kl::d2::SurfaceProject project;
  project.slug = "apollo";
  project.label = "Apollo";
  project.description = "Moon";
  project.aliases.resize(2);
  project.aliases[0].text = "AP";
  project.aliases[1].text = "Lunar";
  project.status = "tracked";
  // The largest 64-bit unsigned value, which a signed integer or a double could not carry to the
  // text unchanged.
  project.claim_count = 18446744073709551615ull;
  project.linked_count = 3;
  // Set but absent from the expected text: the summary leaves source out. status comes out under
  // the key "state".
  project.source = "owner";
  EXPECT_EQ(
      ovik_kl::js::compact_json_text(project_summary(project)),
      R"({"slug":"apollo","label":"Apollo","description":"Moon","aliases":["AP","Lunar"],"claim_count":18446744073709551615,"linked_count":3,"state":"tracked"})");
  project.aliases.clear();
  EXPECT_EQ(ovik_kl::js::compact_json_text(project_summary(project).at("aliases")), "[]");
}

TEST(ArgumentChecks, AContactMatchesThroughItsLabelAliasesOrHandlesWithFullLowerCasing) {
  // Lower-casing ASCII letters alone would leave the label's Ä and Ü as they are, and the two
  // queries for it would not match.
  ovik_kl::d2::SurfaceIdentity doctor;
  doctor.label = "\xC3\x84RZTIN M\xC3\x9CLLER";  // ÄRZTIN MÜLLER
  // "Bob" does not contain "rob", so that match can come only from the alias; in the same way
  // "Support" leaves the handle as the only source of the last match.
  ovik_kl::d2::SurfaceIdentity bob;
  bob.label = "Bob";
  bob.aliases = {"Robert"};
  ovik_kl::d2::SurfaceIdentity handle_only;
  handle_only.label = "Support";
  handle_only.handles = {"Help@Example.COM"};

  EXPECT_TRUE(contact_matches("\xC3\xA4rz", doctor));  // ärz
  // Found after the label's first word, so a match need not start the label.
  EXPECT_TRUE(contact_matches("m\xC3\xBCller", doctor));
  EXPECT_TRUE(contact_matches("rob", bob));
  EXPECT_TRUE(contact_matches("help@example", handle_only));
  EXPECT_FALSE(contact_matches("zz", doctor));
  EXPECT_FALSE(contact_matches("zz", bob));
  EXPECT_FALSE(contact_matches("zz", handle_only));
}

}  // namespace
}  // namespace zelto::agent
