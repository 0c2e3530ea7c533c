/*
 * Turns membership rows into one ruling per canonical slug: rows with a usable slug become
 * candidates, these are sorted and folded under the merge map, and the winners are copied out.
 * Voided candidates compete like the others and are dropped only at the end, so a newer voided
 * ruling also hides the older ones it beat.
 */
#include "kl/d2/identity/network_rulings.hpp"

#include <algorithm>
#include <vector>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

struct Candidate {
  NetworkRuling ruling;
  bool voided = false;
};

std::string string_or_empty(core::fsl::RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Whether `fresh` replaces `stored` as the contact's ruling.
bool comes_first(const Candidate& fresh, const Candidate& stored, std::string_view canonical) {
  // Times are compared as text, so a ruling without a `_created_at` string, held as "", loses to
  // one that has a time.
  auto by_time = js::js_compare_strings(fresh.ruling.created_at, stored.ruling.created_at);
  if (by_time != 0) return by_time > 0;
  bool fresh_own = fresh.ruling.slug == canonical;
  bool stored_own = stored.ruling.slug == canonical;
  if (fresh_own != stored_own) return fresh_own;
  // With equal slugs this is false and the stored candidate stays.
  return js::js_less(fresh.ruling.slug, stored.ruling.slug);
}

}  // namespace

NetworkRulings network_rulings(std::span<const core::fsl::SharedRow> rows, const VocabFold& merges) {
  std::vector<Candidate> candidates;
  for (const core::fsl::SharedRow& row : rows) {
    js::ValueView slug = row->if_contains("slug");
    if (slug == nullptr || !slug->is_string() || slug->get_string().empty()) continue;
    candidates.push_back({NetworkRuling{std::string(slug->get_string()), string_or_empty(*row, "rationale"),
                                        string_or_empty(*row, "_created_at"), core::fsl::row_field_is_true(*row, "member")},
                          core::fsl::row_field_is_true(*row, "voided")});
  }
  // The fold below depends on this order: a contact takes its place when its first slug is met. If
  // "a" and "b" both fold to "b" with equal times, "a" is stored first, then "b" replaces it as
  // the contact's own slug but keeps the place "a" gave. Stability lets the earlier row win
  // between full ties.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return js::js_less(a.ruling.slug, b.ruling.slug); });

  core::OrderedTextMap<Candidate> fold;
  for (Candidate& candidate : candidates) {
    std::string canonical = vocab_canonical(merges, candidate.ruling.slug);
    const Candidate* stored = fold.find(canonical);
    if (stored == nullptr || comes_first(candidate, *stored, canonical)) fold.put(std::move(canonical), std::move(candidate));
  }

  NetworkRulings rulings;
  for (const auto& [canonical, winner] : fold.entries()) {
    if (!winner.voided) rulings.put(canonical, winner.ruling);
  }
  return rulings;
}

}  // namespace ovik_kl::d2
