#include "tellvane/native/crash_summary.hpp"

#include <elf.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tellvane/native/tests/crash_child.hpp"
#include "tellvane/native/tests/dump_builder.hpp"

namespace tellvane {
namespace {

namespace fs = std::filesystem;

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 512> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// The build id as `readelf -n` prints it.
std::string readelf_build_id(const std::string& file) {
  const std::string notes = command_output("readelf -n '" + file + "'");
  const std::string marker = "Build ID: ";
  const std::size_t at = notes.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t end = notes.find_first_of("\r\n", at);
  return notes.substr(at + marker.size(), end - at - marker.size());
}

struct CrashedProbe {
  fs::path dir;
  fs::path dump;
  crash_test::ChildEnd end;
};

// One real crash of the probe for the whole suite: its dump is read by every test here.
const CrashedProbe& crashed_probe() {
  static const CrashedProbe probe = [] {
    CrashedProbe p;
    std::string pattern = (fs::temp_directory_path() / "tv-crashed-XXXXXX").string();
    p.dir = ::mkdtemp(pattern.data());
    p.dump = p.dir / "tellvane" / "crashes" / "run.dmp";
    p.end = crash_test::run_child({TELLVANE_CRASH_PROBE, "crash", p.dump.string()});
    return p;
  }();
  return probe;
}

class RealCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!crash_test::child_can_read_parent()) GTEST_SKIP() << crash_test::kNoPtraceReason;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(crashed_probe().dir, ignored);
  }
};

TEST_F(RealCrash, LeavesAPrivateMinidumpAndEndsBySigsegv) {
  const CrashedProbe& probe = crashed_probe();
  EXPECT_EQ(probe.end.signal(), SIGSEGV) << probe.end.output;
  EXPECT_EQ(probe.end.output, "handled 1\n");
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(::stat(probe.dump.parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(probe.dump.c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  std::ifstream in(probe.dump, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  EXPECT_EQ(std::string(magic, 4), "MDMP");
}

TEST_F(RealCrash, ConvertsToTheSignalTheImageAndTheCrashingFunction) {
  const CrashedProbe& probe = crashed_probe();
  ASSERT_TRUE(fs::exists(probe.dump)) << probe.end.output;
  int opens = 0;
  ConvertOptions options;
  options.executable_path = TELLVANE_CRASH_PROBE;
  options.opener = [&opens](const std::string& path) {
    ++opens;
    return open_module_file(path);
  };
  auto summary = convert_crash_file(probe.dump.string(), {}, options);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_TRUE(summary->reason.starts_with("SIGSEGV")) << summary->reason;
  EXPECT_FALSE(summary->crash_address);
  ASSERT_TRUE(summary->main_image);
  EXPECT_EQ(summary->main_image->type, "elf");
  EXPECT_EQ(summary->main_image->arch, "x86_64");
  EXPECT_EQ(summary->main_image->code_id, readelf_build_id(TELLVANE_CRASH_PROBE));
  EXPECT_EQ(summary->main_image->code_file, "tellvane_crash_probe");
  EXPECT_GT(summary->main_image->image_size, 0u);
  EXPECT_GT(summary->crash_time, 0u);
  EXPECT_TRUE(summary->os_version && !summary->os_version->empty());

  ASSERT_GE(summary->frames.size(), 2u);
  const CrashFrame& crashing = summary->frames.front();
  EXPECT_EQ(crashing.module, "tellvane_crash_probe");
  EXPECT_TRUE(crashing.in_app_default);
  // addr2line names the same function, file and line at the frame's file address (the
  // probe is a PIE, so the file address is the offset).
  std::ostringstream address;
  address << std::hex << crashing.offset;
  std::istringstream lines(
      command_output(std::string("addr2line -f -i -C -e '") + TELLVANE_CRASH_PROBE + "' 0x" + address.str()));
  std::string function, place;
  std::getline(lines, function);
  std::getline(lines, place);
  ASSERT_TRUE(crashing.function);
  EXPECT_EQ(*crashing.function, function);
  EXPECT_EQ(*crashing.function, "crash_probe::crash_here()");
  ASSERT_TRUE(crashing.source_path && crashing.line);
  EXPECT_EQ(*crashing.source_path + ":" + std::to_string(*crashing.line), place.substr(0, place.find(' ')));
  // The caller follows, and the walk reaches main.
  EXPECT_EQ(summary->frames[1].function.value_or(""), "crash_probe::crash_caller()");
  bool reached_main = false;
  for (const CrashFrame& frame : summary->frames) reached_main = reached_main || frame.function == "main";
  EXPECT_TRUE(reached_main);
  // Each module file touched is opened once, however many frames fall into it.
  EXPECT_GE(opens, 1);
  EXPECT_LE(opens, static_cast<int>(summary->frames.size()));
}

// The return addresses of the crashing function's callers that the C library's unwinder
// found in the probe before the crash.
std::vector<std::uint64_t> printed_frames(const std::string& output) {
  std::vector<std::uint64_t> addresses;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("frame 0x")) addresses.push_back(std::stoull(line.substr(8), nullptr, 16));
  }
  return addresses;
}

// A crash three calls deep in an idle callback of a GLib main loop, as the desktop
// program's crashes come from its window's loop. The walk's callers are exactly the
// frames the C library's unwinder found from the crashing function (the same stack, so
// the same return addresses): none missing, none that is not on the stack. The
// program's own frames are named from the crash to main; the library frames between
// them are their modules and offsets.
TEST(RealCrashUnderAMainLoop, GivesEveryFrameFromTheCrashToMain) {
  if (!crash_test::child_can_read_parent()) GTEST_SKIP() << crash_test::kNoPtraceReason;
  crash_test::TempFolder dir;
  const fs::path dump = dir.path / "loop.dmp";
  const auto end = crash_test::run_child({TELLVANE_CRASH_PROBE, "main-loop", dump.string()});
  ASSERT_EQ(end.signal(), SIGSEGV) << end.output;
  const std::vector<std::uint64_t> expected = printed_frames(end.output);
  ASSERT_GE(expected.size(), 7u) << end.output;
  ConvertOptions options;
  options.executable_path = TELLVANE_CRASH_PROBE;
  auto summary = convert_crash_file(dump.string(), {}, options);
  ASSERT_TRUE(summary) << summary.error();
  ASSERT_FALSE(summary->frames.empty());

  // One walked frame per address (inlined calls repeat theirs); the crashing frame's
  // address is the fault's, the rest are return addresses.
  std::vector<const CrashFrame*> walked;
  for (const CrashFrame& frame : summary->frames) {
    if (walked.empty() || walked.back()->instruction_addr != frame.instruction_addr) walked.push_back(&frame);
  }
  std::vector<std::uint64_t> callers;
  for (std::size_t i = 1; i < walked.size(); ++i) callers.push_back(walked[i]->instruction_addr);
  EXPECT_EQ(callers, expected);

  std::vector<std::string> own;
  bool reached_main = false;
  for (const CrashFrame& frame : summary->frames) {
    if (reached_main) break;
    if (frame.module == "tellvane_crash_probe") {
      own.push_back(frame.function.value_or("(no name)"));
      reached_main = frame.function == "main";
    } else {
      // A library frame: its module and the offset in it, no name (the modules are stripped).
      EXPECT_FALSE(frame.module.empty());
      EXPECT_FALSE(frame.function) << *frame.function;
      EXPECT_GT(frame.offset, 0u);
      EXPECT_LT(frame.offset, frame.instruction_addr);
    }
  }
  EXPECT_EQ(own, (std::vector<std::string>{"crash_probe::crash_three()", "crash_probe::crash_two()",
                                           "crash_probe::crash_one()", "crash_probe::on_idle(void*)",
                                           "crash_probe::run_main_loop()", "main"}));
  bool glib_between = false;
  for (const CrashFrame& frame : summary->frames) glib_between |= frame.module.starts_with("libglib-2.0.so");
  EXPECT_TRUE(glib_between);
}

// Where no call-frame information covers a frame (here the context lies outside every
// module and has no frame pointer), the scan keeps a word that points into code only
// when the instruction before it is a call, read from the module's file on disk.
TEST(StackScan, KeepsOnlyAReturnAddressThatFollowsACall) {
  const std::string bytes = [] {
    std::ifstream in(TELLVANE_CRASH_PROBE, std::ios::binary);
    std::string all(fs::file_size(TELLVANE_CRASH_PROBE), '\0');
    in.read(all.data(), static_cast<std::streamsize>(all.size()));
    return all;
  }();
  const auto id = object_identifier(bytes);
  ASSERT_TRUE(id);
  // The probe's code segment, and in it one address just past a direct call and one that
  // no call shape of 2 to 7 bytes precedes.
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  std::optional<std::uint64_t> after_call, after_no_call;
  for (int i = 0; i < header.e_phnum && !(after_call && after_no_call); ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, bytes.data() + header.e_phoff + i * sizeof(ph), sizeof(ph));
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    const auto at = [&](std::uint64_t vaddr) { return static_cast<unsigned char>(bytes[ph.p_offset + vaddr - ph.p_vaddr]); };
    for (std::uint64_t v = ph.p_vaddr + 64; v + 64 < ph.p_vaddr + ph.p_filesz && !(after_call && after_no_call); ++v) {
      if (!after_call && at(v - 5) == 0xe8) after_call = v;
      bool clean = at(v - 5) != 0xe8;
      for (std::uint64_t back = 1; back <= 7; ++back) clean = clean && at(v - back) != 0xff;
      if (!after_no_call && clean) after_no_call = v;
    }
  }
  ASSERT_TRUE(after_call && after_no_call);
  const std::uint64_t base = 0x555500000000, stack = 0x7ffc00000000;
  const std::uint64_t size = (bytes.size() + 0xfff) & ~std::uint64_t{0xfff};
  dump_test::Bytes words{false, {}};
  words.put<std::uint64_t>(base + *after_no_call);
  words.put<std::uint64_t>(base + *after_call);
  words.put<std::uint64_t>(0);
  const std::string context = dump_test::amd64_context(false, 0x1000, stack, 0);
  dump_test::DumpParts parts;
  parts.threads.push_back({1, stack, words.data, context});
  parts.exception = dump_test::BuiltException{1, SIGSEGV, 1, 0, context};
  parts.modules.push_back({base, static_cast<std::uint32_t>(size), TELLVANE_CRASH_PROBE, dump_test::elf_code_view(false, *id)});
  char maps[256];
  std::snprintf(maps, sizeof(maps), "%llx-%llx r-xp 00000000 00:00 0 %s\n", static_cast<unsigned long long>(base),
                static_cast<unsigned long long>(base + size), TELLVANE_CRASH_PROBE);
  parts.maps = maps;
  crash_test::TempFolder dir;
  const fs::path dump = dir.path / "scan.dmp";
  std::ofstream(dump, std::ios::binary) << dump_test::build_dump(parts);
  ConvertOptions options;
  options.executable_path = TELLVANE_CRASH_PROBE;
  auto summary = convert_crash_file(dump.string(), {}, options);
  ASSERT_TRUE(summary) << summary.error();
  ASSERT_GE(summary->frames.size(), 2u);
  EXPECT_EQ(summary->frames[0].instruction_addr, 0x1000u);
  EXPECT_EQ(summary->frames[1].instruction_addr, base + *after_call);
  for (const CrashFrame& frame : summary->frames) EXPECT_NE(frame.instruction_addr, base + *after_no_call);
}

TEST(CrashSymbols, InlinedCallsGiveOneFrameEachAtOneAddress) {
  if (!crash_test::child_can_read_parent()) GTEST_SKIP() << crash_test::kNoPtraceReason;
  crash_test::TempFolder dir;
  const fs::path dump = dir.path / "inline.dmp";
  const auto end = crash_test::run_child({TELLVANE_CRASH_PROBE, "inline", dump.string()});
  ASSERT_EQ(end.signal(), SIGSEGV) << end.output;
  ConvertOptions options;
  options.executable_path = TELLVANE_CRASH_PROBE;
  auto summary = convert_crash_file(dump.string(), {}, options);
  ASSERT_TRUE(summary) << summary.error();
  ASSERT_GE(summary->frames.size(), 3u);
  EXPECT_EQ(summary->frames[0].function.value_or(""), "crash_probe::store_inner()");
  EXPECT_EQ(summary->frames[1].function.value_or(""), "crash_probe::store_outer()");
  EXPECT_EQ(summary->frames[2].function.value_or(""), "crash_probe::crash_inlined()");
  EXPECT_EQ(summary->frames[0].instruction_addr, summary->frames[2].instruction_addr);
  EXPECT_EQ(summary->frames[1].instruction_addr, summary->frames[2].instruction_addr);
}

TEST_F(RealCrash, ARebuiltOrMissingModuleFileGivesNoNamesAndIsTriedOnce) {
  const CrashedProbe& probe = crashed_probe();
  ASSERT_TRUE(fs::exists(probe.dump)) << probe.end.output;
  // The program "was updated since the crash": a file of another build at the same path.
  crash_test::TempFolder dir;
  const fs::path bundle = dir.path / "bundle";
  fs::create_directories(bundle);
  fs::copy_file("/bin/true", bundle / "tellvane_crash_probe");
  const fs::path probe_dir = fs::path(TELLVANE_CRASH_PROBE).parent_path();
  std::map<std::string, int> opens;
  ConvertOptions options;
  options.executable_path = TELLVANE_CRASH_PROBE;
  options.opener = [&opens](const std::string& path) {
    ++opens[path];
    return open_module_file(path);
  };
  auto summary = convert_crash_file(probe.dump.string(), {probe_dir.string(), bundle.string()}, options);
  ASSERT_TRUE(summary) << summary.error();
  ASSERT_FALSE(summary->frames.empty());
  for (const CrashFrame& frame : summary->frames) {
    if (frame.module == "tellvane_crash_probe") {
      EXPECT_FALSE(frame.function) << *frame.function;
      EXPECT_FALSE(frame.source_path);
    }
  }
  for (const auto& [path, count] : opens) EXPECT_EQ(count, 1) << path;
  EXPECT_EQ(opens.count((bundle / "tellvane_crash_probe").string()), 1u);
}

// Damaged copies of a real dump never crash the reader or the walker: each gives an
// error text or a summary. A fixed seed keeps the run the same every time.
TEST_F(RealCrash, DamagedDumpsGiveAnErrorOrASummary) {
  const CrashedProbe& probe = crashed_probe();
  ASSERT_TRUE(fs::exists(probe.dump)) << probe.end.output;
  std::ifstream in(probe.dump, std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  crash_test::TempFolder dir;
  const fs::path file = dir.path / "damaged.dmp";
  ConvertOptions options;
  options.opener = [](const std::string&) { return -1; };
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 300; ++round) {
    std::string bytes = original;
    // Mostly the header, directory and records near the front, where offsets live.
    const int flips = 1 + static_cast<int>(next() % 8);
    for (int i = 0; i < flips; ++i) {
      const std::size_t at = (next() % 4 == 0 ? next() % bytes.size() : next() % std::min<std::size_t>(bytes.size(), 4096));
      bytes[at] = static_cast<char>(next());
    }
    if (round % 10 == 0) bytes.resize(next() % bytes.size());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    auto summary = convert_crash_file(file.string(), {}, options);
    if (!summary) {
      EXPECT_FALSE(summary.error().empty());
    }
  }
}

// The command-line tool answers the monitor switch too, so it can serve as the monitor.
TEST(RealCrashWithZelto, TheToolAsMonitorWritesAReadableDump) {
  if (!crash_test::child_can_read_parent()) GTEST_SKIP() << crash_test::kNoPtraceReason;
  const fs::path zelto = TELLVANE_ZELTO;
  if (!fs::exists(zelto)) GTEST_SKIP() << "zelto is not built in this tree: " << zelto;
  crash_test::TempFolder dir;
  const fs::path dump = dir.path / "zelto.dmp";
  const auto end = crash_test::run_child({TELLVANE_CRASH_PROBE, "crash", dump.string(), zelto.string()});
  ASSERT_EQ(end.signal(), SIGSEGV) << end.output;
  EXPECT_EQ(end.output, "handled 1\n");
  ConvertOptions options;
  options.executable_path = TELLVANE_CRASH_PROBE;
  auto summary = convert_crash_file(dump.string(), {}, options);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_TRUE(summary->reason.starts_with("SIGSEGV"));
  ASSERT_FALSE(summary->frames.empty());
  EXPECT_EQ(summary->frames.front().function.value_or(""), "crash_probe::crash_here()");
}

}  // namespace
}  // namespace tellvane
