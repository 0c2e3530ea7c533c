/*
 * Reads, writes and deletes one secret in the Secret Service, found by its target, service and
 * username attributes. Each operation hands the client a lambda that works on a session; there
 * kc_find_item narrows the credential to one item, and the operation decides what a missing item
 * means. The password calls wrap the byte calls and add a text check on reading.
 * KeychainCredentialBuilder::build tests the three names first, so that a credential it returns
 * holds only text the bus can carry.
 */
#include "app/src/secrets/keychain_credential.hpp"

#include <algorithm>
#include <utility>

#include "app/src/lib/quoted_literal.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::secrets {

namespace {

constexpr std::string_view kSecretContentType = "text/plain";

// These three attributes are the identity of an item. kc_create_item writes the same three, so
// changing a name or value here without changing it there would leave new items unfindable.
SecretAttributes kc_search_attributes(const KeychainCredential& credential) {
  return {{"target", credential.target()}, {"service", credential.service()}, {"username", credential.user()}};
}

// One item of an ambiguous match as the error lists it: its object, its label and its
// attributes, as far as the service tells them.
std::string kc_describe_item(SecretServiceSession& session, const std::string& item) {
  // Label and attributes are added only when their queries succeed. A failed query shortens the
  // description but does not replace the ambiguity error with another one.
  std::string text = item;
  if (auto label = session.item_label(item)) {
    text += " ";
    text += lib::quoted_literal(*label);
  }
  if (auto attributes = session.item_attributes(item)) {
    // Sorted by name, so the text does not depend on the order in which the service lists the
    // attributes.
    std::sort(attributes->begin(), attributes->end());
    text += " {";
    for (std::size_t i = 0; i < attributes->size(); ++i) {
      if (i > 0) text += ", ";
      text += (*attributes)[i].first;
      text += " ";
      text += lib::quoted_literal((*attributes)[i].second);
    }
    text += "}";
  }
  return text;
}

KeyringError kc_ambiguous(SecretServiceSession& session, const std::vector<std::string>& items) {
  std::vector<std::string> credentials;
  credentials.reserve(items.size());
  for (const std::string& item : items) credentials.push_back(kc_describe_item(session, item));
  return KeyringError::ambiguous(std::move(credentials));
}

// The one item the credential names, unlocked; none when nothing matches. Several
// matches are the ambiguous error.
std::expected<std::optional<std::string>, KeyringError> kc_find_item(SecretServiceSession& session,
                                                                     const KeychainCredential& credential) {
  // The result has two layers: an error when the service fails or the match is ambiguous, and an
  // empty optional when the search worked but found nothing.
  auto found = session.search_items(kc_search_attributes(credential));
  if (!found) return std::unexpected(keyring_error_from(std::move(found.error())));
  if (found->unlocked.empty() && found->locked.empty()) {
    // Only the default target goes on to the wider search below. For another target, a search that
    // leaves the target out could return an item that was stored under a different one.
    if (credential.target() != kDefaultTarget) return std::optional<std::string>();
    // Items written without a target attribute are found in the default collection.
    auto collection = session.read_alias(kDefaultTarget);
    if (!collection) return std::unexpected(keyring_error_from(std::move(collection.error())));
    auto items =
        session.search_collection(*collection, {{"service", credential.service()}, {"username", credential.user()}});
    if (!items) return std::unexpected(keyring_error_from(std::move(items.error())));
    if (items->empty()) return std::optional<std::string>();
    if (items->size() > 1) return std::unexpected(kc_ambiguous(session, *items));
    return std::optional<std::string>(std::move(items->front()));
  }
  // Locked and unlocked matches count together, so one of each is already ambiguous. The test
  // comes before the unlock, so an ambiguous match does not cause one.
  if (found->unlocked.size() + found->locked.size() > 1) {
    // The description needs all the matches in one list; the unlocked ones come first.
    std::vector<std::string> items = found->unlocked;
    items.insert(items.end(), found->locked.begin(), found->locked.end());
    return std::unexpected(kc_ambiguous(session, items));
  }
  if (!found->unlocked.empty()) return std::optional<std::string>(std::move(found->unlocked.front()));
  // Exactly one match is left at this point and it is not an unlocked one, so the locked list has
  // a front element.
  std::string item = std::move(found->locked.front());
  if (auto unlocked = session.unlock(item); !unlocked) {
    return std::unexpected(keyring_error_from(std::move(unlocked.error())));
  }
  return std::optional<std::string>(std::move(item));
}

// The collection new items go to: the "default" alias's, unlocked when it is locked.
// When the look-up or the unlock fails the alias is read once more and its collection
// used as it is; only a failure of that second read is the answer.
SecretServiceResult<std::string> kc_collection_for_new_item(SecretServiceSession& session) {
  auto collection = session.read_alias(kDefaultTarget);
  if (collection) {
    // An unlocked collection is returned at once and a locked one after a successful unlock. A
    // failed lock query or unlock falls through to the last line, and its error is not passed on.
    auto locked = session.collection_locked(*collection);
    if (locked && !*locked) return collection;
    if (locked && session.unlock(*collection)) return collection;
  }
  return session.read_alias(kDefaultTarget);
}

std::expected<void, KeyringError> kc_create_item(SecretServiceSession& session, const KeychainCredential& credential,
                                                 std::span<const std::uint8_t> secret) {
  auto collection = kc_collection_for_new_item(session);
  if (!collection) return std::unexpected(keyring_error_from(std::move(collection.error())));
  // The application attribute is stored with the item but is not part of the search, so it has no
  // influence on whether the item is found again.
  const SecretAttributes attributes = {{"target", credential.target()},
                                       {"service", credential.service()},
                                       {"username", credential.user()},
                                       {"application", std::string(kKeyringApplication)}};
  auto item = session.create_item(*collection, credential.label(), attributes, secret, kSecretContentType, true);
  if (!item) return std::unexpected(keyring_error_from(std::move(item.error())));
  return {};
}

// The bus carries these as text: libdbus refuses (and by default aborts on) text that
// is not UTF-8 or holds a NUL.
bool kc_bus_text(std::string_view text) {
  // The NUL test has to be separate, because a NUL is itself valid UTF-8.
  return text.find('\0') == std::string_view::npos && ovik_kl::js::is_valid_utf8(text);
}

}  // namespace

// User "ann", service "mail" and target "work" give "ann@mail:work" followed by the fixed note.
// The searches here go by attributes and not by this text.
std::string KeychainCredential::label() const {
  return user_ + "@" + service_ + ":" + target_ + std::string(kKeyringLabelNote);
}

std::expected<std::vector<std::uint8_t>, KeyringError> KeychainCredential::get_secret() const {
  return client_->call_with(
      [this](SecretServiceSession& session) -> std::expected<std::vector<std::uint8_t>, KeyringError> {
        // The outer check passes on a service error or an ambiguous match. The inner one turns an
        // empty search result into no_entry, so callers can tell a missing secret from a failing
        // service.
        auto item = kc_find_item(session, *this);
        if (!item) return std::unexpected(std::move(item.error()));
        if (!*item) return std::unexpected(KeyringError::of(KeyringError::Kind::no_entry));
        auto secret = session.get_secret(**item);
        if (!secret) return std::unexpected(keyring_error_from(std::move(secret.error())));
        return std::move(*secret);
      });
}

std::expected<void, KeyringError> KeychainCredential::set_secret(std::span<const std::uint8_t> secret) const {
  // The lambda captures a view, not a copy: the caller's bytes must stay valid until this call
  // returns.
  return client_->call([this, secret](SecretServiceSession& session) -> std::expected<void, KeyringError> {
    auto item = kc_find_item(session, *this);
    if (!item) return std::unexpected(std::move(item.error()));
    // A missing item is created here, whereas reading and deleting report no_entry. An existing
    // item is given the new secret through its own object, so no second item with the same
    // attributes is added.
    if (!*item) return kc_create_item(session, *this, secret);
    auto written = session.set_secret(**item, secret, kSecretContentType);
    if (!written) return std::unexpected(keyring_error_from(std::move(written.error())));
    return {};
  });
}

std::expected<void, KeyringError> KeychainCredential::delete_credential() const {
  return client_->call([this](SecretServiceSession& session) -> std::expected<void, KeyringError> {
    auto item = kc_find_item(session, *this);
    if (!item) return std::unexpected(std::move(item.error()));
    // Deleting something that is not there is an error: a second delete of the same credential
    // answers no_entry. A caller that only wants the item gone has to accept that kind.
    if (!*item) return std::unexpected(KeyringError::of(KeyringError::Kind::no_entry));
    auto deleted = session.delete_item(**item);
    if (!deleted) return std::unexpected(keyring_error_from(std::move(deleted.error())));
    return {};
  });
}

std::expected<std::string, KeyringError> KeychainCredential::get_password() const {
  auto secret = get_secret();
  if (!secret) return std::unexpected(std::move(secret.error()));
  std::string text(secret->begin(), secret->end());
  // set_secret takes arbitrary bytes, so a stored secret need not be text. Such a secret gives
  // bad_encoding here but can still be read with get_secret.
  if (!ovik_kl::js::is_valid_utf8(text)) return std::unexpected(KeyringError::of(KeyringError::Kind::bad_encoding));
  return text;
}

std::expected<void, KeyringError> KeychainCredential::set_password(std::string_view password) const {
  // The span views the password's own bytes and takes its length from size(), so no terminating
  // NUL is stored and a NUL inside the text does not cut it short.
  return set_secret(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(password.data()),
                                                  password.size()));
}

std::expected<KeychainCredential, KeyringError> KeychainCredentialBuilder::build(std::optional<std::string_view> target,
                                                                                 std::string_view service,
                                                                                 std::string_view user) const {
  // Only an absent target is replaced by the default. A target given as empty text is refused on
  // the next line and not treated as absent.
  const std::string_view chosen_target = target.value_or(kDefaultTarget);
  if (chosen_target.empty()) return std::unexpected(KeyringError::invalid("target", "cannot be empty"));
  // The first element is the name the error reports, which is why the user part is called
  // "username", like its attribute.
  const std::pair<std::string_view, std::string_view> parts[] = {
      {"target", chosen_target}, {"service", service}, {"username", user}};
  // The parts are checked in the order target, service, username, and the first bad one ends the
  // build, so an error names one part even when several are bad.
  for (const auto& [name, value] : parts) {
    if (!kc_bus_text(value)) {
      return std::unexpected(KeyringError::invalid(std::string(name), "must be UTF-8 text without NUL characters"));
    }
  }
  // The credential gets its own copies of the three texts, so the views passed in need not outlive
  // this call.
  return KeychainCredential(*client_, std::string(chosen_target), std::string(service), std::string(user));
}

}  // namespace zelto::secrets
