#pragma once
// The follow-up pass: everything the knowledge layer derives from mail runs here, after
// the ingest door has written a batch's raw rows. A pass takes its work from the door,
// runs the phases identity, map, links, backfill, records and articles strictly one after
// another, reports them in the door's follow-up status and closes with one step line.
//
// The phase bodies belong to other modules; the pass reaches them through
// `FollowUpOperations`, a table the program fills with the real bodies and tests fill
// with fakes. An empty entry is a step that does nothing.
//
// What must hold:
// - Every ledger step takes the engine lock through `Engine::with_runtime`, which refuses
//   once the engine is stopped; a pass that meets the stop ends at that step, records no
//   failure and writes nothing more. Phases are also checked for the stop between them.
// - No lock is held across a wait; model calls never run under the engine lock.
// - Work a pass leaves undone stays owed in the door state: when the records or articles
//   phase fails (or the engine stops after the records gate consumed a rewrite), the
//   rewrite request is put back, so the door arms its one retry.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kl/ai/worker.hpp"
#include "kl/core/boot.hpp"
#include "kl/d2/follow_up/follow_up_phases.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/read/read_outcome.hpp"

namespace ovik_kl::engine {
class EngineLock;
}

namespace ovik_kl::d2 {

/// A phase whose switch is off is skipped; the records gate is evaluated whatever the
/// switches say. The door loop passes all six on.
struct PhaseSwitches {
  bool identity = true;
  bool map = true;
  bool links = true;
  bool backfill = true;
  bool records = true;
  bool articles = true;
};

/// The name sweep's counts, as the links line prints them.
struct NameSweepCounts {
  std::uint64_t programs = 0;
  std::uint64_t facts = 0;
  std::uint64_t candidates = 0;
  std::uint64_t pairs = 0;
};

/// The phase bodies. Ledger bodies run under the engine lock and answer their error's
/// display text; the pass turns it into "Error: <text>" cut to 300 UTF-16 units.
struct FollowUpOperations {
  /// Identity: the staged read; skipped when the engine is keyless.
  StartReadOperation start_read;
  /// Map: the ground map; its reported abstentions are not used.
  std::function<std::expected<void, std::string>(core::KlRuntime&)> ground_map_pass;
  /// Links, all under one hold of the engine lock: the index, then the term sweep (links
  /// retired), the name sweep over every tracked program, the thread fold (facts written).
  std::function<ProjectLinkIndex(core::KlRuntime&)> build_project_link_index = default_project_link_index;
  std::function<std::expected<std::uint64_t, std::string>(core::KlRuntime&, std::string_view pass_id,
                                                         ProjectLinkIndex&)>
      retire_term_links;
  std::function<std::expected<NameSweepCounts, std::string>(core::KlRuntime&, std::string_view pass_id,
                                                           ProjectLinkIndex&)>
      write_name_match_facts;
  std::function<std::expected<std::uint64_t, std::string>(core::KlRuntime&, std::string_view pass_id,
                                                         ProjectLinkIndex&)>
      write_link_facts;
  /// Links, with a model: the term judge's bodies (see `follow_up_term_judging`).
  TermJudgeOperations term_judge;
  /// Backfill: the backfill run's bodies (see `follow_up_backfill`).
  BackfillOperations backfill;
  /// Records: the record fold with the pass id as its intent id and its own size limit.
  std::function<std::expected<void, std::string>(core::KlRuntime&, std::string_view pass_id)> record_fold;
  /// Articles, with a model: the subject-article bodies (see `follow_up_article_refresh`).
  ArticleOperations articles;
};

/// Everything one pass's phase sequence works with.
struct PassContext {
  std::shared_ptr<engine::EngineLock> engine;
  std::shared_ptr<IngestDoor> door;
  std::shared_ptr<const FollowUpOperations> operations;
  FollowUpPass pass;
  PhaseSwitches switches;
  /// The phase a failure is charged to: the start phase until the first phase begins.
  FollowUpPhase current_phase = FollowUpPhase::identity;
  /// One "<phase> <seconds>s" text per finished phase.
  std::vector<std::string> steps;
  /// When the pass began, and where the next step is measured from.
  DoorInstant started{};
  DoorInstant step_clock{};
  /// None when the engine is keyless.
  std::optional<ai::WorkerConfig> worker;
  /// Set when the engine's stop ended the sequence: no failure is recorded for it.
  bool stopped = false;
  /// Set from the records gate until the records and articles phases have both run: a
  /// failure or stop in between puts the rewrite request back.
  bool records_owed = false;
};

/// Appends "<phase name> <seconds since the step clock, one decimal>s" and moves the step
/// clock to now.
void record_step(FollowUpPhase phase, std::vector<std::string>& steps, DoorInstant& step_clock);

/// Takes a pass from the door and runs it: false at once when nothing is owed or an
/// ingest is in flight, else true whatever the pass's outcome (failures end in the
/// door's failure record and a warning). Clears the door's `running` flag and signals
/// `settled` at its end.
boost::asio::awaitable<bool> run_ingest_follow_ups(std::shared_ptr<engine::EngineLock> engine,
                                                   std::shared_ptr<IngestDoor> door, PhaseSwitches switches,
                                                   std::shared_ptr<const FollowUpOperations> operations);

/// The phase sequence: nothing on success (or at an engine stop, with `stopped` set), else
/// the failure text to record with `context.current_phase`.
boost::asio::awaitable<std::optional<std::string>> ingest_follow_up_body(PassContext& context);

}  // namespace ovik_kl::d2
