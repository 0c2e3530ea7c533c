// The error-event library: capture through a test transport, the scope's breadcrumb
// ring, the log-record forms, DSNs, loaded images, code ids and the fatal-error path.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "tellvane/events/code_id.hpp"
#include "tellvane/events/event_client.hpp"
#include "tellvane/events/loaded_images.hpp"

namespace tellvane::events {
namespace {

class RecordingTransport final : public Transport {
 public:
  void send(Envelope envelope) override {
    std::lock_guard lock(lock_);
    sent.push_back(std::move(envelope));
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  bool shutdown(std::chrono::milliseconds) override {
    ++shutdowns;
    return true;
  }
  std::mutex lock_;
  std::vector<Envelope> sent;
  int shutdowns = 0;
};

struct Library {
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<ClientGuard> guard;
  explicit Library(std::optional<std::string> dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1",
                   BeforeSend before_send = {}) {
    ClientOptions options;
    options.dsn = std::move(dsn);
    options.release = "1.2.3";
    options.environment = "production";
    options.in_app_include = {"tellvane_client::"};
    options.before_send = std::move(before_send);
    options.transport_factory = [t = transport] { return t; };
    clear_scope();
    guard = init_event_client(std::move(options));
  }
  boost::json::object event(std::size_t i = 0) {
    EXPECT_GT(transport->sent.size(), i);
    const Envelope& envelope = transport->sent.at(i);
    EXPECT_EQ(envelope.items.size(), 1u);
    return *ovik_kl::js::parse_json_object(envelope.items.at(0).payload);
  }
};

TEST(EventClient, CaptureCompletesTheEventAndSendsOneEnvelope) {
  Library library;
  add_breadcrumb({{"type", "log"}, {"message", "before"}});
  boost::json::object input{{"exception", boost::json::object{{"values", boost::json::array{boost::json::object{
                                              {"stacktrace", boost::json::object{{"frames", boost::json::array{
                                                                 boost::json::object{{"function", "tellvane_client::x"}},
                                                                 boost::json::object{{"function", "std::y"}}}}}}}}}}}};
  const auto id = capture_event(std::move(input));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  ASSERT_EQ(library.transport->sent.size(), 1u);
  EXPECT_EQ(std::string_view(library.transport->sent[0].header.at("event_id").as_string()), *id);
  EXPECT_TRUE(envelope_carries_event(library.transport->sent[0]));
  const boost::json::object event = library.event();
  EXPECT_EQ(event.at("platform"), "native");
  EXPECT_EQ(event.at("release"), "1.2.3");
  EXPECT_EQ(event.at("environment"), "production");
  EXPECT_EQ(event.at("breadcrumbs").at("values").as_array().size(), 1u);
  EXPECT_FALSE(event.at("debug_meta").at("images").as_array().empty());
  const auto& frames = event.at("exception").at("values").at(0).at("stacktrace").at("frames").as_array();
  EXPECT_EQ(frames[0].at("in_app"), true);
  EXPECT_FALSE(frames[1].as_object().contains("in_app"));
  library.guard->close();
  EXPECT_EQ(library.transport->shutdowns, 1);
  EXPECT_FALSE(capture_event({}));
}

TEST(EventClient, DisabledWithoutAUsableDsnAndDroppedByTheHook) {
  {
    Library library(std::nullopt);
    EXPECT_FALSE(capture_event({}));
    EXPECT_TRUE(library.transport->sent.empty());
  }
  {
    Library library("not a dsn");
    EXPECT_FALSE(capture_event({}));
  }
  {
    Library library("http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1",
                    [](boost::json::object) -> std::optional<boost::json::object> { return std::nullopt; });
    EXPECT_FALSE(capture_event({}));
    EXPECT_TRUE(library.transport->sent.empty());
  }
}

TEST(EventClient, DsnTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* key;
    const char* project;
  };
  const Case cases[] = {
      {"http://K@127.0.0.1:9/1", true, "K", "1"},
      {"https://abc@intake.example/api/7", true, "abc", "7"},
      {"http://127.0.0.1:9/1", false, "", ""},
      {"http://K:secret@127.0.0.1/1", false, "", ""},
      {"http://K@127.0.0.1/", false, "", ""},
      {"http://K@127.0.0.1/1?x=1", false, "", ""},
      {"mailto:K@example.com", false, "", ""},
  };
  for (const Case& c : cases) {
    const auto dsn = parse_dsn(c.text);
    ASSERT_EQ(dsn.has_value(), c.ok) << c.text;
    if (!dsn) continue;
    EXPECT_EQ(dsn->public_key, c.key);
    EXPECT_EQ(dsn->project_id, c.project);
  }
}

TEST(EventClient, BreadcrumbRingKeepsTheLatestFifty) {
  Library library;
  for (int i = 0; i < 80; ++i) add_breadcrumb({{"message", std::to_string(i)}, {"timestamp", 1.5}});
  const auto crumbs = scope_breadcrumbs();
  ASSERT_EQ(crumbs.size(), 50u);
  EXPECT_EQ(crumbs.front().at("message"), "30");
  EXPECT_EQ(crumbs.back().at("message"), "79");
}

TEST(EventClient, LogRecordForms) {
  Library library;
  capture_log_record(LogLevel::warn, "app_lib::x", "careful");
  capture_log_record(LogLevel::info, "app_lib::y", "fyi");
  capture_log_record(LogLevel::debug, "app_lib::z", "noise");
  const auto crumbs = scope_breadcrumbs();
  ASSERT_EQ(crumbs.size(), 2u);
  boost::json::object first = crumbs[0];
  ovik_kl::js::stable_erase(first, "timestamp");
  EXPECT_EQ(ovik_kl::js::js_stringify(first),
            R"({"type":"log","category":"app_lib::x","level":"warning","message":"careful"})");
  EXPECT_EQ(crumbs[1].at("level"), "info");
  capture_log_record(LogLevel::error, "app_lib::x", "it broke");
  const boost::json::object event = library.event();
  EXPECT_EQ(event.at("level"), "error");
  EXPECT_EQ(event.at("logger"), "app_lib::x");
  EXPECT_EQ(ovik_kl::js::js_stringify(event.at("message")), R"({"formatted":"it broke"})");
}

TEST(LoadedImages, ListTheProgramWithItsBuildIdAndOwnCode) {
  const auto& images = loaded_images();
  ASSERT_FALSE(images.empty());
  EXPECT_EQ(&images, &loaded_images());  // read once
  const auto own = reinterpret_cast<std::uintptr_t>(&loaded_images);
  const auto holder = std::find_if(images.begin(), images.end(), [&](const LoadedImage& image) {
    return own >= image.image_addr && own < image.image_addr + image.image_size;
  });
  ASSERT_NE(holder, images.end());
  if (!holder->code_id.empty()) {
    EXPECT_TRUE(normalize_code_id(holder->code_id));
  }
  // The loader names the program nothing; its image carries the program's file name,
  // never its path, as a crash event's image does.
  EXPECT_EQ(images.front().code_file, "tellvane_tests");
  EXPECT_EQ(debug_images_json().at(0).at("code_file"), "tellvane_tests");
}

TEST(CodeId, NormalizeTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"0123456789ABCDEF-0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {std::string(64, 'F'), std::string(64, 'f')},
      {std::string(31, 'a'), std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(31, 'a') + "g", std::nullopt},
      {"----", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_code_id(c.in), c.out) << c.in;
}

// Writes each envelope's bytes to a file, so the parent of a dying child can read them.
class FileTransport final : public Transport {
 public:
  explicit FileTransport(std::string path) : path_(std::move(path)) {}
  void send(Envelope envelope) override {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out << (is_unwinding_from_fatal_error() ? "fatal-thread " : "queued ") << serialize_envelope(envelope);
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  bool shutdown(std::chrono::milliseconds) override { return true; }

 private:
  std::string path_;
};

TEST(FatalErrorDeathTest, TerminateCapturesAFatalEventBeforeAborting) {
  const std::string path = ::testing::TempDir() + "tellvane-fatal-" + std::to_string(::getpid());
  std::remove(path.c_str());
  EXPECT_DEATH(
      {
        ClientOptions options;
        options.dsn = "http://k@127.0.0.1:9/1";
        options.transport_factory = [path] { return std::make_shared<FileTransport>(path); };
        static std::shared_ptr<ClientGuard> guard;
        guard = init_event_client(std::move(options));
        install_fatal_error_handler();
        try {
          throw std::runtime_error("the disk vanished");
        } catch (...) {
          std::terminate();
        }
      },
      "");
  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  ASSERT_TRUE(written.starts_with("fatal-thread ")) << written;
  const std::size_t payload = written.find("\n{\"type\":\"event\"");
  ASSERT_NE(payload, std::string::npos);
  const auto event = ovik_kl::js::parse_json_object(written.substr(written.find('\n', payload + 1) + 1));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->at("level"), "fatal");
  const auto& exception = event->at("exception").at("values").at(0);
  EXPECT_EQ(exception.at("value"), "the disk vanished");
  EXPECT_EQ(ovik_kl::js::js_stringify(exception.at("mechanism")), R"({"type":"panic","handled":false})");
}

}  // namespace
}  // namespace tellvane::events
