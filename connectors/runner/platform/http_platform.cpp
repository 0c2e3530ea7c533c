#include "connectors/runner/platform/http_platform.hpp"

#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "connectors/runner/platform/ascii.hpp"
#include "connectors/runner/platform/signal_stack.hpp"
#include "connectors/runner/platform/text_decoder.hpp"
#include "connectors/runner/platform/url.hpp"
#include "connectors/runner/platform/url_redaction.hpp"
#include "kl/js/ascii_space.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::runner {

namespace asio = boost::asio;

namespace {

// What an HTTP header value may carry: no control characters other than tab.
bool is_visible_ascii_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

bool has_non_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!ovik_kl::js::is_unicode_white_space(ovik_kl::js::decode_utf8(text, pos))) return true;
  }
  return false;
}

// A field value without its optional white space; its end also loses the line's break.
std::string_view trim_ows(std::string_view text) {
  namespace js = ovik_kl::js;
  return js::trim_ascii_end(js::trim_ascii_start(text, js::kTabOrSpace), js::kHttpWhiteSpace);
}

void ensure_curl_global() {
  static const bool ready = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw ovik_kl::InternalFault("the HTTP client library could not be initialised");
    }
    return true;
  }();
  (void)ready;
}

// How much of the answer is read, and where it goes.
enum class ReadMode {
  whole,      // the body is kept and decoded
  head_only,  // the transfer ends once the head has arrived, unless body_wanted keeps it
  streaming,  // head and body pieces go to the sinks, nothing is kept
};

// A request that passed every check and only waits to be sent.
struct PreparedRequest {
  std::string curl_url;
  std::string url_text;  // the parsed URL with its secrets redacted, for error texts
  std::string method;
  HttpHeaders headers;
  std::optional<std::string> body;
  ReadMode mode = ReadMode::whole;
  BodyWanted body_wanted;
  HeadSink on_head;
  ChunkSink on_chunk;
};

// The awaiting task's completion handler, behind a virtual call so that the client
// stays one non-template class.
// A sink's exception travels as the first argument, which the awaiting task rethrows.
struct PendingCompletion {
  virtual ~PendingCompletion() = default;
  virtual void complete(std::exception_ptr fault, DetailedFetchResult result) = 0;
};

template <class Handler>
struct PendingCompletionOf final : PendingCompletion {
  explicit PendingCompletionOf(Handler h) : handler(std::move(h)) {}
  void complete(std::exception_ptr fault, DetailedFetchResult result) override {
    auto slot = asio::get_associated_cancellation_slot(handler, asio::cancellation_slot());
    if (slot.is_connected()) slot.clear();
    std::move(handler)(std::move(fault), std::move(result));
  }
  Handler handler;
};

using Completion = std::unique_ptr<PendingCompletion>;

struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  PreparedRequest request;
  std::size_t max_body = 0;
  bool head_complete = false;
  bool too_large = false;
  // Streaming: the head has gone to its sink (later header lines are trailers).
  bool head_delivered = false;
  // The transfer was ended on purpose once the head had arrived.
  bool ended_at_head = false;
  // Streaming: what a sink threw; it ends the transfer.
  std::exception_ptr sink_fault;
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::string body;
  Completion handler;
  // Holds outstanding work on the caller's executor while the exchange runs, so that
  // its run loop does not return under a pending fetch.
  asio::any_io_executor caller;
};

// The file descriptor of one connection that curl asked us to watch. Curl owns the
// descriptor; the watch only borrows it and releases it (never closes it) when curl is
// done with it.
struct SocketWatch {
  explicit SocketWatch(asio::io_context& context) : descriptor(context) {}
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

// The HTTP client of one platform instance: a curl multi handle (its connection pool)
// driven by an io_context on a thread of its own. Every curl call happens on that
// thread; callers reach it by posting.
class CurlClient {
 public:
  explicit CurlClient(HttpClientLimits limits) : limits_(std::move(limits)) {
    ensure_curl_global();
    // Every name is checked before any is kept, so a refusal leaves nothing behind.
    for (const LoopbackName& name : limits_.test_loopback_names) {
      const bool single_label = !name.host.empty() && name.host.find_first_of(".:[]") == std::string::npos;
      if (!single_label) throw ovik_kl::InternalFault("a test loopback name must be a single label");
    }
    for (const LoopbackName& name : limits_.test_loopback_names) {
      const std::string entry = name.host + ":" + std::to_string(name.port) + ":127.0.0.1";
      loopback_names_ = curl_slist_append(loopback_names_, entry.c_str());
    }
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw ovik_kl::InternalFault("the HTTP client could not be built");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlClient::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlClient::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    thread_ = std::thread([this] {
      give_thread_signal_stack();
      context_.run();
    });
  }

  ~CurlClient() {
    asio::post(context_, [this] {
      shutting_down_ = true;
      timer_.cancel();
      for (auto& [fd, watch] : sockets_) {
        watch->removed = true;
        watch->descriptor.release();
      }
      sockets_.clear();
    });
    work_.reset();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
    for (auto& [id, transfer] : transfers_) release(*transfer);
    transfers_.clear();
    curl_multi_cleanup(multi_);
    curl_slist_free_all(loopback_names_);
  }

  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  const HttpClientLimits& limits() const { return limits_; }

  // Starts one exchange; `handler` is invoked on `caller` with its result.
  void start(PreparedRequest request, asio::any_io_executor caller, asio::cancellation_slot slot, Completion handler) {
    auto transfer = std::make_unique<Transfer>();
    transfer->id = next_id_.fetch_add(1);
    transfer->request = std::move(request);
    transfer->max_body = limits_.max_body_bytes;
    transfer->caller = asio::prefer(caller, asio::execution::outstanding_work.tracked);
    transfer->handler = std::move(handler);
    if (slot.is_connected()) {
      slot.assign([this, id = transfer->id](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) asio::post(context_, [this, id] { cancel(id); });
      });
    }
    asio::post(context_, [this, t = transfer.release()] { begin(std::unique_ptr<Transfer>(t)); });
  }

 private:
  void begin(std::unique_ptr<Transfer> transfer) {
    Transfer& t = *transfer;
    t.easy = curl_easy_init();
    if (t.easy == nullptr) throw ovik_kl::InternalFault("the HTTP client could not make a request handle");
    const PreparedRequest& r = t.request;
    curl_easy_setopt(t.easy, CURLOPT_URL, r.curl_url.c_str());
    curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(t.easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(t.easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
    if (limits_.total) curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total->count()));
    if (limits_.stall) {
      // Fewer than one byte a second for the whole span ends the transfer.
      const auto seconds = std::max<long>(1, static_cast<long>((limits_.stall->count() + 999) / 1000));
      curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, &CurlClient::on_header);
    curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &CurlClient::on_body);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
    if (loopback_names_ != nullptr) curl_easy_setopt(t.easy, CURLOPT_RESOLVE, loopback_names_);

    bool names_content_type = false;
    bool names_expect = false;
    for (const auto& [name, value] : r.headers) {
      names_content_type = names_content_type || equals_ignoring_ascii_case(name, "content-type");
      names_expect = names_expect || equals_ignoring_ascii_case(name, "expect");
      // "Name;" is curl's way of sending a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    // Curl would add a form content type to a body and ask for 100-continue on large
    // ones; the request carries exactly the caller's headers instead.
    if (r.body && !names_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
    if (!names_expect) t.header_list = curl_slist_append(t.header_list, "Expect:");
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.header_list);

    if (r.body) {
      curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, r.body->data());
      if (r.method != "POST") curl_easy_setopt(t.easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method == "HEAD") {
      curl_easy_setopt(t.easy, CURLOPT_NOBODY, 1L);
    } else if (r.method != "GET") {
      curl_easy_setopt(t.easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    const std::uint64_t id = t.id;
    transfers_.emplace(id, std::move(transfer));
    if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
      finish(id, std::unexpected(FetchFailure{"error sending request for url (" + t.request.url_text + ")"}));
    }
  }

  void release(Transfer& t) {
    if (t.easy != nullptr) {
      curl_multi_remove_handle(multi_, t.easy);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
  }

  // Removing an unfinished handle makes curl close its connection rather than pool it.
  // The sinks are dropped here, on this thread, before the task is resumed: what they
  // hold is never touched once the task has its answer.
  void finish(std::uint64_t id, DetailedFetchResult result, std::exception_ptr fault = nullptr) {
    auto found = transfers_.find(id);
    if (found == transfers_.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    transfers_.erase(found);
    release(*transfer);
    transfer->request.body_wanted = nullptr;
    transfer->request.on_head = nullptr;
    transfer->request.on_chunk = nullptr;
    auto caller = std::move(transfer->caller);
    asio::post(caller, [pending = std::move(transfer->handler), fault = std::move(fault),
                        result = std::move(result)]() mutable { pending->complete(std::move(fault), std::move(result)); });
  }

  void cancel(std::uint64_t id) {
    auto found = transfers_.find(id);
    if (found == transfers_.end()) return;
    finish(id, std::unexpected(failure_of(*found->second, std::string(kFetchCancelled))));
  }

  // The answer's status travels with a failure once its head has arrived.
  static FetchFailure failure_of(const Transfer& t, std::string text) {
    FetchFailure failure{std::move(text)};
    if (t.head_complete) failure.status = t.status;
    return failure;
  }

  // The head alone: status and headers with an empty body.
  static HttpResponse head_of(Transfer& t) {
    HttpResponse response;
    response.status = t.status;
    response.headers = std::move(t.headers);
    return response;
  }

  void complete(Transfer& t, CURLcode code) {
    const std::uint64_t id = t.id;
    if (t.sink_fault) {
      finish(id, std::unexpected(failure_of(t, "a stream sink failed")), t.sink_fault);
    } else if (t.head_complete && t.ended_at_head) {
      finish(id, head_of(t));
    } else if (code == CURLE_OK && t.head_complete && t.request.mode == ReadMode::streaming) {
      finish(id, head_of(t));
    } else if (code == CURLE_OK && t.head_complete) {
      HttpResponse response;
      response.status = t.status;
      response.headers = std::move(t.headers);
      response.body = decode_body(t.body, response.header("content-type"));
      finish(id, std::move(response));
    } else if (!t.head_complete) {
      finish(id, std::unexpected(FetchFailure{"error sending request for url (" + t.request.url_text + ")"}));
    } else if (t.too_large) {
      finish(id, std::unexpected(failure_of(t, std::string(kBodyTooLarge))));
    } else {
      finish(id, std::unexpected(failure_of(t, "request or response body error")));
    }
  }

  void drain_messages() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
      const CURLcode code = message->data.result;
      if (t != nullptr) complete(*t, code);
    }
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    drain_messages();
  }

  void watch(curl_socket_t fd, const std::shared_ptr<SocketWatch>& w) {
    if (w->removed) return;
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read, [this, fd, w](boost::system::error_code ec) {
        w->reading = false;
        if (ec || w->removed || shutting_down_) return;
        act(fd, CURL_CSELECT_IN);
        watch(fd, w);
      });
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write, [this, fd, w](boost::system::error_code ec) {
        w->writing = false;
        if (ec || w->removed || shutting_down_) return;
        act(fd, CURL_CSELECT_OUT);
        watch(fd, w);
      });
    }
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<CurlClient*>(user);
    auto found = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found != self->sockets_.end()) {
        found->second->removed = true;
        found->second->descriptor.release();
        self->sockets_.erase(found);
      }
      return 0;
    }
    if (self->shutting_down_) return 0;
    if (found == self->sockets_.end()) {
      auto w = std::make_shared<SocketWatch>(self->context_);
      boost::system::error_code ec;
      w->descriptor.assign(fd, ec);
      if (ec) return -1;
      found = self->sockets_.emplace(fd, std::move(w)).first;
    }
    found->second->wanted = what;
    self->watch(fd, found->second);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<CurlClient*>(user);
    if (self->shutting_down_) return 0;
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    // Curl may not be re-entered from its own callback, so even a zero time-out waits
    // for the next turn of the loop.
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([self](boost::system::error_code ec) {
      if (ec || self->shutting_down_) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Answers false (and so ends the transfer) when the head sink asks for it or throws.
  static bool deliver_head(Transfer& t) {
    t.head_delivered = true;
    try {
      if (t.request.on_head && !t.request.on_head(StreamHead{t.status, t.headers})) {
        t.ended_at_head = true;
        return false;
      }
    } catch (...) {
      t.sink_fault = std::current_exception();
      return false;
    }
    return true;
  }

  // Answers false (and so ends the transfer) unless the caller wants this status's body.
  static bool wants_body(Transfer& t) {
    try {
      if (t.request.body_wanted && t.request.body_wanted(t.status)) return true;
      t.ended_at_head = true;
    } catch (...) {
      t.sink_fault = std::current_exception();
    }
    return false;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    // Lines after a streamed head are trailers: the head is handed over once, as it came.
    if (t->head_delivered) return length;
    if (line.starts_with("HTTP/")) {
      // A new response head (after a 1xx, or the final one).
      t->headers.clear();
      t->head_complete = false;
      return length;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        t->head_complete = true;
        t->status = static_cast<std::uint16_t>(code);
        // A short count makes curl end the transfer without reading the body.
        if (t->request.mode == ReadMode::head_only && !wants_body(*t)) return 0;
        if (t->request.mode == ReadMode::streaming && !deliver_head(*t)) return 0;
      }
      return length;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return length;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = ascii_lower(c);
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (t->request.mode == ReadMode::streaming) {
      t->headers.emplace_back(std::move(name), ovik_kl::js::to_valid_utf8(value));
    } else if (is_visible_ascii_or_tab(value)) {
      t->headers.emplace_back(std::move(name), std::string(value));
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t->request.mode == ReadMode::streaming) {
      try {
        if (t->request.on_chunk && length > 0) {
          t->request.on_chunk(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length));
        }
      } catch (...) {
        t->sink_fault = std::current_exception();
        return 0;
      }
      return length;
    }
    if (t->body.size() + length > t->max_body) {
      t->too_large = true;
      return 0;
    }
    t->body.append(data, length);
    return length;
  }

  HttpClientLimits limits_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  asio::steady_timer timer_{context_};
  CURLM* multi_ = nullptr;
  curl_slist* loopback_names_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::atomic<std::uint64_t> next_id_{1};
  bool shutting_down_ = false;
  std::thread thread_;
};

}  // namespace

struct HttpPlatform::Impl {
  std::shared_ptr<CurlClient> client;
  std::shared_ptr<const UrlAllowRule> rule;
};

namespace {

// Steps before anything is sent: the URL, the allow rule, the plain-HTTP key rule, the
// method and the headers. The first failing step names the fault.
std::expected<PreparedRequest, std::string> prepare(const UrlAllowRule& rule, HttpRequest& request) {
  auto url = parse_url(request.url);
  if (!url) return std::unexpected("bad url: " + std::string(url_error_text(url.error())));
  if (!rule(*url)) return std::unexpected("url_not_allowed: " + redact_url(request.url));
  if (url->scheme == "http" && !(url->host && is_this_computer(*url->host))) {
    for (const auto& [name, value] : request.headers) {
      if ((equals_ignoring_ascii_case(name, "authorization") || equals_ignoring_ascii_case(name, "x-api-key")) && has_non_white_space(value)) {
        return std::unexpected("url_not_allowed: no key goes over plain http to " + redact_url(request.url));
      }
    }
  }
  if (!is_http_token(request.method)) return std::unexpected(std::string("bad method: invalid HTTP method"));
  for (const auto& [name, value] : request.headers) {
    if (!is_http_token(name) || !is_valid_header_value(value)) return std::unexpected(std::string("builder error"));
  }
  PreparedRequest prepared;
  prepared.curl_url = url->href_without_fragment();
  prepared.url_text = redact_url(url->href());
  prepared.method = std::move(request.method);
  prepared.headers = std::move(request.headers);
  prepared.body = std::move(request.body);
  return prepared;
}

struct StartExchange {
  std::shared_ptr<CurlClient> client;
  template <class Handler>
  void operator()(Handler&& handler, PreparedRequest request, asio::any_io_executor caller) const {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler, asio::cancellation_slot());
    client->start(std::move(request), std::move(caller), slot,
                  std::make_unique<PendingCompletionOf<std::decay_t<Handler>>>(std::forward<Handler>(handler)));
  }
};

// How one fetch reads its answer; the sinks only when streaming.
struct ReadPlan {
  ReadMode mode = ReadMode::whole;
  BodyWanted body_wanted{};
  HeadSink on_head{};
  ChunkSink on_chunk{};
};

asio::awaitable<DetailedFetchResult> run_fetch(std::shared_ptr<CurlClient> client,
                                               std::shared_ptr<const UrlAllowRule> rule, HttpRequest request,
                                               ReadPlan plan = {}) {
  auto prepared = prepare(*rule, request);
  if (!prepared) co_return std::unexpected(FetchFailure{std::move(prepared.error())});
  prepared->mode = plan.mode;
  prepared->body_wanted = std::move(plan.body_wanted);
  prepared->on_head = std::move(plan.on_head);
  prepared->on_chunk = std::move(plan.on_chunk);
  auto caller = co_await asio::this_coro::executor;
  // Named locals rather than temporaries inside the co_await expression: GCC 12 destroys
  // such temporaries twice.
  StartExchange initiation{std::move(client)};
  auto exchange = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, DetailedFetchResult)>(
      std::move(initiation), asio::use_awaitable, std::move(*prepared), std::move(caller));
  DetailedFetchResult result = co_await std::move(exchange);
  co_return result;
}

asio::awaitable<FetchResult> run_plain_fetch(std::shared_ptr<CurlClient> client,
                                             std::shared_ptr<const UrlAllowRule> rule, HttpRequest request) {
  auto exchange = run_fetch(std::move(client), std::move(rule), std::move(request));
  DetailedFetchResult result = co_await std::move(exchange);
  if (!result) co_return std::unexpected(std::move(result.error().text));
  co_return std::move(*result);
}

asio::awaitable<StreamResult> run_streaming_fetch(std::shared_ptr<CurlClient> client,
                                                  std::shared_ptr<const UrlAllowRule> rule, HttpRequest request,
                                                  HeadSink on_head, ChunkSink on_chunk) {
  ReadPlan plan{ReadMode::streaming, nullptr, std::move(on_head), std::move(on_chunk)};
  auto exchange = run_fetch(std::move(client), std::move(rule), std::move(request), std::move(plan));
  DetailedFetchResult result = co_await std::move(exchange);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return StreamResult{};
}

}  // namespace

HttpPlatform::HttpPlatform(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpPlatform HttpPlatform::with_rule(UrlAllowRule rule, HttpClientLimits limits) {
  auto impl = std::make_shared<Impl>();
  impl->client = std::make_shared<CurlClient>(std::move(limits));
  impl->rule = std::make_shared<const UrlAllowRule>(std::move(rule));
  return HttpPlatform(std::move(impl));
}

HttpPlatform HttpPlatform::create(const std::optional<std::string>& base) {
  std::optional<std::string> cloud_host = base ? base_url_host(*base) : std::nullopt;
  HttpClientLimits limits;
  limits.total = std::chrono::milliseconds(30000);
  // Mail answers have no size limit: a batch of full messages can pass any cap meant for
  // model answers, and a cap would fail that batch on every run for good.
  limits.max_body_bytes = std::numeric_limits<std::size_t>::max();
  return with_rule([cloud_host = std::move(cloud_host)](const Url& url) { return mail_source_url_allowed(cloud_host, url); },
                   limits);
}

HttpPlatform HttpPlatform::new_shared(std::optional<std::string> endpoint) {
  return with_rule([endpoint = std::move(endpoint)](const Url& url) { return endpoint_url_allowed(endpoint, url); },
                   HttpClientLimits{});
}

asio::awaitable<FetchResult> HttpPlatform::fetch(HttpRequest request) const {
  return run_plain_fetch(impl_->client, impl_->rule, std::move(request));
}

asio::awaitable<DetailedFetchResult> HttpPlatform::fetch_detailed(HttpRequest request) const {
  return run_fetch(impl_->client, impl_->rule, std::move(request));
}

asio::awaitable<DetailedFetchResult> HttpPlatform::fetch_head(HttpRequest request) const {
  return run_fetch(impl_->client, impl_->rule, std::move(request), ReadPlan{ReadMode::head_only});
}

asio::awaitable<DetailedFetchResult> HttpPlatform::fetch_detailed(HttpRequest request, BodyWanted body_wanted) const {
  return run_fetch(impl_->client, impl_->rule, std::move(request), ReadPlan{ReadMode::head_only, std::move(body_wanted)});
}

asio::awaitable<StreamResult> HttpPlatform::fetch_streaming(HttpRequest request, HeadSink on_head,
                                                            ChunkSink on_chunk) const {
  return run_streaming_fetch(impl_->client, impl_->rule, std::move(request), std::move(on_head), std::move(on_chunk));
}

HttpPlatform new_http_platform(std::optional<std::string> endpoint) {
  return HttpPlatform::new_shared(std::move(endpoint));
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace zelto::runner
