// `zelto ingest` of a generated mailbox with an instant loopback model, the real binary
// run as a child the way a user runs it, at two mailbox sizes in one run:
//   zelto_tool_read_bench [ZELTO [SMALL LARGE [ROUNDS]]]   (defaults 1000, 5000 and 3)
// The mailbox is the resume mailbox of the read's tests (threads of four mails, a new
// person and a promise in every mail), taken into a fresh ledger in batches as the
// command takes an ingest file; the model answers the read's three stages from the mails
// of each prompt at once, so what the command waits for beyond its own CPU is its own
// scheduling: the door's hand-offs, the model-call slots, the follow-up wait, the start
// and the stop. Prints one JSON line per run (wall time, CPU time, wall over CPU, the
// read's calls, the machine's load before and after) and one per size with the median,
// the least and the largest wall over CPU of its rounds.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/src/bin/zelto/tests/support/resume_model.hpp"
#include "bench/process_cpu.hpp"
#include "bench/sample_figures.hpp"
#include "bench/tool_child.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/engine/tests/support/resume_mailbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace cli_testing = zelto::cli::testing;
namespace engine_testing = ovik_kl::engine::testing;

std::size_t line_count(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

struct Round {
  double wall_s = 0;
  double cpu_s = 0;
};

Round run_once(const std::string& zelto, const fs::path& mail_file, std::size_t mails, int round) {
  std::string root_text = (fs::temp_directory_path() / "zelto-tool-read-bench-XXXXXX").string();
  if (::mkdtemp(root_text.data()) == nullptr) zelto_bench::tool_child_fail("mkdtemp");
  const fs::path root(root_text);
  fs::create_directories(root / "home");

  zelto::testing::FakeHttpServer model;
  std::atomic<std::size_t> other_calls{0};
  model.set_responder([&other_calls](const zelto::testing::RecordedRequest& request) {
    std::optional<zelto::testing::ScriptedAnswer> reply =
        cli_testing::resume_model_answer(request, engine_testing::resume_answer);
    if (!reply) {
      ++other_calls;
      return std::optional(cli_testing::resume_model_refusal());
    }
    return reply;
  });

  const std::vector<std::string> args{zelto,     "--work-dir", (root / "w").string(), "--state-db",
                                      (root / "s.db").string(), "--quiet", "ingest", mail_file.string(),
                                      "--handle", std::string(engine_testing::kResumeOwner)};
  const double load_before = zelto_bench::load_average();
  const zelto_bench::ToolRan ran = zelto_bench::run_tool_child(
      args, zelto_bench::tool_child_environment(root, {"AI_HOST=" + model.url("")}), root / "ingest.out",
      root / "ingest.err");
  const double load_after = zelto_bench::load_average();
  const std::size_t rows = line_count(root / "w" / "kl" / "log.jsonl");
  const std::size_t calls = model.request_count();
  fs::remove_all(root);

  const Round measured{.wall_s = ran.wall_ms / 1000, .cpu_s = ran.user_s + ran.system_s};
  fmt::print("{}\n", json::serialize(json::object{{"name", fmt::format("tool_read_{}_mails", mails)},
                                                  {"round", round},
                                                  {"wall_s", measured.wall_s},
                                                  {"user_s", ran.user_s},
                                                  {"system_s", ran.system_s},
                                                  {"wall_per_cpu", measured.wall_s / measured.cpu_s},
                                                  {"model_calls", calls},
                                                  {"refused_calls", other_calls.load()},
                                                  {"ledger_rows", rows},
                                                  {"peak_kb", ran.peak_kb},
                                                  {"load_before", load_before},
                                                  {"load_after", load_after},
                                                  {"cores", std::thread::hardware_concurrency()}}));
  std::fflush(stdout);
  return measured;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string zelto = argc > 1 ? std::string(argv[1]) : std::string(ZELTO_CLI_BINARY);
  const std::size_t small = argc > 2 ? std::stoul(argv[2]) : 1000;
  const std::size_t large = argc > 3 ? std::stoul(argv[3]) : 5000;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

  std::string folder_text = (fs::temp_directory_path() / "zelto-tool-read-mails-XXXXXX").string();
  if (::mkdtemp(folder_text.data()) == nullptr) zelto_bench::tool_child_fail("mkdtemp");
  const fs::path folder(folder_text);
  for (const std::size_t mails : {small, large}) {
    const fs::path mail_file = folder / fmt::format("mails-{}.jsonl", mails);
    std::ofstream(mail_file, std::ios::binary) << cli_testing::resume_ingest_text(mails, engine_testing::resume_mail);
    std::vector<double> ratios;
    std::vector<double> walls;
    std::vector<double> cpus;
    for (int round = 0; round < rounds; ++round) {
      const Round measured = run_once(zelto, mail_file, mails, round);
      ratios.push_back(measured.wall_s / measured.cpu_s);
      walls.push_back(measured.wall_s);
      cpus.push_back(measured.cpu_s);
    }
    fmt::print("{}\n", json::serialize(json::object{{"name", fmt::format("tool_read_{}_mails", mails)},
                                                    {"rounds", rounds},
                                                    {"wall_s", zelto_bench::median(walls)},
                                                    {"cpu_s", zelto_bench::median(cpus)},
                                                    {"wall_per_cpu", zelto_bench::median(ratios)},
                                                    {"wall_per_cpu_least", *std::min_element(ratios.begin(), ratios.end())},
                                                    {"wall_per_cpu_most", *std::max_element(ratios.begin(), ratios.end())},
                                                    {"load", zelto_bench::load_average()}}));
    std::fflush(stdout);
  }
  fs::remove_all(folder);
  return 0;
}
