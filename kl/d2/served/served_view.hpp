#pragma once
// The served view: the one document every client reads (the web page, the agents' tools,
// the command-line tool), built from the surface state and never written to disk: the
// running program builds it once per ledger position and holds it for every reader
// (`HeldView`), the command-line tool builds it for the one read it makes. The records
// here are the view's shapes, fields in the order their JSON form writes them; a field
// that is written only when it has a value is an std::optional, every other field is
// always written. JSON content taken from rows passes through as boost::json values,
// keeping the rows' member order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "kl/d2/claims/ask_types.hpp"
#include "kl/d2/claims/prompt_records.hpp"
#include "kl/d2/commitments/commitments.hpp"
#include "kl/d2/identity/ground_readers.hpp"
#include "kl/d2/identity/marker_readers.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/d2/served/projection_memo.hpp"
#include "kl/d2/rows/row_array.hpp"
#include "kl/d2/served/shared_records.hpp"
#include "kl/d2/served/surface_state.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

namespace json = boost::json;

struct SurfaceArticle {
  std::string slug;
  std::string title;
  std::string tldr;
  std::string article;  // the body
  json::array facts;
  std::vector<std::string> tags;
  bool prose_authored = false;
  std::optional<bool> born_authored;
  bool operator==(const SurfaceArticle&) const = default;
};

// The meeting, note, artifact and prospect records are the ground readers' own; a realm
// decision and a notice are the shapes those readers serve for realm memberships and
// abstentions.
using SurfaceRealmDecision = SurfaceRealmMembership;

/// One identity marker as served: its own slug, the survivor in `adopted_by` when a
/// merge took it in, and its correspondence from the contacts projection.
using SurfaceIdentity = SurfaceIdentityMarker;
// SurfaceIdentitySuggestion and SurfaceCorrespondence: marker_readers.hpp.

using SurfaceNotice = SurfaceAbstention;

struct SurfaceClaimTerm {
  std::string text;
  std::string normalized;
  std::string weight;  // "specific", "generic" or "contained"
  bool operator==(const SurfaceClaimTerm&) const = default;
};

struct SurfaceClaimProjectEvidence {
  std::string kind;
  std::string cited_ref;
  std::string cited_quote;
  std::string rationale;
  bool operator==(const SurfaceClaimProjectEvidence&) const = default;
};

struct SurfaceClaimProject {
  std::string slug;
  std::string label;
  SurfaceClaimProjectEvidence evidence;
  std::string rule;
  json::object basis;
  bool operator==(const SurfaceClaimProject&) const = default;
};

struct SurfaceClaim {
  std::string id;
  std::string subject_slug;
  std::string subject_label;
  std::string holder;
  std::string predicate_kind;
  json::object attributes;
  std::string settledness;
  std::string value;
  std::optional<std::string> title;
  std::string object_slug;
  std::string cited_ref;
  std::string cited_quote;
  RowArray cited_span;  // viewed in the claim's row
  std::string attribution;
  std::optional<double> confidence;  // written as null when absent
  std::optional<std::string> correspondence;
  std::vector<SurfaceClaimTerm> terms;
  std::optional<SurfaceClaimProject> project;  // written as null when absent
  std::optional<AuthoredBy> authored_by;
};

struct SurfaceTensionSide {
  std::string cited_ref;
  std::string summary;
  bool operator==(const SurfaceTensionSide&) const = default;
};

struct SurfaceTension {
  std::string id;
  std::string topic;
  std::string status;
  std::vector<SurfaceTensionSide> sides;
  std::string cited_ref;
  std::string cited_quote;
  bool operator==(const SurfaceTension&) const = default;
};

struct SurfaceRecord {
  std::string id;
  std::string slug;
  std::string label;
  std::vector<std::string> subject_kind;
  /// Both as the record's row holds them, viewed in place.
  RowArray claims;
  RowArray involves;
  std::vector<std::string> sources;
  std::vector<std::string> conflicts;
  std::string adopted_by;
  bool truncated = false;
  bool operator==(const SurfaceRecord&) const = default;
};

struct SurfaceSubjectArticle {
  std::string id;
  std::string slug;
  std::string label;
  std::vector<std::string> kinds;
  std::string realm_status;
  json::array elements;
  std::vector<std::string> uncovered;
  bool operator==(const SurfaceSubjectArticle&) const = default;
};

struct SurfaceEdge {
  std::string id;
  std::string from_marker;
  std::string to_marker;
  double weight = 0;  // written as a float
  std::string rationale;
  bool operator==(const SurfaceEdge&) const = default;
};

struct SurfaceProject {
  std::string slug;
  std::string label;
  std::vector<ProjectAlias> aliases;  // each written by `project_alias_json`
  std::string description;
  std::string source;
  std::string status;
  std::uint64_t claim_count = 0;
  std::uint64_t linked_count = 0;
  std::optional<std::string> cited_ref;
  std::optional<std::string> cited_quote;
  bool operator==(const SurfaceProject&) const = default;
};

struct SurfaceProjectSuggestion {
  std::string key;
  std::string project_slug;
  std::string label;
  std::string evidence;
  std::string rationale;
  std::string cited_ref;
  std::string cited_quote;
  /// ToNumber of the field; written as an integer when whole and within 2^53-1, as a
  /// float otherwise, and as null when not finite.
  double claim_count = 0;
  std::string status;
  std::optional<std::string> offered_for;
  std::optional<double> confidence;  // written like `claim_count`
  std::optional<json::object> counts;
  std::optional<std::string> kind;
  bool operator==(const SurfaceProjectSuggestion&) const = default;
};

struct SurfaceClaimProjectVerdict {
  std::string id;
  std::string claim_ref;
  std::string project_slug;
  std::string verdict;
  std::string rule;
  json::object basis;
  std::string rationale;
  std::string ai_trace_ref;
  bool operator==(const SurfaceClaimProjectVerdict&) const = default;
};

struct SurfaceProjectBackfillRun {
  std::string id;
  std::string project_slug;
  std::string trigger;
  std::string started_at;
  std::string ended_at;
  json::array tiers;
  std::optional<std::string> error;
  bool operator==(const SurfaceProjectBackfillRun&) const = default;
};

/// The whole projection, members in the order of its JSON keys.
struct ServedView {
  std::vector<SurfaceArticle> articles;
  std::vector<SurfaceRealmDecision> realm;
  std::vector<SurfaceMeeting> meetings;
  std::vector<SurfaceNote> notes;
  std::vector<SurfaceProspect> prospects;
  std::vector<SurfaceIdentity> identities;
  std::vector<SurfaceIdentitySuggestion> identity_suggestions;
  /// Shared, chunk by chunk, with the views built before and after it over the same
  /// surface (see `SharedRecords`).
  SharedRecords<SurfaceClaim> claims;
  std::vector<SurfaceTension> tensions;
  std::vector<SurfaceRecord> records;
  std::vector<SurfaceSubjectArticle> subject_articles;
  std::vector<SurfaceEdge> edges;
  std::vector<SurfaceNotice> notices;
  std::vector<Commitment> commitments;
  std::vector<SurfaceProject> projects;
  std::vector<SurfaceProjectSuggestion> project_suggestions;
  std::vector<SurfaceClaimProjectVerdict> verdicts;
  std::vector<SurfaceProjectBackfillRun> backfill_runs;
  std::vector<std::string> ask_types;
  std::uint64_t article_count = 0;  // the length of `articles`
};

/// The view of the state. Rows the state does not keep (the ask-types row, the contacts,
/// the dispatch traces) are read through the runtime. Nothing fails: a missing or
/// mistyped field reads as its default; only a row whose `_key` is not a text (which the
/// write gate never lets through) is an internal fault. Whatever the options' threads
/// and memo, the view is the same: the memo, when no other build holds it, only spares
/// work on what did not change since its last build; without raw texts the artifacts'
/// `raw_content` alone are "". The options' parts say which lists
/// are made (see `ServedParts`); each asked list is what the whole view holds, and the
/// lists of parts not asked (nor read by one asked) are left empty.
ServedView build_served_projection(const SurfaceState& state, core::KlRuntime& runtime,
                                   const ProjectionOptions& options = {});

/// The `_key`s of the rows whose `tombstoned` is the JSON value true (the text "true"
/// does not count), each once. The projection hands it the current article rows.
TextSet tombstoned_keys(std::span<const core::fsl::SharedRow> rows);

/// Appends one entry per project, in the given order, after the entries present:
/// unit ref "d2:project:<slug>", kind "project", realm "business-map", a core member,
/// whether or not a realm-membership row names the project.
void append_project_realm_entries(std::vector<SurfaceRealmDecision>& realm, std::span<const SurfaceProject> projects);

// The JSON writers: one object per record, keys in field order, optional fields left
// out when empty, an absent `confidence` or `project` of a claim written as null.
json::object surface_json(const SurfaceArticle& article);
json::object surface_json(const SurfaceRealmDecision& decision);
json::object surface_json(const SurfaceMeeting& meeting);
json::object surface_json(const SurfaceNote& note);
json::object surface_json(const SurfaceArtifact& artifact);
json::object surface_json(const SurfaceProspect& prospect);
json::object surface_json(const SurfaceCorrespondence& correspondence);
json::object surface_json(const SurfaceIdentity& identity);
json::object surface_json(const SurfaceIdentitySuggestion& suggestion);
json::object surface_json(const SurfaceNotice& notice);
json::object surface_json(const SurfaceClaimTerm& term);
json::object surface_json(const SurfaceClaimProjectEvidence& evidence);
json::object surface_json(const SurfaceClaimProject& project);
json::object surface_json(const SurfaceClaim& claim);
json::object surface_json(const SurfaceTensionSide& side);
json::object surface_json(const SurfaceTension& tension);
json::object surface_json(const SurfaceRecord& record);
json::object surface_json(const SurfaceSubjectArticle& article);
json::object surface_json(const SurfaceEdge& edge);
json::object surface_json(const SurfaceProject& project);
json::object surface_json(const SurfaceProjectSuggestion& suggestion);
json::object surface_json(const SurfaceClaimProjectVerdict& verdict);
json::object surface_json(const SurfaceProjectBackfillRun& run);

/// The view's twenty keys in order; each commitment in the commitment view's form.
json::object served_view_json(const ServedView& view);

}  // namespace ovik_kl::d2
