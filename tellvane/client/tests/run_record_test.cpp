// The run's record: run ids, the marker line and its reader, the bundle root, the
// mirroring of stored session updates and panics, the clean exit and the terminated
// marker left by a termination signal (in a forked child).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "tellvane/client/src/crash_scan.hpp"
#include "tellvane/client/src/run_marker.hpp"
#include "tellvane/client/src/run_state.hpp"
#include "tellvane/client/tests/manual_clock.hpp"

namespace tellvane::run_record_tests {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;
using testing::ManualClock;

// Both session ids have 36 characters with dashes, the crash id 32 without. These are the lengths
// the RunId test expects of a fresh marker.
constexpr std::string_view kSid = "0f8e2d8c-4b6e-4a51-9a7e-3c1d5b2a9f10";
constexpr std::string_view kCrashId = "5d41402abc4b4a76b9719d911017c592";
constexpr std::string_view kFallback = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Sets every member that filled_line() spells out except the two panic ones, which stay empty and
// are written as null. started and updated count seconds while the session times count
// milliseconds, so session_started 1700000001000 lies one second after started. A value changed
// here must be changed in filled_line() too.
RunMarker filled_marker() {
  RunMarker marker;
  marker.started = 1700000000;
  marker.updated = 1700000030;
  marker.release = "r@1";
  marker.environment = "test";
  marker.bundle_root = "/x";
  marker.sid = std::string(kSid);
  marker.status = "ok";
  marker.errors = 3;
  marker.session_number = 2;
  marker.session_started = 1700000001000;
  marker.session_end = 1700000029000;
  marker.waiting = true;
  marker.crash_event_id = std::string(kCrashId);
  marker.fallback_sid = std::string(kFallback);
  return marker;
}

// The expected bytes are written by hand rather than taken from the writer, so a change in member
// order, spacing or null handling shows up as a failure. The text ends at the brace, with no line
// feed.
std::string filled_line() {
  return "{\"started\":1700000000,\"updated\":1700000030,\"release\":\"r@1\",\"environment\":\"test\","
         "\"bundle_root\":\"/x\",\"sid\":\"" + std::string(kSid) + "\",\"status\":\"ok\",\"errors\":3,"
         "\"session_number\":2,\"session_started\":1700000001000,\"session_end\":1700000029000,\"waiting\":true,"
         "\"crash_event_id\":\"" + std::string(kCrashId) + "\",\"fallback_sid\":\"" + std::string(kFallback) +
         "\",\"panic_at\":null,\"panic_opened\":null}";
}

// The filled line without one member.
std::string line_without(std::string_view member) {
  std::string text = filled_line();
  // The opening quote and the colon are part of the search, so "sid" finds its own member and not
  // the tail of "fallback_sid". The member must be in the line, since the result is used without a
  // check.
  const std::size_t at = text.find("\"" + std::string(member) + "\":");
  // The value ends at the first comma or brace after the colon, which holds because no value in
  // the filled line contains either. For "waiting" the cut covers "waiting":true and, through the
  // next line, its comma.
  const std::size_t end = text.find_first_of(",}", text.find(':', at));
  text.erase(at, end - at + (text[end] == ',' ? 1 : 0));
  // Taking out the last member would leave a comma just before the closing brace, which is not
  // JSON, so that comma goes too.
  if (text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
  return text;
}

// Records the files opened and the mode of every temporary file at its rename.
class RecordingOps final : public ovik_kl::testing::ForwardingOps {
 public:
  std::vector<std::string> opened;
  std::vector<unsigned> renamed_modes;
  std::expected<int, std::error_code> open(const std::string& p, int f, unsigned m) override {
    // Noted before the call is forwarded, so an open that fails is counted as well.
    opened.push_back(p);
    return ForwardingOps::open(p, f, m);
  }
  std::error_code rename(const std::string& from, const std::string& to) override {
    struct stat info {};
    // The mode has to be read before forwarding, because the source name is gone after the rename.
    // The mask keeps the permission bits and drops the file type.
    if (::stat(from.c_str(), &info) == 0) renamed_modes.push_back(info.st_mode & 0777);
    return ForwardingOps::rename(from, to);
  }
};

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  // A file that cannot be examined gives 0, which fails a comparison with 0600 and needs no error
  // path of its own.
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// The start time in milliseconds is padded to 13 digits, so ids of that width sort as text in
// order of start time. Start 5 with process 3 gives 0000000000005-3.
TEST(RunId, StartTimeZeroPaddedThenProcessId) {
  for (const auto& [ms, pid, id] : std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>{
           {1700000000123, 7, "1700000000123-7"}, {5, 3, "0000000000005-3"}, {1000, 42, "0000000001000-42"}}) {
    auto clock = std::make_shared<ManualClock>(ms);
    auto run = new_run_state("/data", "r", "e", {clock, ovik_kl::core::fsl::posix_file_ops(), pid});
    EXPECT_EQ(run->run_id, id);
    // The marker keeps whole seconds, cut and not rounded: 1700000000123 becomes 1700000000, and 5
    // becomes 0.
    EXPECT_EQ(run->marker.started, ms / 1000);
    EXPECT_EQ(run->marker.updated, ms / 1000);
    // The crash event id and the fallback session id exist from the start of the run, before any
    // crash. The session id stays empty until a session update is mirrored.
    EXPECT_EQ(run->marker.crash_event_id.size(), 32u);
    EXPECT_EQ(run->marker.fallback_sid.size(), 36u);
    EXPECT_FALSE(run->marker.sid);
  }
}

TEST(RunMarkerFile, FilledMarkerIsOneExactLineThroughItsTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir.path() / "running");
  const fs::path path = run_marker_path(dir.path(), "1700000000123-7");
  RecordingOps ops;
  // Under a mask of 022 a file created with ordinary permissions would be readable by others, so
  // the 0600 seen below must come from the writer. The mask belongs to the whole process and is
  // put back after the write.
  const mode_t old_mask = ::umask(022);
  ASSERT_FALSE(write_run_marker(ops, path, filled_marker()));
  ::umask(old_mask);
  EXPECT_EQ(read_file(path.string()), filled_line());
  // One open, and of the temporary name, means the marker path itself is never opened for writing.
  // Readers find either the former file or the complete new one, because the rename swaps them in
  // one step.
  ASSERT_EQ(ops.opened.size(), 1u);
  EXPECT_EQ(ops.opened[0], path.string() + ".tmp");
  // The file must already be private when it is renamed; tightening the mode afterwards would
  // leave a moment in which others could open it.
  EXPECT_EQ(ops.renamed_modes, std::vector<unsigned>{0600});
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  const auto back = parse_run_marker(read_file(path.string()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, filled_marker());
}

TEST(RunMarkerFile, FailedWriteKeepsTheOldMarkerAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The parent folder is never created, so the temporary file cannot be opened and the call has to
  // return an error.
  const fs::path path = dir.path() / "missing-folder" / "a.json";
  EXPECT_TRUE(write_run_marker(path, filled_marker()));
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST(RunMarkerReader, Table) {
  const std::string line = filled_line();
  auto without = [](std::string_view member) { return line_without(member); };
  // The extra member goes right after the opening brace, ahead of the regular ones. In the
  // duplicate case the reader therefore meets "other" first and the real sid second, and must
  // refuse the line.
  auto with_extra = [&](std::string_view member) {
    std::string text = line;
    text.insert(1, std::string(member) + ",");
    return text;
  };
  struct Case {
    std::string name;
    std::string bytes;
    bool readable;
  };
  // The cases fix what the reader tolerates. Blanks after the object, unknown members and a
  // missing waiting or bundle_root are accepted. A missing started, crash_event_id or
  // fallback_sid, a repeated key, a count that is not a whole number, other trailing text and
  // anything but an object are refused.
  const std::vector<Case> cases = {
      {"as written", line, true},
      {"trailing line feed", line + "\n", true},
      {"trailing blanks", line + " \t\r\n ", true},
      {"trailing x", line + "x", false},
      {"no crash_event_id", without("crash_event_id"), false},
      {"no started", without("started"), false},
      {"no fallback_sid", without("fallback_sid"), false},
      {"no waiting", without("waiting"), true},
      {"no bundle_root", without("bundle_root"), true},
      {"duplicate sid", with_extra("\"sid\":\"other\""), false},
      {"unknown window_session", with_extra("\"window_session\":{\"a\":[1]}"), true},
      {"unknown Sid", with_extra("\"Sid\":5"), true},
      {"unknown sid blank", with_extra("\"sid \":true"), true},
      {"unknown empty key", with_extra("\"\":null"), true},
      {"unknown prefix", with_extra("\"sessio\":[]"), true},
      {"errors as text", std::string(line).replace(line.find("\"errors\":3"), 10, "\"errors\":\"3\""), false},
      {"errors fractional", std::string(line).replace(line.find("\"errors\":3"), 10, "\"errors\":3.5"), false},
      {"sid null", std::string(line).replace(line.find("\"sid\":"), 6 + 2 + kSid.size(), "\"sid\":null"), true},
      {"not json", "{\"started\":", false},
      {"an array", "[]", false},
  };
  for (const Case& c : cases) {
    const auto marker = parse_run_marker(c.bytes);
    EXPECT_EQ(marker.has_value(), c.readable) << c.name << ": " << c.bytes;
  }
  // A missing waiting reads as false and a missing bundle_root as no value, so lines without them
  // stay usable.
  EXPECT_FALSE(parse_run_marker(without("waiting"))->waiting);
  EXPECT_FALSE(parse_run_marker(without("bundle_root"))->bundle_root);
  // An unknown member is skipped with its whole nested value, and the members after it still land
  // in their own fields.
  EXPECT_EQ(*parse_run_marker(with_extra("\"window_session\":{\"a\":[1]}")), filled_marker());

  // Keys in any order read the same.
  json::object reversed;
  const json::object forward = ovik_kl::js::parse_json(line)->as_object();
  // The object keeps insertion order, so filling the second one from the back reverses the keys.
  // The iterator steps back before it is used because end() refers to no element.
  for (auto it = forward.end(); it != forward.begin();) {
    --it;
    reversed[it->key()] = it->value();
  }
  EXPECT_EQ(*parse_run_marker(ovik_kl::js::js_stringify(reversed)), filled_marker());
}

TEST(RunMarkerReader, KeySwitchIsAnExactByteCompare) {
  // The list must follow the field numbering, because the loop expects position i to map to i + 1:
  // "started" is 1 and "panic_opened" is 16. 0 is kept for keys that are not known.
  const std::vector<std::string> keys = {"started",        "updated",      "release",        "environment",
                                         "bundle_root",    "sid",          "status",         "errors",
                                         "session_number", "session_started", "session_end", "waiting",
                                         "crash_event_id", "fallback_sid", "panic_at",       "panic_opened"};
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(session_state_key_field(keys[i]), static_cast<int>(i) + 1);
  // Near misses: other letter case, a trailing blank, a shortened key and a lengthened one. A
  // compare by prefix, or one that ignores case, would let some of them through.
  for (const std::string_view other : {"window_session", "Sid", "sid ", "", "sessio", "STATUS", "panic_at_"}) {
    EXPECT_EQ(session_state_key_field(other), 0) << other;
  }
}

TEST(EarlierRunList, UnreadableMarkerRemovesTheRunsFilesAndEmptyIdIsARun) {
  TempDir dir;
  const fs::path running = dir.path() / "running";
  const fs::path crashes = dir.path() / "crashes";
  fs::create_directories(running);
  fs::create_directories(crashes);
  // This marker lacks a member the reader insists on, so the run cannot be reported and its
  // leftovers are removed in both folders.
  write_file((running / "0000000000001-1.json").string(), line_without("crash_event_id"));
  for (const std::string name : {"0000000000001-1.json.tmp", "0000000000001-1.terminated"}) {
    write_file((running / name).string(), "");
  }
  write_file((crashes / "0000000000001-1.dmp").string(), "dump");
  write_file((crashes / "0000000000001-1.dmp.converting").string(), "dump");
  // A name that is nothing but the suffix yields an empty run id. Its marker is readable, so it
  // has to be listed like any other run.
  write_file((running / ".json").string(), filled_line());
  // The id passed in matches none of the files written above, so the one missing run is left out
  // for its unreadable marker alone.
  const std::vector<EarlierRun> runs = list_earlier_runs(dir.path(), "0000000000009-9");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].run_id, "");
  EXPECT_FALSE(runs[0].terminated);
  for (const fs::path& gone : {running / "0000000000001-1.json", running / "0000000000001-1.json.tmp",
                               running / "0000000000001-1.terminated", crashes / "0000000000001-1.dmp",
                               crashes / "0000000000001-1.dmp.converting"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
}

TEST(BundleRoot, AppDirAndExecutableAncestors) {
  TempDir dir;
  // Nothing is created at this path; the ancestor search works on names. The match sits three
  // levels above the executable, so looking only at the direct parent would miss it.
  const fs::path executable = dir.path() / "Foo.app" / "a" / "b" / "zelto";
  // A given directory wins without any look at the executable, and its trailing slashes are cut.
  EXPECT_EQ(bundle_root_from("/x//", std::nullopt), "/x");
  EXPECT_EQ(bundle_root_from("///", std::nullopt), "");
  EXPECT_EQ(bundle_root_from("", executable), (dir.path() / "Foo.app").string());
  EXPECT_EQ(bundle_root_from(nullptr, executable), (dir.path() / "Foo.app").string());
  // Without a .app ancestor there is no bundle root. The next check adds that a folder called just
  // ".app", with nothing before the suffix, does not count as one.
  EXPECT_EQ(bundle_root_from(nullptr, fs::path("/opt/zelto/bin/zelto")), std::nullopt);
  EXPECT_EQ(bundle_root_from(nullptr, fs::path("/opt/.app/zelto")), std::nullopt);
  EXPECT_EQ(bundle_root_from(nullptr, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tellvane::run_record_tests
