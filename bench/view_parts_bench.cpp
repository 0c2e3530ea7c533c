// The tool's read commands beside the whole-view build, each in a process of its own:
//   zelto_view_parts_bench [ROWS...]   (default 100000 1000000)
// For each size a harbor ledger (the served-view benchmarks' corpus) is written to a real
// file in a temporary folder, and then, in a fresh process each:
// - the open alone: the ledger booted read-only with the d2 surface, as the tool's
//   read-only open does, and nothing else;
// - `health` and `stats` on that open;
// - `people --all`, `commitments` and `projects` (`--json`), each with the whole view
//   (`Engine::view()`, what every read built before) and with the parts it asks for,
//   printed to an output that keeps nothing (the tool's answer goes to its standard
//   output as it is written);
// - the real commands, the `zelto` of this build (`zelto --work-dir ... --json <command>`),
//   which opens the ledger writable under its lock.
// Each prints its wall time and peak memory (wait4's rusage of the child), the machine's
// load average before the first measured step and after the last, and the ratios: part
// against whole, peak memory against the ledger file, health and stats against the open.
// One more process checks that every printer's answer from the parts is the whole view's,
// byte for byte.
// `zelto_view_parts_bench --ledger ROWS FOLDER` only writes the ledger folder, for a
// profiler to run the steps on (`--step FOLDER part commitments`).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/src/bin/zelto/commands/commitments.hpp"
#include "app/src/bin/zelto/engine/engine.hpp"
#include "app/src/bin/zelto/commands/people.hpp"
#include "app/src/bin/zelto/commands/read_answers.hpp"
#include "bench/null_output.hpp"
#include "bench/process_cpu.hpp"
#include "bench/tool_child.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/engine/engine.hpp"

namespace {

using zelto_bench::load_average;
namespace d2 = ovik_kl::d2;
namespace fs = std::filesystem;
namespace json = boost::json;

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "view parts bench: {}\n", why);
  std::_Exit(2);
}

/// An output that keeps what it gets, for the byte-for-byte check.
class KeptOutput final : public zelto::cli::Output {
 public:
  void out(std::string_view bytes) override { text_ += bytes; }
  void err(std::string_view bytes) override { text_ += bytes; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Listing {
  std::string name;
  d2::ServedParts parts;
  std::function<void(zelto::cli::Output&, const d2::EngineView&)> print;
};

const std::vector<Listing>& listings() {
  using namespace zelto::cli;
  static const std::vector<Listing> all{
      {"people", people_listing_parts(),
       [](Output& out, const d2::EngineView& view) { print_people(out, view.view, false, true); }},
      {"people --all", people_listing_parts(),
       [](Output& out, const d2::EngineView& view) { print_people(out, view.view, true, true); }},
      {"commitments", commitments_listing_parts(true),
       [](Output& out, const d2::EngineView& view) { print_commitments(out, view.view, false, true); }},
      {"commitments --asks", commitments_listing_parts(true),
       [](Output& out, const d2::EngineView& view) { print_commitments(out, view.view, true, true); }},
      {"projects", {d2::ServedPart::projects},
       [](Output& out, const d2::EngineView& view) { print_projects(out, view.view, false, true); }},
      {"projects --proposed", {d2::ServedPart::projects},
       [](Output& out, const d2::EngineView& view) { print_projects(out, view.view, true, true); }},
  };
  return all;
}

std::shared_ptr<ovik_kl::engine::Engine> open_engine(const fs::path& folder) {
  auto engine = zelto::cli::open_knowledge_layer_read_only(folder);
  if (!engine) fail("open: " + engine.error());
  return std::move(*engine);
}

/// The whole view as every read built it before (through the view replica), or the
/// parts as the tool's view job builds them.
d2::EngineView view_of(ovik_kl::engine::Engine& engine, d2::ServedParts parts) {
  auto view = parts.whole() ? engine.view() : engine.view_in_place(parts);
  if (!view) fail("view: " + view.error().display());
  return std::move(*view);
}

/// One measured step, in this (child) process: "open", "health", "stats", or "whole" or
/// "part" with a listing's name.
int run_step(const fs::path& folder, std::string_view step, std::string_view listing_name) {
  std::shared_ptr<ovik_kl::engine::Engine> engine = open_engine(folder);
  if (step == "open") return 0;
  if (step == "health") return engine->health() ? 0 : 1;
  if (step == "stats") return engine->stats() ? 0 : 1;
  for (const Listing& listing : listings()) {
    if (listing.name != listing_name) continue;
    // It keeps none of what it gets, as the tool's standard output holds none of what
    // it writes.
    zelto_bench::NullOutput out;
    listing.print(out, view_of(*engine, step == "whole" ? d2::ServedParts::all() : listing.parts));
    return out.bytes() == 0 ? 1 : 0;
  }
  fail(fmt::format("no step {} {}", step, listing_name));
}

/// Every listing's answer from its parts against the whole view's, and the view and the
/// search, which ask for every part they print.
int run_compare(const fs::path& folder) {
  std::shared_ptr<ovik_kl::engine::Engine> engine = open_engine(folder);
  const d2::EngineView whole = view_of(*engine, d2::ServedParts::all());
  json::object equal;
  for (const Listing& listing : listings()) {
    KeptOutput from_whole;
    KeptOutput from_parts;
    listing.print(from_whole, whole);
    listing.print(from_parts, view_of(*engine, listing.parts));
    equal.emplace(listing.name, from_whole.text() == from_parts.text());
  }
  fmt::print("{}\n", json::serialize(equal));
  return 0;
}

struct Measured {
  double wall_s = 0;
  double peak_mb = 0;
};

/// Runs `args` in a child (this program itself unless the first is another) and waits for
/// it: its wall time and peak resident memory.
Measured measure(const fs::path& root, std::vector<std::string> args) {
  if (args.front().starts_with("--")) args.insert(args.begin(), fs::read_symlink("/proc/self/exe").string());
  const zelto_bench::ToolRan ran =
      zelto_bench::run_tool_child(args, zelto_bench::tool_child_environment(root), root / "step.out", root / "step.err");
  return Measured{ran.wall_ms / 1000.0, static_cast<double>(ran.peak_kb) / 1024.0};
}

json::object figures(const Measured& m) {
  return json::object{{"wall_s", m.wall_s}, {"peak_mb", m.peak_mb}};
}

double round3(double value) { return static_cast<double>(static_cast<long long>(value * 1000 + 0.5)) / 1000; }

void measure_size(std::size_t rows) {
  std::string root_text = (fs::temp_directory_path() / "zelto-view-parts-XXXXXX").string();
  if (::mkdtemp(root_text.data()) == nullptr) fail("mkdtemp");
  const fs::path root = root_text;
  const fs::path folder = root / "kl";
  const std::string ledger = folder.string();
  const double file_mb = static_cast<double>(zelto_bench::write_harbor_ledger_folder(folder, rows)) / (1024.0 * 1024.0);
  const std::vector<std::string> tool{ZELTO_CLI_BINARY, "--work-dir", root.string(), "--state-db",
                                      (root / "zelto-state.db").string(), "--keyless", "--quiet", "--json"};
  auto tool_run = [&](const std::vector<std::string>& words) {
    std::vector<std::string> args = tool;
    args.insert(args.end(), words.begin(), words.end());
    return measure(root, args);
  };
  // The tool's first writable open may add rows of its own: it goes first, unmeasured.
  tool_run({"health"});
  const double load_before = load_average();

  const Measured open = measure(root, {"--step", ledger, "open"});
  json::object out{{"rows", rows}, {"file_mb", round3(file_mb)}, {"open", figures(open)}};
  json::object ratios;
  for (std::string_view step : {"health", "stats"}) {
    const Measured m = measure(root, {"--step", ledger, std::string(step)});
    out.emplace(step, figures(m));
    ratios.emplace(fmt::format("{} wall/open", step), round3(m.wall_s / open.wall_s));
    ratios.emplace(fmt::format("{} peak/open", step), round3(m.peak_mb / open.peak_mb));
  }
  for (std::string_view name : {"people --all", "commitments", "projects"}) {
    const Measured whole = measure(root, {"--step", ledger, "whole", std::string(name)});
    const Measured part = measure(root, {"--step", ledger, "part", std::string(name)});
    out.emplace(fmt::format("{} whole view", name), figures(whole));
    out.emplace(fmt::format("{} parts", name), figures(part));
    ratios.emplace(fmt::format("{} wall parts/whole", name), round3(part.wall_s / whole.wall_s));
    ratios.emplace(fmt::format("{} peak parts/whole", name), round3(part.peak_mb / whole.peak_mb));
    ratios.emplace(fmt::format("{} peak parts/file", name), round3(part.peak_mb / file_mb));
    ratios.emplace(fmt::format("{} peak whole/file", name), round3(whole.peak_mb / file_mb));
  }
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"health"}, {"stats"}, {"people", "--all"}, {"commitments"}, {"projects"}}) {
    const Measured m = tool_run(words);
    const std::string name = fmt::format("zelto {}", fmt::join(words, " "));
    out.emplace(name, figures(m));
    ratios.emplace(name + " peak/file", round3(m.peak_mb / file_mb));
    if (words.front() == "health" || words.front() == "stats") {
      ratios.emplace(name + " wall/open", round3(m.wall_s / open.wall_s));
    }
  }
  measure(root, {"--compare", ledger});
  std::ifstream compared(root / "step.out");
  std::string same;
  std::getline(compared, same);
  out.emplace("load", json::array{load_before, load_average()});
  out.emplace("ratios", std::move(ratios));
  out.emplace("same_answers", json::parse(same));
  fmt::print("{}\n", json::serialize(out));
  std::fflush(stdout);
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--step") == 0) return run_step(argv[2], argv[3], argc > 4 ? argv[4] : "");
  if (argc == 3 && std::strcmp(argv[1], "--compare") == 0) return run_compare(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--ledger") == 0) {
    zelto_bench::write_harbor_ledger_folder(argv[3], std::stoul(argv[2]));
    return 0;
  }
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  for (std::size_t rows : sizes) measure_size(rows);
  return 0;
}
