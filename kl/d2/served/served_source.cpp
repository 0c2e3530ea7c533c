/*
 * Walks the served view for the artifact's entry and joins it with the envelope and deliveries the
 * index gives for the same id.
 */
#include "kl/d2/served/served_source.hpp"

#include "kl/d2/intake/delivery.hpp"

namespace ovik_kl::d2 {

std::optional<ArtifactSource> find_artifact_source(const ServedView& view, const core::fsl::FslIndex& index,
                                                   std::string_view artifact_ref) {
  for (const SurfaceProspect& prospect : view.prospects) {
    for (const SurfaceArtifact& artifact : prospect.artifacts) {
      if (artifact.id != artifact_ref) continue;
      // The entry is copied as the view holds it, so a view built without `raw_texts` gives an
      // empty `raw_content` here.
      return ArtifactSource{artifact, artifact_envelope(index, artifact.id), delivery_of_artifact(index, artifact.id)};
    }
  }
  return std::nullopt;
}

}  // namespace ovik_kl::d2
