#include "kl/d2/identity/header_markers.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/d2/identity/identity_fold.hpp"
#include "kl/d2/identity/marker_lookup.hpp"
#include "kl/d2/identity/marker_resolution.hpp"
#include "kl/d2/intake/addresses.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/text_ops.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

constexpr std::array<std::string_view, 26> kConsumerMailboxNames = {
    "aol",     "att",    "bellsouth",  "charter",   "comcast", "cox",   "earthlink", "fastmail", "gmail",
    "gmx",     "googlemail", "hotmail",  "icloud",    "live",    "mac",   "mail",      "me",       "msn",
    "outlook", "proton", "protonmail", "sbcglobal", "verizon", "yahoo", "ymail",     "zoho"};
static_assert(std::is_sorted(kConsumerMailboxNames.begin(), kConsumerMailboxNames.end()),
              "the consumer mailbox names are looked up by binary search");

constexpr char kDq = '"';

/// The live marker (by slug in UTF-16 order) that holds one of the handles, if any.
const std::string* first_live_holder(const MarkerIndex& index, const VocabFold& merges,
                                     std::span<const std::string> handles) {
  const std::string* first = nullptr;
  for (const auto& [slug, record] : index.markers.entries()) {
    if (!is_live_marker(merges, slug)) continue;
    const bool holds = std::any_of(handles.begin(), handles.end(),
                                   [&](const std::string& handle) { return record.handles.contains(handle); });
    if (holds && (first == nullptr || js::js_less(slug, *first))) first = &slug;
  }
  return first;
}

EntityKind header_mention_kind(std::string_view label) {
  if (is_mail_address_label(label)) return EntityKind::other;
  return split_person_name(label) ? EntityKind::person : EntityKind::other;
}

Abstention header_abstention(std::string_view label, std::string detail, std::string_view worker_provider) {
  return Abstention{AbstentionStage::recognition, AbstentionReason::malformed_output, "header:" + std::string(label),
                    std::move(detail), std::string(worker_provider), std::nullopt};
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += kDq;
  out += text;
  out += kDq;
  return out;
}

std::vector<HeaderPair> header_pairs(std::string_view ref, std::string_view text) {
  std::vector<HeaderPair> pairs;
  // The pairs are read while the caller holds the text: they view it, unheld.
  for (AddressHeaderEntry& entry : header_address_entries(ref, HeldText(nullptr, text))) {
    const AddressHeader header = entry.header;
    pairs.push_back(HeaderPair{std::move(entry), header});
  }
  return pairs;
}

MarkerStep owner_seed(core::KlRuntime& runtime, std::string_view worker_provider,
                      std::span<const ProspectRecord> prospects, const MarkerSourceTexts& source_texts,
                      MarkerIndex& index, const VocabFold& merges) {
  for (const ProspectRecord& prospect : prospects) {
    if (prospect.handles.empty()) continue;
    const std::string& first = prospect.handles.front();
    const auto source_entry = source_texts.find(prospect.key);
    const std::string_view source =
        source_entry == source_texts.end() ? std::string_view{} : std::string_view(source_entry->second);

    std::string chosen;
    if (const std::string* holder = first_live_holder(index, merges, prospect.handles); holder != nullptr) {
      chosen = *holder;
    } else if (std::string slug = vocab_canonical(merges, marker_slug(first)); index.markers.contains(slug)) {
      chosen = std::move(slug);
    } else {
      auto grounded = ground_quote(source, source);
      if (!grounded) {
        const GroundFailure& failure = grounded.error();
        Abstention abstention{AbstentionStage::recognition,
                              AbstentionReason::ungrounded,
                              first,
                              "owner seed for " + prospect.key + ": " + std::string(ground_failure_word(failure.kind)) +
                                  ": " + failure.message,
                              std::string(worker_provider),
                              std::nullopt};
        if (auto recorded = record_abstention(runtime, kOwnerSeedIntent, abstention, true); !recorded) {
          return std::unexpected(std::move(recorded.error()));
        }
        continue;
      }
      chosen = marker_slug(first);
      MarkerRecord record;
      record.slug = chosen;
      record.label = first;
      record.entity_kind = EntityKind::person;
      record.cited_ref = prospect.key;
      record.cited_quote = std::string(source);
      record.cited_span = marker_span_of(*grounded);
      index.markers.put(chosen, std::move(record));
    }

    MarkerRecord* marker = index.markers.find(chosen);
    if (marker == nullptr) throw InternalFault("the owner's marker is chosen or just inserted");
    marker->refs.insert(prospect.key);
    for (const std::string& handle : prospect.handles) marker->handles.insert(handle);
    add_marker_alias(*marker, first, prospect.key, source, prospect.key);
    note_marker_changed(index, chosen);
  }
  return {};
}

MarkerStep identity_header_marker(core::KlRuntime& runtime, std::string_view worker_provider, const HeaderItem& item,
                                  MarkerIndex& index, const VocabFold& merges, core::OrderedTextSet& named,
                                  const IdentityAddressEvidence& evidence) {
  static const core::OrderedTextSet kNoKnown;
  for (const HeaderPair& pair : header_pairs(item.ref, item.text)) {
    const AddressHeaderEntry& entry = pair.entry;
    const std::string& label = entry.name.empty() ? entry.address : entry.name;
    // A name with no letter or digit has no slug; a marker under the empty slug would
    // stand for every such name at once.
    if (marker_slug(label).empty()) continue;

    auto grounded = ground_quote(item.text, entry.quote);
    if (!grounded) continue;

    const std::string one_address[] = {entry.address};
    MarkerCandidate candidate{label, candidate_handles(evidence, label, one_address), std::nullopt,
                              header_mention_kind(label)};
    const MarkerResolution resolution = resolve_marker(candidate, index, merges, kNoKnown, &evidence);
    const std::string_view line = address_header_text(pair.header);

    std::optional<Abstention> refusal;
    if (const auto* collision = std::get_if<KindCollision>(&resolution)) {
      refusal = header_abstention(label,
                                  "kind-collision: " + quoted_text(label) + " on the " + std::string(line) +
                                      " line and the standing marker on slug " + quoted_text(collision->slug) +
                                      " is " + quoted_text(entity_kind_text(collision->standing_kind)) +
                                      "; one slug cannot hold both",
                                  worker_provider);
    } else if (const auto* split = std::get_if<HandleSplit>(&resolution)) {
      refusal = header_abstention(label,
                                  "handle-split: " + quoted_text(label) + " on the " + std::string(line) +
                                      " line carries an address held by " + joined_texts(split->slugs, " and ") +
                                      "; it joined neither",
                                  worker_provider);
    } else if (const auto* adopt = std::get_if<AdoptMarker>(&resolution)) {
      MarkerRecord* standing = index.markers.find(adopt->slug);
      if (standing == nullptr) throw InternalFault("the verdict named a standing marker");
      adopt_into_marker(*standing, candidate, item.ref, entry.quote, marker_span_of(*grounded));
      note_marker_changed(index, adopt->slug);
      named.insert(adopt->slug);
    } else if (std::string slug = marker_slug(label); MarkerRecord* folded_away = index.markers.find(slug)) {
      // The label's slug is held by a marker merged into one the index lacks: a new
      // record would replace it and lose what it holds, so it takes the mention.
      adopt_into_marker(*folded_away, candidate, item.ref, entry.quote, marker_span_of(*grounded));
      note_marker_changed(index, slug);
      named.insert(slug);
    } else {
      MarkerRecord record;
      record.slug = slug;
      record.label = label;
      record.cited_ref = std::string(item.ref);
      record.cited_quote = entry.quote;
      record.cited_span = marker_span_of(*grounded);
      record.refs.insert(item.ref);
      for (const std::string& handle : candidate.handles) record.handles.insert(handle);
      record.entity_kind = candidate.entity_kind;
      add_marker_alias(record, label, item.ref, entry.quote, std::string(item.ref));
      index.markers.put(slug, std::move(record));
      note_marker_changed(index, slug);
      named.insert(slug);
    }

    if (refusal) {
      if (auto recorded = record_abstention(runtime, kHeaderMarkerIntent, *refusal, false); !recorded) {
        return std::unexpected(std::move(recorded.error()));
      }
    }
  }
  return {};
}

bool is_mail_provider_domain(std::string_view domain) {
  const std::vector<std::string> tokens = domain_labels_without_tld(domain);
  if (tokens.size() != 1) return false;
  return std::binary_search(kConsumerMailboxNames.begin(), kConsumerMailboxNames.end(), std::string_view(tokens[0]));
}

}  // namespace ovik_kl::d2
