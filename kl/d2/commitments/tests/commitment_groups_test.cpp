#include "kl/d2/commitments/commitment_groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/commitments/commitment_view.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

/// Claim n: commitments and due claims of a few people (one of them under an old slug
/// merged into another), to a slug, a named counterparty or nobody, some in a standing
/// group, with evidence times and settledness that make the picks differ.
fsl::SharedRow grouped_claim_row(std::size_t n, std::string_view key, std::string_view value_suffix = "") {
  static constexpr std::string_view kSubjects[] = {"ana", "bo", "ana-old", "cy"};
  json::object attributes;
  if (n % 4 == 0) attributes["counterparty_text"] = "Fin Ops";
  if (n % 13 == 0) attributes["row"] = fmt::format("g-{}", n % 3);
  if (n % 5 == 0) {
    attributes["raw_temporal"] = "by Friday";
    attributes["proposal_kind"] = "ask";
  }
  json::object claim{{"_key", key},
                     {"_schema", "entity-claim"},
                     {"subject_slug", kSubjects[n % 4]},
                     {"subject_label", fmt::format("Label {}", n % 4)},
                     {"predicate_kind", n % 9 == 0 ? "attribute" : n % 3 == 0 ? "due" : "commits-to"},
                     {"value", fmt::format("send the numbers {}{}", n % 12, value_suffix)},
                     {"object_slug", n % 3 == 1 ? "bo" : ""},
                     {"attributes", attributes},
                     {"holder", n % 7 == 0 ? "cy" : std::string(kSubjects[n % 4])},
                     {"attribution", n % 2 == 0 ? "report" : "self"},
                     {"settledness", n % 17 == 0 ? "resolved" : n % 11 == 0 ? "contradicted" : "proposed"},
                     {"cited_ref", fmt::format("mail-{}", n % 50)},
                     {"cited_quote", fmt::format("quote {}", n % 8)},
                     {"asserted_at", fmt::format("2024-05-{:02}T10:00:00.000Z", 1 + (n * 5) % 28)}};
  if (n % 10 == 0) claim["title"] = fmt::format("Title {}", n);
  return fsl::make_stored_row(claim);
}

std::string grouped_claim_key(std::size_t n) { return fmt::format("d2:claim:{:05}", (n * 7919) % 100000); }

std::vector<fsl::SharedRow> rows_in_key_order(std::vector<fsl::SharedRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const fsl::SharedRow& a, const fsl::SharedRow& b) {
    return js::js_less(fsl::row_key(*a), fsl::row_key(*b));
  });
  return rows;
}

std::string commitment_texts(const std::vector<Commitment>& commitments) {
  std::string out;
  for (const Commitment& commitment : commitments) out += js::js_stringify(commitment_to_json(commitment)) + "\n";
  return out;
}

// Assembled group by group, in ranges side by side, with a memo kept from the assembly
// before, the commitments are those of one assembly of all the claims in key order, as
// claims come, go and change under their keys.
TEST(CommitmentGroups, GroupedSideBySideAndKeptAssembliesAreTheWholeOne) {
  const std::vector<KnownIdentity> known = {{"ana", "Ana", {"ana-old"}, "person", {}}, {"bo", "Bo", {}, "person", {}}};
  const std::vector<std::string> owners = {"ana"};
  CommitmentInputs inputs;
  inputs.known_identities = known;
  inputs.owner_slugs = owners;
  inputs.resolve = [](std::string_view slug) { return std::string(slug == "ana-old" ? "ana" : slug); };
  inputs.aliases = [](std::string_view slug) {
    if (slug == "ana" || slug == "ana-old") return std::vector<std::string>{"ana", "ana-old"};
    return std::vector<std::string>{std::string(slug)};
  };

  std::vector<fsl::SharedRow> claims;
  for (std::size_t n = 0; n < 600; ++n) claims.push_back(grouped_claim_row(n, grouped_claim_key(n)));
  CommitmentMemo memo;
  // A memo that reads its commitments from the answers it gave, as a held view keeps
  // them: with the act refs' authors filled in, which the next assembly must not carry.
  CommitmentMemo sharing;
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"the first assembly", [] {}},
      {"new claims among the old keys",
       [&] {
         for (std::size_t n = 600; n < 700; ++n) claims.push_back(grouped_claim_row(n, grouped_claim_key(n)));
       }},
      {"claims gone and one changed under its key",
       [&] {
         claims.erase(claims.begin() + 40, claims.begin() + 60);
         claims[5] = grouped_claim_row(5, grouped_claim_key(5), " and the deck");
       }},
      {"nothing new", [] {}},
  };
  for (const auto& [name, step] : steps) {
    step();
    const std::vector<fsl::SharedRow> ordered = rows_in_key_order(claims);
    CommitmentInputs whole = inputs;
    whole.claims = row_refs(claims);  // in the order they were made: the assembly sorts them
    const std::string expected = commitment_texts(assemble_commitments(whole));
    EXPECT_EQ(commitment_texts(assemble_commitment_groups(inputs, ordered, 1, nullptr, "")), expected) << name;
    EXPECT_EQ(commitment_texts(assemble_commitment_groups(inputs, ordered, 4, &memo, "")), expected) << name;
    auto answer = std::make_shared<std::vector<Commitment>>(assemble_commitment_groups(inputs, ordered, 2, &sharing, ""));
    EXPECT_EQ(commitment_texts(*answer), expected) << name;
    for (Commitment& commitment : *answer) commitment.authored_by = AuthoredBy{"owner", std::nullopt};
    // Only the last answer itself is taken, not a list equal to it.
    EXPECT_FALSE(sharing.share_answer(std::make_shared<const std::vector<Commitment>>(*answer))) << name;
    EXPECT_TRUE(sharing.share_answer(answer)) << name;
    EXPECT_EQ(answer.use_count(), 2) << name;
    // Claims out of key order are put in order group by group.
    EXPECT_EQ(commitment_texts(assemble_commitment_groups(inputs, claims, 3, nullptr, "")), expected) << name;
  }
  // The fixture is what it means to be: groups of many claims, of several sides each.
  CommitmentInputs all = inputs;
  all.claims = row_refs(claims);
  const std::vector<Commitment> commitments = assemble_commitments(all);
  EXPECT_GE(commitments.size(), 10u);
  EXPECT_TRUE(std::any_of(commitments.begin(), commitments.end(),
                          [](const Commitment& commitment) { return commitment.refs.size() > 20; }));
}

// Thousands of claims in a thousand groups, some decided by the owner's acts: on any
// number of threads, each thread taking ranges of claims and then groups as it finishes
// the last, the commitments are those of one assembly of all the claims.
TEST(CommitmentGroups, ManyGroupsOnManyThreadsAreTheWholeAssembly) {
  const std::vector<KnownIdentity> known = {{"ana", "Ana", {"ana-old"}, "person", {}}, {"bo", "Bo", {}, "person", {}}};
  const std::vector<std::string> owners = {"ana"};
  CommitmentInputs inputs;
  inputs.known_identities = known;
  inputs.owner_slugs = owners;
  inputs.resolve = [](std::string_view slug) { return std::string(slug == "ana-old" ? "ana" : slug); };
  std::vector<fsl::SharedRow> claims;
  for (std::size_t n = 0; n < 9000; ++n) {
    claims.push_back(grouped_claim_row(n, grouped_claim_key(n), fmt::format(" batch {}", n % 97)));
  }
  CommitmentInputs whole = inputs;
  whole.claims = row_refs(claims);
  const std::vector<Commitment> before_acts = assemble_commitments(whole);
  ASSERT_GE(before_acts.size(), 500u);

  // Every seventh commitment closed, given a due date, a counterparty or a committer.
  std::vector<json::object> closures;
  std::vector<json::object> due_dates;
  std::vector<json::object> assignments;
  std::vector<json::object> committer_assignments;
  for (std::size_t i = 0; i < before_acts.size(); i += 7) {
    json::object act{{"_key", fmt::format("d2:act:{}", i)}, {"_seq", 1000 + i}, {"group_id", before_acts[i].id}};
    switch (i / 7 % 4) {
      case 0:
        act["reason"] = "sent";
        closures.push_back(act);
        break;
      case 1:
        act["due_date"] = "2024-06-01";
        due_dates.push_back(act);
        break;
      case 2:
        act["counterparty_slug"] = "bo";
        assignments.push_back(act);
        break;
      default:
        act["committer_slug"] = "bo";
        committer_assignments.push_back(act);
        break;
    }
  }
  for (CommitmentInputs* with_acts : {&inputs, &whole}) {
    with_acts->closures = row_refs(closures);
    with_acts->due_dates = row_refs(due_dates);
    with_acts->assignments = row_refs(assignments);
    with_acts->committer_assignments = row_refs(committer_assignments);
  }
  const std::string expected = commitment_texts(assemble_commitments(whole));
  ASSERT_NE(expected, commitment_texts(before_acts));
  const std::vector<fsl::SharedRow> ordered = rows_in_key_order(claims);
  // In key order within each range of claims but not across two: turned where a range
  // starts when the claims are cut in 4 or in 8 ranges.
  std::vector<fsl::SharedRow> turned = ordered;
  std::rotate(turned.begin(), turned.begin() + 2250, turned.end());
  for (const unsigned threads : {1u, 3u, 8u, 16u}) {
    EXPECT_EQ(commitment_texts(assemble_commitment_groups(inputs, ordered, threads, nullptr, "")), expected)
        << threads << " threads";
    EXPECT_EQ(commitment_texts(assemble_commitment_groups(inputs, turned, threads, nullptr, "")), expected)
        << threads << " threads, turned";
    CommitmentMemo memo;
    EXPECT_EQ(commitment_texts(assemble_commitment_groups(inputs, ordered, threads, &memo, "")), expected)
        << threads << " threads, memo";
    EXPECT_EQ(commitment_texts(assemble_commitment_groups(inputs, ordered, threads, &memo, "")), expected)
        << threads << " threads, memo kept";
  }
}

}  // namespace
}  // namespace ovik_kl::d2
