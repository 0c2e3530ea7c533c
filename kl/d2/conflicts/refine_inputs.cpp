/*
 * Reads from the index what a neighbour's re-projection depends on, condenses it into a hash and
 * sets that beside the hash of the newest watermark; it also holds the writers for the rows of the
 * refine pass. The readers take an index and keep nothing, so a consistent answer needs them
 * called within one hold of the ledger. The writers share one helper that gives their rows the
 * same draft settings. The hash layout and the watermark fields form a contract between passes:
 * changing either makes stored watermarks stop matching.
 */
#include "kl/d2/conflicts/refine_inputs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/claim_lists.hpp"
#include "kl/d2/rows/article_tombstones.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

std::string entry(std::string_view name, std::string_view text) { return fmt::format("{}={}", name, text); }

// Separators go only between parts: no parts add nothing, and a single part stands alone.
void join_onto(std::string& out, std::span<const std::string> parts, char separator) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(separator);
    out.append(parts[i]);
  }
}

// The single place where these rows are marked as derived and forced; the writers below differ
// only in key, kind, intent and payload.
DerivedWrite write_refine_row(core::KlRuntime& runtime, std::string key, std::string_view kind,
                              std::string_view intent_id, json::object payload) {
  RowDraft draft(std::move(key), std::string(kind), std::string(intent_id), fsl::Epistemic::derived);
  draft.force = true;
  draft.payload = std::move(payload);
  return write_derived_row(runtime, std::move(draft));
}

// The hash input over the files and contexts already read: own sources without text
// still count ("name="), every version of every claim override counts.
std::string hash_input_of(const fsl::FslIndex& index, std::string_view neighbour,
                          std::span<const std::string> own_files, std::span<const ContextSource> contexts,
                          const RefineWorkerNames& worker) {
  const std::vector<std::string> own_lines = source_texts_with_override(own_files, index);
  std::vector<std::string> claim_lines;
  // Claims enter with key and value, so authoring or rewording one changes the hash and reopens
  // the neighbour.
  for (const AuthoredOverrideEntry& claim : authored_overrides_for(index, neighbour)) {
    claim_lines.push_back(entry(claim.key, claim.value));
  }
  std::vector<std::string> context_lines;
  for (const ContextSource& context : contexts) context_lines.push_back(entry(context.source_file, context.text));
  return watermark_hash_input(neighbour, own_lines, claim_lines, context_lines, worker.provider, worker.model);
}

// The hash of the input beside the newest watermark, read in the same hold of the lock.
WatermarkCheck check_of(const fsl::FslIndex& index, std::string_view neighbour, std::string_view input) {
  WatermarkCheck check;
  // Keeps only the bare digest, "sha256:ab12" becoming "ab12". The watermark stores this same
  // form, so both sides of the comparison must drop the prefix.
  check.input_hash = fsl::sha256_prefixed(input).substr(std::string_view("sha256:").size());
  // Without a watermark the stored hash stays unset, which the cycle takes as changed.
  if (fsl::SharedRow watermark = fsl::latest_row_by_key(index, refine_watermark_key(neighbour))) {
    check.stored_hash = fsl::row_field_text(*watermark, "input_hash");
    js::ValueView kind = watermark->if_contains("kind");
    // A missing kind, one that is no text, or any other word counts as not coupled.
    check.stored_coupled = kind != nullptr && kind->is_string() && kind->get_string() == "coupled";
  }
  return check;
}

}  // namespace

// Null means there is no article row, which differs from a row whose list is empty; the callers
// treat the two cases differently.
std::optional<std::vector<std::string>> article_source_files(const fsl::FslIndex& index, std::string_view slug) {
  fsl::SharedRow newest = fsl::latest_row_by_key(index, article_key(slug));
  if (!newest) return std::nullopt;
  return fsl::row_field_texts(*newest, "source_files");
}

// The order is seed by seed, then file by file, and a file listed by two seeds appears twice.
// Sources without text are left out here, whereas the neighbour's own ones still count in the
// hash.
std::vector<ContextSource> seed_contexts(const fsl::FslIndex& index, std::span<const std::string> seeds) {
  std::vector<ContextSource> contexts;
  for (const std::string& seed : seeds) {
    std::optional<std::vector<std::string>> seed_files = article_source_files(index, seed);
    if (!seed_files) continue;
    for (const std::string& file : *seed_files) {
      if (std::optional<std::string> text = source_text_with_override(index, file)) {
        contexts.push_back(ContextSource{file, std::move(*text)});
      }
    }
  }
  return contexts;
}

std::optional<NeighborInputs> neighbor_inputs(const fsl::FslIndex& index, std::string_view neighbour,
                                              std::span<const std::string> seeds, const RefineWorkerNames& worker) {
  std::optional<std::vector<std::string>> own_files = article_source_files(index, neighbour);
  // At least one own file is required because the cycle hands the first one to the re-projection.
  if (!own_files || own_files->empty()) return std::nullopt;
  std::vector<ContextSource> contexts = seed_contexts(index, seeds);
  // The check borrows the files and contexts, so it has to be finished before the next line moves
  // them away.
  WatermarkCheck check = check_of(index, neighbour, hash_input_of(index, neighbour, *own_files, contexts, worker));
  return NeighborInputs{std::move(*own_files), std::move(contexts), std::move(check)};
}

std::string conflict_seed_article(std::string_view source_file, std::span<const std::string> seeds) {
  std::string name = source_override_target(source_file);
  // Without seeds there is nothing to match against, so the derived name stands; otherwise the
  // result is always one of the seeds.
  if (seeds.empty() || std::find(seeds.begin(), seeds.end(), name) != seeds.end()) return name;
  return seeds.front();
}

// For neighbour "a", own lines "x=1" and "y=2", no claims, context "s=3" and worker "p/m", the
// input is "neighbor:a\nx=1\0y=2\n\ns=3\nworker:p/m". An empty section still leaves its line
// break, so a line moving from claims to contexts changes the hash.
std::string watermark_hash_input(std::string_view neighbour, std::span<const std::string> own_lines,
                                 std::span<const std::string> claim_lines, std::span<const std::string> context_lines,
                                 std::string_view provider, std::string_view model) {
  std::string input = fmt::format("neighbor:{}\n", neighbour);
  join_onto(input, own_lines, '\0');
  input.push_back('\n');
  join_onto(input, claim_lines, '\0');
  input.push_back('\n');
  join_onto(input, context_lines, '\0');
  input.push_back('\n');
  input.append(fmt::format("worker:{}/{}", provider, model));
  return input;
}

// Unlike `neighbor_inputs`, this also answers for an article whose file list is empty; only a
// missing article row gives null.
std::optional<std::string> neighbour_hash_input(const fsl::FslIndex& index, std::string_view neighbour,
                                                std::span<const std::string> seeds, const RefineWorkerNames& worker) {
  std::optional<std::vector<std::string>> own_files = article_source_files(index, neighbour);
  if (!own_files) return std::nullopt;
  return hash_input_of(index, neighbour, *own_files, seed_contexts(index, seeds), worker);
}

std::optional<WatermarkCheck> watermark_check(const fsl::FslIndex& index, std::string_view neighbour,
                                              std::span<const std::string> seeds, const RefineWorkerNames& worker) {
  std::optional<std::string> input = neighbour_hash_input(index, neighbour, seeds, worker);
  if (!input) return std::nullopt;
  return check_of(index, neighbour, *input);
}

std::string refine_watermark_key(std::string_view neighbour) {
  return fmt::format("d2:refine:watermark:{}", neighbour);
}

// The key is the same in every pass, so the newest row under it describes the latest pass that
// recorded coverage.
std::string refine_coverage_key() { return fmt::format("d2:refine:coverage:{}", kRefineStageId); }

// The kind text has to equal `kRefineConflictSchema`, by which `list_conflicts` finds these rows.
DerivedWrite write_refine_conflict(core::KlRuntime& runtime, std::string_view key, json::object payload) {
  return write_refine_row(runtime, std::string(key), "refine-conflict", kRefineStageId, std::move(payload));
}

DerivedWrite write_refine_watermark(core::KlRuntime& runtime, std::string_view neighbour, json::object payload) {
  return write_refine_row(runtime, refine_watermark_key(neighbour), "refine-watermark", kRefineStageId,
                          std::move(payload));
}

// Shares the kind "refine-signal"; the payload's own "coverage" kind tells this row apart.
DerivedWrite write_refine_coverage(core::KlRuntime& runtime, json::object payload) {
  return write_refine_row(runtime, refine_coverage_key(), "refine-signal", kRefineStageId, std::move(payload));
}

// The one writer here whose intent comes from the caller instead of being the refine stage.
DerivedWrite write_article_row(core::KlRuntime& runtime, std::string_view slug, std::string_view intent_id,
                               json::object payload) {
  return write_refine_row(runtime, article_key(slug), "article", intent_id, std::move(payload));
}

}  // namespace ovik_kl::d2
