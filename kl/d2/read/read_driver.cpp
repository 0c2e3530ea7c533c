#include "kl/d2/read/read_driver.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <functional>
#include <utility>

#include "kl/ai/slot.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/identity/pending_identity_pass.hpp"
#include "kl/d2/read/read_stages.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/utf16.hpp"
#include "kl/runtime/engine_lock.hpp"

namespace ovik_kl::d2 {
namespace {

using DriverResult = std::expected<ReadDriverOutcome, ReadError>;

ReadError ledger_error(core::GateError error) { return ReadError{std::move(error)}; }

// A read under way when the engine stops ends at its next step and writes nothing more;
// its mail stays unread for the next start.
std::optional<ReadError> stop_seen(const engine::EngineLock& engine) {
  if (!engine.stopped()) return std::nullopt;
  return ReadError{engine::EngineError(engine::EngineError::Stopped{})};
}

// The known-marker view role repair resolves names with: the live markers' view, where
// each label also names its marker.
KnownView role_repair_view(const MarkerIndex& index) {
  KnownView view = marker_known_view(index);
  for (const MarkerRecord* record : live_marker_records(index.markers, index.merges))
    view.alias_index.slot(marker_slug(record->label)).insert(record->slug);
  return view;
}

// Marker slug to the slug role repair writes for it: the marker's final slug after the
// fold's merges.
core::OrderedTextMap<std::string> role_repair_slugs(const MarkerIndex& index) {
  core::OrderedTextMap<std::string> slugs;
  for (const auto& [key, marker] : index.markers.entries()) slugs.put(marker.slug, vocab_canonical(index.merges, marker.slug));
  return slugs;
}

void require(bool present, const char* service) {
  if (!present) throw InternalFault(std::string("the staged read has no service for ") + service);
}

void require_services(const ReadOperations& ops) {
  require(static_cast<bool>(ops.read_prepare_mail), "read_prepare_mail");
  require(static_cast<bool>(ops.engine_locked_identity_fold), "engine_locked_identity_fold");
  require(static_cast<bool>(ops.role_repair), "role_repair");
  require(static_cast<bool>(ops.read_address_rows), "read_address_rows");
  require(static_cast<bool>(ops.pending_read_mails), "pending_read_mails");
  require(static_cast<bool>(ops.read_batches), "read_batches");
  require(static_cast<bool>(ops.engine_locked_header_marker), "engine_locked_header_marker");
  require(static_cast<bool>(ops.identity_records), "identity_records");
  require(static_cast<bool>(ops.find_marker_by_handle), "find_marker_by_handle");
  require(static_cast<bool>(ops.known_projects), "known_projects");
  for (const StageFactory* stage : {&ops.identity_stage, &ops.claims_stage, &ops.joins_stage})
    require(stage->build && stage->call && stage->apply, "a read stage");
  require(static_cast<bool>(ops.engine_locked_identity_key), "engine_locked_identity_key");
  require(static_cast<bool>(ops.engine_locked_mint_markers), "engine_locked_mint_markers");
  require(static_cast<bool>(ops.read_identity_pass), "read_identity_pass");
}

// The apply as the pipeline runs it: a call that ended in a failure text is noted
// before the stage's own apply decides what else it means. A joins call never keeps its
// mail pending: its commitments simply keep their own rows.
PipelineStage::Apply noting_failed_calls(std::shared_ptr<ProspectRead> prospect, PipelineStage::Apply apply) {
  return [prospect = std::move(prospect), apply = std::move(apply)](
             core::KlRuntime& runtime, std::size_t batch, std::optional<PipelineInput> input,
             std::optional<CallOutcome> outcome) -> std::expected<void, std::string> {
    if (outcome && !outcome->has_value()) {
      if (batch >= prospect->batches.size()) throw InternalFault("the read pipeline applied a batch it does not have");
      auto held = prospect->read->state.lock();
      note_failed_call(*prospect->read, prospect->batches[batch]);
    }
    return apply(runtime, batch, std::move(input), std::move(outcome));
  };
}

// The build as the pipeline runs it: what it writes (the abstentions of a batch whose
// prompt does not fit, the markers the claims context needs on file) goes to the ledger
// as one gate batch before its input is handed to a call; a failed commit is the read's
// error, kept in full in the error slot.
PipelineStage::Build batched_build(std::shared_ptr<ProspectRead> prospect, PipelineStage::Build build) {
  return [prospect = std::move(prospect), build = std::move(build)](core::KlRuntime& runtime, std::size_t batch) {
    return core::gate_batched(
        *runtime.log, [&] { return build(runtime, batch); },
        [&](core::GateError error) -> std::expected<std::optional<PipelineInput>, std::string> {
          return std::unexpected(set_stage_outcome(prospect->read->error_slot, std::move(error)));
        });
  };
}

PipelineStage make_stage(const StageFactory& factory, std::string name, bool ordered,
                         const std::shared_ptr<ProspectRead>& prospect) {
  PipelineStage stage;
  stage.name = std::move(name);
  stage.build = batched_build(prospect, factory.build(prospect));
  stage.call = factory.call(prospect);
  stage.apply = stage.name == "joins" ? factory.apply(prospect) : noting_failed_calls(prospect, factory.apply(prospect));
  stage.ordered = ordered;
  return stage;
}

// The KNOWN set of every batch: the slugs of the identity records one of whose handles
// the batch holds, in record (slug) order.
void give_known_sets(std::vector<ReadBatch>& batches, const std::vector<MarkerRecord>& records) {
  for (ReadBatch& batch : batches) {
    for (const MarkerRecord& record : records) {
      const bool shares = std::ranges::any_of(record.handles.texts(), [&](const std::string& handle) {
        return batch.addresses.contains(handle);
      });
      if (shares) batch.known.insert(record.slug);
    }
  }
}

// One prospect's pipeline: the run, then its first error with the error slot's detail
// preferred over the pipeline's message.
boost::asio::awaitable<std::optional<ReadError>> run_prospect_pipeline(const ReadOperations& ops,
                                                                       std::shared_ptr<ProspectRead> prospect) {
  std::vector<PipelineStage> stages;
  stages.push_back(make_stage(ops.identity_stage, "identity", false, prospect));
  stages.push_back(make_stage(ops.claims_stage, "claims", false, prospect));
  stages.push_back(make_stage(ops.joins_stage, "joins", true, prospect));
  std::shared_ptr<engine::EngineLock> engine = prospect->engine;
  LockHandle lock = [engine](const std::function<void(core::KlRuntime&)>& closure) { engine->engine_lock_run(closure); };
  ReadPipeline pipeline(std::move(lock), prospect->batch_count(), std::move(stages));
  pipeline_step(pipeline, std::nullopt);
  const std::size_t workers = std::max<std::size_t>(1, ai::ai_slot_count());
  co_await pipeline_run(pipeline, workers);
  std::optional<std::string> message = take_first_error(pipeline);
  if (!message) co_return std::nullopt;
  if (std::optional<core::GateError> detailed = prospect->read->error_slot.take())
    co_return ReadError{std::move(*detailed)};
  co_return ReadError{engine::EngineError(engine::EngineError::Fault{std::move(*message)})};
}

}  // namespace

RoleRepairLookup role_repair_lookup(const MarkerIndex& index) {
  auto view = std::make_shared<const KnownView>(role_repair_view(index));
  auto repair_slugs = std::make_shared<const core::OrderedTextMap<std::string>>(role_repair_slugs(index));
  return [view = std::move(view), repair_slugs = std::move(repair_slugs)](
             std::string_view name) -> std::optional<std::pair<std::string, std::string>> {
    std::string known = known_slug_for(*view, name);
    const std::string* written = repair_slugs->find(known);
    if (written == nullptr) return std::nullopt;
    return std::pair<std::string, std::string>{std::move(known), *written};
  };
}

std::string ReadError::display() const {
  return std::visit([](const auto& alternative) { return alternative.display(); }, error);
}

std::vector<std::string> refs_to_stamp(const ReadDriverOutcome& outcome) {
  std::vector<std::string> refs;
  if (!outcome.read) return outcome.covered_refs;
  auto held = outcome.read->state.lock();
  for (const std::string& ref : outcome.covered_refs)
    if (!outcome.read->unread_refs.contains(ref)) refs.push_back(ref);
  return refs;
}

void note_failed_call(ReadContext& read, const ReadBatch& batch) {
  ++read.state.failed_calls;
  read.state.abstained = true;
  for (const std::string& ref : batch.refs) read.unread_refs.insert(ref);
}

ReadOperations::ReadOperations()
    : pending_read_mails(ledger_pending_read_mails),
      identity_records([](const ReadStart& start) { return live_marker_copies(start.index); }),
      find_marker_by_handle(first_marker_by_handle) {}

core::OrderedTextSet ledger_pending_read_mails(engine::EngineLock& engine, const std::vector<ArtifactRecord>& artifacts) {
  // The ledger's one list of owed mail (bulk and settled mail left out), narrowed to the
  // artifacts the read was handed: the backlog check counts from the same list.
  core::OrderedTextSet given;
  for (const ArtifactRecord& artifact : artifacts) given.insert(artifact.key);
  core::OrderedTextSet pending;
  engine.engine_lock_run([&](core::KlRuntime& runtime) {
    for (std::string& key : unread_mails(runtime)) {
      if (given.contains(key)) pending.insert(key);
    }
  });
  return pending;
}

core::OrderedTextMap<std::string> org_alias_map(const MarkerIndex& index) {
  core::OrderedTextMap<std::string> aliases;
  for (const auto& [key, marker] : index.markers.entries()) {
    if (marker.entity_kind != EntityKind::org || marker.aliases.empty()) continue;
    const MarkerRecord* kept = index.markers.find(vocab_canonical(index.merges, marker.slug));
    if (kept == nullptr) continue;
    for (const auto& [alias, evidence] : marker.aliases.entries()) aliases.put(alias, kept->slug);
  }
  return aliases;
}

std::optional<MarkerRecord> first_marker_by_handle(const ProspectRecord& prospect,
                                                   const std::vector<MarkerRecord>& records) {
  for (const MarkerRecord& record : records)
    for (const std::string& handle : prospect.handles)
      if (record.handles.contains(handle)) return record;
  return std::nullopt;
}

boost::asio::awaitable<DriverResult> read_driver(std::shared_ptr<const ReadOperations> operations,
                                                 std::shared_ptr<engine::EngineLock> engine, ai::WorkerConfig worker,
                                                 std::vector<ProspectRecord> prospects,
                                                 std::vector<ArtifactRecord> artifacts, ReadProgress progress) {
  if (!operations || !engine) throw InternalFault("the read driver needs its services and an engine");
  const ReadOperations& ops = *operations;
  require_services(ops);

  // Answers on the ledger before the read writes anything are an earlier read's; those
  // written from here on are this read's own and never taken again.
  std::uint64_t rows_before = 0;
  engine->engine_lock_run([&](core::KlRuntime& runtime) { rows_before = runtime.log->count(); });

  ReadResult<ReadStart> folded = ops.engine_locked_identity_fold(*engine, worker, prospects, artifacts);
  if (!folded) co_return std::unexpected(ledger_error(std::move(folded.error())));
  if (std::optional<ReadError> stopped = stop_seen(*engine)) co_return std::unexpected(std::move(*stopped));

  {
    ReadResult<void> repaired = co_await ops.role_repair(engine, worker, *folded, role_repair_lookup(folded->index));
    if (!repaired) co_return std::unexpected(ledger_error(std::move(repaired.error())));
  }
  if (std::optional<ReadError> stopped = stop_seen(*engine)) co_return std::unexpected(std::move(*stopped));

  auto read = std::make_shared<ReadContext>();
  read->start = std::move(*folded);
  // The fold left the starting markers on the ledger; from here the stages change the
  // index only, and what they changed is written once, before the first ledger read of
  // marker rows (the claims context) and at the identity finish.
  read->start.index.writes_deferred = true;
  read->address_rows = ops.read_address_rows(*engine);
  {
    auto held = read->state.lock();
    read->org_alias_map = org_alias_map(read->start.index);
  }

  const core::OrderedTextSet unread = ops.pending_read_mails(*engine, artifacts);
  read->reading = unread;
  read->recorded = std::make_shared<RecordedAnswers>(rows_before);
  {
    auto held = read->state.lock();
    read->state.remaining = unread.size();
  }
  if (progress) progress(unread.size());

  // The artifacts of each prospect, each list in UTF-16 order of the artifact keys.
  core::TextMap<std::vector<std::reference_wrapper<const ArtifactRecord>>> by_prospect;
  for (const ArtifactRecord& artifact : artifacts) by_prospect[artifact.prospect_ref].push_back(std::cref(artifact));
  for (auto& [prospect_key, mails] : by_prospect)
    std::ranges::stable_sort(mails, [](const ArtifactRecord& a, const ArtifactRecord& b) { return js::js_less(a.key, b.key); });

  ReadDriverOutcome outcome;
  for (const ProspectRecord& prospect : prospects) {
    auto found = by_prospect.find(prospect.key);
    if (found == by_prospect.end()) continue;
    std::vector<std::reference_wrapper<const ArtifactRecord>> pending;
    for (const ArtifactRecord& mail : found->second)
      if (unread.contains(mail.key)) pending.push_back(std::cref(mail));
    if (pending.empty()) continue;
    if (std::optional<ReadError> stopped = stop_seen(*engine)) co_return std::unexpected(std::move(*stopped));

    {
      auto held = read->state.lock();
      read->state.begin_prospect();
    }

    auto current = std::make_shared<ProspectRead>();
    current->read = read;
    current->engine = engine;
    current->worker = worker;
    current->progress = progress;
    current->prospect = prospect;
    current->batches = ops.read_batches(*engine, pending);

    if (ReadResult<void> marked = ops.engine_locked_header_marker(*engine, *read, current->batches, worker); !marked)
      co_return std::unexpected(ledger_error(std::move(marked.error())));

    {
      auto held = read->state.lock();
      std::vector<MarkerRecord> records = ops.identity_records(read->start);
      give_known_sets(current->batches, records);
      current->owner = ops.find_marker_by_handle(prospect, records);
      current->known_markers = std::move(records);
      current->projects = ops.known_projects(*engine, read->start);
    }
    current->started = std::chrono::steady_clock::now();
    for (const ArtifactRecord& mail : pending) outcome.covered_refs.push_back(mail.key);

    if (std::optional<ReadError> failed = co_await run_prospect_pipeline(ops, current))
      co_return std::unexpected(std::move(*failed));

    bool abstained = false;
    {
      auto held = read->state.lock();
      abstained = read->state.abstained;
    }
    if (!abstained) {
      if (std::optional<ReadError> stopped = stop_seen(*engine)) co_return std::unexpected(std::move(*stopped));
      const std::string intent_id = "d2-identity-" + slug_keep_case(prospect.key);
      const std::string subject = "identity:" + prospect.key;
      if (ReadResult<void> cleared = ops.engine_locked_identity_key(*engine, prospect, intent_id, subject); !cleared)
        co_return std::unexpected(ledger_error(std::move(cleared.error())));
    }
  }

  {
    // Quotes the marker applies located by folding are counted on the index; the read's
    // summary reports them with those of the claims, tensions and joins.
    auto held = read->state.lock();
    read->state.folded_quotes += std::exchange(read->start.index.folded_quotes, 0);
  }
  if (std::optional<ReadError> stopped = stop_seen(*engine)) co_return std::unexpected(std::move(*stopped));
  {
    auto held = read->state.lock();
    read->start.index.writes_deferred = false;
  }
  std::expected<IdentityFinish, ReadError> minted = ops.engine_locked_mint_markers(*engine, worker, *read);
  if (!minted) co_return std::unexpected(std::move(minted.error()));
  outcome.read = std::move(read);
  outcome.minted = std::move(*minted);
  co_return outcome;
}

namespace {

// The trace rows of the read's calls wait unsynced for the next stage apply; a read that
// ends without one (a step failed, a call was left unapplied) syncs and tells them here.
// Its first failure, or the sync's.
std::expected<ReadOutcome, std::string> with_trace_rows_synced(engine::EngineLock& engine,
                                                                std::expected<ReadOutcome, std::string> read) {
  std::expected<void, core::GateError> synced;
  engine.engine_lock_run([&](core::KlRuntime& runtime) { synced = core::gate_sync_unsynced(*runtime.log); });
  if (!synced && read) return std::unexpected(synced.error().display());
  return read;
}

boost::asio::awaitable<std::expected<ReadOutcome, std::string>> read_stages_of(
    std::shared_ptr<const ReadOperations> operations, std::shared_ptr<engine::EngineLock> engine,
    ai::WorkerConfig worker, ReadProgress progress) {
  ReadResult<ReadPreparation> prepared = operations->read_prepare_mail(*engine, worker);
  if (!prepared) co_return std::unexpected(prepared.error().display());
  DriverResult driven = co_await read_driver(operations, engine, worker, std::move(prepared->prospects),
                                             std::move(prepared->artifacts), std::move(progress));
  if (!driven) co_return std::unexpected(driven.error().display());
  ReadResult<ReadOutcome> passed = operations->read_identity_pass(*engine, worker, *driven);
  if (!passed) co_return std::unexpected(passed.error().display());
  co_return std::move(*passed);
}

}  // namespace

boost::asio::awaitable<std::expected<ReadOutcome, std::string>> start_read(
    std::shared_ptr<const ReadOperations> operations, std::shared_ptr<engine::EngineLock> engine,
    ai::WorkerConfig worker, ReadProgress progress) {
  if (!operations || !engine) throw InternalFault("the staged read needs its services and an engine");
  require_services(*operations);
  auto reading = read_stages_of(std::move(operations), engine, std::move(worker), std::move(progress));
  std::expected<ReadOutcome, std::string> read = co_await std::move(reading);
  co_return with_trace_rows_synced(*engine, std::move(read));
}

StartReadOperation start_read_operation(std::shared_ptr<const ReadOperations> operations) {
  return [operations = std::move(operations)](std::shared_ptr<engine::EngineLock> engine, ai::WorkerConfig worker,
                                              ReadProgress progress) {
    return start_read(operations, std::move(engine), std::move(worker), std::move(progress));
  };
}

}  // namespace ovik_kl::d2
