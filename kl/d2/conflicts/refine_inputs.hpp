#pragma once
// The ledger side of the refine cycle: the watermark check that decides whether a
// neighbour of an edited article must be looked at again, the input hash it compares,
// and the four rows the cycle and the article re-projection write. A neighbour whose
// stored watermark holds the hash computed now costs no model call.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/boot.hpp"
#include "kl/d2/conflicts/reproject_prompts.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/source_texts.hpp"

namespace ovik_kl::d2 {

/// The intent id of every row the refine cycle writes itself.
inline constexpr std::string_view kRefineStageId = "d2-s8b-refine-0001";

/// One authored override as the input hash sees it.
using AuthoredOverrideEntry = AuthoredClaim;

/// The model worker whose answers the watermark vouches for.
struct RefineWorkerNames {
  std::string provider;
  std::string model;
};

struct WatermarkCheck {
  /// SHA-256 of the hash input, 64 lower-case hex digits.
  std::string input_hash;
  /// The current watermark's `input_hash` text ("" when the row lacks it or holds
  /// null); nothing when the neighbour has no watermark row.
  std::optional<std::string> stored_hash;
  /// Whether that watermark's `kind` is the JSON string "coupled".
  bool stored_coupled = false;

  bool operator==(const WatermarkCheck&) const = default;
};

/// The five lines of the hash input joined by line feeds: "neighbor:<slug>", the own
/// entries, the claim entries and the seed-context entries (each list joined by NUL),
/// "worker:<provider>/<model>". The line feeds stand also around empty parts.
std::string watermark_hash_input(std::string_view neighbour, std::span<const std::string> own_lines,
                                 std::span<const std::string> claim_lines, std::span<const std::string> context_lines,
                                 std::string_view provider, std::string_view model);

/// The hash input of a neighbour as the ledger holds it now, or nothing when the
/// neighbour has no article row. Own sources without text still count ("name="); seed
/// sources without text are left out.
std::optional<std::string> neighbour_hash_input(const core::fsl::FslIndex& index, std::string_view neighbour,
                                                std::span<const std::string> seeds, const RefineWorkerNames& worker);

/// The check of one neighbour; nothing when it has no article row.
std::optional<WatermarkCheck> watermark_check(const core::fsl::FslIndex& index, std::string_view neighbour,
                                              std::span<const std::string> seeds, const RefineWorkerNames& worker);

/// The `source_files` texts of the article's newest row (each through ECMAScript
/// String, [] when the member is no array); nothing when the article has no row.
std::optional<std::vector<std::string>> article_source_files(const core::fsl::FslIndex& index, std::string_view slug);

/// The seeds' source files with their texts (content and prose override), in seed
/// order; a seed without an article row or a file without any text gives nothing.
std::vector<ContextSource> seed_contexts(const core::fsl::FslIndex& index, std::span<const std::string> seeds);

/// What the delta gate reads for one neighbour, in one hold of the lock.
struct NeighborInputs {
  /// Never empty.
  std::vector<std::string> own_files;
  std::vector<ContextSource> contexts;
  WatermarkCheck check;
};

/// The neighbour's gate inputs; nothing when it has no article row or its article lists
/// no source file (the neighbour is then passed over).
std::optional<NeighborInputs> neighbor_inputs(const core::fsl::FslIndex& index, std::string_view neighbour,
                                              std::span<const std::string> seeds, const RefineWorkerNames& worker);

/// The seed a refine-conflict row names: the override target of the cited file when it
/// is one of the seeds (or there is no seed), else the first seed.
std::string conflict_seed_article(std::string_view source_file, std::span<const std::string> seeds);

/// "d2:refine:watermark:<slug>".
std::string refine_watermark_key(std::string_view neighbour);
/// "d2:refine:coverage:d2-s8b-refine-0001".
std::string refine_coverage_key();

// The writers append a new version on every call (the force flag), so the newest row
// under each key is the one that counts: a watermark that never moved would re-open its
// neighbour forever, and the coverage row must say what the last run did.

/// A "refine-conflict" row under the cycle's key.
DerivedWrite write_refine_conflict(core::KlRuntime& runtime, std::string_view key, json::object payload);
/// A "refine-watermark" row of the neighbour.
DerivedWrite write_refine_watermark(core::KlRuntime& runtime, std::string_view neighbour, json::object payload);
/// The run's coverage "refine-signal" row.
DerivedWrite write_refine_coverage(core::KlRuntime& runtime, json::object payload);
/// An "article" row under "d2:article:<slug>" with the caller's intent id.
DerivedWrite write_article_row(core::KlRuntime& runtime, std::string_view slug, std::string_view intent_id,
                               json::object payload);

}  // namespace ovik_kl::d2
