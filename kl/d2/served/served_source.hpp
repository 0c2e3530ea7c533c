#pragma once
// The source of one artifact: the entry the served view lists for it under its
// prospect, with the artifact's full raw text, the envelope its source reported and
// its other deliveries. The view itself leaves raw mail texts out; a client fetches a
// single source on demand.

#include <optional>
#include <string_view>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/served/served_view.hpp"

namespace ovik_kl::d2 {

struct ArtifactSource {
  /// The view's entry: id, prospect_ref, raw_content (the full text) and label.
  SurfaceArtifact artifact;
  /// The chosen envelope; none when no envelope row names the artifact.
  std::optional<ArtifactEnvelopeRow> envelope;
  /// The arrivals other than the envelope's own message.
  std::vector<ArtifactDelivery> deliveries;
  bool operator==(const ArtifactSource&) const = default;
};

/// The first artifact, through the prospects' artifact lists in the view's order, whose
/// id equals the ref byte for byte; nothing when none does.
std::optional<ArtifactSource> find_artifact_source(const ServedView& view, const core::fsl::FslIndex& index,
                                                   std::string_view artifact_ref);

}  // namespace ovik_kl::d2
