// convert_crash_file on a real dump of the crash probe (a plain crash and one under a
// GLib main loop), on a dump whose frames lie in the desktop program's binary, and on
// the probe's dump grown to 100+ modules against the same dump cut to 5; then the crash monitor's idle cost. Module files are opened
// through a counting opener: each module a frame touches is opened once, every other
// module never. Conversions are cold inside the process (a fresh symbol source each
// time); the page cache is warm after the first.
//
//   zelto_crash_convert_bench --benchmark_filter=Convert
//   zelto_crash_convert_bench --benchmark_filter=MonitorIdle    (60 s)
//
// ZELTO_CRASH_BENCH_BINARY names another binary than the build's desktop program for the
// desktop dump (one built with -g gives file and line names too).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tellvane/native/crash_summary.hpp"
#include "tellvane/native/minidump_reader.hpp"
#include "tellvane/native/monitor_start.hpp"
#include "tellvane/native/tests/crash_child.hpp"
#include "tellvane/native/tests/dump_builder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tellvane;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The dumps of this run, removed with everything in them at exit.
fs::path bench_folder() {
  static const crash_test::TempFolder dir;
  return dir.path;
}

// One real crash of the probe, made once.
const fs::path& probe_dump() {
  static const fs::path dump = [] {
    const fs::path path = bench_folder() / "tellvane" / "crashes" / "probe.dmp";
    const auto end = crash_test::run_child({TELLVANE_CRASH_PROBE, "crash", path.string()});
    if (!fs::exists(path)) std::fprintf(stderr, "the probe left no dump: %s\n", end.output.c_str());
    return path;
  }();
  return dump;
}

struct Opens {
  std::map<std::string, int> by_path;
};

ConvertOptions counting_options(Opens& opens) {
  ConvertOptions options;
  options.executable_path = TELLVANE_CRASH_PROBE;
  options.opener = [&opens](const std::string& path) {
    ++opens.by_path[path];
    return open_module_file(path);
  };
  return options;
}

// Opens per module a frame touches, and opens of every other module.
void count_opens(benchmark::State& state, const std::string& dump, const ConvertOptions& base) {
  Opens opens;
  ConvertOptions options = counting_options(opens);
  options.executable_path = base.executable_path;
  auto summary = convert_crash_file(dump, {}, options);
  if (!summary) {
    state.SkipWithError(summary.error().c_str());
    return;
  }
  std::set<std::string> touched;
  for (const CrashFrame& frame : summary->frames) {
    if (!frame.module.empty()) touched.insert(frame.module);
  }
  int touched_opens = 0, other_opens = 0;
  for (const auto& [path, count] : opens.by_path) {
    (touched.count(code_file_name(path)) ? touched_opens : other_opens) += count;
  }
  state.counters["frames"] = static_cast<double>(summary->frames.size());
  state.counters["modules_touched"] = static_cast<double>(touched.size());
  state.counters["opens_per_touched_module"] = touched.empty() ? 0.0 : double(touched_opens) / double(touched.size());
  state.counters["opens_of_untouched_modules"] = other_opens;
}

void convert_loop(benchmark::State& state, const std::string& dump, const ConvertOptions& options) {
  for (auto _ : state) {
    auto summary = convert_crash_file(dump, {}, options);
    if (!summary) {
      state.SkipWithError(summary.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(summary->frames.data());
  }
  count_opens(state, dump, options);
}

void BM_ConvertProbeDump(benchmark::State& state) {
  ConvertOptions options;
  options.executable_path = TELLVANE_CRASH_PROBE;
  convert_loop(state, probe_dump().string(), options);
}
BENCHMARK(BM_ConvertProbeDump)->Unit(benchmark::kMillisecond);

// A real crash three calls deep in an idle callback of a GLib main loop, as the desktop
// program's crashes come from its window's loop: the walk goes through the C and GLib
// libraries' frames by their call-frame information.
void BM_ConvertMainLoopDump(benchmark::State& state) {
  static const fs::path dump = [] {
    const fs::path path = bench_folder() / "main-loop.dmp";
    const auto end = crash_test::run_child({TELLVANE_CRASH_PROBE, "main-loop", path.string()});
    if (!fs::exists(path)) std::fprintf(stderr, "the probe left no dump: %s\n", end.output.c_str());
    return path;
  }();
  ConvertOptions options;
  options.executable_path = TELLVANE_CRASH_PROBE;
  convert_loop(state, dump.string(), options);
}
BENCHMARK(BM_ConvertMainLoopDump)->Unit(benchmark::kMillisecond);

std::string maps_text(const std::vector<minidump::Mapping>& maps) {
  std::string text;
  char line[96];
  for (const minidump::Mapping& m : maps) {
    std::snprintf(line, sizeof(line), "%llx-%llx %s %08llx 00:00 0 ", static_cast<unsigned long long>(m.start),
                  static_cast<unsigned long long>(m.end), m.executable ? "r-xp" : "r--p",
                  static_cast<unsigned long long>(m.offset));
    text += line + m.backing + "\n";
  }
  return text;
}

// The probe's dump rebuilt with only the modules its frames touch, plus real library
// files (with their real build ids, mapped far from the rest) up to `module_count`.
std::string probe_dump_with_modules(std::size_t module_count) {
  static const std::string original = file_bytes(probe_dump());
  minidump::Dump dump;
  if (minidump::read_minidump(original, dump)) return {};
  ConvertOptions options;
  options.executable_path = TELLVANE_CRASH_PROBE;
  options.opener = [](const std::string&) { return -1; };
  auto summary = convert_crash_file(probe_dump().string(), {}, options);
  std::set<std::string> touched;
  if (summary) {
    for (const CrashFrame& frame : summary->frames) touched.insert(frame.module);
  }
  dump_test::DumpParts parts;
  parts.time = dump.time;
  parts.cpu = dump.system ? dump.system->cpu : minidump::kCpuAmd64;
  for (const minidump::Thread& t : dump.threads) {
    parts.threads.push_back({t.id, t.stack.start, std::string(t.stack.bytes), std::string(t.context)});
  }
  // The crash handler runs on its own signal stack, so the crashed frames' stack is one
  // of the other dumped ranges.
  for (const minidump::MemoryRange& range : dump.memory) {
    bool a_thread_stack = false;
    for (const minidump::Thread& t : dump.threads) a_thread_stack |= t.stack.bytes.data() == range.bytes.data();
    if (!a_thread_stack) parts.memory.emplace_back(range.start, std::string(range.bytes));
  }
  if (dump.exception) {
    parts.exception = dump_test::BuiltException{dump.exception->thread_id, dump.exception->code, dump.exception->flags,
                                                dump.exception->address, std::string(dump.exception->context)};
  }
  std::vector<minidump::Mapping> maps = dump.maps.value_or(std::vector<minidump::Mapping>{});
  for (const minidump::Module& m : dump.modules) {
    if (touched.count(code_file_name(m.code_file)) && parts.modules.size() < module_count) {
      parts.modules.push_back({m.base, static_cast<std::uint32_t>(m.size), m.code_file, std::string(m.code_view)});
    }
  }
  std::uint64_t base = 0x7e0000000000;
  for (const auto& entry : fs::directory_iterator("/usr/lib/x86_64-linux-gnu")) {
    if (parts.modules.size() >= module_count) break;
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || entry.is_symlink() || path.find(".so") == std::string::npos) continue;
    const std::string bytes = file_bytes(path);
    const auto id = object_identifier(bytes);
    if (!id || bytes.size() < 4096) continue;
    const std::uint64_t size = (bytes.size() + 0xfff) & ~std::uint64_t{0xfff};
    parts.modules.push_back({base, static_cast<std::uint32_t>(size), path, dump_test::elf_code_view(false, *id)});
    maps.push_back({base, base + size, 0, path, true});
    base += size + 0x100000;
  }
  parts.maps = maps_text(maps);
  return dump_test::build_dump(parts);
}

fs::path written(const std::string& name, const std::string& bytes) {
  const fs::path path = bench_folder() / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

void BM_ConvertProbeFramesWithModules(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path path = written("modules-" + std::to_string(count) + ".dmp", probe_dump_with_modules(count));
  ConvertOptions options;
  options.executable_path = TELLVANE_CRASH_PROBE;
  minidump::Dump dump;
  const std::string bytes = file_bytes(path);
  if (!minidump::read_minidump(bytes, dump)) state.counters["modules"] = static_cast<double>(dump.modules.size());
  convert_loop(state, path.string(), options);
}
BENCHMARK(BM_ConvertProbeFramesWithModules)->Arg(5)->Arg(120)->Unit(benchmark::kMillisecond);

// Both dumps converted in turn in one run: the 120-module time over the 5-module time.
void BM_ConvertModuleCountRatio_120_over_5(benchmark::State& state) {
  const fs::path small = written("ratio-5.dmp", probe_dump_with_modules(5));
  const fs::path large = written("ratio-120.dmp", probe_dump_with_modules(120));
  ConvertOptions options;
  options.executable_path = TELLVANE_CRASH_PROBE;
  std::chrono::nanoseconds small_time{0}, large_time{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto a = convert_crash_file(small.string(), {}, options);
    auto t1 = std::chrono::steady_clock::now();
    auto b = convert_crash_file(large.string(), {}, options);
    auto t2 = std::chrono::steady_clock::now();
    if (!a || !b || a->frames.size() != b->frames.size()) {
      state.SkipWithError("the two dumps do not give the same frames");
      return;
    }
    small_time += t1 - t0;
    large_time += t2 - t1;
  }
  state.counters["ratio_120_over_5"] = double(large_time.count()) / double(small_time.count());
}
BENCHMARK(BM_ConvertModuleCountRatio_120_over_5)->Unit(benchmark::kMillisecond);

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// A dump of a crash inside the desktop program: its binary as the main module (real
// build id, one mapping over the file) and a frame-pointer chain of 8 return addresses
// into its own functions, the innermost in the context.
std::string desktop_dump(const fs::path& binary) {
  const std::string bytes = file_bytes(binary);
  const auto id = object_identifier(bytes);
  if (!id) return {};
  std::vector<std::uint64_t> functions;
  std::istringstream symbols(command_output("nm --defined-only '" + binary.string() + "' 2>/dev/null"));
  for (std::string line; std::getline(symbols, line) && functions.size() < 4000;) {
    if (line.size() > 19 && (line[17] == 'T' || line[17] == 't') && line.find("zelto", 19) != std::string::npos) {
      functions.push_back(std::stoull(line.substr(0, 16), nullptr, 16));
    }
  }
  if (functions.size() < 8) return {};
  const std::uint64_t base = 0x555500000000;
  const std::uint64_t size = (bytes.size() + 0xfff) & ~std::uint64_t{0xfff};
  const std::uint64_t stack = 0x7ffc00000000;
  dump_test::Bytes frames{false, {}};
  for (std::size_t i = 1; i < 8; ++i) {
    frames.put<std::uint64_t>(stack + 16 * i);  // the caller's saved frame pointer: the next pair
    frames.put<std::uint64_t>(base + functions[i * functions.size() / 8] + 5);
  }
  frames.put<std::uint64_t>(0);
  frames.put<std::uint64_t>(0);
  dump_test::DumpParts parts;
  const std::string context = dump_test::amd64_context(false, base + functions[0] + 1, stack, stack);
  parts.threads.push_back({1, stack, frames.data, context});
  parts.exception = dump_test::BuiltException{1, SIGSEGV, 1, 0, context};
  parts.modules.push_back({base, static_cast<std::uint32_t>(size), binary.string(), dump_test::elf_code_view(false, *id)});
  parts.maps = maps_text({{base, base + size, 0, binary.string(), true}});
  return dump_test::build_dump(parts);
}

void BM_ConvertDesktopBinaryDump(benchmark::State& state) {
  // The build's own desktop binary, or another binary with symbols and line tables.
  const char* chosen = std::getenv("ZELTO_CRASH_BENCH_BINARY");
  const fs::path binary = chosen != nullptr && *chosen != '\0' ? chosen : ZELTO_DESKTOP;
  const std::string bytes = fs::exists(binary) ? desktop_dump(binary) : std::string();
  if (bytes.empty()) {
    state.SkipWithError(("no desktop binary with a build id and symbols at " + binary.string()).c_str());
    return;
  }
  const fs::path path = written("desktop.dmp", bytes);
  ConvertOptions options;
  options.executable_path = binary.string();
  state.SetLabel(binary.string());
  convert_loop(state, path.string(), options);
  auto summary = convert_crash_file(path.string(), {}, options);
  std::size_t named = 0, with_line = 0;
  if (summary) {
    for (const CrashFrame& f : summary->frames) {
      named += f.function.has_value();
      with_line += f.line.has_value();
    }
  }
  state.counters["named_frames"] = static_cast<double>(named);
  state.counters["frames_with_line"] = static_cast<double>(with_line);
}
BENCHMARK(BM_ConvertDesktopBinaryDump)->Unit(benchmark::kMillisecond);

// CPU time (all threads, in clock ticks of 10 ms) and voluntary context switches, each
// one a wake-up from a sleep or a wait.
struct ProcessCost {
  double cpu_seconds = 0;
  double voluntary_switches = 0;
};

ProcessCost process_cost(pid_t pid) {
  ProcessCost cost;
  const std::string stat = file_bytes("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) {
        stime = std::stoull(field);
        break;
      }
    }
    cost.cpu_seconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }
  // The parent check runs on a thread of its own: every thread's switches count.
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream status(file_bytes(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) cost.voluntary_switches += std::stod(line.substr(24));
    }
  }
  return cost;
}

// The idle monitor over 60 s: wake-ups (voluntary context switches) a second and CPU.
void BM_MonitorIdle_60s(benchmark::State& state) {
  for (auto _ : state) {
    auto handle = start_crash_monitor((bench_folder() / "idle.dmp").string(), {.executable = TELLVANE_CRASH_PROBE});
    if (!handle) {
      state.SkipWithError(handle.error().message.c_str());
      return;
    }
    const pid_t pid = handle->child_pid;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const ProcessCost before = process_cost(pid);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const ProcessCost after = process_cost(pid);
    state.counters["wakeups_per_s"] = (after.voluntary_switches - before.voluntary_switches) / 60.0;
    state.counters["cpu_ms_per_60s"] = (after.cpu_seconds - before.cpu_seconds) * 1000.0;
    handle = std::unexpected(MonitorStartError{});
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_MonitorIdle_60s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
