/*
 * Resolves a name by trying sources in a fixed order and stopping at the first that decides: known
 * slugs, labels and aliases, merges, then mail addresses. The address step reads the raw name, the
 * others its slug. When nothing decides, the name's own slug comes back.
 */
#include "kl/d2/text/known_slugs.hpp"

#include <optional>

#include "kl/d2/text/slugs.hpp"

namespace ovik_kl::d2 {
namespace {

// The one marker owning the address the name spells, when exactly one does.
std::optional<std::string> sole_address_owner(const KnownView& view, std::string_view name) {
  if (name.find('@') == std::string_view::npos) return std::nullopt;
  std::optional<std::string> address = canonical_address(name);
  if (!address) return std::nullopt;
  const AddressOwner* match = nullptr;
  for (const AddressOwner& owner : view.address_owners) {
    if (!owner.addresses.contains(*address)) continue;
    // A second owner makes the address ambiguous, so it names nobody and the caller falls back to
    // the name's own slug, not to the empty text.
    if (match != nullptr) return std::nullopt;
    match = &owner;
  }
  if (match == nullptr) return std::nullopt;
  return match->slug;
}

}  // namespace

std::string known_slug_for(const KnownView& view, std::string_view name) {
  std::string slug = marker_slug(name);
  if (view.known.contains(slug)) {
    const std::string* kept = view.merges.find(slug);
    return kept != nullptr ? *kept : slug;
  }
  const core::OrderedTextSet* carriers = view.alias_index.find(slug);
  if (carriers != nullptr && !carriers->empty()) {
    // Ambiguity ends the lookup here, before addresses are tried.
    if (carriers->size() > 1) return {};
    const std::string& carrier = carriers->texts().front();
    // A carrier equal to the slug adds nothing, so the address lookup still gets its turn.
    if (carrier != slug) return carrier;
  } else if (const std::string* kept = view.merges.find(slug); kept != nullptr && *kept != slug) {
    return *kept;
  }
  if (std::optional<std::string> owner = sole_address_owner(view, name)) return std::move(*owner);
  return slug;
}

}  // namespace ovik_kl::d2
