#pragma once
// What the tests of the Gmail client and the operations built on it share: one loopback
// server playing both the cloud's token endpoint and Gmail, a scripted keychain reader, a
// clock the test sets, a recorder of the client's log lines, and a scoped environment
// variable. Header-only, so any test file of the connector can use it.

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/email/gmail_client.hpp"
#include "connectors/email/keychain_reader.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/trace.hpp"

namespace zelto::email::testing {

using zelto::testing::FakeHttpServer;
using zelto::testing::RecordedRequest;
using zelto::testing::ScriptedAnswer;

/// Runs one task to its end on a fresh io_context of the calling thread; rethrows what
/// the task threw.
template <class T>
T run_gmail_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

/// A clock that reads what the test set; sleeping moves it on at once.
class SettableClock final : public runner::Clock {
 public:
  explicit SettableClock(std::int64_t now_ms = 0) : now_(now_ms) {}
  void set(std::int64_t now_ms) { now_.store(now_ms); }
  std::int64_t now_ms() const override { return now_.load(); }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const override {
    now_.fetch_add(duration.count());
    co_return;
  }

 private:
  mutable std::atomic<std::int64_t> now_;
};

/// A keychain reader that answers its script in order, then the last answer again; it
/// counts its reads and may wait before it answers.
class ScriptedKeychain final : public KeychainReader {
 public:
  explicit ScriptedKeychain(std::vector<SessionRead> script = {std::optional<std::string>("session-1")},
                            std::chrono::milliseconds delay = {})
      : script_(script.begin(), script.end()), delay_(delay) {}

  boost::asio::awaitable<SessionRead> session_bearer() const override {
    SessionRead answer = next_answer();
    if (delay_.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay_);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return answer;
  }

  int reads() const { return reads_.load(); }

 private:
  SessionRead next_answer() const {
    ++reads_;
    std::lock_guard lock(mutex_);
    if (script_.size() > 1) {
      SessionRead answer = std::move(script_.front());
      script_.pop_front();
      return answer;
    }
    return script_.empty() ? SessionRead(std::nullopt) : script_.front();
  }

  mutable std::mutex mutex_;
  mutable std::deque<SessionRead> script_;
  std::chrono::milliseconds delay_;
  mutable std::atomic<int> reads_{0};
};

/// Keeps the lines logged under one target, "<level> <message>", while it lives.
class LogRecorder {
 public:
  explicit LogRecorder(std::string_view target = kGmailLogTarget)
      : logger_(ovik_kl::tracing_logger(target)), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
  }
  ~LogRecorder() {
    auto& sinks = logger_->sinks();
    for (auto it = sinks.begin(); it != sinks.end(); ++it) {
      if (*it == sink_) {
        sinks.erase(it);
        break;
      }
    }
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
      const auto level = spdlog::level::to_string_view(message.level);
      std::lock_guard lock(lines_mutex);
      lines.push_back(std::string(level.data(), level.size()) + " " +
                      std::string(message.payload.data(), message.payload.size()));
    }
    void flush_() override {}
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

/// Sets (or, with none, removes) an environment variable and puts back what it was.
/// Only set while no exchange is in flight: the HTTP client reads the environment too.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* before = std::getenv(name_.c_str())) before_ = before;
    set(value);
  }
  ~ScopedEnv() { set(before_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> before_;
};

/// The cloud's token answer with the given token.
inline ScriptedAnswer token_answer(std::string_view token) {
  return {.status = 200,
          .headers = {{"Content-Type", "application/json"}},
          .body = "{\"accessToken\":\"" + std::string(token) + "\",\"expiresIn\":3599}"};
}

/// A Gmail answer with a JSON body.
inline ScriptedAnswer gmail_json_answer(unsigned status, std::string body) {
  return {.status = status, .headers = {{"Content-Type", "application/json; charset=UTF-8"}}, .body = std::move(body)};
}

/// Answers the cloud's "/gmail/access-token" from its own script, else with
/// {"accessToken":"tok-<n>"} for the n-th token request; every other request is Gmail's,
/// answered from the Gmail script, else with 200 {}.
class CloudAndGmail {
 public:
  explicit CloudAndGmail(FakeHttpServer& server) : server_(server), state_(std::make_shared<State>()) {
    server_.set_responder([state = state_](const RecordedRequest& request) -> std::optional<ScriptedAnswer> {
      std::lock_guard lock(state->mutex);
      if (request.target.ends_with("/gmail/access-token")) {
        ++state->token_requests;
        if (!state->cloud.empty()) {
          ScriptedAnswer answer = std::move(state->cloud.front());
          state->cloud.pop_front();
          return answer;
        }
        return token_answer("tok-" + std::to_string(state->token_requests));
      }
      if (!state->gmail.empty()) {
        ScriptedAnswer answer = std::move(state->gmail.front());
        state->gmail.pop_front();
        return answer;
      }
      return gmail_json_answer(200, "{}");
    });
  }

  void push_cloud(ScriptedAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->cloud.push_back(std::move(answer));
  }
  void push_gmail(ScriptedAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->gmail.push_back(std::move(answer));
  }

  std::vector<RecordedRequest> cloud_requests() const { return requests_where(true); }
  std::vector<RecordedRequest> gmail_requests() const { return requests_where(false); }

 private:
  struct State {
    std::mutex mutex;
    std::deque<ScriptedAnswer> cloud;
    std::deque<ScriptedAnswer> gmail;
    int token_requests = 0;
  };

  std::vector<RecordedRequest> requests_where(bool cloud) const {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& request : server_.requests()) {
      if (request.target.ends_with("/gmail/access-token") == cloud) out.push_back(std::move(request));
    }
    return out;
  }

  FakeHttpServer& server_;
  std::shared_ptr<State> state_;
};

/// The value of the first request header named `name` (as the client wrote it).
inline std::string recorded_header(const RecordedRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

/// A client whose cloud and Gmail are one loopback server, GMAIL_API_BASE pointing at it.
struct GmailFixture {
  explicit GmailFixture(std::shared_ptr<ScriptedKeychain> reader = std::make_shared<ScriptedKeychain>(),
                        std::string cloud_path = "/")
      : routes(server),
        keychain(std::move(reader)),
        clock(std::make_shared<SettableClock>(1'740'789'000'000)),
        api_base("GMAIL_API_BASE", server.url("")),
        client(GmailClient::create({.cloud_auth_url = server.url(cloud_path),
                                    .push_topic = std::nullopt,
                                    .keychain_reader = keychain,
                                    .http_platform = runner::HttpPlatform::create(server.url("/")),
                                    .clock = clock})) {}

  FakeHttpServer server;
  CloudAndGmail routes;
  std::shared_ptr<ScriptedKeychain> keychain;
  std::shared_ptr<SettableClock> clock;
  ScopedEnv api_base;
  std::shared_ptr<GmailClient> client;
};

}  // namespace zelto::email::testing
