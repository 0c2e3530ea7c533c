/*
 * Pins the rules that decide when identity records name one party, from single tokens up to whole
 * groups. The first tests fix how names, domains and index keys are cut, because the fold rules
 * rest on those helpers. The IdentityFold tests then feed small record lists to fold_identities
 * and compare the exact result list, including its order, its rationale text and the chosen
 * master. The last two tests cover yes-or-no checks on markers, mail addresses and candidate
 * groups. The person, org and result builders keep each table short, and every test builds its own
 * data.
 */
#include "kl/d2/identity/identity_fold.hpp"

#include <gtest/gtest.h>

#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/identity/identity_pairs.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {
namespace {

using Texts = std::vector<std::string>;

// The reference list is one text repeated refs times, so only its length carries meaning: these
// tests use it to decide which record becomes master. The initialiser is positional, so a change
// in the order of the record's fields must be followed here and in org.
IdentityFoldRecord person(std::string slug, std::string label, Texts handles = {}, std::size_t refs = 0) {
  return {std::move(slug), std::move(label), "person", std::move(handles), {}, Texts(refs, "d2:artifact:r")};
}

// Aliases come last as an argument because few cases need them, yet they stand before the
// references in the record itself.
IdentityFoldRecord org(std::string slug, std::string label, Texts handles = {}, std::size_t refs = 0,
                       Texts aliases = {}) {
  return {std::move(slug), std::move(label), "org", std::move(handles), std::move(aliases), Texts(refs, "d2:artifact:r")};
}

// The evidence is derived from the rule, so a case cannot state a mismatched pair: a handle join
// gives handle evidence, and both other rules used here give label-fold evidence.
IdentityFoldGroup result(std::string master, std::string synonym, std::string rationale, FoldRule rule) {
  FoldEvidence evidence = rule == FoldRule::handle_join ? FoldEvidence::handle : FoldEvidence::label_fold;
  return {std::move(master), std::move(synonym), std::move(rationale), rule, evidence};
}

TEST(NameFunctions, TokensFoldsAndPersonNames) {
  // Tokens come out in lower case and without accents. A hyphen or apostrophe inside a word holds
  // it together, while the comma and the full stop are lost.
  EXPECT_EQ(name_tokens("\xC3\x89lan Dax-Orr, Jr."), (Texts{"elan", "dax-orr", "jr"}));
  // Compatibility forms decompose: the ligature and the full-width letters read plainly.
  EXPECT_EQ(name_tokens("\xEF\xAC\x81n \xEF\xBC\xA1\xEF\xBC\xA2 O'Neil"), (Texts{"fin", "ab", "o'neil"}));
  // A long mail is tokenised in pieces; the tokens are those of the whole text, and the
  // set holds each once in first-seen order.
  std::string mail;
  std::size_t lines = 0;
  // One line is 14 bytes, since the accented capital takes two. The loop therefore stops after
  // 21429 lines at 300006 bytes, and with the two closing words the list holds 2 * 21429 + 2 =
  // 42860 tokens. A word cut or doubled where two pieces meet would change that count.
  for (; mail.size() < 300000; ++lines) mail += "\xC3\x89lan Dax-Orr\n";
  mail += "last \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91";
  const Texts tokens = name_tokens(mail);
  EXPECT_EQ(tokens.size(), 2 * lines + 2);
  // The final word is not ASCII, so it shows that lower-casing still works at the very end of a
  // long text.
  EXPECT_EQ(tokens.back(), "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1");
  EXPECT_EQ(name_token_set(mail).texts(), (Texts{"elan", "dax-orr", "last", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"}));

  struct FoldCase {
    std::string_view text;
    Texts labels;
  };
  // The expected labels fit stop words going first and the ending being cut only while more than
  // one label is left. For "co.uk", "co" goes as a stop word and "uk" stays because it is then
  // alone; cutting the ending first would leave nothing. "The Co" consists of stop words, so its
  // list is empty.
  const FoldCase labels[] = {{"mail.example.com", {"mail", "example"}},
                             {"com", {"com"}},
                             {"Acme Inc", {"acme"}},
                             {"co.uk", {"uk"}},
                             {"the Brindle co", {"brindle"}},
                             {"co-op.io", {"co-op"}},
                             {"Brindle.co", {"brindle"}},
                             {"The Co", {}}};
  for (const FoldCase& c : labels) EXPECT_EQ(domain_labels_without_tld(c.text), c.labels) << c.text;
  EXPECT_EQ(fold_name("The Brindle Corp."), "brindle");
  // "Labs" is not a stop word, so this name keeps a fold of its own. The org fold test below
  // relies on that to hold "Brindle Labs" apart from "Brindle Inc".
  EXPECT_EQ(fold_name("Brindle Labs"), "brindle labs");

  struct NameCase {
    std::string_view name;
    std::optional<PersonName> parsed;
  };
  // The family name is the last word once a suffix is gone, and one-letter words do not count as
  // given names. "Orla P. Venn Jr." loses "jr" and "p" and gives venn with orla. "Venn Jr" and "P.
  // Venn" are left without a given name and do not parse.
  const NameCase names[] = {{"Orla P. Venn Jr.", PersonName{"venn", {"orla"}}},
                            {"Jo Ann Lee III", PersonName{"lee", {"jo", "ann"}}},
                            {"Venn Jr", std::nullopt},
                            {"Orla iii", std::nullopt},
                            {"P. Venn", std::nullopt},
                            {"Venn", std::nullopt}};
  for (const NameCase& c : names) EXPECT_EQ(split_person_name(c.name), c.parsed) << c.name;

  EXPECT_TRUE(same_person_name("Ann Lee", "Ann B. Lee"));
  // The longer name may stand on either side: the given names "ann" and "ann beth" agree as far as
  // the shorter list goes.
  EXPECT_TRUE(same_person_name("Ann Beth Lee", "Ann Lee"));
  EXPECT_FALSE(same_person_name("Ann Lee", "Bo Lee"));
  // Even equal texts fail when they do not parse, so a bare initial is not enough to call two
  // people the same.
  EXPECT_FALSE(same_person_name("A. Lee", "A. Lee"));
}

TEST(NameFunctions, FamilyNameInASetFromTheNameOrAnyOfTheList) {
  core::OrderedTextSet families;
  families.insert("venn");
  families.insert("lee");
  struct Case {
    std::optional<std::string_view> name;
    std::vector<std::string_view> names;
    bool expected;
  };
  // The single name and the list are alternatives: "Mara Holt" misses the set, but "Ann Lee" in
  // the list still makes the answer true. Family names are compared whole, so "venner" does not
  // match "venn".
  const Case cases[] = {
      {"Orla P. Venn Jr.", {}, true},
      {std::nullopt, {"Mara Holt", "Ann Lee"}, true},
      {"Mara Holt", {"Ann Lee"}, true},
      {"Venn", {"lee"}, false},  // one word has no family name
      {"P. Venn", {}, false},    // nor does a name without a given name
      {"Mara Holt", {"Ann Venner"}, false},
      {std::nullopt, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_family_name_in(c.name, c.names, families), c.expected) << c.name.value_or("(none)");
  }
}

TEST(NameSteps, WordFiltersIndexTokensAndNameKeys) {
  // The word filters drop whole tokens only: a hyphenated token that begins with a stop
  // word is one token and stays.
  EXPECT_EQ(drop_org_stop_words(name_tokens("the Brindle co")), (Texts{"brindle"}));
  EXPECT_EQ(drop_org_stop_words(name_tokens("Co-op Corp")), (Texts{"co-op"}));
  // Suffixes are dropped wherever they stand, not just at the end: "jr" and "ii" go from both
  // sides of "iv", which is not treated as a suffix and stays.
  EXPECT_EQ(drop_name_suffixes(Texts{"ann", "lee", "jr", "iv", "ii"}), (Texts{"ann", "lee", "iv"}));

  struct TokenCase {
    std::string_view token;
    bool indexes_marker;
    bool indexes_claim;
  };
  const TokenCase tokens[] = {
      {"q3x9", true, true},     // four characters of letters and digits
      {"ab1", true, false},     // three are enough to mix
      {"x9", false, false},     // two characters pass neither test
      {"2024", false, false},   // no letter
      {"apollo", true, true},   // a significant word
      {"with", false, false},   // a stop word of four letters
      {"pay", false, false},    // a word of three letters is not significant
  };
  // Each filter gets a list of one token, so a result size of 1 or 0 is its verdict on that token.
  for (const TokenCase& c : tokens) {
    const Texts one{std::string(c.token)};
    EXPECT_EQ(marker_index_tokens(one).size(), c.indexes_marker ? 1u : 0u) << c.token;
    EXPECT_EQ(claim_index_tokens(one).size(), c.indexes_claim ? 1u : 0u) << c.token;
  }
  // Both keep the order of the tokens they keep.
  EXPECT_EQ(marker_index_tokens(Texts{"zeta", "to", "a1b", "apollo"}), (Texts{"zeta", "a1b", "apollo"}));

  // Blank texts add no entry, and two spellings of the launch with the same normal form count
  // once. The expected values come from normalize_words itself, so this check covers the set's
  // behaviour and leaves the exact normal form open.
  EXPECT_EQ(normalized_word_set(Texts{"The Apollo Launch", "", "apollo launch", "  ", "Q3 plan"}).texts(),
            (Texts{normalize_words("The Apollo Launch"), normalize_words("Q3 plan")}));

  // The whole name is lower-cased before the a-z and 0-9 are kept: the Kelvin sign
  // becomes "k", the umlaut and the accented vowel drop out, punctuation adds no key,
  // and equal keys are all kept.
  EXPECT_EQ(name_match_keys("J\u00fcrgen \u00c9mile", Texts{"\u212Aai 2", "-- . --", "kai2", "JURGEN"}),
            (Texts{"jrgenmile", "kai2", "kai2", "jurgen"}));
}

TEST(IdentityFold, ResultsComeByRuleThenSynonymNotByGroup) {
  std::vector<IdentityFoldRecord> records = {
      org("o-b", "Brindle Inc", {}, 2),
      person("p-z", "Zed One", {"h@x.io"}),
      org("o-labs", "Brindle Labs"),
      org("o-a", "BRINDLE, LLC"),
      org("o-h", "Hold Co", {"h@x.io"}),
      person("p-y", "Yan Two", {"h@x.io"}),
      org("o-co", "The Co"),
      org("o-co2", "the co", {}, 0, {"THE CO."}),
  };
  // The handle join comes first although its synonym "p-z" sorts after "o-a", so the rule outranks
  // the slug. "o-b" is master because of its 2 references; "p-y" and "p-z" tie at 0, and there the
  // smaller slug wins regardless of input order.
  EXPECT_EQ(fold_identities(records),
            (std::vector<IdentityFoldGroup>{
                result("p-y", "p-z", "share handle h@x.io", FoldRule::handle_join),
                result("o-b", "o-a", "org labels fold to \"brindle\"", FoldRule::org_fold),
            }));
  EXPECT_TRUE(fold_identities({records[0]}).empty());
}

TEST(IdentityFold, MasterHasMostRefsAndSynonymsKeepTheirFirstReason) {
  // Three holders of one handle: each later holder joins the first, the master is the
  // one with most refs.
  EXPECT_EQ(fold_identities({person("a1", "Al One", {"z@x.io", "shared@x.io"}), person("a3", "Cy Three", {"shared@x.io"}, 3),
                             person("a2", "Bo Two", {"shared@x.io"}, 1)}),
            (std::vector<IdentityFoldGroup>{result("a3", "a1", "share handle shared@x.io", FoldRule::handle_join),
                                             result("a3", "a2", "share handle shared@x.io", FoldRule::handle_join)}));

  // A and B share a handle, B and C a surname: C's reason names B, its master is A.
  EXPECT_EQ(fold_identities({person("m-a", "Xy Zed", {"b@x.io"}, 5), person("m-b", "Cal Ode", {"b@x.io"}),
                             person("m-c", "Cal J. Ode")}),
            (std::vector<IdentityFoldGroup>{
                result("m-a", "m-b", "share handle b@x.io", FoldRule::handle_join),
                result("m-a", "m-c", "\"Cal Ode\" and \"Cal J. Ode\" share surname ode", FoldRule::person_fold)}));
}

TEST(IdentityFold, PersonFoldSkipsUnparsedAndAmbiguousNames) {
  struct Case {
    std::vector<IdentityFoldRecord> records;
    std::vector<IdentityFoldGroup> results;
  };
  // In the first two cases a name with just an initial does not parse and stays out, and with
  // references tied the smaller slug is master: "jo-ann-lee" sorts before "jo-lee". In the third,
  // "Ann Lee" agrees with both "Ann Beth Lee" and "Ann Kay Lee", which disagree with each other.
  // Picking one would be a guess, so none of the three is folded.
  const Case cases[] = {
      {{person("ann-b-lee", "Ann B. Lee"), person("ann-lee", "Ann Lee"), person("a-lee", "A. Lee")},
       {result("ann-b-lee", "ann-lee", "\"Ann B. Lee\" and \"Ann Lee\" share surname lee", FoldRule::person_fold)}},
      {{person("j-lee", "J Lee"), person("jo-lee", "Jo Lee"), person("jo-ann-lee", "Jo Ann Lee")},
       {result("jo-ann-lee", "jo-lee", "\"Jo Ann Lee\" and \"Jo Lee\" share surname lee", FoldRule::person_fold)}},
      {{person("ann-lee", "Ann Lee"), person("ann-beth-lee", "Ann Beth Lee"), person("ann-kay-lee", "Ann Kay Lee")}, {}},
      // An organisation's name never takes part in the person fold.
      {{org("ann-lee-org", "Ann Lee"), person("ann-lee", "Ann Lee")}, {}},
  };
  // The label of the first record is printed on failure to tell which case broke.
  for (const Case& c : cases) EXPECT_EQ(fold_identities(c.records), c.results) << c.records[0].label;
}

TEST(IdentityFold, AliasVariantsAndSteps) {
  // The calls below address these records by position: 0 is p1, 1 is p2 and 2 is p3.
  std::vector<IdentityFoldRecord> records = {person("p1", "Dee Ray", {}, 0), person("p2", "D. Ray"),
                                             person("p3", "Dee Ray")};
  records[1].aliases = {"D. Ray", "Dee Q Ray", "Dee Ray"};
  // The label comes first and the aliases follow in their order; the alias equal to the label is
  // not listed again.
  EXPECT_EQ(record_name_variants(records[1]), (Texts{"D. Ray", "Dee Q Ray", "Dee Ray"}));
  // The first variant that agrees supplies the pair. "D. Ray" does not parse, so "Dee Q Ray" is
  // quoted, ahead of the exact "Dee Ray" that follows it.
  EXPECT_EQ(matching_person_names(records, 1, 0), (std::pair<std::string, std::string>{"Dee Q Ray", "Dee Ray"}));
  // A record is not matched with itself, although its name would trivially agree.
  EXPECT_EQ(matching_person_names(records, 0, 0), std::nullopt);
  EXPECT_EQ(person_candidates(records, person_indices(records), 0), (std::vector<std::size_t>{1, 2}));

  FoldState state(3);
  fold_union(state, 0, 1, FoldRule::handle_join, FoldEvidence::handle, "first");
  // Items 0 and 1 already share a group, so this call changes nothing and its reason is not
  // recorded.
  fold_union(state, 1, 0, FoldRule::org_fold, FoldEvidence::label_fold, "dropped");
  fold_union(state, 2, 1, FoldRule::person_fold, FoldEvidence::label_fold, "third");
  // The third call puts item 1 under 2, although 1 was joined with 0 first. The root moves as
  // groups merge, which is why a reason is kept per item and not per root.
  EXPECT_EQ(state.root(1), 2u);
  EXPECT_EQ(state.reasons[1]->rationale, "first");
  EXPECT_EQ(state.reasons[2]->rationale, "third");

  IdentityFoldGroup folded = result("m", "s", "share handle h", FoldRule::handle_join);
  // The lookup answers for the master "m" alone. An item is still built below, so the synonym
  // needs no citation, whereas a master without one, "x", yields no item.
  MarkerCitationLookup citations = [](std::string_view slug) -> std::optional<MarkerCitation> {
    if (slug != "m") return std::nullopt;
    return MarkerCitation{"d2:artifact:1", "Hi, I am M"};
  };
  EXPECT_EQ(fold_group_merge_item(citations, folded),
            (FoldMergeItem{"m", "s", "share handle h", FoldRule::handle_join, FoldEvidence::handle, "d2:artifact:1",
                           "Hi, I am M"}));
  EXPECT_EQ(fold_group_merge_item(citations, result("x", "s", "r", FoldRule::org_fold)), std::nullopt);

  // The label does not match here; the alias "Brindle Inc." does, once folded. The next check has
  // a matching label but the wrong kind, and kind decides first.
  EXPECT_TRUE(is_org_named(org("o", "Nope", {}, 0, {"Brindle Inc."}), "brindle"));
  EXPECT_FALSE(is_org_named(person("o", "Brindle"), "brindle"));
  EXPECT_TRUE(is_person_named(records[1], "Dee Ray"));
  EXPECT_FALSE(is_person_named(records[1], "Bo Ray"));
}

TEST(IdentityTests, AddressRepairAndOwnerTests) {
  VocabFold merges;
  merges.put("me-old", "me");
  IdentityFoldRecord owner = person("me", "Me Owner", {"me@own.io"});
  const std::string owner_handles[] = {"me@own.io"};
  EXPECT_TRUE(is_unmerged_owner_marker(owner, merges, owner_handles));
  // This marker holds the owner's address too, but it has already been adopted by "me" and so no
  // longer counts as unmerged.
  EXPECT_FALSE(is_unmerged_owner_marker(person("me-old", "Me", {"me@own.io"}), merges, owner_handles));
  EXPECT_FALSE(is_unmerged_owner_marker(person("ann", "Ann Lee", {"ann@x.io"}), merges, owner_handles));

  // A single word, or the address repeated as its own name, is not a personal name. A missing name
  // gives no verdict, and neither does a header about another address, so both of those answer
  // false.
  EXPECT_TRUE(address_name_not_personal({AddressHeader::from, "Billing", "b@x.io"}, "b@x.io"));
  EXPECT_TRUE(address_name_not_personal({AddressHeader::from, "b@x.io", "b@x.io"}, "b@x.io"));
  EXPECT_FALSE(address_name_not_personal({AddressHeader::from, "Ann Lee", "b@x.io"}, "b@x.io"));
  EXPECT_FALSE(address_name_not_personal({AddressHeader::from, std::nullopt, "b@x.io"}, "b@x.io"));
  EXPECT_FALSE(address_name_not_personal({AddressHeader::from, "Acme", "c@x.io"}, "b@x.io"));

  SameName same = [](std::string_view a, std::string_view b) { return same_person_name(a, b); };
  TextSet excluded{"gone@x.io"};
  TextSet known{"Bo Ray"};
  const HeaderAddress headers[] = {{AddressHeader::from, "Bo Ray", "shared@x.io"}};
  HandleFitContext context{excluded, headers, known, same};
  EXPECT_FALSE(handle_fits_marker_name("Ann Lee", "Shared@X.io", context));  // the header says Bo Ray, a known other
  // The same header that rules out Ann Lee supports Bo Ray, because it names him. An address on
  // the excluded list fails before any name can help, and one that no header mentions is accepted.
  EXPECT_TRUE(handle_fits_marker_name("Bo Ray", "shared@x.io", context));
  EXPECT_FALSE(handle_fits_marker_name("Ann Lee", "gone@x.io", context));
  EXPECT_TRUE(handle_fits_marker_name("Ann Lee", "ann@x.io", context));

  core::OrderedTextMap<std::string> names;
  names.put("Ann Lee", "ann");
  // An entry with an empty slug resolves to nobody. "Bo Ray" must therefore reach "bo" through "Bo
  // Q. Ray", which the same-name test accepts.
  names.put("Bo Ray", "");
  names.put("Bo Q. Ray", "bo");
  EXPECT_TRUE(address_resolves_to({"Ann Lee", "a@x.io"}, "ann", names, same));
  EXPECT_TRUE(address_resolves_to({"Bo Ray", "b@x.io"}, "bo", names, same));
  EXPECT_FALSE(address_resolves_to({"Cy Zed", "c@x.io"}, "cy", names, same));

  core::fsl::Row acme = ovik_kl::testing::parse_row(R"({"handles":["billing@acme.io"]})");
  TextSet review{"billing@acme.io", "info@acme.io", "ann@acme.io"};
  // The row already lists this address among its handles, so neither the blank name nor the
  // different slug matters.
  EXPECT_TRUE(address_named_for({"", "billing@acme.io"}, "other", review, acme));
  // This address is not in the row; it passes because it is in the review set and the name "Acme"
  // matches the slug. The last check changes just the address to one outside the review set and
  // fails.
  EXPECT_TRUE(address_named_for({"Acme", "info@acme.io"}, "acme", review, acme));
  EXPECT_FALSE(address_named_for({"Ann Lee", "ann@acme.io"}, "ann-lee", review, acme));
  EXPECT_FALSE(address_named_for({"Acme", "new@acme.io"}, "acme", review, acme));
}

TEST(IdentityPairs, KnownDomainLabelsAndUnpairableGroups) {
  TextSet known{"brindle", "uk", "io", "mail"};
  // "co" goes as a stop word and "uk" as the ending, which leaves "mail" and "brindle" to be
  // looked up.
  EXPECT_TRUE(domain_has_known_label(known, "mail.brindle.co.uk"));
  EXPECT_FALSE(domain_has_known_label(known, "ab.uk"));     // two-letter labels never count
  EXPECT_FALSE(domain_has_known_label(known, "x.io"));      // the ending is dropped, never tested
  EXPECT_TRUE(domain_has_known_label(known, "mail"));       // a lone label is never cut
  EXPECT_TRUE(domain_has_known_label(TextSet{"mail"}, "mail.com"));

  std::vector<IdentityFoldRecord> members = {person("a", "Ann Lee"), person("b", "Ann Beth Lee"),
                                             person("c", "Ann Kay Lee"), person("d", "Ann Lee"), person("e", "Bo Ray")};
  // Group 2 is marked because the two middle names conflict, and group 5 because Bo Ray agrees
  // with neither Ann, even though members 0 and 1 agree. Group 4 has one member and therefore no
  // pair that could fail.
  CandidateGroups table{{1, {0, 1}}, {2, {1, 2}}, {3, {0, 3}}, {4, {4}}, {5, {0, 1, 4}}};
  std::unordered_set<std::uint64_t> marked;
  const std::uint64_t groups[] = {1, 2, 3, 4, 5};
  mark_unpairable_groups(groups, table, members, marked);
  EXPECT_EQ(marked, (std::unordered_set<std::uint64_t>{2, 5}));
  const std::uint64_t unknown[] = {9};
  // A group number that is not in the table is an internal fault and is not skipped, so callers
  // must pass numbers taken from that table.
  EXPECT_THROW(mark_unpairable_groups(unknown, table, members, marked), InternalFault);
}

}  // namespace
}  // namespace ovik_kl::d2
