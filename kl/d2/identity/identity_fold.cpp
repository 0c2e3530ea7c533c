/*
 * Reduces names to lower-case, accent-free tokens and uses them to decide which identity records
 * mean the same party. `fold_identities` sorts its records by slug, then runs the handle,
 * organisation and person rules in turn over one `FoldState`, so a later rule sees the joins of
 * the earlier ones and cannot replace a reason already recorded. Each resulting group becomes one
 * master and a result per other member. The remaining tests, which fit handles and addresses to a
 * marker, rely on the same name split, so a change to the tokeniser shifts all of these answers
 * together.
 */
#include "kl/d2/identity/identity_fold.hpp"

#include <algorithm>
#include <array>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

// These lists hold tokens as `name_tokens` gives them, in lower case and without punctuation; an
// entry such as "Inc." would match nothing.
constexpr std::array<std::string_view, 7> kOrgStopWords = {"co", "corp", "inc", "llc", "pbc", "ltd", "the"};
constexpr std::array<std::string_view, 4> kNameSuffixes = {"jr", "sr", "ii", "iii"};
constexpr std::array<std::string_view, 10> kTopLevelLabels = {"com", "net", "org", "dev", "app",
                                                              "io",  "ai",  "co",  "us",  "uk"};

template <std::size_t N>
bool is_listed_token(std::string_view token, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), token) != words.end();
}

// Covers the whole mark category: non-spacing, spacing and enclosing marks.
bool is_mark(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

// Inside a token: \p{L}, \p{N}, apostrophe, hyphen.
bool is_token_char(UChar32 c) {
  if (c == '\'' || c == '-') return true;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// NFKD with the combining marks left out. ASCII is its own decomposition.
std::string decomposed_without_marks(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) throw InternalFault("the compatibility decomposition tables are available");
  // ICU lengths are int32_t, so the text must stay below 2 GiB. Malformed UTF-8 becomes U+FFFD,
  // which is no token character and therefore splits the name at that place.
  icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString decomposed = nfkd->normalize(source, status);
  if (U_FAILURE(status)) throw InternalFault("the compatibility decomposition of a valid text succeeds");
  std::string out;
  out.reserve(text.size());
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    // Advances by code point, because a character outside the basic plane takes two UTF-16 units.
    i = decomposed.moveIndex32(i, 1);
    // "É" has become "E" plus U+0301 by now; dropping the mark leaves "E", so accented and plain
    // spellings compare equal.
    if (!is_mark(c)) js::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

// A name variant of a record with its parse, so a name is split once per fold and not
// once per compared pair.
struct ParsedVariant {
  // The variant as written, which `matching_person_names` hands back.
  std::string text;
  // Empty when the variant does not parse as a person name. The entry is kept all the same, so a
  // position still counts all variants.
  std::optional<PersonName> name;
};
using ParsedVariants = std::vector<ParsedVariant>;

ParsedVariants parse_variants(const IdentityFoldRecord& record) {
  ParsedVariants parsed;
  for (std::string& variant : record_name_variants(record)) {
    // The split has to read the variant before the next line moves its text away.
    auto name = split_person_name(variant);
    parsed.push_back({std::move(variant), std::move(name)});
  }
  return parsed;
}

// Ignores order and repeats, and is true for empty `names`; `split_person_name` rules that case
// out by refusing a name without given names.
bool all_among(const std::vector<std::string>& names, const std::vector<std::string>& among) {
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& name) { return std::find(among.begin(), among.end(), name) != among.end(); });
}

// Positions (in x, in y) of the first matching pair of variants.
std::optional<std::pair<std::size_t, std::size_t>> first_match(const ParsedVariants& x, const ParsedVariants& y) {
  // The outer loop runs over x, so x's earliest matching variant wins, and its label is tried
  // before its aliases.
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!x[i].name) continue;
    for (std::size_t j = 0; j < y.size(); ++j) {
      if (same_split_person_name(x[i].name, y[j].name)) return std::pair{i, j};
    }
  }
  return std::nullopt;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

bool slug_before(const IdentityFoldRecord& a, const IdentityFoldRecord& b) { return js::js_less(a.slug, b.slug); }

// Rule 3 over precomputed parses. Candidates are only sought among persons who share a
// family name with one of the record's parses (a match needs equal family names), so
// the work follows the size of the surname buckets, not the square of all persons.
void person_fold(const std::vector<IdentityFoldRecord>& records, FoldState& state) {
  const std::vector<std::size_t> persons = person_indices(records);
  // Sized for all records, so a record index works directly; entries of records that are not
  // persons stay empty.
  std::vector<ParsedVariants> parsed(records.size());
  core::TextMap<std::vector<std::size_t>> by_family;
  for (std::size_t person : persons) {
    parsed[person] = parse_variants(records[person]);
    for (const ParsedVariant& variant : parsed[person]) {
      if (!variant.name) continue;
      std::vector<std::size_t>& bucket = by_family[variant.name->family];
      // Persons arrive in rising index order, so a repeat can only sit at the back: a record with
      // both "Ann Lee" and "Ann Cora Lee" enters the "lee" bucket once.
      if (bucket.empty() || bucket.back() != person) bucket.push_back(person);
    }
  }
  auto matches = [&](std::size_t i, std::size_t j) -> std::optional<std::pair<std::size_t, std::size_t>> {
    // Records with one slug are already one identity, so they never count as a match.
    if (records[i].slug == records[j].slug) return std::nullopt;
    return first_match(parsed[i], parsed[j]);
  };

  std::vector<std::vector<std::size_t>> candidates(records.size());
  for (std::size_t person : persons) {
    std::vector<std::size_t> near;
    for (const ParsedVariant& variant : parsed[person]) {
      if (!variant.name) continue;
      // The lookup cannot miss: the loop above made a bucket for each parsed family name, this
      // person's included.
      const auto& bucket = by_family.find(variant.name->family)->second;
      near.insert(near.end(), bucket.begin(), bucket.end());
    }
    // Person order is index order: the records are sorted by slug.
    std::sort(near.begin(), near.end());
    // One person can come in through two shared surnames; `unique` removes only neighbours, hence
    // the sort before it.
    near.erase(std::unique(near.begin(), near.end()), near.end());
    for (std::size_t other : near) {
      if (other != person && matches(person, other)) candidates[person].push_back(other);
    }
  }

  // A person is ambiguous when two of its candidates do not match each other. "Ann Lee" matches
  // "Ann Bea Lee" and "Ann Cora Lee", but those two differ, so nothing tells which one "Ann Lee"
  // is, and this rule joins none of the three.
  std::vector<bool> ambiguous(records.size(), false);
  for (std::size_t person : persons) {
    const auto& list = candidates[person];
    for (std::size_t x = 0; x < list.size() && !ambiguous[person]; ++x) {
      for (std::size_t y = 0; y < list.size(); ++y) {
        // The slug order looks at each pair once and also keeps out two candidates with the same
        // slug, for which `matches` returns nothing and which would otherwise pass for a conflict.
        if (slug_before(records[list[x]], records[list[y]]) && !matches(list[x], list[y])) {
          ambiguous[person] = true;
          break;
        }
      }
    }
  }

  for (std::size_t o : persons) {
    for (std::size_t u : candidates[o]) {
      // Matching is symmetric, so each pair stands in both candidate lists; the slug order takes
      // it once, smaller slug first. Ambiguity on either side blocks the join here, but does not
      // undo one made by a shared handle.
      if (!slug_before(records[o], records[u]) || ambiguous[o] || ambiguous[u]) continue;
      auto pair = matches(o, u);
      if (!pair) throw InternalFault("a person candidate has a matching name pair");
      // `pair->first` is a position in o's variants because o was the first argument. The name is
      // set, since `first_match` accepts parsed names only.
      const std::string& surname = parsed[o][pair->first].name->family;
      fold_union(state, o, u, FoldRule::person_fold, FoldEvidence::label_fold,
                 quoted(records[o].label) + " and " + quoted(records[u].label) + " share surname " + surname);
    }
  }
}

}  // namespace

namespace {

// A text is tokenised in line pieces (js::line_piece_end), so a long mail costs one
// piece's working copies and not the whole text's several times over. The tokens are
// those of the whole text: a line break is a starter, so the decomposition reorders no
// mark across it; it is neither cased nor case-ignorable, so the lower-case mapping's
// final-sigma test looks past none; and it ends every token.
template <typename Take>
void for_each_name_token(std::string_view text, Take&& take) {
  // `token` outlives the piece loop, so a token is closed by a separator or the end of the text,
  // not by the end of a piece.
  std::string lower;
  std::string token;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = js::line_piece_end(text, begin);
    // Lower-casing must follow the decomposition, which can produce capitals: "™" decomposes to
    // "TM" and only then becomes "tm".
    js::assign_js_lower_case(lower, decomposed_without_marks(text.substr(begin, end - begin)));
    for (std::size_t pos = 0; pos < lower.size();) {
      std::size_t start = pos;
      char32_t c = js::decode_utf8(lower, pos);
      if (is_token_char(static_cast<UChar32>(c))) {
        token.append(lower, start, pos - start);
      } else if (!token.empty()) {
        take(std::move(token));
        // Needed whatever `take` did: a moved-from string has no specified content, and
        // `name_token_set` does not move the token at all, so the next one would be glued to it.
        token.clear();
      }
    }
    begin = end;
  }
  // A text that ends inside a token has no separator to release it.
  if (!token.empty()) take(std::move(token));
}

}  // namespace

// Keeps order and repeats, which `split_person_name` depends on when it reads the last token as
// the family name.
std::vector<std::string> name_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  for_each_name_token(text, [&tokens](std::string&& token) { tokens.push_back(std::move(token)); });
  return tokens;
}

core::OrderedTextSet name_token_set(std::string_view text) {
  core::OrderedTextSet tokens;
  for_each_name_token(text, [&tokens](std::string&& token) { tokens.insert(token); });
  return tokens;
}

// Drops whole tokens at any position: "co" goes, "co-op" stays because the hyphen belongs to the
// token. A name made up of stop words leaves an empty list.
std::vector<std::string> drop_org_stop_words(std::vector<std::string> tokens) {
  std::erase_if(tokens, [](const std::string& token) { return is_listed_token(token, kOrgStopWords); });
  return tokens;
}

// Without this, "Ann Lee Jr." would get the family name "jr" and no longer match "Ann Lee".
std::vector<std::string> drop_name_suffixes(std::vector<std::string> tokens) {
  std::erase_if(tokens, [](const std::string& token) { return is_listed_token(token, kNameSuffixes); });
  return tokens;
}

// "brindle.co.uk" gives [brindle, co, uk]; the stop words take "co", the ending "uk" is popped,
// and [brindle] remains.
std::vector<std::string> domain_labels_without_tld(std::string_view text) {
  std::vector<std::string> labels = drop_org_stop_words(name_tokens(text));
  // At most one ending is removed, and never the sole token, so an organisation called just "AI"
  // keeps its name.
  if (labels.size() >= 2 && is_listed_token(labels.back(), kTopLevelLabels)) labels.pop_back();
  return labels;
}

std::string fold_name(std::string_view text) {
  std::string folded;
  for (const std::string& label : domain_labels_without_tld(text)) {
    if (!folded.empty()) folded += ' ';
    folded += label;
  }
  return folded;
}

// "Ann B. Lee, Jr." gives [ann, b, lee, jr], then [ann, b, lee]: the family name is "lee", and the
// given names are [ann] once the initial is dropped.
std::optional<PersonName> split_person_name(std::string_view name) {
  std::vector<std::string> tokens = drop_name_suffixes(name_tokens(name));
  if (tokens.size() < 2) return std::nullopt;
  PersonName parsed;
  parsed.family = std::move(tokens.back());
  tokens.pop_back();
  parsed.given = multi_unit_texts(tokens);
  if (parsed.given.empty()) return std::nullopt;
  return parsed;
}

// Not transitive: "Ann Lee" matches both "Ann Bea Lee" and "Ann Cora Lee", which do not match each
// other. Code that chains matches has to handle this, as `person_fold` does with its ambiguity
// check.
bool same_split_person_name(const std::optional<PersonName>& a, const std::optional<PersonName>& b) {
  if (!a || !b || a->family != b->family) return false;
  return all_among(a->given, b->given) || all_among(b->given, a->given);
}

bool same_person_name(std::string_view a, std::string_view b) {
  return same_split_person_name(split_person_name(a), split_person_name(b));
}

// `family_names` must hold names in the form `split_person_name` gives, lower-case and without
// marks. A hyphenated name is one token, so "dax-orr" is not found under "orr".
bool has_family_name_in(std::optional<std::string_view> name, std::span<const std::string_view> names,
                        const core::OrderedTextSet& family_names) {
  auto family_in = [&](std::string_view text) {
    const std::optional<PersonName> person = split_person_name(text);
    return person && family_names.contains(person->family);
  };
  if (name && family_in(*name)) return true;
  return std::ranges::any_of(names, family_in);
}

std::string_view fold_rule_text(FoldRule rule) {
  switch (rule) {
    case FoldRule::handle_join: return "handle-join";
    case FoldRule::org_fold: return "org-fold";
    case FoldRule::person_fold: return "person-fold";
  }
  throw InternalFault("a fold rule is one of the three");
}

std::string_view fold_evidence_text(FoldEvidence evidence) {
  switch (evidence) {
    case FoldEvidence::handle: return "handle";
    case FoldEvidence::label_fold: return "label-fold";
  }
  throw InternalFault("a fold evidence is one of the two");
}

// Compares exact texts, so "Brindle" and "brindle" both stay. The label comes first, which makes
// it the preferred name wherever the first match wins.
std::vector<std::string> record_name_variants(const IdentityFoldRecord& record) {
  std::vector<std::string> variants;
  variants.reserve(record.aliases.size() + 1);
  auto add = [&](const std::string& name) {
    if (std::find(variants.begin(), variants.end(), name) == variants.end()) variants.push_back(name);
  };
  add(record.label);
  for (const std::string& alias : record.aliases) add(alias);
  return variants;
}

// Parses both records on every call; `person_fold` parses once and compares the stored splits
// instead.
std::optional<std::pair<std::string, std::string>> matching_person_names(const std::vector<IdentityFoldRecord>& records,
                                                                         std::size_t i, std::size_t j) {
  if (records[i].slug == records[j].slug) return std::nullopt;
  ParsedVariants x = parse_variants(records[i]);
  ParsedVariants y = parse_variants(records[j]);
  auto match = first_match(x, y);
  if (!match) return std::nullopt;
  return std::pair{std::move(x[match->first].text), std::move(y[match->second].text)};
}

std::vector<std::size_t> person_indices(const std::vector<IdentityFoldRecord>& records) {
  std::vector<std::size_t> persons;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].entity_kind == "person") persons.push_back(i);
  }
  return persons;
}

// Gives the list `person_fold` builds from its surname buckets, but by testing i against every
// person.
std::vector<std::size_t> person_candidates(const std::vector<IdentityFoldRecord>& records,
                                           const std::vector<std::size_t>& persons, std::size_t i) {
  std::vector<std::size_t> candidates;
  for (std::size_t j : persons) {
    if (j != i && matching_person_names(records, i, j)) candidates.push_back(j);
  }
  return candidates;
}

// Each record starts as its own root, a group of one.
FoldState::FoldState(std::size_t records) : parent(records), reasons(records) {
  for (std::size_t i = 0; i < records; ++i) parent[i] = i;
}

// Ends because `fold_union` only ever hangs one root under a different root, so no cycle can form.
std::size_t FoldState::root(std::size_t index) const {
  while (parent[index] != index) index = parent[index];
  return index;
}

// The reason goes to a and b themselves, not to their roots. A record leaves its group of one only
// by being a or b in a successful join, so every member of a larger group has a reason.
void fold_union(FoldState& state, std::size_t a, std::size_t b, FoldRule rule, FoldEvidence evidence,
                std::string rationale) {
  std::size_t root_a = state.root(a);
  std::size_t root_b = state.root(b);
  if (root_a == root_b) return;
  state.parent[root_b] = root_a;
  if (!state.reasons[a]) state.reasons[a] = FoldReason{rationale, rule, evidence};
  if (!state.reasons[b]) state.reasons[b] = FoldReason{std::move(rationale), rule, evidence};
}

std::vector<IdentityFoldGroup> fold_identities(std::vector<IdentityFoldRecord> records) {
  if (records.size() < 2) return {};
  // The rest counts on this order: an index comparison stands for a slug comparison, and the
  // result does not depend on the input order of distinct slugs.
  std::stable_sort(records.begin(), records.end(), slug_before);
  const std::size_t n = records.size();
  FoldState state(n);

  core::TextMap<std::size_t> handle_holders;
  for (std::size_t k = 0; k < n; ++k) {
    std::vector<std::string> handles = records[k].handles;
    // Sorted so that, of several handles shared with the same record, the smallest gives the
    // rationale, whatever order the record lists them in.
    std::stable_sort(handles.begin(), handles.end(), js::js_less);
    for (const std::string& handle : handles) {
      // The kind is part of the key, so a person and an organisation with the same handle are not
      // joined.
      std::string key = records[k].entity_kind + "\n" + handle;
      auto [held, fresh] = handle_holders.try_emplace(std::move(key), k);
      // The first holder stays the anchor for later ones. A handle listed twice in one record
      // finds the record itself, and the union does nothing.
      if (!fresh) fold_union(state, held->second, k, FoldRule::handle_join, FoldEvidence::handle, "share handle " + handle);
    }
  }

  core::TextMap<std::size_t> org_names;
  for (std::size_t k = 0; k < n; ++k) {
    if (records[k].entity_kind != "org") continue;
    for (const std::string& variant : record_name_variants(records[k])) {
      std::string folded = fold_name(variant);
      // Names such as "The Co." fold to nothing; without this skip, all of them would be joined as
      // one organisation.
      if (folded.empty()) continue;
      auto held = org_names.find(folded);
      if (held == org_names.end()) {
        org_names.emplace(std::move(folded), k);
      } else if (records[held->second].slug != records[k].slug) {
        fold_union(state, held->second, k, FoldRule::org_fold, FoldEvidence::label_fold,
                   "org labels fold to " + quoted(folded));
      }
    }
  }

  person_fold(records, state);

  // Groups in the order of their first (smallest-slug) member.
  std::vector<std::vector<std::size_t>> members(n);
  // Roots in the order their first member appears. A root need not be its group's smallest index:
  // if record 2 shares a handle with 0 and then another with 1, root 0 is hung under 1.
  std::vector<std::size_t> roots;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t root = state.root(k);
    if (members[root].empty()) roots.push_back(root);
    members[root].push_back(k);
  }

  std::vector<IdentityFoldGroup> results;
  for (std::size_t root : roots) {
    const std::vector<std::size_t>& group = members[root];
    if (group.size() < 2) continue;
    std::size_t master = group.front();
    for (std::size_t member : group) {
      // The member with the most refs becomes master. The strict comparison leaves a tie with the
      // smaller slug: refs of 2, 5 and 5 pick the second member.
      if (records[member].refs.size() > records[master].refs.size()) master = member;
    }
    for (std::size_t member : group) {
      if (member == master) continue;
      const std::optional<FoldReason>& reason = state.reasons[member];
      if (!reason) throw InternalFault("every member of a fold group took part in a join");
      results.push_back({records[master].slug, records[member].slug, reason->rationale, reason->rule, reason->evidence});
    }
  }
  std::stable_sort(results.begin(), results.end(), [](const IdentityFoldGroup& a, const IdentityFoldGroup& b) {
    // Compares the enumerators by their declared order, so reordering `FoldRule` would change the
    // order in which merges are applied.
    if (a.rule != b.rule) return a.rule < b.rule;
    return js::js_less(a.synonym_slug, b.synonym_slug);
  });
  return results;
}

std::optional<FoldMergeItem> fold_group_merge_item(const MarkerCitationLookup& markers, const IdentityFoldGroup& group) {
  std::optional<MarkerCitation> citation = markers(group.master_slug);
  if (!citation) return std::nullopt;
  // The fields are filled by position and the first two are both strings: swapping them would
  // still compile, yet fold the master into its synonym.
  return FoldMergeItem{group.master_slug, group.synonym_slug,           group.rationale,
                       group.rule,        group.evidence,               std::move(citation->cited_ref),
                       std::move(citation->cited_quote)};
}

// `folded` must already come from `fold_name`; a raw "brindle.com" equals no folded label, because
// folding removes the period.
bool is_org_named(const IdentityFoldRecord& marker, std::string_view folded) {
  if (marker.entity_kind != "org") return false;
  if (fold_name(marker.label) == folded) return true;
  return std::any_of(marker.aliases.begin(), marker.aliases.end(),
                     [&](const std::string& alias) { return fold_name(alias) == folded; });
}

bool is_person_named(const IdentityFoldRecord& marker, std::string_view name) {
  if (marker.entity_kind != "person") return false;
  auto parsed = split_person_name(name);
  if (!parsed) return false;
  if (same_split_person_name(parsed, split_person_name(marker.label))) return true;
  return std::any_of(marker.aliases.begin(), marker.aliases.end(),
                     [&](const std::string& alias) {
                       return same_split_person_name(parsed, split_person_name(alias));
                     });
}

bool is_unmerged_owner_marker(const IdentityFoldRecord& marker, const VocabFold& merges,
                              std::span<const std::string> owner_handles) {
  // A slug whose canonical form differs has been merged into another marker, which now stands for
  // it.
  if (vocab_canonical(merges, marker.slug) != marker.slug) return false;
  return std::any_of(owner_handles.begin(), owner_handles.end(), [&](const std::string& handle) {
    return std::find(marker.handles.begin(), marker.handles.end(), handle) != marker.handles.end();
  });
}

namespace {

bool is_no_person_name(std::string_view name) {
  return name.find('@') != std::string_view::npos || !split_person_name(name);
}

}  // namespace

bool handle_fits_marker_name(std::string_view marker_name, std::string_view handle, const HandleFitContext& context) {
  // A handle that does not canonicalise is compared as it stands.
  std::string address = canonical_address(handle).value_or(std::string(handle));
  if (context.excluded_addresses.contains(address)) return false;
  for (const HeaderAddress& entry : context.header_entries) {
    if (entry.address != address) continue;
    // A missing display name becomes empty, does not parse below, and so says nothing against the
    // handle.
    std::string_view display = entry.name ? std::string_view(*entry.name) : std::string_view{};
    if (display.find('@') != std::string_view::npos || !split_person_name(display)) continue;
    bool known_elsewhere = std::any_of(context.known_names.begin(), context.known_names.end(), [&](const std::string& known) {
      return context.same_name(known, marker_name) || context.same_name(known, display);
    });
    // The handle is refused when the display name is another person than the marker and a known
    // name matches either of them. With "Ann Lee" known, an entry "Bo Orr" on the address refuses
    // it for "Ann Lee"; with no known names, the same entry does not. One such entry is enough.
    if (known_elsewhere && !context.same_name(marker_name, display)) return false;
  }
  return true;
}

bool address_name_not_personal(const HeaderAddress& entry, std::string_view target_address) {
  // A missing or empty display name is no evidence, so the answer is false, although
  // `is_no_person_name` would accept an empty one.
  if (entry.address != target_address || !entry.name || entry.name->empty()) return false;
  return is_no_person_name(*entry.name);
}

bool address_resolves_to(const AddressEvidence& entry, std::string_view target_slug,
                         const core::OrderedTextMap<std::string>& name_index, const SameName& same_name) {
  // An exact name with a slug settles the answer, even against the target; an exact name with an
  // empty slug falls through to the search by `same_name`.
  if (const std::string* slug = name_index.find(entry.name); slug != nullptr && !slug->empty()) {
    return *slug == target_slug;
  }
  // The distinct slugs whose name is the same identity as the entry's name; an empty
  // slug names nobody.
  std::vector<std::string_view> resolved;
  for (const auto& [name, slug] : name_index.entries()) {
    if (slug.empty() || !same_name(name, entry.name)) continue;
    // Several spellings of one identity share a slug and count once, so they do not make the name
    // ambiguous.
    if (std::find(resolved.begin(), resolved.end(), slug) == resolved.end()) resolved.push_back(slug);
  }
  // Two different slugs mean the name could be either party, so the answer is false even when the
  // target is one of them.
  return resolved.size() == 1 && resolved.front() == target_slug;
}

bool address_named_for(const AddressEvidence& entry, std::string_view target_slug, const TextSet& handles_under_review,
                       core::fsl::RowView target_marker) {
  if (!handles_under_review.contains(entry.address) || !is_no_person_name(entry.name)) return false;
  // An empty name gets this far because it is no person name; the address then provides the slug.
  if (marker_slug(entry.name.empty() ? entry.address : entry.name) == target_slug) return true;
  // The fallback covers a marker whose slug came from another name but which already holds this
  // address, compared as exact text.
  const std::vector<std::string> handles = core::fsl::row_field_texts(target_marker, "handles");
  return std::find(handles.begin(), handles.end(), entry.address) != handles.end();
}

}  // namespace ovik_kl::d2
