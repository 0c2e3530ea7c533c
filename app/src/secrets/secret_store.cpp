/*
 * Keeps secrets by short name, turning each name into a keyring user and answering from an
 * in-memory cache where it can. A read goes through keyring_user_for and look_up_cached, and on a
 * miss through password_of to the keyring, after which the parsed record is cached. Writes and
 * deletes change the keyring first and the cache second, so a keyring failure leaves the cached
 * record as it was. AI secrets have the current account in their keyring user, so set_account must
 * come before they can be written. The service name must be bound before the first keyring entry
 * is made. The free functions at the end pass their calls to one process-wide store.
 */
#include "app/src/secrets/secret_store.hpp"

#include <utility>

#include <boost/json/object.hpp>

#include "app/src/lib/production_identifier.hpp"
#include "connectors/runner/platform/url_allow_rules.hpp"

namespace zelto::secrets {

namespace {

namespace json = boost::json;

// The answer when the entry or cache lock is found poisoned; set_account, which has no way to
// fail, leaves the cache alone instead.
const std::string kStorePoisoned = "secret store lock poisoned";
// Given when an AI secret is to be written or deleted while no account is set; reads answer
// "absent" in that case.
const std::string kNobodySignedIn = "Nobody is signed in.";
// The place AI keys were kept before they belonged to an account.
constexpr std::string_view kLegacyAiUser = "ai";

// True for an object whose "kind" is "bearer" and whose "token" is a string of length zero. A
// missing token, or one of another type, does not count as empty.
bool store_is_empty_bearer(const json::value& credential) {
  const json::object* object = credential.if_object();
  if (object == nullptr) return false;
  const json::value* kind = object->if_contains("kind");
  const json::value* token = object->if_contains("token");
  return kind != nullptr && kind->is_string() && kind->get_string() == "bearer" && token != nullptr &&
         token->is_string() && token->get_string().empty();
}

std::string store_empty_token_text(std::string_view name) {
  return "unsupported_credential: " + std::string(name) +
         " has an empty token; only an OpenAI-compatible server on this computer or the local network may have no key";
}

std::string store_holds_key_text(std::string_view name) {
  return "unsupported_credential: " + std::string(name) +
         " holds a key for a server on this computer or the local network; Zelto sends no key to such a server";
}

// The credential rules: no key may go to a server on this computer or the local
// network, and only such an OpenAI-compatible server may go without one.
std::expected<void, std::string> store_check_credential(std::string_view name, const json::value& credential,
                                                        const SecretMeta& meta) {
  const bool empty_bearer = store_is_empty_bearer(credential);
  if (name == kAiSecret || name == kAiProbeSecret) {
    const auto provider = meta.find("provider");
    const auto endpoint = meta.find("endpoint");
    // The exemption needs both facts in the meta. With the provider set but no endpoint, control
    // falls to the general rule at the end, which refuses an empty token.
    if (provider != meta.end() && provider->second == "openai_compatible" && endpoint != meta.end()) {
      // For a local endpoint {"kind":"bearer","token":""} passes and a token "k" is refused; for a
      // remote endpoint it is the other way round.
      const bool local = runner::is_local_host(endpoint->second);
      if (empty_bearer && !local) return std::unexpected(store_empty_token_text(name));
      if (!empty_bearer && local) return std::unexpected(store_holds_key_text(name));
      return {};
    }
  }
  // This also covers the session, so an empty bearer token cannot be written under "session"
  // either.
  if (empty_bearer) return std::unexpected(store_empty_token_text(name));
  return {};
}

// Keys of the cache that belong to an account: "ai:" or "ai_probe:" and anything.
bool store_is_account_key(std::string_view key) {
  // The colon matters: "ai:u1" matches, while the legacy user "ai" and "session" do not.
  return key.starts_with("ai:") || key.starts_with("ai_probe:");
}

}  // namespace

std::string keyring_error_text(const KeyringError& error) {
  if (error.kind == KeyringError::Kind::platform_failure || error.kind == KeyringError::Kind::no_storage_access) {
    return "keyring_unavailable: " + error.message();
  }
  return error.message();
}

// The equal-name test comes first so that a repeated bind succeeds even after entries exist, as it
// changes nothing.
std::expected<void, std::string> SecretStore::bind(std::string_view service) {
  std::lock_guard lock(service_mutex_);
  if (service_name_ && *service_name_ == service) return {};
  if (entry_table_made_.load()) {
    return std::unexpected("the secret store was used before it was bound to " + std::string(service));
  }
  if (!service_name_) {
    service_name_.emplace(service);
    return {};
  }
  return std::unexpected("the secret store is already bound to " + *service_name_);
}

// Answers a copy made under the lock, so the caller holds no reference to a value that bind may
// set.
std::string SecretStore::service_name() const {
  std::lock_guard lock(service_mutex_);
  return service_name_ ? *service_name_ : std::string(lib::kProductionIdentifier);
}

// There are three outcomes: a keyring user, an empty optional for an AI secret while no account is
// set, and an error for an unknown name. With account "u1", "ai" becomes "ai:u1" and "ai_probe"
// becomes "ai_probe:u1"; "session" does not depend on the account.
std::expected<std::optional<std::string>, std::string> SecretStore::keyring_user_for(std::string_view name) {
  if (name == kSessionSecret) return std::optional<std::string>(std::string(kSessionSecret));
  if (name == kAiSecret || name == kAiProbeSecret) {
    // A poisoned account lock still holds a whole value; it is read anyway.
    auto lock = account_mutex_.read();
    if (!current_account_) return std::optional<std::string>();
    return std::optional<std::string>(std::string(name) + ":" + *current_account_);
  }
  return std::unexpected("unknown secret name " + std::string(name));
}

// The pointer leads into entry_table_, a std::map, so it stays good when other entries are added
// later.
std::expected<const KeychainCredential*, std::string> SecretStore::entry_for(std::string_view user) {
  if (!entry_table_) {
    // bind tests this flag while holding service_mutex_, and service_name takes the same mutex
    // further down. So a bind either set the name before it is read here, or sees the flag and is
    // refused.
    entry_table_made_.store(true);
    entry_table_.emplace();
  }
  if (auto found = entry_table_->find(user); found != entry_table_->end()) return &found->second;
  auto made = builder_.build(std::nullopt, service_name(), user);
  // A failed build adds nothing to the table, so the next call for this user tries again.
  if (!made) return std::unexpected(keyring_error_text(made.error()));
  auto [place, inserted] = entry_table_->emplace(std::string(user), std::move(*made));
  return &place->second;
}

// A missing entry is an ordinary answer here, given as an empty optional; other keyring errors
// become text. The entry lock is held during the keyring call as well, as in the other methods, so
// this store's keyring calls run one at a time.
std::expected<std::optional<std::string>, std::string> SecretStore::password_of(std::string_view user) {
  auto lock = entry_mutex_.lock();
  if (lock.poisoned()) return std::unexpected(kStorePoisoned);
  auto entry = entry_for(user);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto password = (*entry)->get_password();
  if (password) return std::optional<std::string>(std::move(*password));
  if (password.error().kind == KeyringError::Kind::no_entry) return std::optional<std::string>();
  return std::unexpected(keyring_error_text(password.error()));
}

std::expected<bool, std::string> SecretStore::look_up_cached(
    std::string_view user, const std::function<void(const std::optional<StoredSecret>&)>& look) {
  auto lock = cache_mutex_.lock();
  if (lock.poisoned()) return std::unexpected(kStorePoisoned);
  if (!cache_) return false;
  auto cached = cache_->find(user);
  if (cached == cache_->end()) return false;
  // `look` runs with the cache lock held, so it must just copy out what it needs and take no other
  // lock. A cached empty optional is a hit too: it records that the keyring has no such entry.
  look(cached->second);
  return true;
}

// The cache lock is let go before the keyring is asked and taken again to store the answer, so a
// slow keyring does not hold up readers of secrets that are already cached.
std::expected<std::optional<StoredSecret>, std::string> SecretStore::read_secret(std::string_view name) {
  auto user = keyring_user_for(name);
  if (!user) return std::unexpected(std::move(user.error()));
  if (!*user) return std::optional<StoredSecret>();
  std::optional<StoredSecret> found;
  auto cached = look_up_cached(**user, [&found](const std::optional<StoredSecret>& secret) { found = secret; });
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (*cached) return found;
  auto text = password_of(**user);
  if (!text) return std::unexpected(std::move(text.error()));
  std::optional<StoredSecret> result;
  if (*text) {
    auto parsed = parse_stored_secret(**text);
    // A record that does not read is not cached: the next read asks the keyring again.
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    result.emplace(std::move(*parsed));
  }
  auto lock = cache_mutex_.lock();
  if (lock.poisoned()) return std::unexpected(kStorePoisoned);
  if (!cache_) cache_.emplace();
  // Absence is cached as well, so a second read of a missing secret does not go to the keyring.
  cache_->insert_or_assign(std::move(**user), result);
  return result;
}

std::expected<std::optional<SecretMeta>, std::string> SecretStore::read_secret_meta(std::string_view name) {
  // A cached secret gives a copy of its meta alone; the credential stays in the cache.
  auto user = keyring_user_for(name);
  if (!user) return std::unexpected(std::move(user.error()));
  if (!*user) return std::optional<SecretMeta>();
  std::optional<SecretMeta> meta;
  auto cached = look_up_cached(**user, [&meta](const std::optional<StoredSecret>& secret) {
    if (secret) meta = secret->meta;
  });
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (*cached) return meta;
  // read_secret fills the cache on its way, so the next read of this meta takes the short path
  // above.
  auto secret = read_secret(name);
  if (!secret) return std::unexpected(std::move(secret.error()));
  if (!*secret) return std::optional<SecretMeta>();
  return std::optional<SecretMeta>(std::move((*secret)->meta));
}

// A credential that gives no usable token is answered as absent and not as an error: not an
// object, no "token", a token of another type, or an empty one. "kind" is not looked at.
std::expected<std::optional<std::string>, std::string> SecretStore::read_session_secret() {
  auto secret = read_secret(kSessionSecret);
  if (!secret) return std::unexpected(std::move(secret.error()));
  if (!*secret) return std::optional<std::string>();
  const json::object* credential = (*secret)->credential.if_object();
  if (credential == nullptr) return std::optional<std::string>();
  const json::value* token = credential->if_contains("token");
  if (token == nullptr || !token->is_string() || token->get_string().empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(token->get_string()));
}

std::expected<void, std::string> SecretStore::write_secret(std::string_view name, const json::value& credential,
                                                           const SecretMeta& meta) {
  auto user = keyring_user_for(name);
  if (!user) return std::unexpected(std::move(user.error()));
  if (!*user) return std::unexpected(kNobodySignedIn);
  // The credential rules and the UTF-8 test in stored_secret_text both come before the keyring is
  // touched, so a refused secret changes nothing.
  if (auto allowed = store_check_credential(name, credential, meta); !allowed) return allowed;
  StoredSecret secret{meta, credential};
  auto text = stored_secret_text(secret);
  if (!text) return std::unexpected(std::move(text.error()));
  {
    // The block ends the entry lock before the cache lock is taken, which keeps the rule that the
    // cache lock is held alone.
    auto lock = entry_mutex_.lock();
    if (lock.poisoned()) return std::unexpected(kStorePoisoned);
    auto entry = entry_for(**user);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // A failed write leaves the cache as it was, whatever it left in the keyring.
    if (auto written = (*entry)->set_password(*text); !written) {
      return std::unexpected(keyring_error_text(written.error()));
    }
  }
  auto lock = cache_mutex_.lock();
  if (lock.poisoned()) return std::unexpected(kStorePoisoned);
  if (!cache_) cache_.emplace();
  // The cache gets the record just written, so the next read needs no keyring call.
  cache_->insert_or_assign(std::move(**user), std::optional<StoredSecret>(std::move(secret)));
  return {};
}

std::expected<void, std::string> SecretStore::delete_secret(std::string_view name) {
  auto user = keyring_user_for(name);
  if (!user) return std::unexpected(std::move(user.error()));
  if (!*user) return std::unexpected(kNobodySignedIn);
  {
    auto lock = entry_mutex_.lock();
    if (lock.poisoned()) return std::unexpected(kStorePoisoned);
    auto entry = entry_for(**user);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto deleted = (*entry)->delete_credential();
    // Deleting an entry that is not there counts as success.
    if (!deleted && deleted.error().kind != KeyringError::Kind::no_entry) {
      return std::unexpected(keyring_error_text(deleted.error()));
    }
  }
  auto lock = cache_mutex_.lock();
  if (lock.poisoned()) return std::unexpected(kStorePoisoned);
  if (!cache_) cache_.emplace();
  // An empty record is stored and the key is not erased: without it the next read would ask the
  // keyring again just to learn that the entry is gone.
  cache_->insert_or_assign(std::move(**user), std::nullopt);
  return {};
}

// The new entry is written before the old one is deleted. If the call fails in between, the old
// entry is still there, and a repeated call finds the account's entry in place and just drops the
// old one. The text is copied as it stands, without being parsed.
std::expected<bool, std::string> SecretStore::move_legacy_ai_secret(std::string_view account) {
  auto old_text = read_secret_text(kLegacyAiUser);
  if (!old_text) return std::unexpected(std::move(old_text.error()));
  if (!*old_text) return false;
  // For account "u1" this gives "ai:u1". It must keep the form that keyring_user_for builds, or
  // read_secret would not find the moved key.
  const std::string key = std::string(kAiSecret) + ":" + std::string(account);
  auto existing = read_secret_text(key);
  if (!existing) return std::unexpected(std::move(existing.error()));
  {
    auto lock = entry_mutex_.lock();
    if (lock.poisoned()) return std::unexpected(kStorePoisoned);
    if (!*existing) {
      auto entry = entry_for(key);
      if (!entry) return std::unexpected(std::move(entry.error()));
      if (auto written = (*entry)->set_password(**old_text); !written) {
        return std::unexpected(keyring_error_text(written.error()));
      }
    }
    auto old_entry = entry_for(kLegacyAiUser);
    if (!old_entry) return std::unexpected(std::move(old_entry.error()));
    auto deleted = (*old_entry)->delete_credential();
    if (!deleted && deleted.error().kind != KeyringError::Kind::no_entry) {
      return std::unexpected(keyring_error_text(deleted.error()));
    }
  }
  auto lock = cache_mutex_.lock();
  if (lock.poisoned()) return std::unexpected(kStorePoisoned);
  // An earlier read may have cached "absent" for this key; dropping that lets the next read find
  // the moved record.
  if (cache_) cache_->erase(key);
  return true;
}

std::expected<std::optional<std::string>, std::string> SecretStore::read_secret_text(std::string_view user) {
  return password_of(user);
}

void SecretStore::set_account(std::optional<std::string_view> account) {
  {
    // A poisoned account lock is written anyway: the value is replaced whole.
    auto lock = account_mutex_.write();
    if (account) {
      current_account_.emplace(*account);
    } else {
      current_account_.reset();
    }
  }
  auto lock = cache_mutex_.lock();
  // A poisoned cache is not trusted to be whole, so nothing is taken out of it; every
  // read refuses it anyway.
  if (lock.poisoned() || !cache_) return;
  // The account was replaced before this, so a read that starts after the clearing builds its
  // keyring users with the new account. The keyring entries themselves are left alone.
  std::erase_if(*cache_, [](const auto& entry) { return store_is_account_key(entry.first); });
}

std::optional<std::string> SecretStore::current_account() {
  // A poisoned account lock still holds a whole value; it is read anyway.
  auto lock = account_mutex_.read();
  return current_account_;
}

// Made on the first call; C++ lets concurrent first calls make just one store.
SecretStore& process_secret_store() {
  // Never destroyed: blocking threads may still use it while the process exits.
  static SecretStore* const store = new SecretStore(process_keychain());
  return *store;
}

std::expected<void, std::string> bind_secret_store(std::string_view service) {
  return process_secret_store().bind(service);
}

std::string secret_store_service_name() { return process_secret_store().service_name(); }

std::expected<std::optional<StoredSecret>, std::string> read_secret(std::string_view name) {
  return process_secret_store().read_secret(name);
}

std::expected<std::optional<SecretMeta>, std::string> read_secret_meta(std::string_view name) {
  return process_secret_store().read_secret_meta(name);
}

std::expected<std::optional<std::string>, std::string> read_session_secret() {
  return process_secret_store().read_session_secret();
}

std::expected<void, std::string> write_secret(std::string_view name, const boost::json::value& credential,
                                              const SecretMeta& meta) {
  return process_secret_store().write_secret(name, credential, meta);
}

std::expected<void, std::string> delete_secret(std::string_view name) {
  return process_secret_store().delete_secret(name);
}

std::expected<bool, std::string> move_legacy_ai_secret(std::string_view account) {
  return process_secret_store().move_legacy_ai_secret(account);
}

std::expected<std::optional<std::string>, std::string> read_secret_text(std::string_view user) {
  return process_secret_store().read_secret_text(user);
}

void set_secret_account(std::optional<std::string_view> account) { process_secret_store().set_account(account); }

std::optional<std::string> secret_account() { return process_secret_store().current_account(); }

}  // namespace zelto::secrets
