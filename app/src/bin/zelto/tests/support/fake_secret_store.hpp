#pragma once
// A table of secrets behind the tool's secret-store interface: no bus, no keyring. It
// answers the session's token from the stored "session" secret as the real store does,
// can make a name fail, and counts every keychain call with the account it was made
// under and the thread it ran on.

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "app/src/bin/zelto/account/identity.hpp"

namespace zelto::cli::testing {

class FakeSecretStore final : public ToolSecretStore {
 public:
  /// One keychain call: the secret's name ("session" for the token read too), and the
  /// current account when it was made.
  struct Call {
    std::string name;
    std::optional<std::string> account;
    bool operator==(const Call&) const = default;
  };

  /// `entry` is the keyring entry's user name: "session", or "ai:" and the account.
  void put(std::string entry, secrets::StoredSecret secret) {
    std::lock_guard lock(mutex_);
    secrets_[std::move(entry)] = std::move(secret);
  }
  /// The stored session: a bearer credential with `token` and the attributes `meta`.
  void put_session(std::string token, secrets::SecretMeta meta = {}) {
    put("session", {std::move(meta), boost::json::object{{"kind", "bearer"}, {"token", std::move(token)}}});
  }
  /// Every later read of `name` fails with `text`.
  void fail(std::string name, std::string text) {
    std::lock_guard lock(mutex_);
    failures_[std::move(name)] = std::move(text);
  }
  /// Every later read throws, as a keyring client that broke would.
  void throw_on_read(std::string what) {
    std::lock_guard lock(mutex_);
    throw_ = std::move(what);
  }
  void start_with_account(std::string account) {
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t keychain_calls() const { return calls().size(); }
  /// The threads the calls ran on.
  std::vector<std::thread::id> call_threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::optional<std::string> bound() const {
    std::lock_guard lock(mutex_);
    return bound_;
  }
  std::optional<std::string> account() const {
    std::lock_guard lock(mutex_);
    return account_;
  }

  std::expected<std::optional<secrets::StoredSecret>, std::string> read_secret(std::string_view name) override {
    std::lock_guard lock(mutex_);
    return read_locked(name);
  }
  std::expected<std::optional<std::string>, std::string> read_session_secret() override {
    std::lock_guard lock(mutex_);
    auto session = read_locked("session");
    if (!session) return std::unexpected(std::move(session.error()));
    if (!*session || !(*session)->credential.is_object()) return std::optional<std::string>();
    const auto* token = (*session)->credential.as_object().if_contains("token");
    if (token == nullptr || !token->is_string() || token->get_string().empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(token->get_string()));
  }
  std::expected<void, std::string> bind(std::string_view service) override {
    std::lock_guard lock(mutex_);
    if (bound_ && *bound_ != service) return std::unexpected("the secret store is already bound to " + *bound_);
    bound_ = std::string(service);
    return {};
  }
  std::optional<std::string> current_account() override { return account(); }
  void set_account(std::optional<std::string_view> account) override {
    std::lock_guard lock(mutex_);
    account_ = account ? std::optional<std::string>(std::string(*account)) : std::nullopt;
  }

 private:
  std::expected<std::optional<secrets::StoredSecret>, std::string> read_locked(std::string_view name) {
    calls_.push_back({std::string(name), account_});
    threads_.push_back(std::this_thread::get_id());
    if (throw_) throw std::runtime_error(*throw_);
    if (auto failure = failures_.find(std::string(name)); failure != failures_.end()) {
      return std::unexpected(failure->second);
    }
    // The AI secrets belong to an account: without one, nothing is read for them.
    const std::string key = name == "session" ? std::string(name) : std::string(name) + ":" + account_.value_or("");
    auto found = secrets_.find(key);
    if (found == secrets_.end()) return std::optional<secrets::StoredSecret>();
    return std::optional<secrets::StoredSecret>(found->second);
  }

  mutable std::mutex mutex_;
  std::map<std::string, secrets::StoredSecret> secrets_;
  std::map<std::string, std::string> failures_;
  std::optional<std::string> throw_;
  std::optional<std::string> bound_;
  std::optional<std::string> account_;
  std::vector<Call> calls_;
  std::vector<std::thread::id> threads_;
};

}  // namespace zelto::cli::testing
