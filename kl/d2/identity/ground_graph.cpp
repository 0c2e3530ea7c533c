/*
 * Counts how often identity markers meet on mail. Lookup tables are built first: canonical address
 * to marker, folded name to organisations, and member to organisations. `mail_markers` sends each
 * mail's addresses through them to get that mail's set of slugs. `ground_graph` then goes over
 * those sets by mail, counting pairs and pooling slugs per thread, and afterwards by thread,
 * creating the graph's pairs. Slugs read from rows are resolved through one merge map, so that
 * they compare equal to the slugs of the given markers.
 */
#include "kl/d2/identity/ground_graph.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/identity/contacts.hpp"
#include "kl/d2/identity/identity_fold.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/intake/header_addresses.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

using SlugList = std::vector<std::string>;

// The domain of an address: after the first "@", up to the next "@" or the end.
std::string_view address_domain(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos) return {};
  std::string_view rest = address.substr(at + 1);
  return rest.substr(0, rest.find('@'));
}

// UTF-16 order differs from byte order once characters beyond U+FFFF appear: U+1F600 sorts before
// U+FF5E here but after it in UTF-8. `ground_pair_key` compares the same way, so sorted slugs are
// already in key order.
void sort_slugs(SlugList& slugs) { std::ranges::stable_sort(slugs, js::js_less); }

// Canonical address → the smallest covered (resolved) slug that lists it as a handle.
core::OrderedTextMap<std::string> handle_owners(const fsl::FslLog& log, const VocabFold& merges,
                                                const core::OrderedTextSet& covered) {
  core::OrderedTextMap<std::string> owners;
  for (const fsl::SharedRow& row : fsl::current_rows_of_schema(log, "identity-marker")) {
    // The row of a merged-away marker still counts: its handles are credited to the slug it
    // resolves to. Owners outside `covered` are dropped, which keeps slugs that are not in
    // `markers` out of the graph.
    const std::string owner = vocab_canonical(merges, fsl::row_field_text(*row, "slug"));
    if (!covered.contains(owner)) continue;
    js::ValueView handles = row->if_contains("handles");
    if (handles == nullptr || !handles->is_array()) continue;
    for (js::ValueView handle : handles->get_array()) {
      std::optional<std::string> address = canonical_address(js::js_to_string(handle));
      if (!address) continue;
      // Two markers may list one address. The smaller slug wins whatever the row order: with "bob"
      // stored first and "ann" second, the address ends up with "ann".
      std::string* entry = owners.find(*address);
      if (entry == nullptr) {
        owners.put(std::move(*address), owner);
      } else if (js::js_less(owner, *entry)) {
        *entry = owner;
      }
    }
  }
  return owners;
}

struct OrgTables {
  // Folded label to the organisations bearing it; several may share one name, and then a matching
  // domain touches them all.
  core::OrderedTextMap<SlugList> org_names;
  // Resolved member slug to the organisations that list it in `contains`. A slug may repeat in a
  // list, which is harmless because readers insert into a set.
  core::OrderedTextMap<SlugList> containing_orgs;
};

OrgTables org_tables(const fsl::FslLog& log, const VocabFold& merges, std::span<const GroundMarker> markers) {
  OrgTables tables;
  for (const GroundMarker& marker : markers) {
    if (marker.entity_kind != "org") continue;
    // A label that folds to nothing is not filed, since otherwise every address whose domain folds
    // to nothing would touch that organisation.
    if (std::string folded = fold_name(marker.label); !folded.empty())
      tables.org_names.slot(folded).push_back(marker.slug);
    const fsl::SharedRow identity = fsl::latest_row_by_key(log.index(), "d2:identity:" + marker.slug);
    if (identity == nullptr) continue;
    js::ValueView contains = identity->if_contains("contains");
    if (contains == nullptr || !contains->is_array()) continue;
    // Members are resolved too, so an organisation that lists a slug since merged away still
    // contains the master.
    for (js::ValueView member : contains->get_array())
      tables.containing_orgs.slot(vocab_canonical(merges, js::js_to_string(member))).push_back(marker.slug);
  }
  return tables;
}

// The markers each mail touches; mails touching none are left out.
core::OrderedTextMap<core::OrderedTextSet> mail_markers(const fsl::FslLog& log, const OrgTables& orgs,
                                                        const core::OrderedTextMap<std::string>& owners,
                                                        const core::OrderedTextSet& owner_addresses) {
  // Folding a domain decomposes and re-cases it; the same few domains recur on every
  // mail, so each is folded once per call.
  core::OrderedTextMap<std::string> folded_domains;
  core::OrderedTextMap<core::OrderedTextSet> touched;
  const AddressesByArtifact mails = addresses_by_artifact(fsl::rows_of_schema(log, "artifact-addresses"));
  for (const auto& [artifact_ref, addresses] : mails.entries()) {
    core::OrderedTextSet slugs;
    for (const HeaderAddress& header : addresses) {
      const std::string& address = header.address;
      // Skipping before both lookups also keeps the owner's domain from touching an organisation
      // through this address. Another person at the same domain still touches it.
      if (owner_addresses.contains(address)) continue;
      if (const std::string* owner = owners.find(address)) slugs.insert(*owner);
      const std::string_view domain = address_domain(address);
      const std::string* folded = folded_domains.find(domain);
      if (folded == nullptr) {
        folded_domains.put(std::string(domain), fold_name(domain));
        folded = folded_domains.find(domain);
      }
      if (const SlugList* named = orgs.org_names.find(*folded)) {
        for (const std::string& slug : *named) slugs.insert(slug);
      }
    }
    // One level of containment: organisations added here are not expanded again.
    const SlugList direct = slugs.texts();
    // The loop runs over a copy because it inserts into `slugs`. If "team" contains "ann" and
    // "corp" contains "team", a mail naming just "ann" touches "ann" and "team" but not "corp".
    for (const std::string& slug : direct) {
      if (const SlugList* containing = orgs.containing_orgs.find(slug)) {
        for (const std::string& org : *containing) slugs.insert(org);
      }
    }
    if (!slugs.empty()) touched.put(artifact_ref, std::move(slugs));
  }
  return touched;
}

}  // namespace

// Gives one key for both argument orders: ("zed", "ann") and ("ann", "zed") both become "ann~zed".
std::string ground_pair_key(std::string_view a, std::string_view b) {
  if (js::js_less(b, a)) std::swap(a, b);
  std::string key;
  key.reserve(a.size() + b.size() + 1);
  key.append(a).append("~").append(b);
  return key;
}

GroundGraph ground_graph(const fsl::FslLog& log, std::span<const GroundMarker> markers) {
  const VocabFold merges = load_identity_merges(log);
  core::OrderedTextSet covered;
  for (const GroundMarker& marker : markers) covered.insert(marker.slug);
  const ContactDirectory directory = build_contact_directory(log);

  const core::OrderedTextMap<std::string> owners = handle_owners(log, merges, covered);
  const OrgTables orgs = org_tables(log, merges, markers);
  const core::OrderedTextMap<core::OrderedTextSet> touched =
      mail_markers(log, orgs, owners, directory.owner_addresses);

  core::OrderedTextMap<core::OrderedTextSet> thread_markers;
  core::OrderedTextMap<std::uint64_t> mail_pairs;
  for (const auto& [artifact_ref, slug_set] : touched.entries()) {
    std::optional<ArtifactEnvelopeRow> envelope = artifact_envelope(log.index(), artifact_ref);
    // A mail without an envelope or a thread key is a thread of its own, keyed by its artifact
    // ref.
    const std::string& thread =
        envelope && envelope->thread_key ? *envelope->thread_key : artifact_ref;
    SlugList sorted = slug_set.texts();
    sort_slugs(sorted);
    core::OrderedTextSet& members = thread_markers.slot(thread);
    for (const std::string& slug : sorted) members.insert(slug);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      // The slugs of a set are distinct, so a mail touching n markers adds one to each of n(n-1)/2
      // pairs: three markers give three pairs, one marker gives none.
      for (std::size_t j = i + 1; j < sorted.size(); ++j) ++mail_pairs.slot(ground_pair_key(sorted[i], sorted[j]));
    }
  }

  GroundGraph graph;
  for (const auto& [thread, slug_set] : thread_markers.entries()) {
    SlugList sorted = slug_set.texts();
    sort_slugs(sorted);
    // Pairs come from the pooled slugs of the thread, so two markers can share a thread without
    // sharing a mail. If one mail touches "ann" and "bob" and the next in the thread touches "bob"
    // and "cem", "ann~cem" gets 1 thread and 0 mails.
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      for (std::size_t j = i + 1; j < sorted.size(); ++j) {
        const std::string key = ground_pair_key(sorted[i], sorted[j]);
        GroundPair* pair = graph.find(key);
        if (pair == nullptr) {
          // The mail count is the total over all threads and is final by now, so it is set once
          // when the pair is created. Later threads raise only `threads`.
          const std::uint64_t* mails = mail_pairs.find(key);
          graph.put(key, GroundPair{0, mails == nullptr ? 0 : *mails});
          pair = graph.find(key);
        }
        ++pair->threads;
      }
    }
  }
  return graph;
}

}  // namespace ovik_kl::d2
