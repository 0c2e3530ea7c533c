/*
 * Terms that recur across mail threads without belonging to a known project are gathered here,
 * each with a wording and a quoted example. Claims are cut down to the fields needed, and their
 * raw terms are grouped under a normalised form. One pass collects the threads, live projects and
 * claims of each term, a second counts its raw wordings. Terms tied to a live project or matching
 * a project name are then dropped, and the rest are ranked and freed of repeats.
 */
#include "kl/d2/read/mailbox_terms.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <unordered_set>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/projects/project_wordings.hpp"
#include "kl/d2/read/conversations.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;
namespace fsl = core::fsl;

namespace {

/// A claim without `asserted_at` sorts after every dated one.
constexpr std::string_view kUndated = "\uFFFF";

// A row without `terms`, or with something other than an array there, gives a claim with no terms,
// which adds nothing to the table. Elements that are not strings are turned into text.
ClaimTerms claim_terms_of(fsl::RowView row) {
  ClaimTerms claim;
  claim.key = fsl::row_field_text(row, "_key");
  claim.cited_ref = fsl::row_field_text(row, "cited_ref");
  claim.asserted_at = fsl::row_field_text(row, "asserted_at");
  claim.value = fsl::row_field_text(row, "value");
  if (js::ValueView terms = row.if_contains("terms"); terms != nullptr && terms->is_array()) {
    for (js::ValueView term : terms->get_array()) claim.terms.push_back(js::js_to_string(term));
  }
  return claim;
}

// A mail with no known thread counts as a thread of its own. The answer refers into `claim` or
// `threads`, so both must outlive its use.
const std::string& thread_of(const ClaimTerms& claim, const core::OrderedTextMap<std::string>& threads) {
  const std::string* thread = threads.find(claim.cited_ref);
  return thread != nullptr ? *thread : claim.cited_ref;
}

using NameSet = std::unordered_set<std::string, core::TextHash, std::equal_to<>>;

/// Per normalised term: its raw wordings with their counts and the claims carrying it.
struct TermWordings {
  core::OrderedTextMap<std::size_t> wordings;
  // Places in the claims vector, one for each time the term occurs, so a claim carrying two
  // wordings of it is listed twice.
  std::vector<std::size_t> claims;
};

/// `normalize_words` of each raw term once: the same wordings recur across the mailbox.
class NormalisedTerms {
 public:
  const std::string& operator()(const std::string& raw) {
    auto found = cache_.find(raw);
    if (found == cache_.end()) found = cache_.emplace(raw, normalize_words(raw)).first;
    return found->second;
  }

 private:
  core::TextMap<std::string> cache_;
};

// Threads, projects and claims are collected as sets: three claims from one thread add one thread
// and three claims. `normalised` comes from the caller so that a later pass can reuse its results.
core::OrderedTextMap<TermSpread> spread_of(const std::vector<ClaimTerms>& claims, const ProjectLinkIndex& index,
                                           const core::OrderedTextSet& live_projects,
                                           const core::OrderedTextMap<std::string>& threads,
                                           NormalisedTerms& normalised) {
  core::OrderedTextMap<TermSpread> spread;
  for (const ClaimTerms& claim : claims) {
    const std::vector<ClaimProjectLink>* links = index.links.find(claim.key);
    for (const std::string& term : claim.terms) {
      const std::string& normalized = normalised(term);
      if (normalized.empty()) continue;
      TermSpread& entry = spread.slot(normalized);
      // A claim without links still counts towards threads and claims; it only adds no project.
      if (links != nullptr) {
        for (const ClaimProjectLink& link : *links) {
          // A link to a project that is no longer live does not tie the term to anything.
          if (live_projects.contains(link.project_slug)) entry.projects.insert(link.project_slug);
        }
      }
      entry.threads.insert(thread_of(claim, threads));
      entry.claims.insert(claim.key);
    }
  }
  return spread;
}

}  // namespace

core::OrderedTextMap<TermSpread> term_spread_table(const std::vector<ClaimTerms>& claims,
                                                   const ProjectLinkIndex& index,
                                                   const core::OrderedTextSet& live_projects,
                                                   const core::OrderedTextMap<std::string>& threads) {
  NormalisedTerms normalised;
  return spread_of(claims, index, live_projects, threads, normalised);
}

std::vector<MailboxTermCandidate> mailbox_term_table_of(const std::vector<ClaimTerms>& claims,
                                                        const core::OrderedTextMap<std::string>& threads,
                                                        const ProjectRecords& records, const ProjectLinkIndex& index,
                                                        std::uint64_t least_threads) {
  core::OrderedTextSet live;
  NameSet compact_names;
  NameSet normalized_names;
  for (const auto& [slug, record] : records.entries()) {
    // Only live projects count for links, but the names of all projects are collected below, so a
    // term that matches a merged or ended project's name is still left out.
    if (is_live_project(records, slug)) live.insert(slug);
    auto add_name = [&](std::string_view name) {
      // Each name is kept in two forms because the terms are tested twice: by normalised words,
      // and later by the compact key of the chosen wording. Empty forms are not stored.
      if (std::string compact = compact_key(name); !compact.empty()) compact_names.insert(std::move(compact));
      if (std::string words = normalize_words(name); !words.empty()) normalized_names.insert(std::move(words));
    };
    add_name(record.label);
    for (const ProjectAlias& alias : record.aliases) add_name(alias.text);
  }

  NormalisedTerms normalised;
  const core::OrderedTextMap<TermSpread> spread = spread_of(claims, index, live, threads, normalised);
  core::TextMap<TermWordings> wordings;
  for (std::size_t number = 0; number < claims.size(); ++number) {
    for (const std::string& term : claims[number].terms) {
      const std::string& normalized = normalised(term);
      if (normalized.empty()) continue;
      TermWordings& counted = wordings[normalized];
      // Every occurrence counts here, even a repeat within one claim, while the claim count of the
      // spread takes each key once.
      ++counted.wordings.slot(term);
      counted.claims.push_back(number);
    }
  }

  std::vector<const std::pair<std::string, TermSpread>*> terms;
  terms.reserve(spread.size());
  // The pointers lead into `spread`, which is const and outlives them.
  for (const auto& entry : spread.entries()) terms.push_back(&entry);
  std::ranges::sort(terms, [](const auto* a, const auto* b) { return js::js_less(a->first, b->first); });

  std::vector<MailboxTermCandidate> candidates;
  for (const auto* entry : terms) {
    const auto& [term, term_spread] = *entry;
    // With `least_threads` at 2, a term seen five times in one thread is dropped. A value of 0 or
    // 1 sets no limit, since each term has at least one thread.
    if (term_spread.threads.size() < least_threads || !term_spread.projects.empty()) continue;
    if (normalized_names.contains(term)) continue;
    // The lookup cannot miss: both passes read the same claims and skip the same empty terms.
    const TermWordings& counted = wordings.find(term)->second;
    const std::pair<std::string, std::size_t>* wording = nullptr;
    for (const auto& raw : counted.wordings.entries()) {
      // The most frequent raw wording stands for the term. With counts 2, 3, 3 the choice is
      // between the last two, and the one `js_less` puts first wins, whatever the order of the
      // claims.
      if (wording == nullptr || raw.second > wording->second ||
          (raw.second == wording->second && js::js_less(raw.first, wording->first))) {
        wording = &raw;
      }
    }
    const std::string compact = compact_key(wording->first);
    if (compact.empty() || compact_names.contains(compact)) continue;

    std::vector<std::size_t> order = counted.claims;
    auto dated = [&claims](std::size_t number) -> std::string_view {
      const std::string& at = claims[number].asserted_at;
      return at.empty() ? kUndated : std::string_view(at);
    };
    // Dates are compared as text, so this is time order only for dates written in one sortable
    // format. Equal dates fall back to the key, which keeps the example the same from run to run.
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
      const auto by_date = js::js_compare_strings(dated(a), dated(b));
      if (by_date != 0) return by_date < 0;
      return js::js_less(claims[a].key, claims[b].key);
    });
    const ClaimTerms* example = nullptr;
    for (std::size_t number : order) {
      // The example must carry the chosen wording itself, not just another spelling of the term,
      // so that wording and quote belong together. The first hit is the earliest such claim.
      if (std::ranges::find(claims[number].terms, wording->first) != claims[number].terms.end()) {
        example = &claims[number];
        break;
      }
    }
    if (example == nullptr) continue;

    MailboxTermCandidate candidate;
    candidate.wording = wording->first;
    candidate.term = term;
    candidate.cited_ref = example->cited_ref;
    candidate.cited_quote = example->value;
    candidate.claims = term_spread.claims.size();
    candidate.threads = term_spread.threads.size();
    candidates.push_back(std::move(candidate));
  }

  // Spread across threads outranks sheer number: 3 threads with 4 claims come before 2 threads
  // with 9.
  std::ranges::stable_sort(candidates, [](const MailboxTermCandidate& a, const MailboxTermCandidate& b) {
    if (a.threads != b.threads) return a.threads > b.threads;
    if (a.claims != b.claims) return a.claims > b.claims;
    return js::js_less(a.wording, b.wording);
  });
  // Different terms may still share a compact key. As the list is already ranked, the best placed
  // candidate of each key stays and the later ones go.
  NameSet seen;
  std::erase_if(candidates, [&seen](const MailboxTermCandidate& candidate) {
    return !seen.insert(compact_key(candidate.wording)).second;
  });
  return candidates;
}

// Reads claims, threads and project records from one runtime and leaves all the choosing to
// `mailbox_term_table_of`, which works on plain values and needs no ledger.
std::vector<MailboxTermCandidate> mailbox_term_table(const core::KlRuntime& runtime, std::uint64_t least_threads,
                                                     const ProjectLinkIndex& index) {
  std::vector<ClaimTerms> claims;
  for (const fsl::SharedRow& row : live_entity_claims(runtime)) claims.push_back(claim_terms_of(*row));
  return mailbox_term_table_of(claims, conversations(*runtime.log), project_markers_by_slug(runtime.log->index()),
                               index, least_threads);
}

}  // namespace ovik_kl::d2
