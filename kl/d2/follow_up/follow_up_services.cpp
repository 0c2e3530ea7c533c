/*
 * Fills one FollowUpOperations table with the bodies that the follow-up phases call and hands it
 * out as a shared pointer to const, so its holders can call the slots but not replace them. Some
 * slots take a function or a ready-made group of operations as it stands. The link steps and the
 * record fold go through lambdas that turn the callee's error into display text, since those slots
 * report errors as plain strings. The record-fold slot also carries state from call to call: the
 * conflict reader and a memo, both kept alive by its closure.
 */
#include "kl/d2/follow_up/follow_up_services.hpp"

#include <memory>
#include <mutex>

#include "kl/d2/follow_up/backfill.hpp"
#include "kl/d2/follow_up/ground_map_pass.hpp"
#include "kl/d2/follow_up/judge_inputs.hpp"
#include "kl/d2/follow_up/project_link_upkeep.hpp"
#include "kl/d2/follow_up/read_services.hpp"
#include "kl/d2/follow_up/subject_article_refresh.hpp"
#include "kl/d2/read/read_driver.hpp"

namespace ovik_kl::d2 {

std::shared_ptr<const FollowUpOperations> program_follow_up_operations() {
  return program_follow_up_operations(OpenConflictReader{});
}

std::shared_ptr<const FollowUpOperations> program_follow_up_operations(OpenConflictReader open_conflicts) {
  auto operations = std::make_shared<FollowUpOperations>();
  operations->start_read = start_read_operation(make_read_operations());
  operations->ground_map_pass = ground_map_phase;
  operations->term_judge = term_judge_operations();
  operations->backfill = backfill_operations();
  // On success the callee's count passes through unchanged; only the error changes type, so a
  // caller can show it but can no longer tell kinds of failure apart.
  operations->retire_term_links = [](core::KlRuntime& runtime, std::string_view pass_id,
                                     ProjectLinkIndex& index) -> std::expected<std::uint64_t, std::string> {
    auto retired = retire_term_links(runtime, pass_id, index);
    if (!retired) return std::unexpected(retired.error().display());
    return *retired;
  };
  operations->write_name_match_facts = [](core::KlRuntime& runtime, std::string_view pass_id,
                                          ProjectLinkIndex& index) -> std::expected<NameSweepCounts, std::string> {
    auto swept = name_sweep(runtime, pass_id, index);
    if (!swept) return std::unexpected(swept.error().display());
    return *swept;
  };
  operations->write_link_facts = [](core::KlRuntime& runtime, std::string_view pass_id,
                                    ProjectLinkIndex& index) -> std::expected<std::uint64_t, std::string> {
    auto written = fold_thread_links(runtime, pass_id, index);
    if (!written) return std::unexpected(written.error().display());
    return *written;
  };
  // Every pass of a table folds with the memo of the pass before. A table that serves
  // several engines takes their folds one at a time; each checks the rows it finds, so
  // a memo of another ledger only costs the shortcut.
  struct SharedMemo {
    std::mutex mutex;
    RecordFoldMemo memo;
  };
  // A mutex cannot be copied, so keeping it with the memo behind a shared_ptr leaves the closure
  // copyable, and each copy still locks the same mutex and folds with the same memo.
  operations->record_fold = [open_conflicts = std::move(open_conflicts), shared = std::make_shared<SharedMemo>()](
                                core::KlRuntime& runtime,
                                std::string_view pass_id) -> std::expected<void, std::string> {
    RecordFoldOptions options;
    options.intent_id = std::string(pass_id);
    // Held until the lambda returns, so it covers the whole fold: record_fold works through a
    // pointer into the shared memo, and a second engine must not enter while it does.
    std::lock_guard lock(shared->mutex);
    auto folded = record_fold(runtime, options, open_conflicts, &shared->memo);
    if (!folded) return std::unexpected(folded.error().display());
    return {};
  };
  operations->articles.follow_up_inputs_task = subject_article_refresh_inputs;
  operations->articles.candidate_sources = subject_article_candidate_sources;
  operations->articles.subject_article_task = subject_article_task;
  operations->articles.apply_subject_article_results = apply_subject_article_results;
  return operations;
}

}  // namespace ovik_kl::d2
