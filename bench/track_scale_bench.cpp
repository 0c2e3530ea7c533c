// `zelto --keyless track "Harbor rollout"` at two ledger sizes in one run, the real
// binary run as a child the way a user runs it:
//   zelto_track_scale_bench [ZELTO [SMALL LARGE [LEDGER_DIR]]]
// (defaults: the zelto of this build, 100000 and 1000000 rows). For each size a harbor
// ledger (a tenth of the rows from mails through the ingest door, the rest commitment
// claims) is written, and the command runs once on a fresh copy of it (the act changes
// the ledger): its wall time and peak resident memory beside the ledger file's size.
// With LEDGER_DIR the generated ledgers are kept there as harbor-<rows>/ and reused by
// later runs, and each answer is kept beside them as track-<rows>.out. Prints one JSON
// line per size with the peak memory over the ledger's bytes, then one with the time
// and memory of the large size over the small.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/tool_child.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The ledger folder of `rows` rows: kept under `ledgers` when given (and written only
// when absent there), else written under `root`.
fs::path harbor_ledger(const fs::path& ledgers, const fs::path& root, std::size_t rows) {
  if (ledgers.empty()) {
    zelto_bench::write_harbor_ledger_folder(root / "harbor", rows);
    return root / "harbor";
  }
  const fs::path kept = ledgers / fmt::format("harbor-{}", rows);
  if (!fs::exists(kept / "log.jsonl")) {
    fs::remove_all(kept);
    zelto_bench::write_harbor_ledger_folder(kept, rows);
  }
  return kept;
}

json::object measure(const std::string& zelto, std::size_t rows, const fs::path& ledgers) {
  std::string root_text = (fs::temp_directory_path() / "zelto-track-bench-XXXXXX").string();
  if (::mkdtemp(root_text.data()) == nullptr) zelto_bench::tool_child_fail("mkdtemp");
  const fs::path root(root_text);
  const fs::path source = harbor_ledger(ledgers, root, rows);
  const fs::path work = root / "w";
  fs::create_directories(work / "kl");
  fs::copy(source, work / "kl", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const std::uintmax_t ledger_bytes = fs::file_size(work / "kl" / "log.jsonl");
  fs::create_directories(root / "home");

  const std::vector<std::string> args{zelto,   "--work-dir", work.string(), "--state-db",   (root / "s.db").string(),
                                      "--keyless", "--quiet", "track",       "Harbor rollout"};
  const fs::path out = root / "track.out";
  const zelto_bench::ToolRan track =
      zelto_bench::run_tool_child(args, zelto_bench::tool_child_environment(root), out, root / "track.err");
  const std::uintmax_t answer_bytes = fs::file_size(out);
  if (!ledgers.empty()) {
    fs::copy_file(out, ledgers / fmt::format("track-{}.out", rows), fs::copy_options::overwrite_existing);
  }
  fs::remove_all(root);

  return json::object{{"rows", rows},
                      {"ledger_bytes", ledger_bytes},
                      {"track_ms", track.wall_ms},
                      {"track_peak_kb", track.peak_kb},
                      {"track_answer_bytes", answer_bytes},
                      {"track_peak_over_ledger", static_cast<double>(track.peak_kb) * 1024 / ledger_bytes}};
}

}  // namespace

int main(int argc, char** argv) {
  const zelto_bench::ToolBenchArgs args = zelto_bench::tool_bench_args(argc, argv, ZELTO_CLI_BINARY, 100000, 1000000);
  if (!args.folder.empty()) fs::create_directories(args.folder);
  json::object a = measure(args.zelto, args.small, args.folder);
  fmt::print("{}\n", json::serialize(a));
  std::fflush(stdout);
  json::object b = measure(args.zelto, args.large, args.folder);
  fmt::print("{}\n", json::serialize(b));
  auto over = [&](const char* name) {
    return b.at(name).to_number<double>() / std::max(1e-9, a.at(name).to_number<double>());
  };
  fmt::print("{}\n", json::serialize(json::object{{"ratios_large_over_small",
                                                   json::object{{"rows", over("rows")},
                                                                {"ledger_bytes", over("ledger_bytes")},
                                                                {"track_ms", over("track_ms")},
                                                                {"track_peak_kb", over("track_peak_kb")}}}}));
  return 0;
}
