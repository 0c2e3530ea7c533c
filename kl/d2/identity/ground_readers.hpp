#pragma once
// Typed views of the objects that mail and the owner put on file (artifacts, prospects,
// meetings, notes), of the ground map's realm memberships and of every stage's
// abstentions. The serving readers map the rows they are handed one to one, in the
// order given: which rows are served and in what order is the projection's choice.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

struct ArtifactView {
  std::string key;
  std::string prospect_ref;
  std::string raw_content;
  bool operator==(const ArtifactView&) const = default;
};

struct ProspectView {
  std::string key;
  std::string name;
  std::string org;
  std::string role;
  std::string status;
  std::vector<std::string> handles;
  bool operator==(const ProspectView&) const = default;
};

struct SurfaceMeeting {
  std::string id;
  std::string title;
  std::string when;
  std::vector<std::string> attendees;
  std::string notes;
  bool operator==(const SurfaceMeeting&) const = default;
};

struct SurfaceNote {
  std::string id;
  std::string title;
  std::string body;
  std::vector<std::string> refs;
  bool operator==(const SurfaceNote&) const = default;
};

/// Built by the served projection from the current artifact rows.
struct SurfaceArtifact {
  std::string id;
  std::string prospect_ref;
  std::string raw_content;
  std::string label;
  bool operator==(const SurfaceArtifact&) const = default;
};

struct SurfaceProspect {
  std::string id;
  std::string name;
  std::string org;
  std::string role;
  std::string status;
  std::vector<SurfaceArtifact> artifacts;
  bool operator==(const SurfaceProspect&) const = default;
};

struct SurfaceRealmMembership {
  std::string unit_ref;
  std::string unit_kind;
  std::string realm;
  bool member = false;
  std::string status;
  bool operator==(const SurfaceRealmMembership&) const = default;
};

struct SurfaceAbstention {
  std::string stage;
  std::string reason;
  std::string subject;
  std::string detail;
  bool operator==(const SurfaceAbstention&) const = default;
};

/// The current artifacts of each prospect, by the text of their `prospect_ref`.
using ArtifactsByProspect = core::OrderedTextMap<std::vector<SurfaceArtifact>>;

ArtifactView read_artifact_view(core::fsl::RowView row);
ProspectView read_prospect_view(core::fsl::RowView row);

std::vector<SurfaceMeeting> serve_meetings(std::span<const core::fsl::SharedRow> rows);
std::vector<SurfaceNote> serve_notes(std::span<const core::fsl::SharedRow> rows);
/// The current rows (one a key), each with the map's list under its key, which it takes
/// over; a prospect whose key the map does not hold is served with no artifacts.
std::vector<SurfaceProspect> serve_prospects(std::span<const core::fsl::SharedRow> rows,
                                             ArtifactsByProspect artifacts);
std::vector<SurfaceRealmMembership> serve_realm_memberships(std::span<const core::fsl::SharedRow> rows);
std::vector<SurfaceAbstention> serve_abstentions(std::span<const core::fsl::SharedRow> rows);

/// The rows whose `stage` and `subject` texts equal the given ones byte for byte (and,
/// when a key is given, whose `_key` equals it), order kept.
std::vector<core::fsl::SharedRow> abstentions_of_stage_subject(std::vector<core::fsl::SharedRow> rows,
                                                               std::string_view stage, std::string_view subject,
                                                               std::optional<std::string_view> key = std::nullopt);

/// The non-empty `subject` texts of the rows written by the pending identity-claims
/// step (intent ids beginning "d2-identity-claims-pending-"), in order, duplicates kept.
std::vector<std::string> pending_identity_claims_subjects(std::span<const core::fsl::SharedRow> rows);

/// One envelope's artifact ref and sent time text.
struct ThreadArtifact {
  std::string artifact_ref;
  std::string sent_at;
};
using ThreadArtifactGroups = core::OrderedTextMap<std::vector<ThreadArtifact>>;
using ThreadArtifactOrder = core::OrderedTextMap<std::vector<std::string>>;

/// Each thread's refs by sent time text in UTF-16 order (stable; "" first), threads in
/// the order of the groups.
ThreadArtifactOrder order_thread_artifacts(const ThreadArtifactGroups& groups);

}  // namespace ovik_kl::d2
