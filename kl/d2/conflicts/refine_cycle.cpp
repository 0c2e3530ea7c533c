/*
 * Runs one refine pass as a coroutine: it reads the seeds and links, works out the candidate
 * neighbours, and for each one compares input hashes, re-projects it if they differ and records
 * the outcome. Ledger work goes through short host steps, and the pass suspends only while an
 * article is re-projected. The report grows along the way and feeds the closing coverage row. The
 * first failed step ends the pass and discards the report, but rows already written stay, so the
 * order of writes within a neighbour decides what a later pass repeats.
 */
#include "kl/d2/conflicts/refine_cycle.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/conflicts/refine_inputs.hpp"
#include "kl/d2/conflicts/refine_neighbors.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/d2/text/text_ops.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

using StepResult = std::expected<void, core::GateError>;

// Runs a ledger step; the host's refusal (the engine stopped) ends the cycle like a
// failed write, and nothing is written after it.
template <class Work>
auto cycle_step(ai::RuntimeHost& host, Work&& work)
    -> std::expected<decltype(work(std::declval<core::KlRuntime&>())), core::GateError> {
  // The result is nested: the outer error is the host's refusal, and the inner value is whatever
  // the work returned, which may itself be an error. Callers have to test both layers.
  auto ran = ai::run_on_host(host, std::forward<Work>(work));
  if (!ran) return std::unexpected(core::GateError::rejected(std::move(ran.error())));
  return std::move(*ran);
}

// Flattens both layers into one error and drops the written value, for steps where only success
// matters.
template <class Work>
StepResult write_step(ai::RuntimeHost& host, Work&& work) {
  auto written = cycle_step(host, std::forward<Work>(work));
  if (!written) return std::unexpected(std::move(written.error()));
  if (!*written) return std::unexpected(std::move(written->error()));
  return {};
}

std::string coupled_rationale(std::string_view link_marker, std::string_view seeds_text,
                              const ReprojectOutcome& outcome) {
  // The conflict clause appears only when there is something to count: two facts and one conflict
  // read "imported 2 cross-article grounded fact(s) from the edit / raised 1 conflict(s)", and
  // without conflicts the text goes straight to the arrow.
  const std::string raised =
      outcome.conflicts.empty() ? std::string() : fmt::format(" / raised {} conflict(s)", outcome.conflicts.size());
  const std::string_view prose_note =
      outcome.prose_authored ? ", prose rendered verbatim from an authored override" : "";
  return fmt::format(
      "relatedness candidate via '{}'; re-projected with the edited seed(s) [{}] as context; COUPLED = the grounded "
      "re-derivation imported {} cross-article grounded fact(s) from the edit{} \u2192 RE-PROJECTED whole from "
      "current primary ({} authored claim(s) preserved{})",
      link_marker, seeds_text, outcome.context_fact_count, raised, outcome.authored_claim_count, prose_note);
}

std::string abstain_rationale(std::string_view link_marker, std::string_view seeds_text) {
  return fmt::format(
      "relatedness candidate via '{}'; re-projected with the edited seed(s) [{}] as context; NOT COUPLED = the "
      "grounded re-derivation imported no fact from the edit and raised no conflict \u2192 neighbor left intact "
      "(abstain)",
      link_marker, seeds_text);
}

// `check_of` reads these fields back in a later pass: `input_hash` is compared as it stands, and
// `kind` must be spelled exactly "coupled" to count as such.
json::object watermark_fields(std::string_view neighbour, std::string_view input_hash, std::string_view kind) {
  json::object fields;
  fields.emplace("neighbor_article", neighbour);
  fields.emplace("input_hash", input_hash);
  fields.emplace("kind", kind);
  return fields;
}

// The parenthesised texts fill the per-neighbour fields, which have no single value for a whole
// pass. The number of skipped neighbours has no field of its own and appears only in the
// rationale.
json::object coverage_fields(const RefineCycleReport& report, std::string_view worker_provider) {
  json::object fields;
  fields.emplace("kind", "coverage");
  fields.emplace("seed_article", "(all)");
  fields.emplace("neighbor_article", "(coverage)");
  fields.emplace("link_marker", "(none)");
  fields.emplace("depth", 1);
  fields.emplace("grounded_in_seed", false);
  fields.emplace("grounded_in_neighbor", false);
  fields.emplace("reprojected", false);
  fields.emplace("candidates", report.candidates);
  fields.emplace("coupled_count", report.coupled.size());
  fields.emplace("reprojected_count", report.reprojected.size());
  fields.emplace("abstained_count", report.abstained.size());
  fields.emplace("conflict_count", report.conflicts.size());
  fields.emplace("seed_count", report.seeds.size());
  fields.emplace("rationale", refine_coverage_text(report));
  fields.emplace("worker_provider", worker_provider);
  return fields;
}

}  // namespace

// The key depends only on the neighbour and the claim key, so a claim contradicted again in a
// later pass lands under the same reference instead of opening a second one.
// `record_from_resolution` relies on the neighbour standing before the next colon.
std::string refine_conflict_key(std::string_view neighbour, std::string_view authored_claim_key) {
  return fmt::format("d2:refine:conflict:{}:{}", neighbour, core::fsl::sha256_hex(authored_claim_key).substr(0, 12));
}

json::object refine_conflict_fields(std::string_view neighbour, std::span<const std::string> seeds,
                                    const ArticleConflict& conflict, std::string_view worker_provider) {
  // With seeds "a" and "b", a source that belongs to "b" names "b", while a source of some other
  // article falls back to "a". Without a source the first seed is taken, or an empty text if there
  // are no seeds.
  const std::string seed = conflict.contradicting_source.empty()
                               ? (seeds.empty() ? std::string() : seeds.front())
                               : conflict_seed_article(conflict.contradicting_source, seeds);
  // "unknown" is used only in the readable rationale; the `authored_claim_actor` field keeps the
  // empty text.
  const std::string author = conflict.authored_claim_actor.empty() ? std::string("unknown") : conflict.authored_claim_actor;
  json::object fields;
  fields.emplace("neighbor_article", neighbour);
  fields.emplace("seed_article", seed);
  fields.emplace("authored_claim", conflict.authored_claim);
  fields.emplace("authored_claim_key", conflict.authored_claim_key);
  fields.emplace("authored_claim_actor", conflict.authored_claim_actor);
  fields.emplace("contradicting_quote", conflict.contradicting_quote);
  fields.emplace("contradicting_source", conflict.contradicting_source);
  fields.emplace("routed_to", "owner");
  fields.emplace("depth", 1);
  // Only the rationale shortens the claim, to its first 80 units; the `authored_claim` field
  // carries it in full.
  fields.emplace("rationale",
                 fmt::format("the grounded re-derivation of '{}' contradicts the standing authored claim \"{}\" "
                             "(author: {}); the claim is PRESERVED, NOT overruled; the system does not pick a winner; "
                             "surfaced to the owner. {}",
                             neighbour, first_units(conflict.authored_claim, 80), author, conflict.rationale));
  fields.emplace("worker_provider", worker_provider);
  return fields;
}

// The counts need not add up to the candidates: with five candidates, one coupled, one abstained,
// two skipped and one without source files, the outcomes sum to four.
std::string refine_coverage_text(const RefineCycleReport& report) {
  return fmt::format(
      "refine coverage: {} candidate neighbor(s) considered; {} coupled; {} re-projected; {} abstained; {} skipped "
      "unchanged (delta gate \u2014 no model call); {} conflict(s); {} seed(s)",
      report.candidates, report.coupled.size(), report.reprojected.size(), report.abstained.size(),
      report.skipped.size(), report.conflicts.size(), report.seeds.size());
}

// The parameters are taken by value because the coroutine outlives the call that started it; its
// frame must own them across each suspension.
boost::asio::awaitable<std::expected<RefineCycleReport, core::GateError>> refine_cycle(
    std::shared_ptr<ai::RuntimeHost> host, ai::WorkerConfig worker, ReprojectPromptBuilder prompt) {
  using Result = std::expected<RefineCycleReport, core::GateError>;
  auto read = cycle_step(*host, [](core::KlRuntime& runtime) { return refine_inputs_task(runtime); });
  if (!read) co_return Result(std::unexpected(std::move(read.error())));
  if (!*read) co_return Result(std::unexpected(std::move(read->error())));
  // This snapshot serves the whole pass: the candidates and the closing step use its links and
  // markers, even if the ledger has moved on meanwhile.
  const RefineInputs inputs = std::move(**read);

  RefineCycleReport report;
  report.seeds = inputs.seeds;
  const core::OrderedTextMap<RefineCandidate> candidates = refine_candidates(inputs);
  report.candidates = candidates.size();
  // Collects the seeds and the coupled neighbours, including those whose coupling is known only
  // from their watermark; the closing step works from this set.
  core::OrderedTextSet touched;
  for (const std::string& seed : inputs.seeds) touched.insert(seed);
  const RefineWorkerNames names{worker.name, worker.model};

  // A sorted order makes the sequence of model runs and writes independent of the order in which
  // candidates were discovered.
  std::vector<std::string> order = first_texts(candidates.entries());
  std::stable_sort(order.begin(), order.end(), js::js_less);

  for (const std::string& neighbour : order) {
    const RefineCandidate& candidate = *candidates.find(neighbour);
    // Sorting matters beyond tidiness: the seeds' sources enter the hash input in this order, so
    // another order would change the hash and cause a model call for unchanged inputs. It also
    // fixes which seed is `front()` below.
    std::vector<std::string> seeds = candidate.seeds.texts();
    std::stable_sort(seeds.begin(), seeds.end(), js::js_less);
    const std::string link_marker = candidate.link_marker;

    // Source files, contexts and hash are read in one step and so describe the same ledger state,
    // including what earlier neighbours of this pass wrote.
    auto gated = cycle_step(*host, [&](core::KlRuntime& runtime) {
      return neighbor_inputs(runtime.log->index(), neighbour, seeds, names);
    });
    if (!gated) co_return Result(std::unexpected(std::move(gated.error())));
    // A neighbour with no article row or no source files is passed over without a signal, a
    // watermark or a `skipped` entry. It still counts as a candidate, so its presence alone makes
    // the pass write a coverage row.
    if (!*gated) continue;
    NeighborInputs& gate = **gated;
    // A neighbour without a watermark has no stored hash and therefore always goes on to the
    // model.
    if (gate.check.stored_hash && *gate.check.stored_hash == gate.check.input_hash) {
      report.skipped.push_back(neighbour);
      // An unchanged neighbour that was coupled before still counts as touched, or the closing
      // step would treat it as if it had never been coupled.
      if (gate.check.stored_coupled) touched.insert(neighbour);
      continue;
    }

    // Only the contexts are moved out; `gate.check` is needed again for the watermark after the
    // model has run. `front()` is valid because `neighbor_inputs` refuses an empty file list.
    auto reprojecting = reproject_article(host, std::string(kRefineStageId), std::move(gate.contexts), prompt, worker,
                                          ReprojectNeighbour{neighbour, gate.own_files.front()});
    ReprojectResult outcome = co_await std::move(reprojecting);
    if (!outcome) co_return Result(std::unexpected(std::move(outcome.error())));

    const std::string seeds_text = joined_texts(seeds, ", ");
    RefineSignal signal;
    // The signal names only the first seed in sorted order; the rationale lists all of them.
    signal.seed_article = seeds.empty() ? std::string() : seeds.front();
    signal.neighbor_article = neighbour;
    signal.link_marker = link_marker;
    signal.grounded_in_seed = true;
    signal.grounded_in_neighbor = outcome->context_fact_count > 0;
    signal.imported = signal.grounded_in_neighbor;
    // The kind follows `rewritten` alone, while the grounding flags above follow the number of
    // imported facts.
    signal.kind = outcome->rewritten ? RefineSignalKind::coupled : RefineSignalKind::abstain;
    const std::string kind = outcome->rewritten ? "coupled" : "abstain";

    if (outcome->rewritten) {
      touched.insert(neighbour);
      report.coupled.push_back(signal);
      report.reprojected.push_back(neighbour);
      const std::string rationale = coupled_rationale(link_marker, seeds_text, *outcome);
      StepResult signalled = write_step(*host, [&](core::KlRuntime& runtime) {
        return refine_neighbor_signal(runtime, signal, true, rationale, worker.name);
      });
      if (!signalled) co_return Result(std::unexpected(std::move(signalled.error())));
      for (const ArticleConflict& conflict : outcome->conflicts) {
        report.conflicts.push_back(conflict);
        const std::string key = refine_conflict_key(neighbour, conflict.authored_claim_key);
        json::object fields = refine_conflict_fields(neighbour, seeds, conflict, worker.name);
        StepResult written = write_step(*host, [&](core::KlRuntime& runtime) {
          return write_refine_conflict(runtime, key, std::move(fields));
        });
        if (!written) co_return Result(std::unexpected(std::move(written.error())));
      }
    } else {
      report.abstained.push_back(signal);
      const std::string rationale = abstain_rationale(link_marker, seeds_text);
      StepResult signalled = write_step(*host, [&](core::KlRuntime& runtime) {
        return refine_neighbor_signal(runtime, signal, false, rationale, worker.name);
      });
      if (!signalled) co_return Result(std::unexpected(std::move(signalled.error())));
    }
    // The watermark comes last on purpose. If the signal or a conflict row fails, the pass ends
    // without it and the next pass takes the neighbour up again; written earlier, it would make
    // that pass skip a neighbour whose rows are incomplete. The hash is the one taken before the
    // model ran, so a source edited during the run yields a different hash next time and is not
    // missed.
    StepResult marked = write_step(*host, [&](core::KlRuntime& runtime) {
      return write_refine_watermark(runtime, neighbour, watermark_fields(neighbour, gate.check.input_hash, kind));
    });
    if (!marked) co_return Result(std::unexpected(std::move(marked.error())));
  }

  // A cycle that found every candidate unchanged leaves the ledger exactly as it was.
  if (report.candidates > 0 && report.skipped.size() == report.candidates) co_return Result(std::move(report));
  // A pass with no candidates at all still gets here and records its zeros; only a pass with
  // candidates that were all skipped has returned already.
  StepResult covered = write_step(*host, [&](core::KlRuntime& runtime) {
    return write_refine_coverage(runtime, coverage_fields(report, worker.name));
  });
  if (!covered) co_return Result(std::unexpected(std::move(covered.error())));
  // Runs after the loop because `touched` is complete only then.
  auto closed = cycle_step(*host, [&](core::KlRuntime& runtime) {
    return refine_coupled_signals(runtime, inputs.markers, inputs.links, touched, report.closed_relations,
                                  worker.name);
  });
  if (!closed) co_return Result(std::unexpected(std::move(closed.error())));
  if (!*closed) co_return Result(std::unexpected(std::move(closed->error())));
  co_return Result(std::move(report));
}

}  // namespace ovik_kl::d2
