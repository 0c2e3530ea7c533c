#include "kl/ai/slot.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connectors/runner/platform/http_platform.hpp"
#include "connectors/runner/platform/url_redaction.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::ai {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

std::atomic<std::uint32_t> g_slot_count{kDefaultAiSlotCount};
std::atomic<bool> g_semaphore_made{false};
// Serialises offers against the semaphore's creation, so no count is written after the
// semaphore read it.
std::mutex g_count_mutex;

// A counting semaphore whose waiters are served in arrival order. A release hands its
// permit straight to the oldest waiter through that waiter's own channel (safe from any
// thread); a waiter cancelled before its permit arrived leaves the queue without one, and
// one cancelled just after passes the permit on.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}

  asio::awaitable<void> acquire() {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (permits_ > 0 && waiters_.empty()) {
        --permits_;
        co_return;
      }
      waiter = std::make_shared<Waiter>(executor);
      waiters_.push_back(waiter);
    }
    boost::system::error_code error;
    co_await waiter->granted.async_receive(asio::redirect_error(asio::use_awaitable, error));
    if (!error) co_return;
    {
      std::lock_guard lock(mutex_);
      if (waiter->queued) {
        waiter->queued = false;
        std::erase(waiters_, waiter);
        throw boost::system::system_error(error);
      }
    }
    release();
    throw boost::system::system_error(error);
  }

  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        ++permits_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->queued = false;
    }
    next->granted.try_send(boost::system::error_code{});
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : granted(executor, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> granted;
    bool queued = true;  // under the semaphore's mutex
  };

  std::mutex mutex_;
  std::size_t permits_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

AsyncSemaphore& ai_slot_semaphore() {
  // Never destroyed: waiters of any runtime may hold it until the process ends.
  static AsyncSemaphore* semaphore = [] {
    std::lock_guard lock(g_count_mutex);
    auto* made = new AsyncSemaphore(g_slot_count.load());
    g_semaphore_made.store(true);
    return made;
  }();
  return *semaphore;
}

class SlotPermit {
 public:
  explicit SlotPermit(AsyncSemaphore& semaphore) : semaphore_(&semaphore) {}
  ~SlotPermit() { semaphore_->release(); }
  SlotPermit(const SlotPermit&) = delete;
  SlotPermit& operator=(const SlotPermit&) = delete;

 private:
  AsyncSemaphore* semaphore_;
};

asio::awaitable<void> sleep_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

RawCallResult outcome_result(TransportOutcome outcome) {
  if (auto* answer = std::get_if<TransportAnswer>(&outcome)) {
    return raw_response_record(answer->status, std::move(answer->body));
  }
  return std::unexpected(fetch_error_text(outcome));
}

class PlatformTransport final : public ModelTransport {
 public:
  explicit PlatformTransport(zelto::runner::HttpPlatform platform) : platform_(std::move(platform)) {}

  asio::awaitable<TransportOutcome> post(std::string url, ProviderHeaders headers, boost::json::value body,
                                         std::optional<std::uint64_t>) override {
    zelto::runner::HttpRequest request;
    request.url = std::move(url);
    request.method = "POST";
    request.headers = std::move(headers);
    std::string text;
    js::js_stringify_value(text, body);
    request.body = std::move(text);
    zelto::runner::FetchResult result = co_await platform_.fetch(std::move(request));
    if (result) co_return TransportAnswer{result->status, std::move(result->body)};
    if (result.error() == zelto::runner::kFetchCancelled) co_return TransportAborted{};
    co_return TransportFailure{std::move(result.error())};
  }

 private:
  zelto::runner::HttpPlatform platform_;
};

}  // namespace

std::shared_ptr<ModelTransport> platform_transport(zelto::runner::HttpPlatform platform) {
  return std::make_shared<PlatformTransport>(std::move(platform));
}

std::uint32_t ai_slot_count() { return g_slot_count.load(); }

bool offer_ai_slot_count(std::uint64_t wished) {
  std::lock_guard lock(g_count_mutex);
  if (g_semaphore_made.load()) return false;
  std::uint64_t clamped = wished == 0 ? 1 : std::min<std::uint64_t>(wished, kMaxAiSlotCount);
  g_slot_count.store(static_cast<std::uint32_t>(clamped));
  return true;
}

std::string fetch_error_text(const TransportOutcome& failure) {
  // Any transport may name the URL it failed on; the text goes to standard error and
  // to the trace rows, so its secrets go first.
  if (const auto* failed = std::get_if<TransportFailure>(&failure)) {
    return "TypeError: " + zelto::runner::redact_urls_in_text(failed->message);
  }
  return "AbortError: The signal has been aborted";
}

boost::json::object raw_response_record(std::uint16_t status, std::string body) {
  boost::json::object record;
  record.reserve(3);
  record.emplace("ok", status >= 200 && status <= 299);
  record.emplace("status", status);
  record.emplace("rawBody", std::move(body));
  return record;
}

asio::awaitable<RawCallResult> send_with_ai_slot(ProviderExchange exchange) {
  AsyncSemaphore& semaphore = ai_slot_semaphore();
  co_await semaphore.acquire();
  SlotPermit permit(semaphore);
  auto exchanged = exchange.transport->post(std::move(exchange.url), std::move(exchange.headers),
                                            std::move(exchange.body), exchange.timeout_ms);
  if (!exchange.timeout_ms) co_return outcome_result(co_await std::move(exchanged));
  // The deadline cancels the exchange (its connection is dropped) and reads as aborted.
  // The race flattens the outcome's alternatives; the timer's is the last one.
  auto raced = co_await (std::move(exchanged) || sleep_ms(*exchange.timeout_ms));
  if (std::holds_alternative<std::monostate>(raced)) co_return std::unexpected(fetch_error_text(TransportAborted{}));
  if (auto* answer = std::get_if<TransportAnswer>(&raced)) co_return outcome_result(std::move(*answer));
  if (auto* failure = std::get_if<TransportFailure>(&raced)) co_return outcome_result(std::move(*failure));
  co_return outcome_result(TransportAborted{});
}

}  // namespace ovik_kl::ai
