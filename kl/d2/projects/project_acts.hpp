#pragma once
// The project acts: the eight project intents, the steps they share (reading payload
// texts, writing act rows, adding a wording, retracting a link), the bodies of all eight
// (track, update, untrack, link, unlink, merge, accept, dismiss), and the seeding of the tracked project names that arrive with an ingest
// batch. Acts write observed rows straight through the write gate; a seed goes through
// the derived-row writer and never asks for a backfill, since the door runs its own
// follow-ups.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/dispatcher.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/follow_up_hook.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// The writer id of projects seeded by the ingest door.
inline constexpr std::string_view kIngestProjectsIntent = "d2-ingest-projects";

/// The fault of a match whose merge chain ends at a project that is not on file.
inline constexpr std::string_view kMissingMergeTargetFault =
    "TypeError: Cannot read properties of undefined (reading 'status')";

/// What a track act does to the project records.
struct TrackPlan {
  /// The record to write (status tracked).
  ProjectRecord record;
  /// False when the project was tracked already with the same description.
  bool write = false;
  /// The project becomes tracked by this act (new, or found with another status).
  bool is_new = false;
};

/// The project whose label or alias has the label's match key (followed to the survivor
/// of its merges), or a new record; a non-empty description replaces the record's. An
/// empty match key matches no project.
std::expected<TrackPlan, std::string> track_project_record(const ProjectRecords& records, std::string_view label,
                                                           std::string_view description);

/// Why a seed did not happen.
struct SeedFailure {
  enum class Kind {
    /// The name keeps no ASCII letter or digit; `text` is the name.
    no_usable_name,
    /// A finished message, shown as it is.
    message,
    /// A failed write; `text` is the gate's display text.
    write,
  };
  Kind kind = Kind::message;
  std::string text;

  /// "trackProjectByLabel: '<name>' has no usable name (blank or punctuation-only)", the
  /// message, or the write's text.
  std::string display() const;
  /// The text the ingest door fails with: "Error: " before the display, except for a
  /// finished message.
  std::string door_text() const;
};

/// The refusal of a name that keeps no ASCII letter or digit, which no seed can take;
/// none for a usable one. It depends on the name alone, so a caller can check a whole
/// list before it writes anything.
std::optional<SeedFailure> unusable_project_name(std::string_view name);

/// Makes sure a tracked project named `name` exists (the name trimmed); answers its slug.
std::expected<std::string, SeedFailure> seed_project_from_name(core::KlRuntime& runtime, std::string_view intent_id,
                                                               std::string_view name,
                                                               std::optional<std::string_view> description);

/// The act code the handler dispatches on.
enum class ProjectActCode : std::uint8_t {
  track = 0,
  update = 1,
  untrack = 2,
  link = 3,
  unlink = 4,
  merge = 5,
  accept = 6,
  dismiss = 7,
};

struct ProjectActDescriptor {
  std::string_view act;
  std::string_view intent_kind;
  /// A trailing "?" marks an optional field.
  std::span<const std::string_view> payload_fields;
  std::string_view answer;
};

/// The eight descriptors in code order.
std::span<const ProjectActDescriptor> project_act_descriptors();
/// The code of the exact act name, or none.
std::optional<ProjectActCode> project_act_code(std::string_view act);

/// A payload text: "" when absent or null, else ECMAScript String(value), trimmed.
std::string act_text_field(const json::object& payload, std::string_view field);
/// A payload list: each element of an array read as `act_text_field` reads a value,
/// empty results dropped; not an array: none.
std::vector<std::string> act_text_list(const json::object& payload, std::string_view field);
/// {field: text}.
json::object act_answer(std::string_view field, std::string_view text);

/// Builds the act's observed row (version 2 for a project marker, 4 for a project
/// suggestion) and appends it; "Error: " and the gate's message when it is refused.
std::expected<void, std::string> write_act_row(core::HandlerContext& context, const core::Intent& intent,
                                               std::string_view key, std::string_view kind, json::object payload);
std::expected<void, std::string> write_project_marker(core::HandlerContext& context, const core::Intent& intent,
                                                      const ProjectRecord& record);
/// Adds the wording to the project on file under exactly `slug`; false when there is no
/// such project or the wording adds nothing.
std::expected<bool, std::string> add_project_alias(core::HandlerContext& context, const core::Intent& intent,
                                                   std::string_view slug, ProjectAlias alias);
/// Writes the retracted form of the link's newest row; false when there is none or it is
/// retracted already.
std::expected<bool, std::string> retract_link(core::HandlerContext& context, const core::Intent& intent,
                                              std::string_view link_key, std::string_view reason,
                                              std::optional<std::string_view> retracted_by);

/// Asks the engine's follow-up hook for a search of the project's mail. The ingest door
/// queues it; the hook of a surface without a door does nothing.
void request_backfill(FollowUpHook& hook, std::string_view slug, BackfillTrigger trigger,
                      std::optional<std::string_view> alias);

/// link-claim, or unlink-claim with `unlink`: files the claim under the project at the
/// owner's strength, or retracts its links to the project. Answers {"link": claim}.
core::HandlerOutcome link_claim_act(core::HandlerContext& context, const core::Intent& intent, bool unlink);

/// merge-project over `payload` {"keep", "fold"}: marks fold merged into keep, gives keep
/// fold's label and wordings, moves fold's links, then asks for a search per added
/// wording and kicks the door. Answers {"slug": keep}.
core::HandlerOutcome merge_project_act(core::HandlerContext& context, FollowUpHook& hook, const core::Intent& intent,
                                       const json::object& payload);

/// A suggestion row's payload as the project module re-reads it, with "status" set in
/// place and, when given, "into" set (appended when absent).
json::object project_suggestion_row(core::fsl::RowView row, std::string_view status,
                                    std::optional<std::string_view> into);

/// accept-project-suggestion (`accept`) or dismiss-project-suggestion over an open
/// suggestion: tracks its project (or folds it into "into") or dismisses it. Answers
/// {"slug": ...} on accept and {"key": key} on dismiss.
core::HandlerOutcome answer_project_suggestion(core::HandlerContext& context, FollowUpHook& hook,
                                               const core::Intent& intent, bool accept);

/// Runs one project act by its code.
core::HandlerOutcome handle_project_act(ProjectActCode code, FollowUpHook& hook, const core::Intent& intent,
                                        core::HandlerContext& context);

/// Registers, behind the authoring guard (class author-override, empty target), the
/// handler of every descriptor.
void register_project_handlers(core::Dispatcher& dispatcher, std::shared_ptr<FollowUpHook> hook);

}  // namespace ovik_kl::d2
