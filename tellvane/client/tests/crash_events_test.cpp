/*
 * Checks how the marker and the crash dump of a dead run become one outbox envelope with a crash
 * event, a closing session, both, or nothing at all. Most tests plant a dump in a RunFolder, pass
 * in a converter that returns a made-up CrashSummary, and read the envelope back through parse.
 * The dump has to be planted first, because earlier_run_envelope claims it under its converting
 * name, and a converting file left from one call keeps the next from converting. The last test
 * crashes a real process and lets the scan do all the steps.
 */
#include "tellvane/client/src/crash_events.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/stringify.hpp"
#include "tellvane/client/src/outbox_envelope.hpp"
#include "tellvane/client/src/outbox_files.hpp"
#include "tellvane/client/src/outbox_state.hpp"
#include "tellvane/client/src/run_marker.hpp"
#include "tellvane/client/tests/support/earlier_run_scan.hpp"
#include "tellvane/native/tests/crash_child.hpp"

namespace tellvane {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ovik_kl::testing::TempDir;

// Comparing whole texts also pins the order of the keys, which comparing JSON objects would not.
std::string compact(const json::object& object) { return ovik_kl::js::js_stringify(json::value(object)); }

constexpr std::string_view kRun = "0001700000000000-42";
// 2023-11-14T22:15:00Z, 10 s after the last update in open_marker.
constexpr std::uint64_t kCrash = 1700000100;  // seconds
constexpr const char* kSid = "6f3c1b2a-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// A run whose session is still open. Units differ by field: started and updated are in seconds,
// session_started is in milliseconds and lies 10 s after started.
RunMarker open_marker() {
  RunMarker marker;
  marker.started = 1700000000;
  marker.updated = 1700000090;
  marker.release = "zelto@1.2.3";
  marker.environment = "production";
  marker.sid = kSid;
  marker.status = "ok";
  marker.errors = 0;
  marker.session_started = 1700000010000;
  marker.crash_event_id = "0123456789abcdef0123456789abcdef";
  marker.fallback_sid = "11111111-2222-4333-8444-555555555555";
  return marker;
}

// An absent event or session means that the envelope had no such item; tests rely on that to prove
// one was left out.
struct Envelope {
  json::object header;
  std::optional<json::object> event;
  std::optional<json::object> session;
};

// No bytes give an empty Envelope, which looks like one with an empty header and no items, so
// tests that expect no envelope check the optional itself.
Envelope parse(const std::optional<std::string>& bytes) {
  Envelope out;
  if (!bytes) return out;
  // The envelope's own header is its first line; the items after it go through the reader of the
  // client.
  const std::size_t eol = bytes->find('\n');
  out.header = json::parse(bytes->substr(0, eol)).as_object();
  auto items = parse_outbox_envelope(*bytes);
  EXPECT_TRUE(items) << *bytes;
  if (!items) return out;
  for (const ParsedItem& item : *items) {
    const std::string type(item.header.at("type").as_string());
    const json::value payload = json::parse(item.payload);
    if (!payload.is_object()) continue;
    if (type == "event") out.event = payload.as_object();
    if (type == "session") out.session = payload.as_object();
  }
  return out;
}

// A crash with two frames, innermost first. The inner one has a function name that matches the
// client's prefix; the outer has none, so its name must come from module and offset and its in_app
// value from in_app_default.
CrashSummary summary_with(std::string reason, std::uint64_t time = kCrash) {
  CrashSummary summary;
  summary.reason = std::move(reason);
  summary.crash_time = time;
  summary.os_version = "6.1.0 Linux";
  CrashFrame inner;
  inner.module = "zelto";
  inner.function = "app_lib::crash";
  inner.offset = 0x10;
  inner.instruction_addr = 0x55550010;
  CrashFrame outer;
  outer.module = "zelto";
  outer.offset = 0x1a2b;
  outer.instruction_addr = 0x55551a2b;
  outer.in_app_default = true;
  summary.frames = {inner, outer};
  return summary;
}

// A data folder for one dead run. client is initialised from dir and therefore has to be declared
// after it.
struct RunFolder {
  TempDir dir;
  ScanClientValues client{dir.path(), {"app_lib::"}};
  RunFolder() { fs::create_directories(crashes_folder(dir.path())); }
  // Writes the dump under the name a crash of kRun would leave. The bytes matter only to the
  // default converter; the injected one never reads them.
  void plant_dump(std::string_view bytes = "dump") {
    std::ofstream(crash_dump_path(dir.path(), kRun), std::ios::binary) << bytes;
  }
  // Builds the envelope with a converter that counts its calls and checks its arguments: the path
  // must be the converting name, not the dump's first name, and the recorded root must come from
  // the marker. Without a summary the converter reports a failure.
  Envelope run(const RunMarker& marker, std::optional<CrashSummary> summary = std::nullopt, bool terminated = false) {
    EarlierRun earlier{marker, std::string(kRun), terminated};
    int calls = 0;
    auto bytes = earlier_run_envelope(client, earlier, [&](const std::string& path, const BundleRoots& roots) {
      ++calls;
      EXPECT_EQ(path, converting_dump_path(dir.path(), kRun).string());
      EXPECT_EQ(roots.recorded, marker.bundle_root);
      return summary ? std::expected<CrashSummary, std::string>(*summary)
                     : std::expected<CrashSummary, std::string>(std::unexpected("no dump"));
    });
    last_calls = calls;
    return parse(bytes);
  }
  int last_calls = 0;
};

// With no dump the marker alone decides. A session already "exited" or one without an id leaves
// nothing to send.
TEST(EarlierRunEnvelope, WithoutDumpClosesOnlyAnOpenSession) {
  RunFolder folder;
  RunMarker exited = open_marker();
  exited.status = "exited";
  EXPECT_FALSE(earlier_run_envelope(folder.client, {exited, std::string(kRun), false}));
  RunMarker no_sid = open_marker();
  no_sid.sid.reset();
  EXPECT_FALSE(earlier_run_envelope(folder.client, {no_sid, std::string(kRun), false}));

  const Envelope abnormal = folder.run(open_marker());
  // The converter is not called when there is no dump, and the header stays empty because there is
  // no event whose id it could carry.
  EXPECT_EQ(folder.last_calls, 0);
  EXPECT_FALSE(abnormal.event);
  EXPECT_EQ(abnormal.header, json::object{});
  ASSERT_TRUE(abnormal.session);
  EXPECT_EQ(abnormal.session->at("status"), "abnormal");
  EXPECT_EQ(abnormal.session->at("sid"), kSid);
  // The same open session, but with the terminated marker: a run ended by a termination signal
  // counts as "exited", not "abnormal".
  EXPECT_EQ(folder.run(open_marker(), std::nullopt, true).session->at("status"), "exited");
}

TEST(EarlierRunEnvelope, NativeCrashEventAndClosedSession) {
  RunFolder folder;
  folder.plant_dump();
  CrashSummary summary = summary_with("SIGSEGV / SEGV_MAPERR");
  // An image size of 0x2000 appears as 8192 below, while the base address is written as hex text.
  summary.main_image = CrashImage{"elf", std::string(40, 'a'), "x86_64", "zelto", 0x555500000000, 0x2000};
  RunMarker marker = open_marker();
  marker.errors = 4;
  const Envelope envelope = folder.run(marker, summary);
  EXPECT_EQ(folder.last_calls, 1);
  EXPECT_TRUE(fs::exists(converting_dump_path(folder.dir.path(), kRun)));  // claimed, not deleted here
  EXPECT_EQ(envelope.header, (json::object{{"event_id", marker.crash_event_id}}));
  ASSERT_TRUE(envelope.event);
  const json::object& event = *envelope.event;
  // The frames are turned round, outermost first. The nameless frame becomes "zelto+0x1a2b", and
  // the exception type is the part of the reason before " / ".
  EXPECT_EQ(compact(event),
            R"({"event_id":"0123456789abcdef0123456789abcdef","platform":"native","level":"fatal","timestamp":1700000100,)"
            R"("release":"zelto@1.2.3","environment":"production","exception":{"values":[{"type":"SIGSEGV",)"
            R"("value":"SIGSEGV / SEGV_MAPERR","mechanism":{"type":"native_crash","handled":false},"stacktrace":{"frames":[)"
            R"({"function":"zelto+0x1a2b","in_app":true,"instruction_addr":"0x55551a2b","module":"zelto"},)"
            R"({"function":"app_lib::crash","in_app":true,"instruction_addr":"0x55550010","module":"zelto"}]}}]},)"
            R"("contexts":{"os":{"version":"6.1.0 Linux"},"device":{"arch":"x86_64"}},)"
            R"("debug_meta":{"images":[{"type":"elf","code_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
            R"("image_addr":"0x555500000000","image_size":8192,"arch":"x86_64","code_file":"zelto"}]}})");
  ASSERT_TRUE(envelope.session);
  EXPECT_EQ(envelope.session->at("status"), "crashed");
  // A count of 4 stays 4; a count of 0 becomes 1 in the next test, so a crashed session has at
  // least one error.
  EXPECT_EQ(envelope.session->at("errors"), 4);
  // Not waiting, a crash 10 s after the last sign of life: the session ends at the crash.
  EXPECT_EQ(envelope.session->at("timestamp"), "2023-11-14T22:15:00Z");
  EXPECT_EQ(envelope.session->at("window_session"), true);
}

TEST(EarlierRunEnvelope, SessionEndFollowsWaitingAndTheGrace) {
  RunFolder folder;
  // While the run was waiting its session had already ended, so the recorded end of 1700000050000
  // (22:14:10) wins over the crash at 22:15:00.
  RunMarker waiting = open_marker();
  waiting.waiting = true;
  waiting.session_end = 1700000050000;
  folder.plant_dump();
  EXPECT_EQ(folder.run(waiting, summary_with("SIGSEGV")).session->at("timestamp"), "2023-11-14T22:14:10Z");
  // A crash long after the last sign of life ends the session 35 s after it.
  RunMarker late = open_marker();
  folder.plant_dump();
  // The first call left its converting file behind; with that in place the new dump would not be
  // converted.
  fs::remove(converting_dump_path(folder.dir.path(), kRun));
  // The crash is at updated + 100, or 22:16:30, beyond the grace. The end is therefore 1700000090
  // + 35 = 1700000125, or 22:15:25.
  const Envelope e = folder.run(late, summary_with("SIGSEGV", late.updated + 100));
  EXPECT_EQ(e.session->at("timestamp"), "2023-11-14T22:15:25Z");
  EXPECT_EQ(e.session->at("errors"), 1);
}

TEST(EarlierRunEnvelope, AlreadyClosedSessionGetsAOneOffCrashedSession) {
  RunFolder folder;
  folder.plant_dump();
  RunMarker marker = open_marker();
  // The session was reported as crashed before the process died, so it cannot be closed again. The
  // crash gets a session of its own under the marker's fallback id, starting and ending at the
  // crash, with init set because no earlier message opened it.
  marker.status = "crashed";
  const Envelope envelope = folder.run(marker, summary_with("SIGSEGV"));
  ASSERT_TRUE(envelope.event);
  ASSERT_TRUE(envelope.session);
  EXPECT_EQ(envelope.session->at("sid"), json::value(marker.fallback_sid));
  EXPECT_EQ(envelope.session->at("init"), true);
  EXPECT_EQ(envelope.session->at("errors"), 1);
  EXPECT_EQ(envelope.session->at("started"), "2023-11-14T22:15:00Z");
  EXPECT_EQ(envelope.session->at("timestamp"), "2023-11-14T22:15:00Z");
  EXPECT_FALSE(envelope.session->contains("window_session"));
}

TEST(EarlierRunEnvelope, AbortThatEchoesAPanicIsSuppressed) {
  const std::uint64_t panic_ms = kCrash * 1000;
  const struct {
    std::string reason;
    std::int64_t crash_after_panic_ms;
    bool same_session;
    bool event;
    // The window after a panic ends before 5000 ms: 4900 is an echo, 5000 a crash of its own. An
    // abort up to 500 ms before the panic also counts, as whole-second crash times can fall short
    // of it. Only abort-like reasons are echoes, so SIGSEGV at the same moment is reported. When
    // the panic opened another session the event is still dropped, but this session ends as
    // "crashed".
    const char* status;
  } cases[] = {
      {"SIGABRT", -500, true, false, "exited"},
      {"SIGABRT / SI_TKILL", 4900, true, false, "exited"},
      {"SIGABRT", 0, false, false, "crashed"},
      {"SIGABRT", 5000, true, true, "crashed"},
      {"EXC_SOFTWARE / 0x00010003", 1000, true, false, "exited"},
      {"SIGSEGV", 0, true, true, "crashed"},
  };
  for (const auto& c : cases) {
    RunFolder folder;
    folder.plant_dump();
    RunMarker marker = open_marker();
    // Crash times are whole seconds: the panic moves instead.
    marker.panic_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(panic_ms) - c.crash_after_panic_ms);
    // For 4900 the panic lands at 1700000095100, with the crash fixed at 1700000100000.
    marker.panic_opened = c.same_session ? kSid : "other";
    const Envelope e = folder.run(marker, summary_with(c.reason, kCrash));
    EXPECT_EQ(e.event.has_value(), c.event) << c.reason << " " << c.crash_after_panic_ms;
    ASSERT_TRUE(e.session);
    EXPECT_EQ(e.session->at("status"), c.status) << c.reason << " " << c.crash_after_panic_ms;
  }
  // Near the 64-bit maximum the window saturates rather than wrapping round.
  RunFolder folder;
  folder.plant_dump();
  RunMarker marker = open_marker();
  // The panic time plus 5000 would wrap to 4989 and put the crash outside the window. The crash,
  // rounded to whole seconds, lies 605 ms before the panic and must still count as its echo.
  marker.panic_at = std::numeric_limits<std::uint64_t>::max() - 10;
  const Envelope e = folder.run(marker, summary_with("SIGABRT", std::numeric_limits<std::uint64_t>::max() / 1000));
  EXPECT_FALSE(e.event);
}

TEST(EarlierRunEnvelope, ReasonsIdsAndStartWithoutWindowSession) {
  RunFolder folder;
  folder.plant_dump();
  RunMarker marker = open_marker();
  // An id that is no UUID is replaced by a fresh one, so the session can still be sent.
  marker.sid = "not-a-uuid";
  marker.session_started.reset();
  // A reason without " / " serves whole as both type and value.
  Envelope e = folder.run(marker, summary_with("unknown"));
  const json::object& value = e.event->at("exception").at("values").as_array()[0].as_object();
  EXPECT_EQ(value.at("type"), "unknown");
  EXPECT_EQ(value.at("value"), "unknown");
  const std::string sid(e.session->at("sid").as_string());
  EXPECT_EQ(sid.size(), 36u);
  // Character 14 is the version digit of a UUID: 4 marks a random one.
  EXPECT_EQ(sid[14], '4');
  EXPECT_NE(sid, "not-a-uuid");
  EXPECT_EQ(e.session->at("started"), "2023-11-14T22:13:20Z");  // started × 1000
  EXPECT_FALSE(e.session->contains("duration"));
  EXPECT_FALSE(e.session->contains("window_session"));

  // Clears the claim of the first call so that the second dump is converted.
  fs::remove(converting_dump_path(folder.dir.path(), kRun));
  folder.plant_dump();
  e = folder.run(open_marker(), summary_with("SIGBUS / BUS_ADRERR"));
  EXPECT_EQ(e.event->at("exception").at("values").as_array()[0].at("type"), "SIGBUS");
}

TEST(EarlierRunEnvelope, UnreadableDumpAndInterruptedConversion) {
  RunFolder folder;
  // A hundred bytes with no minidump signature, given to the default converter, so the message
  // below comes from the real reader.
  folder.plant_dump(std::string(100, 'z'));
  RunMarker marker = open_marker();
  const auto bytes = earlier_run_envelope(folder.client, {marker, std::string(kRun), false});
  const Envelope e = parse(bytes);
  ASSERT_TRUE(e.event);
  const json::object& value = e.event->at("exception").at("values").as_array()[0].as_object();
  EXPECT_EQ(value.at("type"), "UnreadableCrashFile");
  EXPECT_EQ(value.at("value"), "the crash file could not be read: the file has no minidump signature");
  // No crash time could be read, so the event takes the marker's last update; facts that only the
  // dump could supply are left out.
  EXPECT_EQ(e.event->at("timestamp"), marker.updated);
  EXPECT_FALSE(e.event->at("contexts").as_object().contains("os"));
  EXPECT_FALSE(e.event->contains("debug_meta"));
  EXPECT_EQ(e.session->at("status"), "crashed");

  // The converting file stays: a second look never converts it again.
  const Envelope again = folder.run(marker, summary_with("SIGSEGV"));
  // The converting file from the first look blocks a second conversion, so there is no event this
  // time. It still proves a crash, and the session is closed as "crashed" rather than "abnormal".
  EXPECT_EQ(folder.last_calls, 0);
  EXPECT_FALSE(again.event);
  EXPECT_EQ(again.session->at("status"), "crashed");
}

TEST(EventFrames, InAppRuleAndNames) {
  // A prefix counts at the start of a path, also inside angle brackets. For "impl A for B" the
  // type B decides, so "impl Foo for std::Bar" stays outside.
  const std::vector<std::string> prefixes = {"ovik_kl::", "app_lib::", "tellvane_client::"};
  const struct {
    const char* function;
    bool in_app;
  } cases[] = {
      {"<F as ovik_kl::x::Y>::f", true}, {"_<app_lib::a>", true},    {"impl Foo for tellvane_client::Bar", true},
      {"impl tellvane_client::Foo", true}, {"impl Foo for std::Bar", false}, {"std::sort", false},
      {"<<F as ovik_kl::x>>", true},
  };
  for (const auto& c : cases) EXPECT_EQ(function_in_app(c.function, prefixes), c.in_app) << c.function;
  // With no prefixes nothing matches; the frame's own default is a separate input.
  EXPECT_FALSE(function_in_app("ovik_kl::x", {}));

  // Neither module nor function is known: the name falls back to "unknown" plus the offset, and
  // the module key is left out instead of being null.
  CrashFrame unnamed;
  unnamed.offset = 0x1a2b;
  unnamed.instruction_addr = 0x00007f0000001a2b;
  EXPECT_EQ(compact(event_frame_json(unnamed, prefixes)),
            R"({"function":"unknown+0x1a2b","in_app":false,"instruction_addr":"0x7f0000001a2b"})");
  CrashFrame named;
  named.module = "zelto";
  named.function = "ovik_kl::f";
  named.source_path = "/src/f.cpp";
  named.line = 7;
  // Addresses are written in lower-case hex without leading zeros, so 0xABC becomes "0xabc".
  named.instruction_addr = 0xABC;
  EXPECT_EQ(compact(event_frame_json(named, {})),
            R"({"function":"ovik_kl::f","in_app":false,"instruction_addr":"0xabc","module":"zelto","abs_path":"/src/f.cpp","lineno":7})");
}

TEST(FileMtime, FallsBackWhenUnreadable) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  std::ofstream(file) << "x";
  // Sets access and modification time to 1600000000.9 s; the result must be cut to whole seconds,
  // not rounded up.
  const struct timespec times[2] = {{1600000000, 900000000}, {1600000000, 900000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(file_mtime_secs(file, 7), 1600000000u);
  // The caller's fallback comes back unchanged, so a missing file is no error here.
  EXPECT_EQ(file_mtime_secs(dir.path() / "missing", 7), 7u);
}

// The probe really crashes; the scan of the next start reports it and cleans up.
TEST(EarlierRunScanOfARealCrash, WritesTheCrashEventAndTheCrashedSession) {
  TempDir dir;
  const fs::path data = dir.path() / "tellvane";
  const std::string run_id(kRun);
  const fs::path dump = crash_dump_path(data, run_id);
  // Skipped rather than failed where the system does not let a child read its parent, since no
  // dump could then be expected.
  if (!crash_test::child_can_read_parent()) GTEST_SKIP() << crash_test::kNoPtraceReason;
  const auto end = crash_test::run_child({TELLVANE_CRASH_PROBE, "crash", dump.string()});
  ASSERT_EQ(end.signal(), SIGSEGV) << end.output;
  ASSERT_TRUE(fs::exists(dump));
  RunMarker marker = open_marker();
  // The marker is written after the crash, so its times are taken from the dump file. That keeps
  // the last sign of life next to the crash, as it would be in a live run.
  marker.started = marker.updated = file_mtime_secs(dump, 0);
  marker.session_started = marker.started * 1000;
  fs::create_directories(running_folder(data));
  // write_run_marker returns its error, so a false result is success.
  ASSERT_FALSE(write_run_marker(run_marker_path(data, run_id), marker));

  const std::string bytes = testing::scan_the_crashed_run(data);
  ASSERT_FALSE(bytes.empty());
  const Envelope e = parse(bytes);
  EXPECT_EQ(e.header, (json::object{{"event_id", marker.crash_event_id}}));
  ASSERT_TRUE(e.event) << bytes;
  const json::object& value = e.event->at("exception").at("values").as_array()[0].as_object();
  EXPECT_EQ(value.at("type"), "SIGSEGV");
  EXPECT_EQ(value.at("mechanism"), (json::object{{"type", "native_crash"}, {"handled", false}}));
  // The frames run from outermost to innermost, so the function that crashed is the last one.
  const json::array& frames = value.at("stacktrace").at("frames").as_array();
  ASSERT_FALSE(frames.empty());
  const json::object& last = frames.back().as_object();
  EXPECT_EQ(last.at("function"), "crash_probe::crash_here()");
  EXPECT_EQ(last.at("in_app"), true);
  const std::string address(last.at("instruction_addr").as_string());
  EXPECT_TRUE(address.starts_with("0x"));
  EXPECT_EQ(address.find_first_of("ABCDEF"), std::string::npos);
  ASSERT_TRUE(e.session);
  EXPECT_EQ(e.session->at("status"), "crashed");
  // Dump, converting file and marker must all be gone, or the next start would take up the same
  // run again.
  EXPECT_FALSE(fs::exists(dump));
  EXPECT_FALSE(fs::exists(converting_dump_path(data, run_id)));
  EXPECT_FALSE(fs::exists(run_marker_path(data, run_id)));
}

}  // namespace
}  // namespace tellvane
