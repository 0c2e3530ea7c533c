/*
 * Builds small claim ledgers by hand, indexes them and checks what can be read back out. A test
 * lists its claims as IndexClaimCase values, claim_index_of turns them into an index in the same
 * order, and gathered_lines flattens a gathering to text so that rule, key and order are compared
 * at once. The tests cover gathering by subject kind, the slugs entered in the lookup maps,
 * project counts per holder and the words for the kinds.
 */
#include "kl/d2/claims/claim_index.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// An empty text stands for a claim that names no such slug, so a case lists just the fields its
// rule looks at. The cases use designated initialisers, which must follow declaration order, so
// moving a field here breaks those lists.
struct IndexClaimCase {
  std::string key{};
  std::string subject{};
  std::string holder{};
  std::string object{};
  std::string predicate = "states";
  std::vector<std::string> projects{};
  std::string attribute_name{};
};

IndexedClaim indexed_claim_of(const IndexClaimCase& c) {
  fsl::Row row;
  row["_key"] = c.key;
  // The attributes object is left out when no name is given, so the other claims also show that
  // indexing copes with a row lacking attributes.
  if (!c.attribute_name.empty()) row["attributes"] = boost::json::object{{"name", c.attribute_name}};
  return IndexedClaim{c.key, c.subject, c.holder, c.object, c.predicate, c.projects,
                      fsl::make_stored_row(std::move(row))};
}

ClaimIndex claim_index_of(const std::vector<IndexClaimCase>& cases) {
  std::vector<IndexedClaim> claims;
  for (const IndexClaimCase& c : cases) claims.push_back(indexed_claim_of(c));
  return index_claims(std::move(claims));
}

// "<via> <key>" per gathered claim, in gathering order.
std::vector<std::string> gathered_lines(const std::vector<GatheredClaim>& gathered) {
  std::vector<std::string> lines;
  for (const GatheredClaim& claim : gathered) {
    lines.push_back(std::string(claim_via_name(claim.via)) + " " + fsl::row_field_text(*claim.row, "_key"));
  }
  return lines;
}

// One ledger of claims around a person "ana", her organisation "acme" and the project "p".
const std::vector<IndexClaimCase>& subject_index_claims() {
  // Listing order matters: zed's membership stands before ana's, so a gathering in first-met order
  // would differ from the sorted one the org case expects. ana belongs to acme through two claims,
  // which must not gather what she holds twice.
  static const std::vector<IndexClaimCase> claims = {
      {.key = "c-title", .subject = "ana", .predicate = "attribute", .projects = {"p"}, .attribute_name = "title"},
      {.key = "c-budget", .subject = "ana", .predicate = "attribute", .projects = {"p"}, .attribute_name = "budget"},
      {.key = "c-plain", .subject = "ana"},
      {.key = "c-self", .subject = "ana", .holder = "ana"},
      {.key = "c-said", .subject = "bob", .holder = "ana", .projects = {"p"}},
      {.key = "c-held", .subject = "bob", .holder = "ana"},
      {.key = "c-zed-rep", .subject = "zed", .object = "acme", .predicate = "represents"},
      {.key = "c-ana-rep", .subject = "ana", .object = "acme", .predicate = "represents"},
      {.key = "c-ana-rep2", .subject = "ana", .object = "acme", .predicate = "member-of"},
      {.key = "c-acme", .subject = "acme", .holder = "ana", .projects = {"p"}},
      {.key = "c-zed", .subject = "q", .holder = "zed"},
      {.key = "c-nobody"},
  };
  return claims;
}

TEST(ClaimIndexGathering, EachKindTakesItsRulesInOrder) {
  const ClaimIndex index = claim_index_of(subject_index_claims());
  struct Case {
    SubjectKind kind;
    std::string slug;
    std::vector<std::string> expected;
  };
  // Traced for ana: c-title and c-budget are both about her and linked to p, yet just the title
  // stays. c-said and c-acme are held by her but linked to p, which leaves c-held under holder.
  // c-self is both about her and held by her and comes once, under the subject rule. For acme,
  // c-acme is taken as subject and not again through its holder ana, while c-ana-rep names acme
  // merely as object and has no holder, so it is absent.
  const std::vector<Case> cases = {
      // A person's project-linked claim about her stays only when it says who she is; her
      // own stated claims count only when linked to no project.
      {SubjectKind::person, "ana",
       {"subject c-title", "subject c-plain", "subject c-self", "subject c-ana-rep", "subject c-ana-rep2",
        "holder c-held"}},
      {SubjectKind::topic, "ana",
       {"subject c-title", "subject c-plain", "subject c-self", "subject c-ana-rep", "subject c-ana-rep2",
        "holder c-held"}},
      // An organisation takes every claim about it, then what its members hold, members
      // in UTF-16 order (ana before zed although zed was met first), each claim once.
      {SubjectKind::org, "acme",
       {"subject c-acme", "member c-self", "member c-said", "member c-held", "member c-zed"}},
      {SubjectKind::project, "p", {"link c-title", "link c-budget", "link c-said", "link c-acme"}},
      {SubjectKind::other, "nobody-here", {}},
      // The empty slug names no subject: unentered claims stay unreachable.
      {SubjectKind::person, "", {}},
      {SubjectKind::org, "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gathered_lines(gather_subject_claims(c.kind, c.slug, index)), c.expected)
        << subject_kind_text(c.kind) << " " << c.slug;
  }
  // The record fold names the kind by its word.
  EXPECT_EQ(gathered_lines(gather_subject_claims("org", "acme", index)),
            gathered_lines(gather_subject_claims(SubjectKind::org, "acme", index)));
}

TEST(ClaimIndexGathering, IndexHoldsEveryClaimButEntersOnlyNamedSlugs) {
  const ClaimIndex index = claim_index_of(
      {{.key = "k0"}, {.key = "k1", .subject = "s", .object = "", .predicate = "member-of"},
       {.key = "k2", .holder = "h", .object = "org", .predicate = "represents"},
       {.key = "k3", .subject = "s", .object = "org", .predicate = "represents"},
       {.key = "k4", .subject = "s", .object = "org", .predicate = "represents"}});
  // k0 names no slug, yet it still takes position 0 in claims. The lookup maps hold such
  // positions, not keys, which is why s is expected at 1, 3 and 4.
  EXPECT_EQ(index.claims.size(), 5u);
  EXPECT_FALSE(index.by_subject.contains(""));
  EXPECT_FALSE(index.by_holder.contains(""));
  EXPECT_EQ(index.by_subject.at("s"), (std::vector<std::size_t>{1, 3, 4}));
  // A member-of claim without an organisation is entered under the empty key, and two
  // claims naming one member give it once.
  ASSERT_EQ(index.members.size(), 2u);
  EXPECT_EQ(index.members.entries()[0].first, "");
  EXPECT_EQ(index.members.entries()[0].second, (std::vector<std::string>{"s"}));
  EXPECT_EQ(index.members.entries()[1].first, "org");
  // The member is the claim's subject, not its holder: k2 has holder h but no subject, so it
  // enters the empty text under org, and k3 and k4 together enter s once.
  EXPECT_EQ(index.members.entries()[1].second, (std::vector<std::string>{"", "s"}));
}

TEST(ClaimIndexProjectCounts, CountsHeldNonIdentityClaimsPerProject) {
  const ClaimIndex index = claim_index_of({
      {.key = "a", .holder = "ana", .projects = {"zeta", "alpha"}},
      {.key = "b", .holder = "ana", .projects = {"zeta"}},
      {.key = "c", .holder = "ana"},
      {.key = "d", .holder = "ana", .predicate = "attribute", .projects = {"alpha"}, .attribute_name = "role"},
      {.key = "e", .holder = "ana", .object = "acme", .predicate = "represents", .projects = {"beta"}},
      {.key = "f", .subject = "ana", .projects = {"beta"}},
      {.key = "g", .holder = "bob", .predicate = "attribute", .projects = {"alpha"}, .attribute_name = "role"},
  });
  using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
  // zeta counts a and b, alpha counts a alone. d would make alpha 2, but a role attribute says who
  // somebody is; e is a represents claim, and f is about ana rather than held by her, so beta does
  // not appear. The result is sorted by project although a lists zeta first.
  EXPECT_EQ(holder_project_counts("ana", index), (Counts{{"alpha", 1}, {"zeta", 2}}));
  EXPECT_EQ(holder_project_counts("bob", index), Counts{});
  EXPECT_EQ(holder_project_counts("nobody", index), Counts{});
}

TEST(ClaimIndexKinds, WordsRoundTrip) {
  for (SubjectKind kind :
       {SubjectKind::person, SubjectKind::org, SubjectKind::project, SubjectKind::topic, SubjectKind::other}) {
    EXPECT_EQ(subject_kind_named(subject_kind_text(kind)), kind);
  }
  // An unknown word falls back to other instead of failing, so a misspelt kind is not reported as
  // an error.
  EXPECT_EQ(subject_kind_named("organisation"), SubjectKind::other);
}

}  // namespace
}  // namespace ovik_kl::d2
