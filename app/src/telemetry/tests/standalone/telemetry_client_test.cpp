// The telemetry hooks over the real client, started once in this process by the
// program's own setup (a loopback intake, no signed-in session, so the sender holds
// every file): log records, ended content processes and the page's envelopes as they
// end in the outbox.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "app/src/lib/log_hook_sink.hpp"
#include "app/src/telemetry/analytics.hpp"
#include "app/src/telemetry/error_reports.hpp"
#include "app/src/telemetry/page_reports.hpp"
#include "app/src/telemetry/telemetry_state.hpp"
#include "app/src/telemetry/webview_reload.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "tellvane/client/src/client_start.hpp"
#include "tellvane/client/src/outbox_envelope.hpp"
#include "tellvane/client/src/run_marker.hpp"
#include "tellvane/client/src/run_state.hpp"
#include "tellvane/client/src/session_tracker.hpp"
#include "app/src/telemetry/tests/support/named_thread.hpp"
#include "tellvane/client/src/thread_names.hpp"
#include "tellvane/client/tests/support/detached_threads.hpp"
#include "tellvane/events/event_client.hpp"

namespace zelto::telemetry::client_test {
namespace {

namespace fs = std::filesystem;
using zelto::telemetry::testing::on_named_thread;
namespace json = boost::json;
using namespace std::chrono_literals;

// Both reads succeed and find nothing, which is the state of a user who is not signed in, as
// opposed to a secret store that fails.
class NoSession final : public secrets::SecretReader {
 public:
  std::expected<std::optional<secrets::StoredSecret>, std::string> read_secret(std::string_view) override {
    return std::nullopt;
  }
  std::expected<std::optional<std::string>, std::string> read_session_secret() override { return std::nullopt; }
};

// The client of this process and the log in front of which its hook sits.
struct ClientRun {
  // Members are destroyed in reverse order, so the state goes first, while the folders, the intake
  // and the log destination it may still use exist. The intake must also be declared ahead of the
  // constructor's work, which writes its address into the configuration.
  ovik_kl::testing::TempDir data;
  ovik_kl::testing::TempDir resources;
  zelto::testing::FakeHttpServer intake;
  std::shared_ptr<ovik_kl::testing::CaptureSink> destination = std::make_shared<ovik_kl::testing::CaptureSink>();
  std::shared_ptr<TelemetryState> state;

  ClientRun() {
    // The stream is a temporary: the file is flushed and closed at the end of this statement,
    // before the setup below reads it.
    std::ofstream(resources.path() / "gate.config.json")
        << R"({"CLOUD_AUTH_URL":"http://127.0.0.1:1","TELLVANE_URL":")" << intake.url("/")
        << R"(","TELLVANE_PROJECT_KEY":"0123456789abcdef0123456789abcdef"})";
    // The sink is installed ahead of the setup, so records written while the client starts pass
    // through the hook as well.
    ovik_kl::install_tracing_sink(
        std::make_shared<lib::LogHookSink>(std::make_shared<TelemetryLogHook>(), destination));
    TelemetrySetupInputs inputs;
    inputs.resource_folder = resources.path();
    // Answers nothing for any name, so variables of the machine running the tests do not reach the
    // setup through this function.
    inputs.env = [](const char*) { return std::optional<std::string>(); };
    inputs.data_folder = data.path();
    inputs.register_report_plugin = []() -> std::expected<void, std::string> { return {}; };
    inputs.token_seams.secrets = std::make_shared<NoSession>();
    state = telemetry_setup(std::move(inputs));
  }

  fs::path client_folder() const { return data.path() / "tellvane"; }
  fs::path outbox() const { return client_folder() / "outbox"; }
};

// A plain pointer and not a static object, so that the end of the run is decided by the test
// environment below and not by the order in which statics are destroyed.
ClientRun* g_run = nullptr;

// Starts the client on the first call and gives the same run afterwards. The test that needs a
// process without a running client must therefore not call this, nor any of the outbox helpers,
// which call it themselves.
ClientRun& client_run() {
  if (g_run == nullptr) g_run = new ClientRun;
  return *g_run;
}

class ShutDownAtTheEnd final : public ::testing::Environment {
 public:
  void TearDown() override {
    // No run exists when the chosen tests did not ask for the client, for instance when a filter
    // picks the first test alone.
    if (g_run == nullptr) return;
    // Shutting down comes before the delete, because the delete takes away the folders and the
    // intake that the client works with.
    telemetry_shutdown(*g_run->state);
    delete g_run;
    g_run = nullptr;
    // The client's threads are detached: they are waited for before the process's exit.
    tellvane::testing::wait_for_threads_to_end();
  }
};
// Registered while statics are initialised, before main runs the tests. GoogleTest owns the
// environment from here on and deletes it, so it must not be deleted here.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ShutDownAtTheEnd);

// One outbox file taken apart. An envelope may hold sessions without an event, in which case the
// event stays empty.
struct StoredEnvelope {
  std::string name;
  std::optional<json::object> event;
  std::vector<json::object> sessions;
};

// Reads the outbox as it is at this moment, without waiting. A file that cannot be parsed is left
// out, and so is an item whose payload is not a JSON object, so callers that expect something poll
// until it turns up.
std::vector<StoredEnvelope> stored_envelopes() {
  std::vector<StoredEnvelope> out;
  // With an error code, opening a folder that does not exist yet gives an empty loop instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(client_run().outbox(), error)) {
    // Usage batches share this folder under another extension and are read by batch_files.
    if (entry.path().extension() != ".sentry") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto items = tellvane::parse_outbox_envelope(bytes);
    if (!items) continue;
    StoredEnvelope envelope{entry.path().filename().string(), std::nullopt, {}};
    for (const auto& item : *items) {
      auto payload = ovik_kl::js::parse_json(item.payload);
      if (!payload || !payload->is_object()) continue;
      const auto type = item.header.at("type").as_string();
      if (type == "event") envelope.event = payload->as_object();
      if (type == "session") envelope.sessions.push_back(payload->as_object());
    }
    out.push_back(std::move(envelope));
  }
  return out;
}

std::vector<json::object> stored_events() {
  std::vector<json::object> events;
  // The envelopes are a temporary that lives as long as the loop, so their events can be moved out
  // instead of copied.
  for (auto& envelope : stored_envelopes()) {
    if (envelope.event) events.push_back(std::move(*envelope.event));
  }
  return events;
}

std::vector<json::object> fatal_events() {
  std::vector<json::object> events;
  for (auto& event : stored_events()) {
    if (event.at("level") == "fatal") events.push_back(std::move(event));
  }
  return events;
}

// Removes envelopes and batches alike, so that the counts of a test start from zero. It does not
// wait for the writer's thread: a record still on its way can arrive after the clearing.
void clear_outbox() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(client_run().outbox(), error)) fs::remove(entry.path(), error);
}

// Gives an empty text when the event has no message or one that is not a string, so an event that
// carries an exception instead can be compared without a special case.
std::string message_of(const json::object& event) {
  const auto* message = event.if_contains("message");
  return message != nullptr && message->is_string() ? std::string(message->as_string()) : std::string();
}

// Waits (the writer runs on its own thread) until an event with `message` is stored.
std::optional<json::object> wait_for_message(std::string_view message) {
  // 2000 rounds of 5 ms allow at least ten seconds before giving up, while a stored event ends the
  // wait within about one round.
  for (int i = 0; i < 2000; ++i) {
    for (auto& event : stored_events()) {
      if (message_of(event) == message) return event;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// The same bound as wait_for_message, for conditions of any kind. The predicate is called again in
// each round, so it must be repeatable; it may keep what it found in a variable of the test.
template <class Predicate>
bool wait_until(Predicate ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Before the client is set up, the hook reports nothing, even to a library that would
// take it. It runs first: the client of this process starts in the tests after it.
TEST(TelemetryClient, BeforeTheClientIsReadyTheHookReportsNothing) {
  // Holds only while no earlier test has started the client; GoogleTest runs the tests of a suite
  // in the order they are written unless told to shuffle.
  ASSERT_FALSE(tellvane::events_ready());
  // Counts the envelopes instead of sending them, so a report that slips through is seen without
  // any network.
  struct Recording final : tellvane::events::Transport {
    void send(tellvane::events::Envelope) override { ++sent; }
    bool flush(std::chrono::milliseconds) override { return true; }
    bool shutdown(std::chrono::milliseconds) override { return true; }
    int sent = 0;
  };
  auto transport = std::make_shared<Recording>();
  tellvane::events::ClientOptions options;
  options.dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1";
  // The factory hands out the transport the test also holds, so its counter can be read from
  // outside the library.
  options.transport_factory = [transport] { return transport; };
  // This makes the event library ready while the program's own client is not. A count of zero
  // below is therefore the hook's decision and not the lack of a receiver.
  auto guard = tellvane::events::init_event_client(std::move(options));
  ovik_kl::testing::CaptureSink destination;
  auto sink = std::make_shared<lib::LogHookSink>(std::make_shared<TelemetryLogHook>(),
                                                 std::shared_ptr<spdlog::sinks::sink>(&destination, [](auto*) {}));
  spdlog::logger logger("app_lib", sink);
  logger.error("too early");
  EXPECT_EQ(transport->sent, 0);
  // Holding back the report must not hold back the record: the line still reaches the log.
  EXPECT_EQ(destination.lines().size(), 1u);
  // Closes this library client before the next test starts the real one in the same process.
  guard->close();
}

TEST(TelemetryClient, TheSetupStartsTheClientInTheTellvaneFolderAndTheReportsAreOn) {
  ClientRun& run = client_run();
  EXPECT_TRUE(run.state->active);
  EXPECT_TRUE(run.state->handle);
  EXPECT_TRUE(tellvane::events_ready());
  // The file is polled for, since it need not be there yet when the setup returns.
  EXPECT_TRUE(wait_until([&] { return fs::exists(run.client_folder() / "install_id"); }));
}

TEST(TelemetryClient, FixedInfoSentencesBecomeBreadcrumbsAndErrorsEvents) {
  ClientRun& run = client_run();
  clear_outbox();
  const auto log = ovik_kl::tracing_logger("app_lib::test");
  // The destination gathers the records of the whole process, so the check below compares with the
  // count taken here and not with zero.
  const std::size_t lines_before = run.destination->lines().size();
  // Breadcrumbs left by earlier records would spoil the count of exactly one.
  tellvane::events::clear_scope();
  // Of the three info records this one alone becomes a breadcrumb: the next has a value put into
  // its text, and the third does not go through log_record.
  ovik_kl::log_record(*log, spdlog::level::info, "the window was built");
  ovik_kl::log_record(*log, spdlog::level::info, "{} sources are set up", 3);
  log->info("an unmarked sentence");
  const auto crumbs = tellvane::events::scope_breadcrumbs();
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0].at("type"), "log");
  EXPECT_EQ(crumbs[0].at("message"), "the window was built");
  EXPECT_EQ(crumbs[0].at("category"), "app_lib::test");
  // Every record reaches the log all the same.
  EXPECT_EQ(run.destination->lines().size(), lines_before + 3);

  // Reported nowhere: the sender's thread and the client's own targets.
  on_named_thread("tellvane-sender", [&] { log->error("from the sender"); });
  // For these two records it is the target that keeps them out; for the one above it is the
  // thread, as the same logger's target is reported elsewhere.
  ovik_kl::tracing_logger("tellvane_client::sender")->error("from the client");
  ovik_kl::tracing_logger("sentry.transport")->error("from the library");
  // A knowledge-layer target's error is an event.
  ovik_kl::tracing_logger("ovik_kl::boot")->error("the ledger did not open");
  // The last of the four errors is the one waited for, so that the three before it had their
  // chance to be stored when the loop below looks for them.
  const auto event = wait_for_message("the ledger did not open");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->at("level"), "error");
  // The image of the program's own code is named by the program's file name.
  EXPECT_EQ(event->at("debug_meta").at("images").at(0).at("code_file"), "app_src_telemetry_tests_telemetry_client_test");
  for (const auto& stored : stored_events()) {
    EXPECT_NE(message_of(stored), "from the sender");
    EXPECT_NE(message_of(stored), "from the client");
    EXPECT_NE(message_of(stored), "from the library");
  }
}

TEST(TelemetryClient, EndedContentProcessesAreFatalEventsThatCloseTheSessionAsCrashed) {
  client_run();
  clear_outbox();
  ovik_kl::testing::LogCapture log(kTelemetryLogTarget);
  WebViewReloadState reloads;
  CapturedWebViewEnds reporter;
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  std::vector<bool> answers;
  for (int i = 0; i < 4; ++i) {
    // An end is expected to close a running session as crashed, so the window is reported shown
    // again before the next end to have a session to close.
    tellvane::report_window_shown();
    answers.push_back(webview_reload_allowed("exceeded_memory_limit", reloads, start + i * 10s, &reporter));
  }
  EXPECT_EQ(answers, (std::vector<bool>{true, true, true, false}));
  // Three and not four, since the fourth end is refused a reload and is not reported. The exact
  // count is checked after the loop, as this wait would also accept more.
  ASSERT_TRUE(wait_until([] { return fatal_events().size() >= 3; }));
  const auto envelopes = stored_envelopes();
  int fatal = 0;
  for (const auto& envelope : envelopes) {
    if (!envelope.event || envelope.event->at("level") != "fatal") continue;
    ++fatal;
    EXPECT_EQ(envelope.event->at("level"), "fatal");
    // Comparing the written text fixes the order of the members as well as their values.
    EXPECT_EQ(ovik_kl::js::js_stringify(envelope.event->at("exception")),
              R"({"values":[{"type":"WebViewTerminated","value":"the web content process ended: )"
              R"(exceeded_memory_limit","mechanism":{"type":"webview_terminated","handled":false}}]})");
    bool crashed = false;
    // An envelope may carry several sessions; one with the status crashed is enough, but it must
    // travel in the same envelope as the fatal event.
    for (const auto& session : envelope.sessions) crashed = crashed || session.at("status") == "crashed";
    EXPECT_TRUE(crashed) << envelope.name;
  }
  EXPECT_EQ(fatal, 3);
  int stop_lines = 0;
  for (const auto& line : log.lines()) {
    // The comparison adds 1 for a matching line and 0 for others, so further lines of the same
    // target do not disturb the count.
    stop_lines += line.text == "the webview stopped reloading: its web content process ended 4 times in 60 s";
  }
  EXPECT_EQ(stop_lines, 1);

  // Later ends reload again once the window has room, but are no longer reported.
  EXPECT_TRUE(webview_reload_allowed("crashed", reloads, start + 90s, &reporter));
  // That something is not reported cannot be waited for. An ordinary error logged afterwards
  // serves as a marker: once it is stored, a fatal event for the fifth end would have been
  // expected as well.
  ovik_kl::tracing_logger("app_lib::test")->error("after the fifth end");
  ASSERT_TRUE(wait_for_message("after the fifth end"));
  EXPECT_EQ(fatal_events().size(), 3u);

  // A reason that is no reason text is reported as unknown.
  reporter.record_webview_terminated(std::string(33, 'a'));
  // The reporter was called directly, past the limit of three that webview_reload_allowed keeps,
  // so a fourth fatal event does appear.
  ASSERT_TRUE(wait_until([] { return fatal_events().size() >= 4; }));
  bool unknown = false;
  for (const auto& event : fatal_events()) {
    // The closing quote is part of the search, so the value must end right after "unknown" and
    // cannot go on with the refused text.
    unknown = unknown || ovik_kl::js::js_stringify(event.at("exception")).find("ended: unknown\"") != std::string::npos;
  }
  EXPECT_TRUE(unknown);
}

// Lists the usage batches of the outbox, the counterpart of stored_envelopes for the other
// extension. A missing folder gives an empty list.
std::vector<fs::path> batch_files() {
  std::vector<fs::path> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(client_run().outbox(), error)) {
    if (entry.path().extension() == ".batch") out.push_back(entry.path());
  }
  return out;
}

// The program's usage events go through its door to the client's capture (the setup
// puts it there), and 50 of them make one batch file of the outbox.
TEST(TelemetryClient, UsageEventsThroughTheDoorEndAsBatchRecords) {
  ClientRun& run = client_run();
  clear_outbox();
  // Called without a client, so the events take the way through the program's shared one, unlike
  // in tests that pass their own.
  for (int i = 0; i < 50; ++i) send_app_event(SyncFinished{"gmail", "ok", 1.5});
  std::vector<fs::path> batches;
  // The predicate keeps the list it found, so the files checked below are those of the round that
  // ended the wait.
  ASSERT_TRUE(wait_until([&] { return !(batches = batch_files()).empty(); }));
  ASSERT_EQ(batches.size(), 1u);
  std::ifstream in(batches[0], std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto parsed = ovik_kl::js::parse_json(body);
  ASSERT_TRUE(parsed && parsed->is_object()) << body;
  // The key is the one written into gate.config.json by ClientRun.
  EXPECT_EQ(parsed->at("api_key"), "0123456789abcdef0123456789abcdef");
  const json::array& records = parsed->at("batch").as_array();
  ASSERT_EQ(records.size(), 50u);
  // The file is read whole and compared as it is, so it must hold the bare id without even a line
  // end.
  std::ifstream id_file(run.client_folder() / "install_id", std::ios::binary);
  const std::string install_id((std::istreambuf_iterator<char>(id_file)), std::istreambuf_iterator<char>());
  const json::object& record = records[0].as_object();
  std::vector<std::string> names;
  for (const auto& member : record) names.push_back(std::string(member.key()));
  // The order of the members is checked too, not just their presence.
  EXPECT_EQ(names, (std::vector<std::string>{"uuid", "event", "distinct_id", "timestamp", "properties"}));
  // A UUID in its text form has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(record.at("uuid").as_string().size(), 36u);
  EXPECT_EQ(record.at("event"), "sync_finished");
  EXPECT_EQ(std::string_view(record.at("distinct_id").as_string()), install_id);
  EXPECT_TRUE(record.at("timestamp").as_string().ends_with("Z"));
  // The event's own properties come first, in their order, followed by those the client adds to
  // the record.
  EXPECT_EQ(ovik_kl::js::js_stringify(record.at("properties")),
            R"({"source":"gmail","result":"ok","duration_s":1.5,"$release":"zelto@0.6.2",)"
            R"("$environment":"production","$os":"Linux"})");
}

// Builds an envelope as lines: a header, then an item header and its payload, twice. It holds what
// must not get through unchanged: a foreign release, request headers, one exception without a
// mechanism and one marked unhandled, and a crashed session of the page.
std::string page_envelope() {
  const std::string event =
      R"({"event_id":"9f3c1b2a4d5e4f60a1b2c3d4e5f60718","platform":"javascript","release":"page@9",)"
      R"("level":"error","request":{"url":"tauri://localhost/","headers":{"User-Agent":"WebKit/605"}},)"
      R"("exception":{"values":[{"type":"TypeError","value":"TypeError"},)"
      R"({"type":"Error","value":"Error","mechanism":{"type":"generic","handled":false}}]}})";
  const std::string session = R"({"sid":"7d0c6a0e8a1b4c2d9e3f405162738495","status":"crashed","errors":1})";
  return R"({"event_id":"9f3c1b2a4d5e4f60a1b2c3d4e5f60718"})"
         "\n{\"type\":\"event\"}\n" +
         event + "\n{\"type\":\"session\"}\n" + session + "\n";
}

TEST(TelemetryClient, ThePagesEnvelopeLeavesOnlyItsEventMarkedHandled) {
  ClientRun& run = client_run();
  // The marker is the file of this run, found by its run id; it is read below to see that the
  // page's session has not been taken for the program's.
  const auto marker = tellvane::run_marker_path(run.client_folder(), run.state->handle->run_state->run_id);
  for (const bool as_bytes : {false, true}) {
    clear_outbox();
    const std::string text = page_envelope();
    // The byte form is what the shell's router makes of an array of byte values.
    const std::string bytes = as_bytes ? std::string(text.begin(), text.end()) : text;
    ASSERT_TRUE(forward_page_envelope(bytes));
    // Forwarding returns before the envelope is stored, so the outbox is polled.
    ASSERT_TRUE(wait_until([] { return !stored_events().empty(); }));
    const auto envelopes = stored_envelopes();
    ASSERT_EQ(envelopes.size(), 1u);
    const json::object& event = *envelopes[0].event;
    EXPECT_EQ(event.at("platform"), "javascript");
    // The page's own "page@9" is replaced by the release of the program.
    EXPECT_EQ(event.at("release"), "zelto@0.6.2");
    const std::string written = ovik_kl::js::js_stringify(event);
    EXPECT_EQ(written.find("User-Agent"), std::string::npos);
    EXPECT_EQ(written.find("WebKit/605"), std::string::npos);
    for (const auto& exception : event.at("exception").at("values").as_array()) {
      // Holds for both exceptions: the one that came without a mechanism must have been given one,
      // and the one marked false must have been turned to true.
      EXPECT_EQ(exception.at("mechanism").at("handled"), true);
    }
    // The envelope may carry a session of the program; it is the page's id that must not be among
    // them.
    for (const auto& session : envelopes[0].sessions) EXPECT_NE(session.at("sid"), "7d0c6a0e8a1b4c2d9e3f405162738495");
    std::ifstream in(marker, std::ios::binary);
    const std::string marker_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(marker_text.find("7d0c6a0e8a1b4c2d9e3f405162738495"), std::string::npos);
  }
  EXPECT_FALSE(forward_page_envelope("not an envelope"));

  // Empties the scope so that the page's breadcrumb is the only one counted. No wait is needed, as
  // it is in the scope when the call returns.
  tellvane::events::clear_scope();
  add_page_breadcrumb(json::object{{"category", "ui.click"}, {"message", "button"}});
  const auto crumbs = tellvane::events::scope_breadcrumbs();
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0].at("category"), "ui.click");
}

}  // namespace
}  // namespace zelto::telemetry::client_test
