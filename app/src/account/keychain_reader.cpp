/*
 * Answers requests for the session bearer from memory, or by reading the stored session on the
 * blocking pool when nothing is cached. Readers queue on an async lock and look at the cache again
 * once they hold it, so one read can serve those waiting behind it. A generation number noted
 * before the read and compared after it tells whether the bearer was forgotten meanwhile, in which
 * case the result is dropped.
 */
#include "app/src/account/keychain_reader.hpp"

#include <chrono>
#include <exception>
#include <functional>

#include "kl/core/trace.hpp"

namespace zelto::account {

namespace {

class StoredSessionSource final : public SessionSource {
 public:
  explicit StoredSessionSource(std::shared_ptr<secrets::SecretReader> secrets) : secrets_(std::move(secrets)) {}
  std::expected<std::optional<boost::json::value>, std::string> read_session() override {
    auto secret = secrets_->read_secret("session");
    if (!secret) return std::unexpected(std::move(secret.error()));
    if (!*secret) return std::optional<boost::json::value>();
    // Passes on the credential alone; the secret's meta is left behind.
    return std::optional<boost::json::value>(std::move((*secret)->credential));
  }

 private:
  std::shared_ptr<secrets::SecretReader> secrets_;
};

// Needs a non-null exception pointer, as rethrowing a null one is undefined; the caller checks
// that first.
std::string keychain_failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "the read ended without a result";
  }
}

}  // namespace

std::shared_ptr<SessionSource> read_stored_session_bearer(std::shared_ptr<secrets::SecretReader> secrets) {
  return std::make_shared<StoredSessionSource>(std::move(secrets));
}

// {"token":"abc"} gives "abc"; {"token":""}, {"token":5}, an object without the member and a value
// that is no object give none.
std::optional<std::string> session_credential_bearer(const boost::json::value& credential) {
  const auto* object = credential.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* token = object->if_contains("token");
  if (token == nullptr || !token->is_string() || token->get_string().empty()) return std::nullopt;
  return std::string(token->get_string());
}

std::shared_ptr<KeychainReader> KeychainReader::create(std::shared_ptr<SessionSource> source,
                                                       std::shared_ptr<ovik_kl::engine::BlockingPool> blocking) {
  // The constructor is private, so make_shared cannot reach it. The shared pointer is required,
  // since session_bearer calls shared_from_this.
  return std::shared_ptr<KeychainReader>(new KeychainReader(std::move(source), std::move(blocking)));
}

std::optional<std::string> KeychainReader::cached_bearer() const {
  std::lock_guard lock(cache_mutex_);
  return cache_;
}

void KeychainReader::forget() {
  // Raised before the cache is cleared. A read that noted generation 0 finds 1 afterwards and
  // stores nothing.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(cache_mutex_);
  cache_.reset();
}

boost::asio::awaitable<email::SessionRead> KeychainReader::session_bearer() const {
  if (auto cached = cached_bearer()) co_return std::move(cached);
  // Keeps the record alive across the waits, whoever else lets go of it.
  auto self = shared_from_this();
  auto read_guard = co_await read_lock_.lock();
  // Another caller may have filled the cache while this one waited for the lock.
  if (auto cached = cached_bearer()) co_return std::move(cached);
  // Must be noted before the read starts; noted later, it would miss a forget that came during the
  // read.
  const std::uint64_t seen = generation_.load(std::memory_order_acquire);
  const auto log = ovik_kl::tracing_logger(kPlatformLogTarget);
  const bool quiet = found_none_.load(std::memory_order_acquire);
  const auto level = quiet ? spdlog::level::debug : spdlog::level::info;
  log->log(level, "keychain: reading the session bearer");
  const auto started = std::chrono::steady_clock::now();
  std::expected<std::optional<boost::json::value>, std::string> read = std::optional<boost::json::value>();
  std::exception_ptr failure;
  try {
    // A named job, not a temporary in the co_await: `self` keeps the source alive.
    SessionSource* source = source_.get();
    std::move_only_function<void()> job = [&read, source] { read = source->read_session(); };
    co_await blocking_->run(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return std::unexpected("keychain read task: " + keychain_failure_text(failure));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log->log(level, "keychain: read finished in {} ms", took.count());
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::optional<std::string> bearer;
  if (*read) bearer = session_credential_bearer(**read);
  // The exchange returns the previous state, so a line appears on a change alone: a first read
  // without a session goes false to true and logs, the next stays true and is silent, and a later
  // sign-in goes back to false and logs. A first read that finds a session changes nothing.
  if (found_none_.exchange(!bearer, std::memory_order_acq_rel) != !bearer) {
    log->info(bearer ? "keychain: a session is stored" : "keychain: no session is stored; reading again quietly");
  }
  {
    std::lock_guard lock(cache_mutex_);
    if (generation_.load(std::memory_order_acquire) == seen) {
      // An absent bearer is not stored, so the next call reads again.
      if (bearer) cache_ = bearer;
      co_return std::move(bearer);
    }
  }
  log->info("keychain: the session changed while the read ran; keeping nothing");
  co_return std::optional<std::string>();
}

}  // namespace zelto::account
