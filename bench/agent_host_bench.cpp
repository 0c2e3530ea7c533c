// Agent access through a real socket client against a running host, at two ledger sizes:
//   zelto_agent_host_bench [--ledgers DIR] [--runs N] [--calls N] [--host-cpus LIST] [--rss-limit-mb MB]
//                          [ROWS...]
// (defaults: /var/tmp/zelto-agent-host-bench, 3 runs, 50 calls a tool, cores 0-3, 6144 MB,
// 100000 1000000 rows). The ledger of each size is the growing mailbox read by its scripted
// model (people who write, the people they name, their commitments; 50 projects the owner
// tracks, one of which one mail in ten names in its promise; one mail in a hundred also
// mentions the drydock), its subjects' records folded after the read, written once into
// DIR/mailbox-projects-<rows> and reused by later runs.
//
// The host is this program again (`--serve FOLDER DATA`) in a process of its own, pinned
// with `taskset -c LIST`: the engine opened on the kept ledger as the program opens one,
// the program's tool bodies on a blocking pool and its accept loop on the agent socket,
// run by a thread a core (the program's runtime sizes). The one seam is the rate
// bucket's clock, two seconds on at every reading, so the bucket never runs dry. The
// clients are threads of this process on the other cores, speaking the MCP line protocol.
//
// Each run starts a fresh host and prints one JSON line with:
// - the first `Engine::view` of the same ledger in a process of its own on the same cores
//   (`--first-view FOLDER`), and the first tools/call after the host's start;
// - the host's resident memory once open, and idle with its view held after the few calls
//   that find the other calls' arguments (VmRSS of /proc/<pid>/status), over the ledger
//   file's bytes;
// - the peak (VmHWM, reset through clear_refs just before) during the first unfiltered
//   `list_commitments`, right after the idle reading, over it in answer lines;
// - p50 and p99 of `get_source`, `find_contact`, `list_projects`, `get_project` (of a
//   tracked project), `list_commitments` (no filter) and `search` of "drydock", one client,
//   CALLS calls each;
// - the calls a second of one client and of eight clients at once, each calling the small
//   reads (get_source, find_contact, list_projects, get_project) in turn for 5 s, their
//   ratio, and how many cores the host kept busy meanwhile (its CPU time over the wall
//   time: a host that serialised its calls would keep about one busy for eight clients).
// The host is killed when its resident memory passes the limit (the run then says so),
// so a run cannot take the shared machine's memory. After the runs one JSON line per size
// gives each figure's median and spread over the runs beside its target.
//   zelto_agent_host_bench --ledger ROWS FOLDER   only writes a ledger folder.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/src/agent/agent_server.hpp"
#include "app/src/agent/agent_socket.hpp"
#include "app/src/agent/stop_signal.hpp"
#include "app/src/agent/tests/support/agent_server_harness.hpp"
#include "app/src/agent/tools/agent_tools.hpp"
#include "app/src/agent/tools/tool_router.hpp"
#include "bench/agent_line_client.hpp"
#include "bench/growth_mailbox.hpp"
#include "bench/process_cpu.hpp"
#include "bench/sample_figures.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/follow_up/read_services.hpp"
#include "kl/d2/follow_up/record_fold.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/engine/engine.hpp"
#include "kl/engine/tests/support/still_engine.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;
namespace agent = zelto::agent;
namespace d2 = ovik_kl::d2;
using Clock = std::chrono::steady_clock;
using zelto_bench::LineClient;

[[noreturn]] void fail(std::string_view why) {
  fmt::print(stderr, "agent host bench: {}\n", why);
  std::exit(1);
}

using zelto_bench::ms_since;

// ---------------------------------------------------------------------------------------
// The ledger.

// The word of the search: one mail in a hundred mentions it, nothing else does.
constexpr std::string_view kRareWord = "drydock";

// The projects the owner tracks; one mail in ten promises for one of them.
constexpr std::size_t kMailboxProjects = 50;

std::string rare_aside(std::size_t mail) {
  return mail % 100 == 7 ? fmt::format("The {} slot for the tug is booked.", kRareWord) : std::string();
}

std::shared_ptr<ovik_kl::engine::Engine> open_ledger(const fs::path& folder,
                                                     std::shared_ptr<ovik_kl::ai::ModelClient> model = nullptr) {
  return ovik_kl::engine::testing::open_engine(
      folder, ovik_kl::engine::testing::still_boot_options(
                  std::make_shared<d2::IngestDoor>(), std::make_shared<ovik_kl::engine::testing::UnsyncedOps>(),
                  std::move(model)));
}

// Mails ingested and read in rounds until the ledger holds at least `rows` rows; each
// round is sized from the rows a mail has made so far. Gives the mails written.
std::size_t write_mailbox_ledger(const fs::path& folder, std::size_t rows) {
  fs::create_directories(folder);
  auto model = std::make_shared<zelto_bench::GrowthModel>();
  auto engine = open_ledger(folder, model);
  std::optional<ovik_kl::ai::WorkerConfig> worker;
  engine->engine_lock_run([&](ovik_kl::core::KlRuntime& held) { worker = ovik_kl::ai::make_worker(held); });
  if (!worker) fail("no worker for the scripted model");
  std::size_t mails = 0;
  std::uint64_t count = 0;
  std::size_t round = 2000;
  const auto began = Clock::now();
  while (count < rows) {
    for (std::size_t start = mails; start < mails + round; start += 200) {
      d2::IngestBatch batch;
      batch.source = "gmail";
      batch.owner_handles = {"owner@example.com"};
      for (std::size_t n = start; n < std::min(mails + round, start + 200); ++n) {
        batch.mails.push_back(zelto_bench::growth_mail(n, rare_aside(n)));
      }
      if (start == 0) batch.tracked_projects = zelto_bench::tracked_growth_projects();
      if (!engine->ingest_batch(batch)) fail("ingest");
    }
    mails += round;
    asio::io_context io;
    auto start = d2::start_read_operation(d2::make_read_operations());
    auto finished = asio::co_spawn(io, start(engine, *worker, {}), asio::use_future);
    {
      ovik_kl::engine::AsyncThreadScope scope(io.get_executor());
      io.run();
    }
    if (auto outcome = finished.get(); !outcome) fail("the read failed: " + outcome.error());
    engine->engine_lock_run([&](ovik_kl::core::KlRuntime& held) { count = held.log->count(); });
    fmt::print(stderr, "ledger {}: {} mails read, {} rows, {:.0f} s\n", folder.string(), mails, count,
               ms_since(began) / 1000);
    if (count >= rows) {
      // The subjects' records, as the program's follow-ups fold them after a read: the
      // subjects get_project serves.
      engine->engine_lock_run([&](ovik_kl::core::KlRuntime& held) {
        auto folded = d2::record_fold(held, d2::RecordFoldOptions{});
        if (!folded) fail("the record fold failed: " + folded.error().display());
        count = held.log->count();
      });
      fmt::print(stderr, "ledger {}: subject records folded, {} rows, {:.0f} s\n", folder.string(), count,
                 ms_since(began) / 1000);
      break;
    }
    const double per_mail = static_cast<double>(count) / static_cast<double>(mails);
    if (count < rows) {
      round = std::clamp<std::size_t>(static_cast<std::size_t>(static_cast<double>(rows - count) / per_mail) + 1, 200,
                                      20000);
      round = (round + 199) / 200 * 200;
    }
  }
  return mails;
}

struct KeptLedger {
  fs::path folder;
  std::uintmax_t bytes = 0;
  std::uint64_t rows = 0;
  std::size_t mails = 0;
};

// The kept ledger of `rows` rows under `ledgers`: written (into a partial folder, renamed
// when whole) only when absent.
KeptLedger kept_ledger(const fs::path& ledgers, std::size_t rows) {
  KeptLedger kept{.folder = ledgers / fmt::format("mailbox-projects-{}", rows)};
  const fs::path about = kept.folder / "mails.txt";
  if (!fs::exists(about)) {
    const fs::path partial = ledgers / fmt::format("mailbox-projects-{}.partial", rows);
    fs::remove_all(partial);
    const std::size_t mails = write_mailbox_ledger(partial, rows);
    std::ofstream(partial / "mails.txt") << mails << "\n";
    fs::remove_all(kept.folder);
    fs::rename(partial, kept.folder);
  }
  std::ifstream(about) >> kept.mails;
  kept.bytes = fs::file_size(kept.folder / "log.jsonl");
  std::ifstream log(kept.folder / "log.jsonl");
  std::string line;
  while (std::getline(log, line)) ++kept.rows;
  return kept;
}

// ---------------------------------------------------------------------------------------
// The host (`--serve`) and the first view (`--first-view`), each in a process of its own.

int serve_main(const fs::path& folder, const fs::path& data) {
  // The program's runtime in its sizes: a worker thread a core, a blocking pool of at
  // least eight.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  auto pool = std::make_shared<ovik_kl::engine::BlockingPool>(std::max(8u, cores));
  const auto began = Clock::now();
  std::shared_ptr<ovik_kl::engine::Engine> engine = open_ledger(folder);
  const double open_ms = ms_since(began);

  agent::AgentToolSeams seams;
  seams.monotonic_now = [readings = std::make_shared<std::atomic<std::int64_t>>(0)] {
    return Clock::time_point{} + std::chrono::hours(1) + std::chrono::seconds(2) * ++*readings;
  };
  seams.engine_for = [engine](const zelto::kl::KlApp&)
      -> std::expected<std::shared_ptr<agent::AgentEngine>, zelto::kl::KlAgentUnavailable> {
    return agent::agent_engine_over(engine);
  };
  std::shared_ptr<agent::ToolBodies> bodies = agent::agent_tool_bodies(pool, std::move(seams));
  fs::create_directories(data);
  agent::testing::RunningAgentServer server(
      agent::agent_socket_path(data), static_cast<std::uint32_t>(::getuid()),
      [bodies](std::shared_ptr<agent::AgentServerContext> context, agent::StopSignal stop) {
        return agent::tool_router(std::move(context), std::move(stop), bodies);
      },
      {}, cores);
  fmt::print("ready {:.1f}\n", open_ms);
  std::fflush(stdout);
  // Serves until the bench closes the other end of standard input.
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

int first_view_main(const fs::path& folder) {
  const auto began = Clock::now();
  std::shared_ptr<ovik_kl::engine::Engine> engine = open_ledger(folder);
  const double open_ms = ms_since(began);
  const auto viewing = Clock::now();
  auto view = engine->view();
  const double view_ms = ms_since(viewing);
  if (!view) fail("first view: " + view.error().display());
  fmt::print("first-view {:.1f} {:.1f}\n", open_ms, view_ms);
  std::fflush(stdout);
  std::_Exit(0);
}

// ---------------------------------------------------------------------------------------
// The bench's side.

struct Child {
  pid_t pid = -1;
  int input = -1;   // the child's standard input, written here
  int output = -1;  // the child's standard output, read here
};

Child spawn_pinned(const std::string& cpus, const std::vector<std::string>& args, const fs::path& err) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> all{"taskset", "-c", cpus};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Child child;
  if (::posix_spawnp(&child.pid, "taskset", &actions, nullptr, argv.data(), environ) != 0) fail("cannot run taskset");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.input = in[1];
  child.output = out[0];
  return child;
}

std::string read_child_line(const Child& child) {
  std::string line;
  char byte = 0;
  while (::read(child.output, &byte, 1) == 1 && byte != '\n') line += byte;
  return line;
}

void end_child(Child& child) {
  ::close(child.input);
  ::close(child.output);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  child.pid = -1;
}

long status_kb(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Watches the host's resident memory every 10 ms and kills it past the limit.
class MemoryWatch {
 public:
  MemoryWatch(pid_t pid, long limit_kb)
      : thread_([this, pid, limit_kb] {
          while (!done_) {
            const long rss = status_kb(pid, "VmRSS:");
            if (rss > limit_kb) {
              killed_ = true;
              ::kill(pid, SIGKILL);
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~MemoryWatch() {
    done_ = true;
    thread_.join();
  }
  bool killed() const { return killed_; }

 private:
  std::atomic<bool> done_ = false;
  std::atomic<bool> killed_ = false;
  std::thread thread_;
};

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5)];
}

struct Call {
  std::string tool;
  std::string arguments;
};

struct Answered {
  std::string line;
  double ms = 0;
  bool ok = false;
};

Answered call(LineClient& client, int id, const Call& request) {
  const std::string line = agent::testing::tools_call_line(id, request.tool, request.arguments);
  const auto began = Clock::now();
  client.send(line);
  Answered answered{.line = client.read_line()};
  answered.ms = ms_since(began);
  answered.ok = answered.line.find(R"("isError":false)") != std::string::npos;
  return answered;
}

json::object structured(const Answered& answered) {
  json::value message = json::parse(answered.line);
  const json::value* content = message.at("result").as_object().if_contains("structuredContent");
  if (content == nullptr || !content->is_object()) fail("no structured content: " + answered.line.substr(0, 300));
  return content->as_object();
}

struct RunOptions {
  std::string host_cpus = "0-3";
  int calls = 50;
  long rss_limit_kb = 6144L * 1024;
  fs::path self;
};

// The CPU seconds (user and system) the process has taken so far, from /proc/<pid>/stat.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Calls/s of `clients` connections at once, each calling `mix` in turn for `seconds`, and
// how many of its cores the host kept busy meanwhile: a host that serialises its calls
// keeps about one busy however many clients call.
json::object throughput(const fs::path& socket, pid_t host, const std::vector<Call>& mix, int clients,
                        double seconds) {
  const double cpu_before = process_cpu_seconds(host);
  std::atomic<std::uint64_t> done = 0;
  std::atomic<std::uint64_t> refused = 0;
  std::vector<std::thread> threads;
  const auto began = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      LineClient client(socket);
      for (int n = 0; ms_since(began) < seconds * 1000; ++n) {
        const Answered answered = call(client, 100 + n, mix[static_cast<std::size_t>(n + c) % mix.size()]);
        ++(answered.ok ? done : refused);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double took = ms_since(began) / 1000;
  return json::object{{"clients", clients},
                      {"calls", done.load()},
                      {"refused", refused.load()},
                      {"calls_per_s", static_cast<double>(done.load()) / took},
                      {"host_busy_cores", (process_cpu_seconds(host) - cpu_before) / took}};
}

json::object run_once(const KeptLedger& ledger, const RunOptions& options, const fs::path& scratch) {
  json::object run;
  run.emplace("load_before", zelto_bench::load_averages_text());
  const fs::path err = scratch / "host.err";

  // The first view, in a process of its own on the host's cores.
  Child viewer = spawn_pinned(options.host_cpus, {options.self.string(), "--first-view", ledger.folder.string()}, err);
  const std::string viewed = read_child_line(viewer);
  end_child(viewer);
  double view_open_ms = 0;
  double first_view_ms = 0;
  if (std::sscanf(viewed.c_str(), "first-view %lf %lf", &view_open_ms, &first_view_ms) != 2) {
    fail("the first view's process said: " + viewed);
  }
  run.emplace("first_view_ms", first_view_ms);

  const fs::path data = scratch / "data";
  fs::remove_all(data);
  Child host =
      spawn_pinned(options.host_cpus, {options.self.string(), "--serve", ledger.folder.string(), data.string()}, err);
  const std::string ready = read_child_line(host);
  double open_ms = 0;
  if (std::sscanf(ready.c_str(), "ready %lf", &open_ms) != 1) fail("the host said: " + ready + "; see " + err.string());
  // taskset runs the host in its own place: the pid is the host's.
  MemoryWatch watch(host.pid, options.rss_limit_kb);
  run.emplace("open_ms", open_ms);
  const long open_rss_kb = status_kb(host.pid, "VmRSS:");
  run.emplace("open_rss_kb", open_rss_kb);

  const fs::path socket = agent::agent_socket_path(data);
  {
    LineClient client(socket);
    int id = 10;
    const Answered first = call(client, ++id, {"list_projects", "{}"});
    if (!first.ok) fail("list_projects: " + first.line.substr(0, 300));
    run.emplace("first_call_ms", first.ms);
    run.emplace("first_call_over_first_view_ms", first.ms - first_view_ms);

    // The arguments of the calls, from the ledger's own answers.
    const Answered searched =
        call(client, ++id, {"search", fmt::format(R"({{"query":"{}","limit":50}})", kRareWord)});
    const json::object found = structured(searched);
    std::string mail;
    for (const json::value& hit : found.at("hits").as_array()) {
      if (hit.at("kind") == "artifact") {
        mail = std::string(hit.at("id").as_string());
        break;
      }
    }
    if (mail.empty()) fail("no mail mentions the search word: " + searched.line.substr(0, 300));
    run.emplace("search_total", found.at("total"));
    const std::string person = zelto_bench::named_person(ledger.mails / 2);
    const Answered contact = call(client, ++id, {"find_contact", fmt::format(R"({{"query":"{}"}})", person)});
    if (structured(contact).at("contacts").as_array().empty()) fail("no contact for " + person);
    // A tracked project of the mailbox for get_project, by its label in list_projects.
    std::string slug;
    const json::object listed_projects = structured(first);
    for (const json::value& project : listed_projects.at("projects").as_array()) {
      if (project.at("label").as_string() == zelto_bench::project_name(7)) {
        slug = std::string(project.at("slug").as_string());
      }
    }
    if (slug.empty()) fail("no tracked project in list_projects: " + first.line.substr(0, 300));
    const Answered project = call(client, ++id, {"get_project", fmt::format(R"({{"slug":"{}"}})", slug)});
    if (!project.ok) fail("get_project: " + project.line.substr(0, 300));
    run.emplace("project_slug", slug);
    run.emplace("project_facts", structured(project).at("facts").as_array().size());

    std::vector<Call> tools{
        {"list_commitments", "{}"},
        {"search", fmt::format(R"({{"query":"{}"}})", kRareWord)},
        {"get_source", fmt::format(R"({{"ref":"{}"}})", mail)},
        {"find_contact", fmt::format(R"({{"query":"{}"}})", person)},
        {"list_projects", "{}"},
        {"get_project", fmt::format(R"({{"slug":"{}"}})", slug)},
    };

    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle_rss_kb = status_kb(host.pid, "VmRSS:");
    run.emplace("idle_rss_kb", idle_rss_kb);
    run.emplace("idle_rss_over_ledger", static_cast<double>(idle_rss_kb) * 1024 / static_cast<double>(ledger.bytes));

    // The first unfiltered list_commitments after the idle reading, its peak reset just
    // before.
    const long before_kb = status_kb(host.pid, "VmRSS:");
    std::ofstream(fmt::format("/proc/{}/clear_refs", host.pid)) << "5\n";
    const Answered listed = call(client, ++id, tools[0]);
    const long peak_kb = status_kb(host.pid, "VmHWM:");
    run.emplace("list_commitments_rss_before_kb", before_kb);
    run.emplace("list_commitments_peak_kb", peak_kb);
    run.emplace("list_commitments_line_bytes", listed.line.size());
    run.emplace("list_commitments_truncated", listed.line.find(R"("truncated")") != std::string::npos);
    // Over the idle host's memory (the target's measure), and over the memory just before
    // the call.
    run.emplace("peak_over_idle_in_lines", static_cast<double>(peak_kb - idle_rss_kb) * 1024 /
                                               static_cast<double>(std::max<std::size_t>(1, listed.line.size())));
    run.emplace("peak_over_settled_in_lines", static_cast<double>(peak_kb - before_kb) * 1024 /
                                                  static_cast<double>(std::max<std::size_t>(1, listed.line.size())));

    json::object latency;
    for (const Call& tool : tools) {
      std::vector<double> took;
      std::size_t bytes = 0;
      for (int n = 0; n < options.calls; ++n) {
        const Answered answered = call(client, ++id, tool);
        if (!answered.ok) fail(tool.tool + ": " + answered.line.substr(0, 300));
        took.push_back(answered.ms);
        bytes = answered.line.size();
      }
      latency.emplace(tool.tool, json::object{{"p50_ms", percentile(took, 0.5)},
                                              {"p99_ms", percentile(took, 0.99)},
                                              {"answer_bytes", bytes}});
    }
    run.emplace("calls_per_tool", options.calls);
    run.emplace("latency", std::move(latency));

    const std::vector<Call> mix(tools.begin() + 2, tools.end());
    json::object one = throughput(socket, host.pid, mix, 1, 5);
    json::object eight = throughput(socket, host.pid, mix, 8, 5);
    run.emplace("eight_over_one_calls_per_s",
                eight.at("calls_per_s").as_double() / std::max(1e-9, one.at("calls_per_s").as_double()));
    run.emplace("one_client", std::move(one));
    run.emplace("eight_clients", std::move(eight));
  }
  run.emplace("host_killed_over_rss_limit", watch.killed());
  end_child(host);
  run.emplace("load_after", zelto_bench::load_averages_text());
  return run;
}

double at_path(const json::object& run, std::initializer_list<std::string_view> path) {
  const json::value* value = nullptr;
  const json::object* object = &run;
  for (std::string_view key : path) {
    value = object->if_contains(key);
    if (value == nullptr) return 0;
    if (value->is_object()) object = &value->as_object();
  }
  return value->to_number<double>();
}

// The median of a figure over the runs, its least and most, and its target.
json::object figure(const std::vector<json::object>& runs, std::initializer_list<std::string_view> path,
                    std::string_view target, double bound, bool at_most = true) {
  std::vector<double> values;
  for (const json::object& run : runs) values.push_back(at_path(run, path));
  if (std::all_of(values.begin(), values.end(), [](double value) { return value == 0; })) {
    return json::object{{"target", target}, {"met", "not measured"}};
  }
  std::sort(values.begin(), values.end());
  const double median = values[values.size() / 2];
  return json::object{{"median", median},
                      {"min", values.front()},
                      {"max", values.back()},
                      {"target", target},
                      {"met", at_most ? median <= bound : median >= bound}};
}

json::object summary(const KeptLedger& ledger, const std::vector<json::object>& runs) {
  json::object targets;
  for (std::string_view tool : {"get_source", "find_contact", "list_projects", "get_project"}) {
    targets.emplace(fmt::format("{}_p99_ms", tool), figure(runs, {"latency", tool, "p99_ms"}, "<= 50", 50));
  }
  targets.emplace("list_commitments_p99_ms", figure(runs, {"latency", "list_commitments", "p99_ms"}, "<= 200", 200));
  targets.emplace("search_p99_ms", figure(runs, {"latency", "search", "p99_ms"}, "<= 250", 250));
  targets.emplace("first_call_over_first_view_ms", figure(runs, {"first_call_over_first_view_ms"}, "<= 100", 100));
  targets.emplace("peak_over_idle_in_lines", figure(runs, {"peak_over_idle_in_lines"}, "<= 3", 3));
  targets.emplace("peak_over_settled_in_lines", figure(runs, {"peak_over_settled_in_lines"}, "<= 3", 3));
  targets.emplace("eight_over_one_calls_per_s", figure(runs, {"eight_over_one_calls_per_s"}, ">= 3", 3, false));
  targets.emplace("idle_rss_over_ledger", figure(runs, {"idle_rss_over_ledger"}, "<= 1.6", 1.6));
  return json::object{{"summary_rows", ledger.rows}, {"runs", runs.size()}, {"targets", std::move(targets)}};
}

std::string cpu_list(const cpu_set_t& set) {
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) out += (out.empty() ? "" : ",") + std::to_string(cpu);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  zelto_bench::growth_projects = kMailboxProjects;
  if (args.size() == 3 && args[0] == "--serve") return serve_main(args[1], args[2]);
  if (args.size() == 2 && args[0] == "--first-view") return first_view_main(args[1]);
  if (args.size() == 3 && args[0] == "--ledger") {
    write_mailbox_ledger(args[2], std::stoul(args[1]));
    return 0;
  }

  RunOptions options;
  options.self = fs::read_symlink("/proc/self/exe");
  fs::path ledgers = "/var/tmp/zelto-agent-host-bench";
  int runs = 3;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool valued = i + 1 < args.size();
    if (args[i] == "--ledgers" && valued) {
      ledgers = args[++i];
    } else if (args[i] == "--runs" && valued) {
      runs = std::stoi(args[++i]);
    } else if (args[i] == "--calls" && valued) {
      options.calls = std::stoi(args[++i]);
    } else if (args[i] == "--host-cpus" && valued) {
      options.host_cpus = args[++i];
    } else if (args[i] == "--rss-limit-mb" && valued) {
      options.rss_limit_kb = std::stol(args[++i]) * 1024;
    } else {
      sizes.push_back(std::stoul(args[i]));
    }
  }
  if (sizes.empty()) sizes = {100000, 1000000};
  fs::create_directories(ledgers);

  // The clients take the cores the host does not.
  cpu_set_t host_set;
  CPU_ZERO(&host_set);
  {
    std::string list = options.host_cpus;
    for (std::size_t at = 0; at < list.size();) {
      const std::size_t comma = std::min(list.find(',', at), list.size());
      const std::string part = list.substr(at, comma - at);
      const std::size_t dash = part.find('-');
      const int first = std::stoi(part.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
      for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &host_set);
      at = comma + 1;
    }
  }
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) fail("sched_getaffinity");
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &host_set)) CPU_CLR(cpu, &mine);
  }
  if (CPU_COUNT(&mine) == 0 || ::sched_setaffinity(0, sizeof mine, &mine) != 0) fail("no cores left for the clients");

  std::string scratch_text = (fs::temp_directory_path() / "zelto-agent-host-XXXXXX").string();
  if (::mkdtemp(scratch_text.data()) == nullptr) fail("mkdtemp");
  const fs::path scratch(scratch_text);

  for (std::size_t rows : sizes) {
    const KeptLedger ledger = kept_ledger(ledgers, rows);
    const json::object corpus{{"corpus", "growing mailbox with tracked projects read by its scripted model"},
                              {"ledger", ledger.folder.string()},
                              {"mails", ledger.mails},
                              {"rows", ledger.rows},
                              {"ledger_bytes", ledger.bytes},
                              {"host_cores", options.host_cpus},
                              {"client_cores", cpu_list(mine)},
                              {"online_cores", std::thread::hardware_concurrency()},
                              {"load", zelto_bench::load_averages_text()}};
    fmt::print("{}\n", json::serialize(corpus));
    std::fflush(stdout);
    std::vector<json::object> done;
    for (int r = 0; r < runs; ++r) {
      json::object run = run_once(ledger, options, scratch);
      run.emplace("rows", ledger.rows);
      run.emplace("run", r + 1);
      fmt::print("{}\n", json::serialize(run));
      std::fflush(stdout);
      done.push_back(std::move(run));
    }
    fmt::print("{}\n", json::serialize(summary(ledger, done)));
    std::fflush(stdout);
  }
  fs::remove_all(scratch);
  return 0;
}
