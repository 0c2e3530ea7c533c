#pragma once
// An in-memory table of secrets behind the store's reading interface, for the tests of
// the code above the store: no bus, no keyring. A name can be made to fail with a text,
// and every read is counted.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/secrets/secret_reader.hpp"

namespace zelto::secrets::testing {

class MemorySecrets final : public SecretReader {
 public:
  void put(std::string name, StoredSecret secret) {
    std::lock_guard lock(mutex_);
    secrets_[std::move(name)] = std::move(secret);
  }
  void remove(std::string_view name) {
    std::lock_guard lock(mutex_);
    secrets_.erase(std::string(name));
  }
  /// Every later read of `name` fails with `text` (none: reads succeed again).
  void fail(std::string name, std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    if (text) {
      failures_[std::move(name)] = std::move(*text);
    } else {
      failures_.erase(name);
    }
  }
  void set_session(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    session_ = std::move(token);
  }
  void fail_session(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    session_failure_ = std::move(text);
  }
  std::size_t reads() const { return reads_.load(); }
  std::size_t session_reads() const { return session_reads_.load(); }
  /// Reads of the meta alone; `reads` counts those of the whole secret.
  std::size_t meta_reads() const { return meta_reads_.load(); }

  std::expected<std::optional<StoredSecret>, std::string> read_secret(std::string_view name) override {
    ++reads_;
    std::lock_guard lock(mutex_);
    if (auto failure = failures_.find(std::string(name)); failure != failures_.end()) {
      return std::unexpected(failure->second);
    }
    auto found = secrets_.find(std::string(name));
    if (found == secrets_.end()) return std::optional<StoredSecret>();
    return std::optional<StoredSecret>(found->second);
  }
  std::expected<std::optional<SecretMeta>, std::string> read_secret_meta(std::string_view name) override {
    ++meta_reads_;
    std::lock_guard lock(mutex_);
    if (auto failure = failures_.find(std::string(name)); failure != failures_.end()) {
      return std::unexpected(failure->second);
    }
    auto found = secrets_.find(std::string(name));
    if (found == secrets_.end()) return std::optional<SecretMeta>();
    return std::optional<SecretMeta>(found->second.meta);
  }
  std::expected<std::optional<std::string>, std::string> read_session_secret() override {
    ++session_reads_;
    std::lock_guard lock(mutex_);
    if (session_failure_) return std::unexpected(*session_failure_);
    return session_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, StoredSecret> secrets_;
  std::map<std::string, std::string> failures_;
  std::optional<std::string> session_;
  std::optional<std::string> session_failure_;
  std::atomic<std::size_t> reads_{0};
  std::atomic<std::size_t> session_reads_{0};
  std::atomic<std::size_t> meta_reads_{0};
};

}  // namespace zelto::secrets::testing
