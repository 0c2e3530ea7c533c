#include "app/src/bin/zelto/commands/track_answer.hpp"

#include <fmt/format.h>

#include <utility>

#include <boost/json/value.hpp>

#include "connectors/runner/platform/clock.hpp"

namespace zelto::cli {

namespace d2 = ovik_kl::d2;

TrackSnapshot track_snapshot(const ovik_kl::engine::ProgramRuns& served) {
  TrackSnapshot snapshot;
  for (const d2::SurfaceProjectBackfillRun& run : served.backfill_runs) snapshot.known_runs.insert(run.id);
  for (const d2::SurfaceProject& project : served.programs) {
    if (is_served_program(project)) snapshot.known_programs.insert(project.slug);
  }
  return snapshot;
}

bool is_served_program(const d2::SurfaceProject& project) { return project.status == "tracked"; }

const d2::SurfaceProjectBackfillRun* find_track_run(std::span<const d2::SurfaceProjectBackfillRun> runs,
                                                    std::string_view slug,
                                                    const std::set<std::string, std::less<>>& known_runs) {
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    if (run->project_slug == slug && !known_runs.contains(run->id)) return &*run;
  }
  return nullptr;
}

boost::json::object track_answer_json(std::string_view slug, const ActAnswer& act,
                                      const d2::SurfaceProjectBackfillRun* run) {
  boost::json::object out;
  out.emplace("slug", slug);
  out.emplace("act", act_answer_json(act));
  if (run) {
    out.emplace("backfillRun", d2::surface_json(*run));
  } else {
    out.emplace("backfillRun", nullptr);
  }
  return out;
}

void print_track_answer(Output& output, std::string_view slug, const ActAnswer& act,
                        const d2::SurfaceProjectBackfillRun* run) {
  print_json(output, track_answer_json(slug, act, run));
}

namespace {

// A tier's count: an unsigned integer as it is, anything else (missing, negative, a
// fraction, a text) as 0.
std::string track_tier_count(const boost::json::object& tier, std::string_view key) {
  const boost::json::value* value = tier.if_contains(key);
  if (!value) return "0";
  if (value->is_uint64()) return std::to_string(value->get_uint64());
  if (value->is_int64() && value->get_int64() >= 0) return std::to_string(value->get_int64());
  return "0";
}

}  // namespace

TableRow tier_row(const boost::json::value& tier) {
  static const boost::json::object no_fields;
  const boost::json::object& fields = tier.is_object() ? tier.get_object() : no_fields;
  TableRow row;
  row.push_back(field_text(fields, "rule"));
  for (std::string_view key : {"candidates", "linked", "declined", "outranked", "failed", "truncated", "model_calls"}) {
    row.push_back(track_tier_count(fields, key));
  }
  return row;
}

void print_track_search(Output& output, std::string_view slug, const d2::SurfaceProjectBackfillRun* run,
                        std::size_t width) {
  if (!run) {
    output.out(fmt::format("no retroactive search for {} has landed: a program already on file starts none, and one "
                           "queued behind mail that is still arriving runs with that pass\n",
                           slug));
    return;
  }
  output.out(fmt::format("\n{} ({})\n", run->id, run->trigger));
  if (run->tiers.empty()) {
    output.out("no tier ran\n");
  } else {
    std::vector<TableRow> rows;
    rows.reserve(run->tiers.size());
    for (const boost::json::value& tier : run->tiers) rows.push_back(tier_row(tier));
    print_table(output, std::vector<std::string_view>(std::begin(kTierHeaders), std::end(kTierHeaders)), rows, width);
  }
  if (run->error && !run->error->empty()) output.out(fmt::format("the search stopped: {}\n", *run->error));
}

boost::asio::awaitable<std::expected<void, std::string>> await_track_search(
    const TrackSearchProbe& probe, std::string slug, const std::set<std::string, std::less<>>& known_runs,
    const runner::Clock& clock) {
  const std::int64_t deadline = clock.now_ms() + std::chrono::milliseconds(kTrackSearchWait).count();
  for (;;) {
    auto idle_read = probe.follow_up_idle();
    auto idle = co_await std::move(idle_read);
    if (!idle) co_return std::unexpected(std::move(idle.error()));
    // The follow-up work has begun: the work wait that follows sees it through.
    if (!*idle) co_return std::expected<void, std::string>{};
    auto runs_read = probe.backfill_runs();
    auto runs = co_await std::move(runs_read);
    if (!runs) co_return std::unexpected(std::move(runs.error()));
    if (find_track_run(*runs, slug, known_runs)) co_return std::expected<void, std::string>{};
    if (clock.now_ms() >= deadline) co_return std::expected<void, std::string>{};
    auto pause = clock.sleep(kTrackSearchPause);
    co_await std::move(pause);
  }
}

const d2::SurfaceProject* find_served_program(std::span<const d2::SurfaceProject> projects, std::string_view slug) {
  for (const d2::SurfaceProject& project : projects) {
    if (is_served_program(project) && project.slug == slug) return &project;
  }
  return nullptr;
}

std::optional<std::uint64_t> program_fact_count(std::span<const d2::SurfaceProject> projects,
                                                std::string_view slug) {
  const d2::SurfaceProject* project = find_served_program(projects, slug);
  if (!project) return std::nullopt;
  return project->claim_count + project->linked_count;
}

std::string merge_summary_text(std::span<const d2::SurfaceProject> projects, std::string_view slug,
                               std::optional<std::uint64_t> before) {
  const d2::SurfaceProject* project = find_served_program(projects, slug);
  if (!project) return fmt::format("{} is no longer served; `zelto projects` lists what is", slug);
  const std::uint64_t count = project->claim_count + project->linked_count;
  const std::string_view noun = count == 1 ? "fact" : "facts";
  if (before && *before != count) return fmt::format("{}: {} {} (was {})", project->label, count, noun, *before);
  return fmt::format("{}: {} {}", project->label, count, noun);
}

std::expected<void, std::string> check_merge_folds(std::string_view keep, std::span<const std::string> folds) {
  std::set<std::string_view> seen;
  for (const std::string& fold : folds) {
    if (fold == keep) return std::unexpected(fmt::format("merge: {} is the program to keep", fold));
    if (!seen.insert(fold).second) return std::unexpected(fmt::format("merge: {} is listed twice", fold));
  }
  return {};
}

}  // namespace zelto::cli
