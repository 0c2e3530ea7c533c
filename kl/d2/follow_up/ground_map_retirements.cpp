/*
 * Walks the current rows of four kinds in turn and writes a flagged copy of each legacy unit, then
 * lifts the notices kept about that unit. The three group kinds are recognised by their slug, the
 * realm verdicts by their `unit_kind`. Each walk skips units that are already flagged, and stops
 * at the first error, which ground_subject_rows returns without starting the kinds that follow.
 * The notice subjects are spelled differently for each kind, so each walk builds its own.
 */
#include "kl/d2/follow_up/ground_map_retirements.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/subject_article_rows.hpp"
#include "kl/d2/follow_up/subject_records.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/article_tombstones.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

using Retraction = std::expected<std::size_t, core::GateError>;

// The current rows of a kind in UTF-16 order of their keys.
std::vector<fsl::SharedRow> rows_in_key_order(const fsl::FslLog& log, std::string_view kind) {
  std::vector<fsl::SharedRow> rows = fsl::current_rows_of_schema(log, kind);
  // UTF-16 order is not byte order: U+1F600 starts with the surrogate D83D and so sorts before
  // U+FF5E, while in UTF-8 its first byte F0 sorts after EF. A plain string comparison would
  // change the order in which rows are written.
  std::ranges::stable_sort(rows, [](const fsl::SharedRow& a, const fsl::SharedRow& b) {
    return js::js_less(fsl::row_key(*a), fsl::row_key(*b));
  });
  return rows;
}

// The text of `slug` when it is present, not null and a group slug.
std::optional<std::string> group_slug_of(fsl::RowView row) {
  // A slug of "group-7" comes back as text; "groups", a null slug and a row without a slug all
  // give nullopt, so callers need a single test.
  js::ValueView slug = row.if_contains("slug");
  if (slug == nullptr || slug->is_null()) return std::nullopt;
  std::string text = fsl::row_field_text(row, "slug");
  if (!is_group_slug(text)) return std::nullopt;
  return text;
}

// The row written again with `retired` true, under `key`, keeping its `_version`.
std::expected<void, core::GateError> write_retired(core::KlRuntime& runtime, fsl::RowView row, std::string key,
                                                   std::string_view kind, fsl::Epistemic epistemic) {
  RowDraft draft(std::move(key), std::string(kind), std::string(kGroundMapIntent), epistemic);
  draft.payload = own_members_flagged(row, "retired");
  draft.version = fsl::row_version(row);
  draft.force = true;
  DerivedWrite written = write_derived_row(runtime, std::move(draft));
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Passes no reason, so the retraction is not narrowed to one, unlike the map pass's own realm
// retraction, which names out_of_realm.
std::expected<void, core::GateError> lift(core::KlRuntime& runtime, AbstentionStage stage, std::string_view subject) {
  Retraction retracted = retract_abstentions(runtime, kGroundMapIntent, stage, subject, std::nullopt);
  if (!retracted) return std::unexpected(std::move(retracted.error()));
  return {};
}

std::expected<void, core::GateError> tombstone_group_articles(core::KlRuntime& runtime) {
  for (const fsl::SharedRow& row : rows_in_key_order(*runtime.log, "article")) {
    std::optional<std::string> slug = group_slug_of(*row);
    if (!slug) continue;
    auto tombstoned = tombstone_article(runtime, kGroundMapIntent, *slug);
    if (!tombstoned) return std::unexpected(std::move(tombstoned.error()));
    // A false result means no tombstone was written this time, so the notices are left alone and
    // the walk moves on.
    if (!*tombstoned) continue;
    // Realm notices name the article by its full key, article notices by the bare slug, so the two
    // lifts need different subjects.
    if (auto lifted = lift(runtime, AbstentionStage::realm, article_key(*slug)); !lifted) return lifted;
    if (auto lifted = lift(runtime, AbstentionStage::article, *slug); !lifted) return lifted;
  }
  return {};
}

// Serves both subject kinds; `key_of` rebuilds the row key from the slug, so it must be the key
// function that belongs to `kind`, or the flagged copy would land under another key and leave the
// old row current.
std::expected<void, core::GateError> retire_group_subjects(core::KlRuntime& runtime, std::string_view kind,
                                                           std::string (*key_of)(std::string_view)) {
  for (const fsl::SharedRow& row : rows_in_key_order(*runtime.log, kind)) {
    std::optional<std::string> slug = group_slug_of(*row);
    if (!slug || fsl::row_field_is_true(*row, "retired")) continue;
    if (auto written = write_retired(runtime, *row, key_of(*slug), kind, fsl::Epistemic::derived); !written)
      return written;
    // Both kinds lift the same subject: for the slug "group-7" it is "subject-article:group-7",
    // whether a subject record or a subject article was retired.
    if (auto lifted = lift(runtime, AbstentionStage::article, "subject-article:" + *slug); !lifted) return lifted;
  }
  return {};
}

std::expected<void, core::GateError> retire_project_subject_verdicts(core::KlRuntime& runtime) {
  for (const fsl::SharedRow& row : rows_in_key_order(*runtime.log, "realm-membership")) {
    js::ValueView unit_kind = row->if_contains("unit_kind");
    // The type is tested before get_string, so a `unit_kind` of another type is passed over like a
    // missing one.
    if (unit_kind == nullptr || !unit_kind->is_string() || unit_kind->get_string() != "project-subject") continue;
    if (fsl::row_field_is_true(*row, "retired")) continue;
    // These verdicts keep their stored key and are written as inferred, where the subject rows
    // above get a rebuilt key and are written as derived.
    if (auto written = write_retired(runtime, *row, std::string(fsl::row_key(*row)), "realm-membership",
                                     fsl::Epistemic::inferred);
        !written)
      return written;
    if (auto lifted = lift(runtime, AbstentionStage::realm, fsl::row_field_text(*row, "unit_ref")); !lifted)
      return lifted;
  }
  return {};
}

}  // namespace

bool is_group_slug(std::string_view slug) { return slug.starts_with("group-"); }

std::expected<void, core::GateError> ground_subject_rows(core::KlRuntime& runtime) {
  if (auto done = tombstone_group_articles(runtime); !done) return done;
  if (auto done = retire_group_subjects(runtime, kSubjectRecordKind, subject_record_key); !done) return done;
  if (auto done = retire_group_subjects(runtime, "subject-article", subject_article_key); !done) return done;
  return retire_project_subject_verdicts(runtime);
}

}  // namespace ovik_kl::d2
