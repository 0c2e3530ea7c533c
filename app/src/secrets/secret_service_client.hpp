#pragma once
// The program's own Secret Service client on libdbus: private session-bus connections,
// the "plain" session and the calls the keychain makes (search, alias, lock state,
// unlock with its prompt, get, set, delete and create). Every method call waits at most
// two seconds for its reply; only a prompt waits for the person.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// libdbus's connection type, kept opaque here so that callers need not see dbus.h.
struct DBusConnection;

namespace zelto::secrets {

/// The time every D-Bus method call of this program waits for its reply.
inline constexpr int kDbusReplyTimeoutMs = 2000;

inline constexpr std::string_view kSecretServiceName = "org.freedesktop.secrets";
inline constexpr std::string_view kSecretServicePath = "/org/freedesktop/secrets";

/// A failure of the Secret Service client; `message()` is the text the keyring client
/// carries on.
struct SecretServiceError {
  enum class Kind {
    crypto,
    dbus,
    object_path,
    parse,
    locked,
    no_result,
    prompt_dismissed,
    unavailable,
    unsupported_format,
  };
  Kind kind = Kind::dbus;
  /// The D-Bus error name of a `dbus` failure; empty when the failure had none.
  std::string dbus_name;
  /// The D-Bus error message, or the detail of the other kinds that carry one.
  std::string detail;

  static SecretServiceError from_dbus(std::string name, std::string message);
  static SecretServiceError of(Kind kind, std::string detail = {});
  std::string message() const;
  friend bool operator==(const SecretServiceError&, const SecretServiceError&) = default;
};

template <class T>
using SecretServiceResult = std::expected<T, SecretServiceError>;

/// Attribute name and value pairs, kept in the order given.
using SecretAttributes = std::vector<std::pair<std::string, std::string>>;

/// Where a connection goes: the session bus (libdbus's own look-up, through
/// `dbus_bus_get_private`) or, when given, the bus at that address.
using BusAddress = std::optional<std::string>;

/// One private bus connection, closed when dropped. Never ends the process when the bus
/// goes away (libdbus's default for bus connections).
class BusConnection {
 public:
  /// Connects and registers on the bus. A failure is a `dbus` error with the name and
  /// message libdbus gave.
  static SecretServiceResult<BusConnection> open(const BusAddress& address);

  BusConnection(BusConnection&&) noexcept = default;
  BusConnection& operator=(BusConnection&&) noexcept = default;
  ~BusConnection() = default;

  DBusConnection* raw() const { return connection_.get(); }
  /// This connection's unique name on the bus.
  std::string unique_name() const;

  /// The unique name that owns `name`; a `dbus` error otherwise (the bus answers
  /// "org.freedesktop.DBus.Error.NameHasNoOwner" when nobody does).
  SecretServiceResult<std::string> name_owner(std::string_view name);

 private:
  struct Closer {
    void operator()(DBusConnection* connection) const;
  };
  explicit BusConnection(DBusConnection* connection) : connection_(connection) {}
  std::unique_ptr<DBusConnection, Closer> connection_;
};

/// The items a search found, unlocked and locked.
struct SecretSearch {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

/// A Secret Service session opened with the "plain" algorithm (secrets travel
/// unencrypted over the local bus) on a connection of its own.
class SecretServiceSession {
 public:
  /// Calls OpenSession on `connection`. A service that is not on the bus answers
  /// `unavailable`; other failures as the client's errors.
  static SecretServiceResult<SecretServiceSession> open(BusConnection connection);

  const std::string& session_path() const { return session_path_; }
  BusConnection& connection() { return connection_; }

  SecretServiceResult<SecretSearch> search_items(const SecretAttributes& attributes);
  /// The collection the alias names; `no_result` when no collection has it.
  SecretServiceResult<std::string> read_alias(std::string_view alias);
  SecretServiceResult<bool> collection_locked(std::string_view collection);
  SecretServiceResult<std::vector<std::string>> search_collection(std::string_view collection,
                                                                  const SecretAttributes& attributes);
  /// Unlocks one item or collection. When the service answers with a prompt, the prompt
  /// is shown and this waits, without a time limit, until it completes: the person may
  /// take as long as they need to type the keyring password. The wait ends early, as a
  /// `dbus` failure, when the connection drops or the service leaves the bus. A
  /// dismissed prompt is `prompt_dismissed`; an object the service left locked without
  /// a prompt is `locked`.
  SecretServiceResult<void> unlock(std::string_view object);
  SecretServiceResult<std::vector<std::uint8_t>> get_secret(std::string_view item);
  SecretServiceResult<void> set_secret(std::string_view item, std::span<const std::uint8_t> secret,
                                       std::string_view content_type);
  SecretServiceResult<void> delete_item(std::string_view item);
  /// CreateItem in `collection` with the label and attributes as its properties; answers
  /// the new item.
  SecretServiceResult<std::string> create_item(std::string_view collection, std::string_view label,
                                               const SecretAttributes& attributes,
                                               std::span<const std::uint8_t> secret,
                                               std::string_view content_type, bool replace);
  SecretServiceResult<SecretAttributes> item_attributes(std::string_view item);
  SecretServiceResult<std::string> item_label(std::string_view item);

 private:
  SecretServiceSession(BusConnection connection, std::string session_path)
      : connection_(std::move(connection)), session_path_(std::move(session_path)) {}
  SecretServiceResult<void> run_prompt(std::string_view prompt, std::string_view owner, bool& dismissed);

  BusConnection connection_;
  std::string session_path_;
};

}  // namespace zelto::secrets
