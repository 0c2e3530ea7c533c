// The command-line tool's output layer: the JSON writer in its compact and pretty forms
// on generated served views of about 5 MB and 20 MB of compact text (both must grow
// linearly, and the pretty form stay within 1.5 times the compact one's time), the
// table printer on 10k and 100k rows into an output that drops what it gets, and the
// briefing's host on the same views.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "bench/null_output.hpp"
#include "app/src/bin/zelto/briefing/briefing.hpp"
#include "app/src/bin/zelto/output/text_output.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/runtime/runtime.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace js = ovik_kl::js;
namespace json = boost::json;

using zelto_bench::NullOutput;

// One note and one subject article of a few elements: flat texts and nested objects,
// as a mailbox's view holds them.
void add_view_unit(d2::ServedView& view, std::size_t i) {
  view.notes.push_back(d2::SurfaceNote{fmt::format("d2:note:{}", i), fmt::format("Harbor note {}", i),
                                       fmt::format("The quay works of week {} move to the north basin; "
                                                   "Zoë confirms the crane \"B\" for Tuesday.\nBudget line {}.",
                                                   i % 52, i),
                                       {fmt::format("d2:artifact:{}", i), fmt::format("d2:artifact:{}", i + 1)}});
  d2::SurfaceSubjectArticle article;
  article.id = fmt::format("d2:subject:{}", i);
  article.slug = fmt::format("harbor-{}", i);
  article.label = fmt::format("Harbor section {}", i);
  article.kinds = {"project", "place"};
  article.realm_status = "member";
  for (int e = 0; e < 3; ++e) {
    json::object element;
    element["kind"] = e == 0 ? "heading" : "bullet";
    element["text"] = fmt::format("Element {} of section {}: the pier opens in May", e, i);
    element["claim_refs"] = json::array{json::value(fmt::format("d2:claim:{}-{}", i, e)), json::value(0.5 * e)};
    article.elements.emplace_back(std::move(element));
  }
  article.uncovered = {fmt::format("d2:claim:{}-x", i)};
  view.subject_articles.push_back(std::move(article));
}

// A view whose compact text is about `target_bytes` long.
d2::ServedView generated_served_view(std::size_t target_bytes) {
  d2::ServedView sample;
  constexpr std::size_t kSampleUnits = 64;
  for (std::size_t i = 0; i < kSampleUnits; ++i) add_view_unit(sample, i);
  const std::size_t unit_bytes = js::compact_json_text(d2::served_view_json(sample)).size() / kSampleUnits;
  d2::ServedView view;
  const std::size_t units = target_bytes / (unit_bytes == 0 ? 1 : unit_bytes);
  for (std::size_t i = 0; i < units; ++i) add_view_unit(view, i);
  view.article_count = view.articles.size();
  return view;
}

json::object generated_view(std::size_t target_bytes) { return d2::served_view_json(generated_served_view(target_bytes)); }

template <bool kPretty>
void BM_ViewJsonWriter(benchmark::State& state) {
  const json::value view = generated_view(static_cast<std::size_t>(state.range(0)) << 20);
  std::size_t bytes = 0;
  // One buffer for every run, as the writer's own cost is measured: a fresh one would
  // add the heap's growth of a buffer of tens of megabytes, which varies with the heap.
  std::string text;
  for (auto _ : state) {
    text.clear();
    if constexpr (kPretty) {
      js::append_pretty_json(text, view);
    } else {
      js::append_compact_json(text, view);
    }
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_ViewJsonWriter<false>)->Name("BM_ViewJsonCompact_MB")->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewJsonWriter<true>)->Name("BM_ViewJsonPretty_MB")->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_PrintTableRows(benchmark::State& state) {
  std::vector<zelto::cli::TableRow> rows;
  const auto count = static_cast<std::size_t>(state.range(0));
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    rows.push_back({"note", fmt::format("d2:note:{}", i), "body",
                    fmt::format("The quay works of week {} move to the north basin; Zoë confirms the crane", i)});
  }
  std::size_t printed = 0;
  for (auto _ : state) {
    NullOutput output;
    zelto::cli::print_table(output, {"kind", "id", "field", "snippet"}, rows, 100);
    printed = output.bytes();
    benchmark::DoNotOptimize(printed);
  }
  state.counters["text_bytes"] = static_cast<double>(printed);
  state.SetItemsProcessed(static_cast<std::int64_t>(count) * state.iterations());
}
BENCHMARK(BM_PrintTableRows)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// `zelto --json briefing`'s host on generated views of 5 MB and 20 MB, with a stub node
// that reads all of its input and prints []: writing the script, spawning the child,
// feeding it the view while draining its output, and reading its answer. The time
// should grow with the view's size and no more.
void BM_BriefingHost_MB(benchmark::State& state) {
  ovik_kl::testing::TempDir dir;
  const std::filesystem::path node = dir.path() / "node";
  {
    std::ofstream script(node);
    script << "#!/bin/sh\ncat > /dev/null\nprintf '[]'\n";
  }
  std::filesystem::permissions(node, std::filesystem::perms::owner_all);
  const d2::ServedView view = generated_served_view(static_cast<std::size_t>(state.range(0)) << 20);
  const std::size_t view_bytes = js::compact_json_text(d2::served_view_json(view)).size();
  ovik_kl::engine::BlockingPool pool(2);
  zelto::cli::BriefingSystem system{.node = {.node_bin = node.string(), .path = ""},
                                    .temp_dir = dir.path(),
                                    .clock = [] { return std::int64_t{1780480800000}; }};
  for (auto _ : state) {
    NullOutput output;
    zelto::cli::BriefingViewReader read_view =
        [&view]() -> boost::asio::awaitable<std::expected<d2::ServedView, std::string>> { co_return view; };
    boost::asio::io_context io;
    std::optional<std::expected<void, std::string>> done;
    boost::asio::co_spawn(io,
                          zelto::cli::run_briefing({.json = true}, std::move(read_view), dir.path() / "s.db", output,
                                                   pool, system),
                          [&done](std::exception_ptr fault, std::expected<void, std::string> result) {
                            done = fault ? std::unexpected(std::string("the briefing ended on a fault")) : result;
                          });
    io.run();
    if (!done || !*done) state.SkipWithError(done ? done->error().c_str() : "the briefing did not end");
  }
  state.counters["view_bytes"] = static_cast<double>(view_bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(view_bytes) * state.iterations());
}
BENCHMARK(BM_BriefingHost_MB)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
