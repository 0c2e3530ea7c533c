/*
 * Serves the page's HTTP commands by keeping each request under a number and working on it from
 * one private io thread. handle copies a call and posts it; Impl::dispatch then runs on that
 * thread, so the request map and the platform list need no lock. A request goes from kept (start)
 * through sending (send) to answered (finish_send), and reading or dropping its body removes it.
 * The URL is checked against a scope at the start and again at the send. The destructor posts a
 * cancellation, lets the exchanges answer and joins the thread.
 */
#include "app/src/webui/http_plugin.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <openssl/evp.h>

#include "app/src/lib/command_arguments.hpp"
#include "app/src/net/reason_phrase.hpp"
#include "app/src/webui/page_capability.hpp"
#include "app/src/webui/url_scope.hpp"
#include "connectors/runner/platform/http_platform.hpp"
#include "connectors/runner/platform/signal_stack.hpp"
#include "connectors/runner/platform/url.hpp"

namespace zelto::webui {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using PluginResult = std::expected<json::value, json::value>;

PluginResult http_error(std::string text) { return std::unexpected(json::value(std::move(text))); }

std::string request_not_found_text(std::uint64_t rid) { return "request " + std::to_string(rid) + " not found"; }

std::string body_base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // so the buffer is one byte longer than the text. Five bytes give 4 * ((5 + 2) / 3) + 1 = 9, of
  // which 8 are text.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off; an empty body ends as empty text.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// A list of pairs, unlike an object, keeps the order and lets a name such as set-cookie occur
// twice.
json::array response_header_pairs(const runner::HttpHeaders& headers) {
  json::array pairs;
  pairs.reserve(headers.size());
  for (const auto& [name, value] : headers) pairs.push_back(json::array{json::string(name), json::string(value)});
  return pairs;
}

// JSON null means no headers, while nullopt means a malformed list. One bad element rejects the
// whole list: [["a","b"],["c"]] fails on its second pair, so no request is kept with part of its
// headers.
std::optional<runner::HttpHeaders> request_header_pairs(const json::value& value) {
  runner::HttpHeaders headers;
  if (value.is_null()) return headers;
  const auto* array = value.if_array();
  if (array == nullptr) return std::nullopt;
  for (const auto& element : *array) {
    const auto* pair = element.if_array();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string()) return std::nullopt;
    headers.emplace_back(std::string((*pair)[0].get_string()), std::string((*pair)[1].get_string()));
  }
  return headers;
}

// One exchange of the platform, as a task that answers its result even after being
// cancelled (the platform then answers kFetchCancelled).
asio::awaitable<runner::DetailedFetchResult> http_exchange_task(runner::HttpPlatform platform, runner::HttpRequest request) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // A named local: GCC 12 may destroy a temporary argument of a coroutine call twice.
  auto exchange = platform.fetch_detailed(std::move(request));
  co_return co_await std::move(exchange);
}

// A request only moves forward through these: send needs kept, reading the body needs answered.
enum class RequestStage { kept, sending, answered };

struct PendingHttpRequest {
  runner::HttpRequest request{};
  RequestStage stage = RequestStage::kept;
  // Set by a cancel before or during the send. The entry stays in the map so that the send can
  // still answer as cancelled instead of "not found".
  bool cancelled = false;
  // Null until send creates it, so it may be emitted on only in the sending stage.
  std::shared_ptr<asio::cancellation_signal> signal{};
  std::string body{};
};

// The scopes the plug-in has sent under, each with its platform instance (one pool and
// one client thread each). In the program every HTTP grant carries the same scope, so
// there is one; the bound only keeps a caller that varies its scope from piling up threads.
constexpr std::size_t kKeptPlatforms = 4;

}  // namespace

struct HttpPlugin::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no request is pending; stop releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Starts during construction, before the members below it exist. They are first touched by
  // handlers that handle posts, which cannot happen until the constructor is done. The io context
  // and the guard must stay declared above it.
  std::thread thread;

  // Touched on the io thread only.
  std::map<std::uint64_t, PendingHttpRequest> requests;
  // Numbers are not reused after an entry is erased, so a late call cannot reach a newer request
  // by an old number.
  std::uint64_t next_rid = 1;
  std::vector<std::pair<CommandScope, runner::HttpPlatform>> platforms;

  Impl()
      : thread([this] {
          zelto::runner::give_thread_signal_stack();
          io.run();
        }) {}

  // Returns the instance kept for an equal scope, or makes one whose rule holds its own copy of
  // the scope.
  runner::HttpPlatform platform_for(const CommandScope& scope) {
    for (const auto& [kept, platform] : platforms) {
      if (kept == scope) return platform;
    }
    // Drops the instance added first, even if it was used last. An exchange under way goes on with
    // the copy its task holds.
    if (platforms.size() == kKeptPlatforms) platforms.erase(platforms.begin());
    // The platform tests the parsed URL against the scope once more, so no request leaves
    // under a rule other than the grant's.
    auto platform = runner::HttpPlatform::with_rule(
        [scope](const runner::Url& url) { return (url.scheme == "http" || url.scheme == "https") && url_in_scope(scope, url); },
        runner::HttpClientLimits{});
    platforms.emplace_back(scope, platform);
    return platform;
  }

  // Runs on the io thread and uses up the answer once on each path. Only the fetch command has no
  // rid, so it is handled before the lookup.
  void dispatch(std::string_view key, const json::object& args, const CommandScope& scope, Answer answer) {
    if (key == kHttpFetch) {
      answer(start(args, scope));
      return;
    }
    const auto* rid_value = args.if_contains("rid");
    const auto rid_number = rid_value != nullptr ? lib::json_int64_of(*rid_value) : std::nullopt;
    // Negative numbers are refused here because the cast below would turn -1 into a huge rid.
    if (!rid_number || *rid_number < 0) {
      answer(http_error(lib::invalid_args_text(key, "rid", "expected a request number")));
      return;
    }
    const auto rid = static_cast<std::uint64_t>(*rid_number);
    auto found = requests.find(rid);
    if (found == requests.end()) {
      answer(http_error(request_not_found_text(rid)));
      return;
    }
    if (key == kHttpFetchSend) {
      send(rid, found->second, scope, std::move(answer));
    } else if (key == kHttpFetchReadBody) {
      // Checked before anything is erased, so a read that comes too early leaves the request as it
      // was.
      if (found->second.stage != RequestStage::answered) {
        answer(http_error("request " + std::to_string(rid) + " has no response yet"));
        return;
      }
      std::string body = body_base64(found->second.body);
      // The text is already encoded, so the entry can go; a second read answers "not found".
      requests.erase(found);
      answer(json::value(json::string(std::move(body))));
    } else {  // cancel, or cancel the body
      PendingHttpRequest& pending = found->second;
      // Once answered, both cancel commands just drop the body. Before that, cancelling the body
      // changes nothing and still answers null.
      if (pending.stage == RequestStage::answered) {
        requests.erase(found);
      } else if (key == kHttpFetchCancel) {
        pending.cancelled = true;
        // Terminal is the type a coroutine started by co_spawn reacts to by default. The send's
        // own answer comes later, through finish_send.
        if (pending.stage == RequestStage::sending) pending.signal->emit(asio::cancellation_type::terminal);
      }
      answer(json::value(nullptr));
    }
  }

  // Checks every argument and the scope before taking a number, so a refused call leaves no entry
  // behind.
  PluginResult start(const json::object& args, const CommandScope& scope) {
    const std::string_view key = kHttpFetch;
    runner::HttpRequest request;
    const auto* url = args.if_contains("url");
    if (url == nullptr || !url->is_string()) return http_error(lib::invalid_args_text(key, "url", "expected text"));
    request.url = std::string(url->get_string());
    // An absent or null method keeps the default of HttpRequest.
    if (const auto* method = args.if_contains("method"); method != nullptr && !method->is_null()) {
      if (!method->is_string()) return http_error(lib::invalid_args_text(key, "method", "expected text"));
      request.method = std::string(method->get_string());
    }
    if (const auto* headers = args.if_contains("headers"); headers != nullptr) {
      auto pairs = request_header_pairs(*headers);
      if (!pairs) return http_error(lib::invalid_args_text(key, "headers", "expected a list of [name, value] texts"));
      request.headers = std::move(*pairs);
    }
    if (const auto* body = args.if_contains("body"); body != nullptr && !body->is_null()) {
      if (!body->is_string()) return http_error(lib::invalid_args_text(key, "body", "expected text or null"));
      request.body = std::string(body->get_string());
    }
    if (auto in_scope = check_url_scope(scope, request.url); !in_scope) return http_error(std::move(in_scope.error()));
    const std::uint64_t rid = next_rid++;
    requests.emplace(rid, PendingHttpRequest{.request = std::move(request)});
    return json::value(json::object{{"rid", rid}});
  }

  // The reference stays valid while other entries come and go, as std::map does not move its
  // nodes, but it dangles once rid is erased; the early exits below touch only the answer after
  // that.
  void send(std::uint64_t rid, PendingHttpRequest& pending, const CommandScope& scope, Answer answer) {
    if (pending.stage != RequestStage::kept) {
      answer(http_error("request " + std::to_string(rid) + " was sent already"));
      return;
    }
    if (pending.cancelled) {
      requests.erase(rid);
      answer(http_error(std::string(runner::kFetchCancelled)));
      return;
    }
    // The send carries a scope of its own; the request is held to it as well.
    if (auto in_scope = check_url_scope(scope, pending.request.url); !in_scope) {
      requests.erase(rid);
      answer(http_error(std::move(in_scope.error())));
      return;
    }
    // Set before the exchange starts, so a second send is refused and a cancel knows there is a
    // signal to emit.
    pending.stage = RequestStage::sending;
    pending.signal = std::make_shared<asio::cancellation_signal>();
    // The answer's URL is the request's (no redirect is followed), without its fragment
    // as a browser's Response has it.
    std::string url = pending.request.url;
    if (auto parsed = runner::parse_url(url)) url = parsed->href_without_fragment();
    // The completion keeps the signal alive: the request may be forgotten before the
    // exchange's own handlers let go of its slot.
    auto done = [this, rid, url = std::move(url), signal = pending.signal, answer = std::move(answer)](
                    std::exception_ptr fault, runner::DetailedFetchResult result) mutable {
      answer(finish_send(rid, url, fault, std::move(result)));
    };
    // The task takes the platform and the request by value, so neither a dropped platform nor an
    // erased entry affects it. The completion runs on the io thread like dispatch.
    asio::co_spawn(io, http_exchange_task(platform_for(scope), pending.request),
                   asio::bind_cancellation_slot(pending.signal->slot(), std::move(done)));
  }

  // Turns the end of an exchange into the send's answer: a failure erases the entry, a success
  // keeps it for the body read.
  PluginResult finish_send(std::uint64_t rid, const std::string& url, std::exception_ptr fault,
                           runner::DetailedFetchResult result) {
    auto found = requests.find(rid);
    // Cancellation comes first: even a response that arrived in full is dropped if the cancel was
    // handled before this completion.
    const bool cancelled = found == requests.end() || found->second.cancelled;
    if (fault || cancelled || !result) {
      if (found != requests.end()) requests.erase(found);
      if (cancelled) return http_error(std::string(runner::kFetchCancelled));
      if (!result) return http_error(std::move(result.error().text));
      try {
        // The exchange was not cancelled and the result holds a value, so the condition above was
        // met by the fault and it is not null here.
        std::rethrow_exception(fault);
      } catch (const std::exception& error) {
        return http_error(std::string("internal error: the request failed: ") + error.what());
      } catch (...) {
        return http_error("internal error: the request failed");
      }
    }
    runner::HttpResponse& response = *result;
    found->second.stage = RequestStage::answered;
    // The body stays behind for the read command; the answer below carries only the status, the
    // URL and the headers.
    found->second.body = std::move(response.body);
    const std::string_view phrase = net::reason_phrase(response.status);
    return json::value(json::object{
        {"status", response.status},
        {"statusText", phrase == net::kUnknownStatusPhrase ? std::string_view() : phrase},
        {"url", url},
        {"headers", response_header_pairs(response.headers)},
        {"rid", rid},
    });
  }

  // The exchanges still in flight end as cancelled and answer so; then the thread runs
  // out of work and ends.
  void stop() {
    // Posted because the map belongs to the io thread. Requests not yet sent are only marked.
    asio::post(io, [this] {
      for (auto& [rid, pending] : requests) {
        pending.cancelled = true;
        if (pending.stage == RequestStage::sending) pending.signal->emit(asio::cancellation_type::terminal);
      }
    });
    // With the guard gone, run() returns once the last completion has answered, and the join waits
    // for that.
    work.reset();
    thread.join();
  }
};

HttpPlugin::HttpPlugin() : impl_(std::make_unique<Impl>()) {}

HttpPlugin::~HttpPlugin() { impl_->stop(); }

// An unknown key returns before the answer is moved from, so the caller can still use it.
bool HttpPlugin::handle(std::string_view key, const boost::json::object& args, const CommandScope& scope, Answer answer) {
  if (key != kHttpFetch && key != kHttpFetchSend && key != kHttpFetchReadBody && key != kHttpFetchCancel &&
      key != kHttpFetchCancelBody) {
    return false;
  }
  // The key, arguments and scope are copied because the handler runs after this call returns. The
  // plain pointer holds because the destructor joins the thread before Impl is freed.
  asio::post(impl_->io, [impl = impl_.get(), key = std::string(key), args, scope, answer = std::move(answer)]() mutable {
    impl->dispatch(key, args, scope, std::move(answer));
  });
  return true;
}

}  // namespace zelto::webui
