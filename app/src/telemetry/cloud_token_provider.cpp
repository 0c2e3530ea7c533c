/*
 * Trades the stored session for a short-lived upload token and caches it with its expiry. A call
 * to `token` tries the cache, then reads the session, runs the request with no lock held, and
 * stores the result only if the generation is still the one read at the start. Seams left null or
 * empty are filled in by the constructor, so `token` uses them without a test.
 */
#include "app/src/telemetry/cloud_token_provider.hpp"

#include "app/src/net/cloud_token.hpp"
#include "app/src/net/token_payload.hpp"
#include "kl/js/json.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::telemetry {

namespace {

std::expected<std::string, std::string> run_cloud_token_request(const std::string& cloud_url,
                                                                 const std::string& session) {
  auto request = net::cloud_token_request(kTelemetryTokenTimeout, cloud_url, std::string(kTelemetryTokenPath),
                                          "token", session);
  return ovik_kl::engine::run_private_runtime("telemetry upload token", std::move(request));
}

std::uint64_t system_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 here; a plain cast would turn the negative count into a huge
  // number.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

std::optional<std::uint64_t> token_expiry(std::string_view token) {
  const auto payload = net::token_payload_json(token);
  if (!payload) return std::nullopt;
  const auto* exp = payload->if_contains("exp");
  if (exp == nullptr) return std::nullopt;
  return ovik_kl::js::as_non_negative_integer(*exp);
}

CloudTokenProvider::CloudTokenProvider(std::string cloud_url, CloudTokenSeams seams)
    : cloud_url_(std::move(cloud_url)), seams_(std::move(seams)) {
  if (!seams_.secrets) seams_.secrets = secrets::process_secret_reader();
  if (!seams_.request) seams_.request = run_cloud_token_request;
  if (!seams_.now_seconds) seams_.now_seconds = system_now_seconds;
}

std::optional<std::string> CloudTokenProvider::token() {
  // Read before the request: a reset while it runs makes its token void.
  const std::uint64_t generation = generation_.load();
  {
    const std::lock_guard lock(cache_mutex_);
    // At second 1000 a token expiring at 1061 is still given, while one expiring at 1060 is
    // fetched anew.
    if (cache_ && cache_->second > seams_.now_seconds() + kTokenMarginSeconds) return cache_->first;
  }
  const auto session = seams_.secrets->read_session_secret();
  if (!session || !*session) return std::nullopt;
  auto fetched = seams_.request(cloud_url_, **session);
  if (!fetched) return std::nullopt;
  const std::optional<std::uint64_t> expiry = token_expiry(*fetched);
  if (!expiry) return std::nullopt;
  const std::lock_guard lock(cache_mutex_);
  // `reset` advances the generation before it takes this lock, so it is either noticed here or
  // empties the cache after this store.
  if (generation_.load() != generation) return std::nullopt;
  cache_.emplace(*fetched, *expiry);
  return std::move(*fetched);
}

// A request already running may still fill the cache afterwards, since its generation remains
// current.
void CloudTokenProvider::invalidate() {
  const std::lock_guard lock(cache_mutex_);
  cache_.reset();
}

void CloudTokenProvider::reset() {
  generation_.fetch_add(1);
  const std::lock_guard lock(cache_mutex_);
  cache_.reset();
}

}  // namespace zelto::telemetry
