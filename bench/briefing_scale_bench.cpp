// `zelto briefing` beside `zelto people` on the same ledger, the real binary run as a
// child the way a user runs it, at two ledger sizes in one run:
//   zelto_briefing_scale_bench [ZELTO [SMALL LARGE [OUT_DIR]]]
// (defaults: the zelto of this build, 100000 and 1000000 rows). For each size a ledger
// of the harbor corpus (a tenth of the rows from mails through the ingest door, the
// rest commitment claims) is written to a fresh folder, and then each command runs
// once: its wall time and its peak resident memory (the child's, or the largest of
// its own children's: wait4's rusage), beside the ledger file's size. With OUT_DIR the
// ledger of each size is written and kept in OUT_DIR/rows-<rows>, the briefing's answer
// as briefing-<rows>.json and the whole served view (`zelto view`) as view-<rows>.json,
// so answers can be compared byte for byte: with another build's, or with the script's
// answer to the whole view. Prints one JSON line per size with the
// briefing's time over people's and its peak memory over the ledger's bytes.

#include <unistd.h>

#include <chrono>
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
using Clock = std::chrono::steady_clock;
using zelto_bench::run_tool_child;
using zelto_bench::ToolRan;

// 2024-06-03 (a Monday) 09:00 UTC: a month after the corpus's mails, after the default
// briefing time, so the stack has a split today and older days behind it.
constexpr std::int64_t kNowMs = 1717405200000;

json::object measure(const std::string& zelto, std::size_t rows, const fs::path& keep) {
  std::string root = (fs::temp_directory_path() / "zelto-briefing-bench-XXXXXX").string();
  if (!keep.empty()) {
    root = (keep / fmt::format("rows-{}", rows)).string();
    fs::remove_all(root);
    fs::create_directories(root);
  } else if (::mkdtemp(root.data()) == nullptr) {
    zelto_bench::tool_child_fail("mkdtemp");
  }
  const fs::path work = fs::path(root) / "w";
  const auto began = Clock::now();
  const std::uintmax_t ledger_bytes = zelto_bench::write_harbor_ledger_folder(work / "kl", rows);
  const double write_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();

  const std::vector<std::string> common{zelto,          "--work-dir", work.string(), "--state-db",
                                        root + "/s.db", "--keyless",  "--quiet",     "--json"};
  auto command = [&](std::vector<std::string> words) {
    std::vector<std::string> args = common;
    args.insert(args.end(), words.begin(), words.end());
    return args;
  };
  const std::vector<std::string> env = zelto_bench::tool_child_environment(root);
  fs::create_directories(fs::path(root) / "home");
  const fs::path people_out = fs::path(root) / "people.out";
  const fs::path briefing_out = fs::path(root) / "briefing.out";
  const ToolRan people = run_tool_child(command({"people"}), env, people_out, fs::path(root) / "people.err");
  const ToolRan briefing = run_tool_child(command({"briefing", "--now-ms", std::to_string(kNowMs)}), env,
                                         briefing_out, fs::path(root) / "briefing.err");
  const std::uintmax_t answer_bytes = fs::file_size(briefing_out);
  if (keep.empty()) {
    fs::remove_all(root);
  } else {
    fs::copy_file(briefing_out, keep / fmt::format("briefing-{}.json", rows), fs::copy_options::overwrite_existing);
    // The whole served view too, for a check of the script's answer to it.
    run_tool_child(command({"view"}), env, keep / fmt::format("view-{}.json", rows), fs::path(root) / "view.err");
  }

  const double ledger = static_cast<double>(ledger_bytes);
  return json::object{{"rows", rows},
                      {"ledger_bytes", ledger_bytes},
                      {"ledger_write_ms", write_ms},
                      {"people_ms", people.wall_ms},
                      {"people_peak_kb", people.peak_kb},
                      {"briefing_ms", briefing.wall_ms},
                      {"briefing_peak_kb", briefing.peak_kb},
                      {"briefing_answer_bytes", answer_bytes},
                      {"briefing_over_people_time", briefing.wall_ms / people.wall_ms},
                      {"briefing_peak_over_ledger", static_cast<double>(briefing.peak_kb) * 1024 / ledger},
                      {"people_peak_over_ledger", static_cast<double>(people.peak_kb) * 1024 / ledger}};
}

}  // namespace

int main(int argc, char** argv) {
  const zelto_bench::ToolBenchArgs args = zelto_bench::tool_bench_args(argc, argv, ZELTO_CLI_BINARY, 100000, 1000000);
  for (const std::size_t rows : {args.small, args.large}) {
    fmt::print("{}\n", json::serialize(measure(args.zelto, rows, args.folder)));
    std::fflush(stdout);
  }
  return 0;
}
