#pragma once
// The connector's session bearer, read from the stored "session" secret: asked of the
// keyring once, kept in memory, one keyring read at a time, and thrown away when the
// session changed while the read ran. The mail sources share one reader for the life of
// the process; closing the account's work (`forget`) makes the next read ask again.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app/src/secrets/secret_reader.hpp"
#include "connectors/email/keychain_reader.hpp"
#include "kl/runtime/async_mutex.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::account {

/// Log target of the reader's lines.
inline constexpr std::string_view kPlatformLogTarget = "app_lib::sources::platform";

/// Where a session comes from. `read_session` blocks (on D-Bus) and runs on the blocking
/// pool: the stored session's credential, absent, or the store's error text.
class SessionSource {
 public:
  virtual ~SessionSource() = default;
  virtual std::expected<std::optional<boost::json::value>, std::string> read_session() = 0;
};

/// The program's source: `read_secret("session")` of `secrets`, keeping the credential.
std::shared_ptr<SessionSource> read_stored_session_bearer(std::shared_ptr<secrets::SecretReader> secrets);

/// The bearer of a session credential: its "token" member when that is a non-empty text.
std::optional<std::string> session_credential_bearer(const boost::json::value& credential);

class KeychainReader final : public email::KeychainReader, public std::enable_shared_from_this<KeychainReader> {
 public:
  /// A reader with nothing cached, generation 0; its reads run on `blocking`.
  static std::shared_ptr<KeychainReader> create(std::shared_ptr<SessionSource> source,
                                                std::shared_ptr<ovik_kl::engine::BlockingPool> blocking);

  /// The cached bearer at once; otherwise one read of the source at a time. Answers the
  /// bearer, none (no session, or the session changed while the read ran), the source's
  /// error text, or "keychain read task: " + the failure of a read that did not finish.
  /// Nothing but a bearer is cached.
  boost::asio::awaitable<email::SessionRead> session_bearer() const override;
  std::optional<std::string> cached_bearer() const;
  /// Drops the cached bearer; a read in flight keeps nothing. Any thread, any time.
  void forget();

 private:
  KeychainReader(std::shared_ptr<SessionSource> source, std::shared_ptr<ovik_kl::engine::BlockingPool> blocking)
      : source_(std::move(source)), blocking_(std::move(blocking)) {}

  const std::shared_ptr<SessionSource> source_;
  const std::shared_ptr<ovik_kl::engine::BlockingPool> blocking_;
  // The generation is compared and the cache stored under `cache_mutex_`, and `forget`
  // clears the cache under it after raising the generation, so a bearer read before a
  // `forget` never stays cached after it.
  mutable std::mutex cache_mutex_;
  mutable std::optional<std::string> cache_;
  // Whether the last finished read found no session. While nobody is signed in every
  // caller reads again (nothing is cached), so such a stretch says so once at its start
  // and once at its end, and its reads log at debug level in between.
  mutable std::atomic<bool> found_none_{false};
  std::atomic<std::uint64_t> generation_{0};
  mutable ovik_kl::engine::AsyncMutex read_lock_;
};

}  // namespace zelto::account
