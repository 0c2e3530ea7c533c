#pragma once
// The grounding graph: for every two identity markers that meet on mail, how many mail
// threads and how many single mails they share. A marker touches a mail when one of the
// mail's header addresses is one of its handles, when an address's domain folds to the
// name of an organisation marker, or when an organisation lists a marker that touches
// the mail among its members (one level only). The owner's own addresses never count.
//
// The graph is recomputed from the ledger on every call and never stored. Its order is
// fixed: threads in the order their first mail appears, and within a thread the pairs
// of its sorted slugs; every sort and every smaller-slug test is UTF-16 code-unit order.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kl/core/fsl/log.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/identity/ground_groups.hpp"

namespace ovik_kl::d2 {

/// What two markers share. `threads` is at least 1 for every pair of a graph.
struct GroundPair {
  std::uint64_t threads = 0;
  std::uint64_t mails = 0;
  bool operator==(const GroundPair&) const = default;
};

/// Pair key ("a~b", the smaller slug first) → what the pair shares, insertion-ordered.
using GroundGraph = core::OrderedTextMap<GroundPair>;

/// The two slugs joined by "~", the smaller first in UTF-16 code-unit order.
std::string ground_pair_key(std::string_view a, std::string_view b);

/// The graph over exactly the slugs of `markers` (the list `identity_markers_with_merges`
/// gives). Reads the current identity markers, the artifact-addresses rows, the mails'
/// envelopes (for `thread_key`), the identity merge map and the owner's addresses;
/// writes nothing and never fails.
GroundGraph ground_graph(const core::fsl::FslLog& log, std::span<const GroundMarker> markers);

}  // namespace ovik_kl::d2
