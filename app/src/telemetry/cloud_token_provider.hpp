#pragma once
// The upload token of the telemetry client: a short-lived token of the maker's cloud,
// traded for the stored session and kept until less than a minute of its life is left.
// Only the client's sender thread asks for it; the request runs to its end on that
// thread, so no worker of the program's asynchronous runtime ever waits for the cloud.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/src/secrets/secret_reader.hpp"
#include "tellvane/client/src/providers.hpp"

namespace zelto::telemetry {

/// The cloud's token path and the whole request's time limit.
inline constexpr std::string_view kTelemetryTokenPath = "/api/auth/token";
inline constexpr std::chrono::seconds kTelemetryTokenTimeout{20};
/// A cached token is used only while more than this is left of its life.
inline constexpr std::uint64_t kTokenMarginSeconds = 60;

/// Runs the cloud token call (cloud URL, session) to its end on the calling thread: the
/// token, or the call's error text.
using TokenRequest = std::function<std::expected<std::string, std::string>(const std::string& cloud_url,
                                                                           const std::string& session)>;

struct CloudTokenSeams {
  /// Where the stored session is read; the process's secret store when null.
  std::shared_ptr<secrets::SecretReader> secrets;
  /// The cloud token call; `cloud_token_request` on a private runtime when empty.
  TokenRequest request;
  /// Whole seconds since 1970 (0 before); the system clock when empty.
  std::function<std::uint64_t()> now_seconds;
};

class CloudTokenProvider final : public tellvane::TokenProvider {
 public:
  explicit CloudTokenProvider(std::string cloud_url, CloudTokenSeams seams = {});

  /// The cached token while it has more than 60 s to live; else a fresh one from the
  /// cloud, kept with its "exp" (read, not verified). Nothing without a session, on a
  /// failed request, a token without an unsigned integer "exp", or when a reset came
  /// while the request ran (that token is neither kept nor given).
  std::optional<std::string> token() override;
  /// Empties the cache; the generation stays.
  void invalidate() override;
  /// Advances the generation, then empties the cache: the account changed.
  void reset();

  std::uint64_t generation() const { return generation_.load(); }
  const std::string& cloud_url() const { return cloud_url_; }

 private:
  std::string cloud_url_;
  CloudTokenSeams seams_;
  std::mutex cache_mutex_;
  std::optional<std::pair<std::string, std::uint64_t>> cache_;
  std::atomic<std::uint64_t> generation_{0};
};

/// The "exp" claim of a token as an unsigned integer, or nothing.
std::optional<std::uint64_t> token_expiry(std::string_view token);

}  // namespace zelto::telemetry
