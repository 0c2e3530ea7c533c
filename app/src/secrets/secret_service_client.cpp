/*
 * Speaks the Secret Service D-Bus protocol over one private bus connection for each session. A
 * call builds a message, appends its arguments through nested iterators, blocks for the reply,
 * checks the reply's signature and copies the values out before the message is released.
 * BusConnection::open comes first, then SecretServiceSession::open takes that connection over and
 * keeps the session path that reading and storing secrets must quote. Unlock, delete and create
 * may be answered with a prompt path, and these share one wait loop that reads signals from the
 * same connection. Bus failures and malformed replies come back as SecretServiceError values,
 * while a failed message build throws std::bad_alloc.
 */
#include "app/src/secrets/secret_service_client.hpp"

#include <dbus/dbus.h>

#include <algorithm>
#include <new>

namespace zelto::secrets {

namespace {

// These are plain C strings because libdbus takes null-terminated text.
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// The protocol has no null object path, so "/" stands for "nothing": no collection for an alias,
// or no prompt needed after unlock, delete or create. It is a string_view because it is only
// compared with strings already read from a reply.
constexpr std::string_view kNoObject = "/";

// Lets a unique_ptr drop the single reference that a newly built, received or popped message
// carries, so early returns and exceptions release it too.
struct SsMessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using SsMessage = std::unique_ptr<DBusMessage, SsMessageUnref>;

// libdbus answers out of memory by a null result or a false return; it is the one
// failure its message builders have.
void ss_require(bool ok) {
  if (!ok) throw std::bad_alloc();
}

// Builds an empty call; the caller appends arguments afterwards. The path is copied into a
// std::string first, since a string_view need not end in a null byte and libdbus reads up to one.
SsMessage ss_method_call(const char* destination, std::string_view path, const char* interface,
                         const char* method) {
  const std::string path_text(path);
  DBusMessage* message = dbus_message_new_method_call(destination, path_text.c_str(), interface, method);
  ss_require(message != nullptr);
  return SsMessage(message);
}

// Addresses the service by its well-known name, so the bus routes the call to whichever process
// owns that name at the time. Replies carry that process's unique name instead, which is what
// ss_sender reads.
SsMessage ss_service_call(std::string_view path, const char* interface, const char* method) {
  const std::string destination(kSecretServiceName);
  return ss_method_call(destination.c_str(), path, interface, method);
}

// Owns a DBusError for one call. libdbus needs the struct initialised before use and freed
// afterwards, and it allocates the strings inside, so a copy would free them twice.
class SsDbusError {
 public:
  SsDbusError() { dbus_error_init(&error_); }
  ~SsDbusError() { dbus_error_free(&error_); }
  SsDbusError(const SsDbusError&) = delete;
  SsDbusError& operator=(const SsDbusError&) = delete;
  DBusError* get() { return &error_; }
  bool set() const { return dbus_error_is_set(&error_); }
  // Copies the name and message out, because the destructor frees libdbus's own strings when the
  // scope ends. A null field becomes empty text, as a std::string must not be built from null.
  SecretServiceError take() const {
    return SecretServiceError::from_dbus(error_.name != nullptr ? error_.name : "",
                                         error_.message != nullptr ? error_.message : "");
  }

 private:
  DBusError error_;
};

// One method call, waiting at most kDbusReplyTimeoutMs for the reply. An error reply, a
// time-out and a lost connection all come back as the D-Bus error libdbus reports.
SecretServiceResult<SsMessage> ss_call(DBusConnection* connection, DBusMessage* call) {
  // The call message stays the caller's; only the reply is owned here. Signals that arrive during
  // the blocking wait are not lost: libdbus leaves them in the connection's queue, and run_prompt
  // relies on that.
  SsDbusError error;
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, kDbusReplyTimeoutMs, error.get());
  if (reply == nullptr) {
    // The service's own word for a locked item or collection is the client's
    // object-locked error, which the keyring client reports as refused access.
    if (error.set() && dbus_error_has_name(error.get(), "org.freedesktop.Secret.Error.IsLocked")) {
      // This kind carries neither the D-Bus name nor its message, so a caller must test for
      // Kind::locked and not for dbus_name.
      return std::unexpected(SecretServiceError::of(SecretServiceError::Kind::locked));
    }
    if (error.set()) return std::unexpected(error.take());
    return std::unexpected(SecretServiceError::from_dbus("", "no reply"));
  }
  return SsMessage(reply);
}

// Builds the error for a well-formed reply of the wrong shape. A reply to Unlock holding one
// string, for instance, gives: the reply to Unlock has the signature "s".
SecretServiceError ss_unexpected_reply(DBusMessage* reply, std::string_view what) {
  const char* signature = dbus_message_get_signature(reply);
  return SecretServiceError::of(SecretServiceError::Kind::parse,
                                "the reply to " + std::string(what) + " has the signature \"" +
                                    (signature != nullptr ? signature : "") + "\"");
}

void ss_append_string(DBusMessageIter* iter, int type, std::string_view text) {
  // The copy guarantees a terminating null byte. For text types libdbus expects the address of the
  // char pointer, not the pointer itself, and it copies the text into the message, so the local
  // string may end here.
  const std::string owned(text);
  const char* data = owned.c_str();
  ss_require(dbus_message_iter_append_basic(iter, type, &data));
}

// Writes a byte array ("ay") in one block. The parent iterator must not be appended to until the
// array is closed.
void ss_append_bytes(DBusMessageIter* iter, std::span<const std::uint8_t> bytes) {
  DBusMessageIter array;
  ss_require(dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &array));
  const std::uint8_t* data = bytes.data();
  // An empty span may hold a null pointer, as the {} passed for the secret's parameters does. A
  // pointer to a real byte keeps the argument valid, and with a count of zero that byte is not
  // sent.
  static const std::uint8_t kNoByte = 0;
  if (data == nullptr) data = &kNoByte;
  ss_require(dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size())));
  ss_require(dbus_message_iter_close_container(iter, &array));
}

void ss_append_attributes(DBusMessageIter* iter, const SecretAttributes& attributes) {
  DBusMessageIter array;
  // The signature given is that of one element, "{ss}", which makes the argument "a{ss}". Stating
  // it up front also lets an empty attribute list go out as a correctly typed empty array.
  ss_require(dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "{ss}", &array));
  for (const auto& [name, value] : attributes) {
    DBusMessageIter entry;
    // Dictionary entries take a null signature, since libdbus derives theirs from the array around
    // them. The name must go in before the value, and the entry must be closed before the next one
    // opens.
    ss_require(dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry));
    ss_append_string(&entry, DBUS_TYPE_STRING, name);
    ss_append_string(&entry, DBUS_TYPE_STRING, value);
    ss_require(dbus_message_iter_close_container(&array, &entry));
  }
  ss_require(dbus_message_iter_close_container(iter, &array));
}

// Wraps a single path in an array because Unlock takes a list of objects ("ao"), while this client
// unlocks one at a time.
void ss_append_object_list(DBusMessageIter* iter, std::string_view object) {
  DBusMessageIter array;
  ss_require(dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, DBUS_TYPE_OBJECT_PATH_AS_STRING, &array));
  ss_append_string(&array, DBUS_TYPE_OBJECT_PATH, object);
  ss_require(dbus_message_iter_close_container(iter, &array));
}

// The Secret struct (oayays): session, parameters (none for "plain"), value, content type.
void ss_append_secret(DBusMessageIter* iter, std::string_view session, std::span<const std::uint8_t> secret,
                      std::string_view content_type) {
  // The field order is the wire format. The session must be the one opened on the same connection,
  // as it tells the service how the value is encoded.
  DBusMessageIter record;
  ss_require(dbus_message_iter_open_container(iter, DBUS_TYPE_STRUCT, nullptr, &record));
  ss_append_string(&record, DBUS_TYPE_OBJECT_PATH, session);
  ss_append_bytes(&record, {});
  ss_append_bytes(&record, secret);
  ss_append_string(&record, DBUS_TYPE_STRING, content_type);
  ss_require(dbus_message_iter_close_container(iter, &record));
}

// Reads a string or an object path, which share one representation in libdbus. The pointer
// obtained belongs to the message, so the text is copied to outlive it. The caller must already
// have checked the type.
std::string ss_read_string(DBusMessageIter* iter) {
  const char* text = nullptr;
  dbus_message_iter_get_basic(iter, &text);
  return text != nullptr ? std::string(text) : std::string();
}

// Reads an array of object paths at `iter` (its type checked by the caller's signature).
std::vector<std::string> ss_read_object_list(DBusMessageIter* iter) {
  std::vector<std::string> objects;
  DBusMessageIter array;
  dbus_message_iter_recurse(iter, &array);
  // Past the last element the type is DBUS_TYPE_INVALID, which ends the loop, so an empty array
  // gives an empty vector.
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_OBJECT_PATH) {
    objects.push_back(ss_read_string(&array));
    dbus_message_iter_next(&array);
  }
  return objects;
}

std::vector<std::uint8_t> ss_read_bytes(DBusMessageIter* iter) {
  DBusMessageIter array;
  dbus_message_iter_recurse(iter, &array);
  const std::uint8_t* data = nullptr;
  int length = 0;
  // An empty array shows no byte type after the recursion, so the block read is skipped and the
  // length stays 0, giving an empty vector.
  if (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_BYTE) {
    dbus_message_iter_get_fixed_array(&array, &data, &length);
  }
  if (data == nullptr || length <= 0) return {};
  // The data pointer refers to memory inside the message, so the bytes are copied before the reply
  // is released.
  return std::vector<std::uint8_t>(data, data + length);
}

// Expects an iterator on an "a{ss}" value. Pairs are kept in the order sent, and a repeated name
// would give two pairs, since the result is a vector and not a map.
SecretAttributes ss_read_attributes(DBusMessageIter* iter) {
  SecretAttributes attributes;
  DBusMessageIter array;
  dbus_message_iter_recurse(iter, &array);
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&array, &entry);
    std::string name = ss_read_string(&entry);
    // The name has to be read before this step, because an iterator only moves forward from key to
    // value.
    dbus_message_iter_next(&entry);
    attributes.emplace_back(std::move(name), ss_read_string(&entry));
    dbus_message_iter_next(&array);
  }
  return attributes;
}

// Properties.Get of one property; answers the reply with `iter` on the variant's content
// when the content has the signature `expected`.
SecretServiceResult<SsMessage> ss_get_property(DBusConnection* connection, std::string_view object,
                                               const char* interface, const char* property,
                                               const char* expected, DBusMessageIter* content) {
  SsMessage call = ss_service_call(object, kPropertiesInterface, "Get");
  DBusMessageIter args;
  dbus_message_iter_init_append(call.get(), &args);
  ss_append_string(&args, DBUS_TYPE_STRING, interface);
  ss_append_string(&args, DBUS_TYPE_STRING, property);
  auto reply = ss_call(connection, call.get());
  if (!reply) return std::unexpected(reply.error());
  const std::string what = std::string("the property ") + property;
  if (!dbus_message_has_signature(reply->get(), "v")) return std::unexpected(ss_unexpected_reply(reply->get(), what));
  DBusMessageIter iter;
  dbus_message_iter_init(reply->get(), &iter);
  // `content` points into the reply's memory, so it can be used only while the returned message
  // lives. Callers therefore keep the result in a local until they have read the value.
  dbus_message_iter_recurse(&iter, content);
  // The outer signature is "v" whatever the variant holds, so the inner type needs its own check.
  // If Locked came back as a string, "s" would not match "b" and a parse error would be returned
  // before a boolean read could misread it. The signature text is allocated by libdbus, hence
  // dbus_free after the comparison.
  char* signature = dbus_message_iter_get_signature(content);
  const bool matches = signature != nullptr && std::string_view(signature) == expected;
  dbus_free(signature);
  if (!matches) {
    return std::unexpected(SecretServiceError::of(SecretServiceError::Kind::parse,
                                                  what + " is not of the type \"" + expected + "\""));
  }
  // Moving the owner does not move the message itself, so `content` stays valid.
  return std::move(*reply);
}

// A bus method of org.freedesktop.DBus itself (AddMatch, RemoveMatch, GetNameOwner),
// with one text argument.
SecretServiceResult<SsMessage> ss_bus_call(DBusConnection* connection, const char* method, std::string_view argument) {
  SsMessage call = ss_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method);
  DBusMessageIter args;
  dbus_message_iter_init_append(call.get(), &args);
  ss_append_string(&args, DBUS_TYPE_STRING, argument);
  return ss_call(connection, call.get());
}

// The unique name that sent a reply; a prompt it made must be completed by it.
std::string ss_sender(DBusMessage* message) {
  const char* sender = dbus_message_get_sender(message);
  return sender != nullptr ? std::string(sender) : std::string();
}

}  // namespace

SecretServiceError SecretServiceError::from_dbus(std::string name, std::string message) {
  SecretServiceError error;
  error.kind = Kind::dbus;
  error.dbus_name = std::move(name);
  error.detail = std::move(message);
  return error;
}

// Leaves dbus_name empty; callers that need the bus's own error name go through from_dbus.
SecretServiceError SecretServiceError::of(Kind kind, std::string detail) {
  SecretServiceError error;
  error.kind = kind;
  error.detail = std::move(detail);
  return error;
}

std::string SecretServiceError::message() const {
  switch (kind) {
    case Kind::crypto: return "Crypto error: " + detail;
    case Kind::dbus: {
      std::string text = "DBus error: ";
      // The separator appears only when both parts exist. An empty name with the detail "no reply"
      // gives "DBus error: no reply", and a name without a detail ends right after the name.
      if (!dbus_name.empty()) {
        text += dbus_name;
        if (!detail.empty()) text += ": ";
      }
      return text + detail;
    }
    case Kind::object_path: return "DBus object path error: " + detail;
    case Kind::parse: return "Unexpected Error: " + detail;
    case Kind::locked: return "Secret Service: object locked";
    case Kind::no_result: return "Secret Service: no result found";
    case Kind::prompt_dismissed: return "Secret Service: unlock prompt was dismissed";
    case Kind::unavailable: return "No DBus session or Secret Service provider found";
    case Kind::unsupported_format: return "Secrets must have MIME type text/plain";
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return detail;
}

void BusConnection::Closer::operator()(DBusConnection* connection) const {
  // A private connection must be closed explicitly before its last reference goes; libdbus does
  // not close it on unref. This is why the connections are opened with the private variants, as a
  // shared one must not be closed by its users.
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

SecretServiceResult<BusConnection> BusConnection::open(const BusAddress& address) {
  // Connections are used from whichever blocking thread holds their slot's lock.
  dbus_threads_init_default();
  SsDbusError error;
  DBusConnection* connection = nullptr;
  if (address) {
    connection = dbus_connection_open_private(address->c_str(), error.get());
    // Opening by address only sets up the transport. Registering says hello to the bus and obtains
    // the unique name, without which other calls are refused. The session branch needs no such
    // step, since dbus_bus_get_private registers by itself.
    if (connection != nullptr && !dbus_bus_register(connection, error.get())) {
      // No BusConnection owns the pointer yet, so a failed registration is undone by hand, in the
      // same order as in Closer. Setting null then leads to the shared error return below.
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
      connection = nullptr;
    }
  } else {
    connection = dbus_bus_get_private(DBUS_BUS_SESSION, error.get());
  }
  if (connection == nullptr) {
    if (error.set()) return std::unexpected(error.take());
    return std::unexpected(SecretServiceError::from_dbus("", "the session bus could not be reached"));
  }
  // Must follow registration, because registering switches exit-on-disconnect on. Left on, a lost
  // bus would end the whole process instead of reaching callers as an error.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  return BusConnection(connection);
}

// The text is empty if libdbus has no unique name for the connection.
std::string BusConnection::unique_name() const {
  const char* name = dbus_bus_get_unique_name(connection_.get());
  return name != nullptr ? std::string(name) : std::string();
}

SecretServiceResult<std::string> BusConnection::name_owner(std::string_view name) {
  auto reply = ss_bus_call(connection_.get(), "GetNameOwner", name);
  if (!reply) return std::unexpected(reply.error());
  if (!dbus_message_has_signature(reply->get(), "s")) {
    return std::unexpected(ss_unexpected_reply(reply->get(), "GetNameOwner"));
  }
  DBusMessageIter iter;
  dbus_message_iter_init(reply->get(), &iter);
  return ss_read_string(&iter);
}

SecretServiceResult<SecretServiceSession> SecretServiceSession::open(BusConnection connection) {
  SsMessage call = ss_service_call(kSecretServicePath, kServiceInterface, "OpenSession");
  DBusMessageIter args;
  dbus_message_iter_init_append(call.get(), &args);
  ss_append_string(&args, DBUS_TYPE_STRING, "plain");
  DBusMessageIter input;
  // OpenSession's second argument is a variant, which has to name its content type when opened and
  // be closed before the message is sent.
  ss_require(dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &input));
  ss_append_string(&input, DBUS_TYPE_STRING, "");
  ss_require(dbus_message_iter_close_container(&args, &input));
  auto reply = ss_call(connection.raw(), call.get());
  if (!reply) {
    const std::string& name = reply.error().dbus_name;
    // Both names mean that nobody provides the service, so they become one kind that callers can
    // tell from a provider that failed. Other errors pass through with their D-Bus name intact.
    if (name == DBUS_ERROR_SERVICE_UNKNOWN || name == DBUS_ERROR_NAME_HAS_NO_OWNER) {
      return std::unexpected(SecretServiceError::of(SecretServiceError::Kind::unavailable));
    }
    return std::unexpected(reply.error());
  }
  if (!dbus_message_has_signature(reply->get(), "vo")) {
    return std::unexpected(ss_unexpected_reply(reply->get(), "OpenSession"));
  }
  DBusMessageIter iter;
  dbus_message_iter_init(reply->get(), &iter);
  // Skips the variant holding the algorithm's output, which the "plain" algorithm does not use, to
  // reach the session path.
  dbus_message_iter_next(&iter);
  std::string path = ss_read_string(&iter);
  // The connection is given up only here. On the failure paths above it is still this function's
  // parameter, so returning closes it.
  return SecretServiceSession(std::move(connection), std::move(path));
}

SecretServiceResult<SecretSearch> SecretServiceSession::search_items(const SecretAttributes& attributes) {
  SsMessage call = ss_service_call(kSecretServicePath, kServiceInterface, "SearchItems");
  DBusMessageIter args;
  dbus_message_iter_init_append(call.get(), &args);
  ss_append_attributes(&args, attributes);
  auto reply = ss_call(connection_.raw(), call.get());
  if (!reply) return std::unexpected(reply.error());
  if (!dbus_message_has_signature(reply->get(), "aoao")) {
    return std::unexpected(ss_unexpected_reply(reply->get(), "SearchItems"));
  }
  DBusMessageIter iter;
  dbus_message_iter_init(reply->get(), &iter);
  SecretSearch found;
  // The two lists have the same type, so only their position tells them apart: unlocked first,
  // then locked.
  found.unlocked = ss_read_object_list(&iter);
  dbus_message_iter_next(&iter);
  found.locked = ss_read_object_list(&iter);
  return found;
}

SecretServiceResult<std::string> SecretServiceSession::read_alias(std::string_view alias) {
  SsMessage call = ss_service_call(kSecretServicePath, kServiceInterface, "ReadAlias");
  DBusMessageIter args;
  dbus_message_iter_init_append(call.get(), &args);
  ss_append_string(&args, DBUS_TYPE_STRING, alias);
  auto reply = ss_call(connection_.raw(), call.get());
  if (!reply) return std::unexpected(reply.error());
  if (!dbus_message_has_signature(reply->get(), "o")) {
    return std::unexpected(ss_unexpected_reply(reply->get(), "ReadAlias"));
  }
  DBusMessageIter iter;
  dbus_message_iter_init(reply->get(), &iter);
  std::string collection = ss_read_string(&iter);
  // The service answers the path "/" for an alias that names no collection.
  if (collection == kNoObject) return std::unexpected(SecretServiceError::of(SecretServiceError::Kind::no_result));
  return collection;
}

// The object must be a collection path, as the property is asked for on the collection interface.
SecretServiceResult<bool> SecretServiceSession::collection_locked(std::string_view collection) {
  DBusMessageIter content;
  auto reply = ss_get_property(connection_.raw(), collection, kCollectionInterface, "Locked", "b", &content);
  if (!reply) return std::unexpected(reply.error());
  // libdbus writes a 32-bit dbus_bool_t here. Passing the address of a C++ bool would let it write
  // past that variable.
  dbus_bool_t locked = FALSE;
  dbus_message_iter_get_basic(&content, &locked);
  return locked != FALSE;
}

// Searches a single collection. Unlike search_items, the reply is one list that does not separate
// locked items from unlocked ones.
SecretServiceResult<std::vector<std::string>> SecretServiceSession::search_collection(
    std::string_view collection, const SecretAttributes& attributes) {
  SsMessage call = ss_service_call(collection, kCollectionInterface, "SearchItems");
  DBusMessageIter args;
  dbus_message_iter_init_append(call.get(), &args);
  ss_append_attributes(&args, attributes);
  auto reply = ss_call(connection_.raw(), call.get());
  if (!reply) return std::unexpected(reply.error());
  if (!dbus_message_has_signature(reply->get(), "ao")) {
    return std::unexpected(ss_unexpected_reply(reply->get(), "SearchItems"));
  }
  DBusMessageIter iter;
  dbus_message_iter_init(reply->get(), &iter);
  return ss_read_object_list(&iter);
}

// Has two ways to succeed: the service unlocks the object at once and lists it, or it returns a
// prompt that the person completes.
SecretServiceResult<void> SecretServiceSession::unlock(std::string_view object) {
  SsMessage call = ss_service_call(kSecretServicePath, kServiceInterface, "Unlock");
  DBusMessageIter args;
  dbus_message_iter_init_append(call.get(), &args);
  ss_append_object_list(&args, object);
  auto reply = ss_call(connection_.raw(), call.get());
  if (!reply) return std::unexpected(reply.error());
  if (!dbus_message_has_signature(reply->get(), "aoo")) {
    return std::unexpected(ss_unexpected_reply(reply->get(), "Unlock"));
  }
  DBusMessageIter iter;
  dbus_message_iter_init(reply->get(), &iter);
  const std::vector<std::string> unlocked = ss_read_object_list(&iter);
  dbus_message_iter_next(&iter);
  const std::string prompt = ss_read_string(&iter);
  if (prompt == kNoObject) {
    // Without a prompt, a non-error reply is not proof of success. If the object asked for is
    // absent from the returned list, it stayed locked and the caller gets `locked`.
    if (std::find(unlocked.begin(), unlocked.end(), object) == unlocked.end()) {
      return std::unexpected(SecretServiceError::of(SecretServiceError::Kind::locked));
    }
    return {};
  }
  bool dismissed = false;
  // The prompt belongs to the process that sent this reply, so its unique name is passed on, to
  // recognise that process's signal and notice its departure. An error is returned as it is;
  // dismissal is reported separately through the flag.
  if (auto done = run_prompt(prompt, ss_sender(reply->get()), dismissed); !done) return done;
  if (dismissed) return std::unexpected(SecretServiceError::of(SecretServiceError::Kind::prompt_dismissed));
  return {};
}

// Shows the prompt and waits for its Completed signal. The wait has no time limit (the
// person answers the desktop's unlock dialog); the method calls on the way keep theirs.
// It ends early when the connection drops or the service that made the prompt leaves
// the bus, so a vanished keyring daemon never holds the keychain forever.
SecretServiceResult<void> SecretServiceSession::run_prompt(std::string_view prompt, std::string_view owner,
                                                           bool& dismissed) {
  DBusConnection* connection = connection_.raw();
  const std::string owner_name(owner);
  const std::string prompt_path(prompt);
  // Limits the signals to this one prompt's path, so another prompt completing at the same time
  // does not match the rule.
  const std::string completed_rule = "type='signal',interface='" + std::string(kPromptInterface) +
                                     "',member='Completed',path='" + prompt_path + "'";
  // Asks the bus daemon to report changes of the service name's owner. Without this rule, a daemon
  // that died with its dialog open would leave the loop waiting for a signal that cannot come.
  const std::string owner_rule = "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
                                 "',member='NameOwnerChanged',arg0='" +
                                 std::string(kSecretServiceName) + "'";
  // Both rules are in place before Prompt is called, because Completed may follow at once and a
  // signal sent before the rule exists would not be delivered.
  if (auto added = ss_bus_call(connection, "AddMatch", completed_rule); !added) return std::unexpected(added.error());
  if (auto added = ss_bus_call(connection, "AddMatch", owner_rule); !added) {
    (void)ss_bus_call(connection, "RemoveMatch", completed_rule);
    return std::unexpected(added.error());
  }
  // The results are ignored because the outcome of the prompt is already decided by the time this
  // runs.
  auto remove_rules = [&] {
    (void)ss_bus_call(connection, "RemoveMatch", completed_rule);
    (void)ss_bus_call(connection, "RemoveMatch", owner_rule);
  };

  SsMessage call = ss_service_call(prompt, kPromptInterface, "Prompt");
  DBusMessageIter args;
  dbus_message_iter_init_append(call.get(), &args);
  ss_append_string(&args, DBUS_TYPE_STRING, "");
  if (auto shown = ss_call(connection, call.get()); !shown) {
    remove_rules();
    return std::unexpected(shown.error());
  }

  for (;;) {
    // Takes from the queue before touching the socket. Completed may have been queued while the
    // Prompt call was blocking, and going straight to an unlimited read could then wait for data
    // that has already arrived.
    SsMessage message(dbus_connection_pop_message(connection));
    if (!message) {
      // The timeout of -1 blocks until there is something to read or write, which keeps the loop
      // from spinning. A false result means the connection is gone.
      if (!dbus_connection_read_write(connection, -1)) {
        return std::unexpected(SecretServiceError::from_dbus(
            DBUS_ERROR_DISCONNECTED, "the bus connection ended while the unlock prompt was open"));
      }
      continue;
    }
    DBusMessage* m = message.get();
    // libdbus itself queues this signal when the connection drops; it does not come from the bus.
    // The match rules are not removed here, as there is no bus left to ask and it discards them
    // along with the connection.
    if (dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected")) {
      return std::unexpected(SecretServiceError::from_dbus(
          DBUS_ERROR_DISCONNECTED, "the bus connection ended while the unlock prompt was open"));
    }
    // The rule alone does not decide, since the queue also holds unrelated messages sent to this
    // connection. Interface, path and sender must all agree. The sender is compared by unique
    // name, because that is what the bus puts on signals. Other messages fall through and are
    // dropped.
    if (dbus_message_is_signal(m, kPromptInterface, "Completed") && dbus_message_has_path(m, prompt_path.c_str()) &&
        dbus_message_has_sender(m, owner_name.c_str())) {
      // Done before the signature check, so that a malformed signal also leaves no rules behind.
      remove_rules();
      if (!dbus_message_has_signature(m, "bv")) return std::unexpected(ss_unexpected_reply(m, "Completed"));
      DBusMessageIter iter;
      dbus_message_iter_init(m, &iter);
      dbus_bool_t was_dismissed = FALSE;
      dbus_message_iter_get_basic(&iter, &was_dismissed);
      // `dismissed` is written only here, so callers set it to false first and look at it only
      // after a successful return. The variant that follows the boolean is not read.
      dismissed = was_dismissed != FALSE;
      return {};
    }
    if (dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
        dbus_message_has_signature(m, "sss")) {
      DBusMessageIter iter;
      dbus_message_iter_init(m, &iter);
      const std::string name = ss_read_string(&iter);
      dbus_message_iter_next(&iter);
      const std::string old_owner = ss_read_string(&iter);
      // The signal carries the name, its old owner and its new owner. With a prompt from ":1.42",
      // an old owner of ":1.42" ends the wait, even if another process takes the name at once,
      // because the prompt went with its maker. An empty old owner, as when the name is first
      // claimed, does not match and the wait goes on.
      if (name == kSecretServiceName && old_owner == owner_name) {
        remove_rules();
        // The error is of kind `dbus`, not `unavailable`: only SecretServiceSession::open turns
        // this name into that kind.
        return std::unexpected(SecretServiceError::from_dbus(
            DBUS_ERROR_SERVICE_UNKNOWN, "the Secret Service left the bus while its unlock prompt was open"));
      }
    }
  }
}

SecretServiceResult<std::vector<std::uint8_t>> SecretServiceSession::get_secret(std::string_view item) {
  SsMessage call = ss_service_call(item, kItemInterface, "GetSecret");
  DBusMessageIter args;
  dbus_message_iter_init_append(call.get(), &args);
  // The service encodes the secret for the session named here, so it must be the one opened on
  // this connection.
  ss_append_string(&args, DBUS_TYPE_OBJECT_PATH, session_path_);
  auto reply = ss_call(connection_.raw(), call.get());
  if (!reply) return std::unexpected(reply.error());
  if (!dbus_message_has_signature(reply->get(), "(oayays)")) {
    return std::unexpected(ss_unexpected_reply(reply->get(), "GetSecret"));
  }
  DBusMessageIter iter;
  dbus_message_iter_init(reply->get(), &iter);
  DBusMessageIter record;
  // The reply is a single struct, so its fields are reached through an iterator inside it;
  // stepping the outer one would only pass the whole struct.
  dbus_message_iter_recurse(&iter, &record);
  dbus_message_iter_next(&record);  // session
  dbus_message_iter_next(&record);  // parameters: none for "plain"
  // The content type after the value is not returned, so a caller that cares about the format has
  // to know it some other way.
  return ss_read_bytes(&record);
}

// Replaces the item's value and content type and leaves its label and attributes alone. Any reply
// that is not an error counts as success, as there is no result to read.
SecretServiceResult<void> SecretServiceSession::set_secret(std::string_view item, std::span<const std::uint8_t> secret,
                                                           std::string_view content_type) {
  SsMessage call = ss_service_call(item, kItemInterface, "SetSecret");
  DBusMessageIter args;
  dbus_message_iter_init_append(call.get(), &args);
  ss_append_secret(&args, session_path_, secret, content_type);
  auto reply = ss_call(connection_.raw(), call.get());
  if (!reply) return std::unexpected(reply.error());
  return {};
}

SecretServiceResult<void> SecretServiceSession::delete_item(std::string_view item) {
  SsMessage call = ss_service_call(item, kItemInterface, "Delete");
  auto reply = ss_call(connection_.raw(), call.get());
  if (!reply) return std::unexpected(reply.error());
  if (!dbus_message_has_signature(reply->get(), "o")) {
    return std::unexpected(ss_unexpected_reply(reply->get(), "Delete"));
  }
  DBusMessageIter iter;
  dbus_message_iter_init(reply->get(), &iter);
  const std::string prompt = ss_read_string(&iter);
  // The item is deleted at once when no prompt is named. Otherwise the deletion depends on the
  // person's answer, so returning early would report success too soon.
  if (prompt == kNoObject) return {};
  bool dismissed = false;
  if (auto done = run_prompt(prompt, ss_sender(reply->get()), dismissed); !done) return done;
  if (dismissed) return std::unexpected(SecretServiceError::of(SecretServiceError::Kind::prompt_dismissed));
  return {};
}

SecretServiceResult<std::string> SecretServiceSession::create_item(std::string_view collection, std::string_view label,
                                                                   const SecretAttributes& attributes,
                                                                   std::span<const std::uint8_t> secret,
                                                                   std::string_view content_type, bool replace) {
  // The arguments must be appended in this order: the properties ("a{sv}"), the secret struct and
  // the replace flag. The service matches them by position and type.
  SsMessage call = ss_service_call(collection, kCollectionInterface, "CreateItem");
  DBusMessageIter args;
  dbus_message_iter_init_append(call.get(), &args);
  DBusMessageIter properties;
  // Property values differ in type, so each is wrapped in a variant: the label as "s", the
  // attributes as "a{ss}".
  ss_require(dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &properties));
  {
    DBusMessageIter entry;
    ss_require(dbus_message_iter_open_container(&properties, DBUS_TYPE_DICT_ENTRY, nullptr, &entry));
    ss_append_string(&entry, DBUS_TYPE_STRING, "org.freedesktop.Secret.Item.Label");
    DBusMessageIter value;
    ss_require(dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &value));
    ss_append_string(&value, DBUS_TYPE_STRING, label);
    // Containers close from the inside out: first the variant, then its entry, and the property
    // array only after both entries.
    ss_require(dbus_message_iter_close_container(&entry, &value));
    ss_require(dbus_message_iter_close_container(&properties, &entry));
  }
  {
    // The attributes are what search_items and search_collection look for, so an item has to be
    // stored with the same pairs that later searches will give.
    DBusMessageIter entry;
    ss_require(dbus_message_iter_open_container(&properties, DBUS_TYPE_DICT_ENTRY, nullptr, &entry));
    ss_append_string(&entry, DBUS_TYPE_STRING, "org.freedesktop.Secret.Item.Attributes");
    DBusMessageIter value;
    ss_require(dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a{ss}", &value));
    ss_append_attributes(&value, attributes);
    ss_require(dbus_message_iter_close_container(&entry, &value));
    ss_require(dbus_message_iter_close_container(&properties, &entry));
  }
  ss_require(dbus_message_iter_close_container(&args, &properties));
  ss_append_secret(&args, session_path_, secret, content_type);
  // D-Bus booleans are 32 bits wide and libdbus reads the value through the pointer, so a C++ bool
  // cannot be passed directly.
  const dbus_bool_t replace_flag = replace ? TRUE : FALSE;
  ss_require(dbus_message_iter_append_basic(&args, DBUS_TYPE_BOOLEAN, &replace_flag));
  auto reply = ss_call(connection_.raw(), call.get());
  if (!reply) return std::unexpected(reply.error());
  if (!dbus_message_has_signature(reply->get(), "oo")) {
    return std::unexpected(ss_unexpected_reply(reply->get(), "CreateItem"));
  }
  DBusMessageIter iter;
  dbus_message_iter_init(reply->get(), &iter);
  std::string item = ss_read_string(&iter);
  dbus_message_iter_next(&iter);
  const std::string prompt = ss_read_string(&iter);
  if (prompt == kNoObject) return item;
  bool dismissed = false;
  // The error is wrapped again because run_prompt's result holds no value while this function's
  // holds a string.
  if (auto done = run_prompt(prompt, ss_sender(reply->get()), dismissed); !done) return std::unexpected(done.error());
  if (dismissed) return std::unexpected(SecretServiceError::of(SecretServiceError::Kind::prompt_dismissed));
  return item;
}

SecretServiceResult<SecretAttributes> SecretServiceSession::item_attributes(std::string_view item) {
  DBusMessageIter content;
  auto reply = ss_get_property(connection_.raw(), item, kItemInterface, "Attributes", "a{ss}", &content);
  if (!reply) return std::unexpected(reply.error());
  // `reply` is still in scope here, which keeps the memory behind `content` alive while the pairs
  // are copied.
  return ss_read_attributes(&content);
}

SecretServiceResult<std::string> SecretServiceSession::item_label(std::string_view item) {
  DBusMessageIter content;
  // The type check for "s" is made inside ss_get_property, which is what allows the plain string
  // read below.
  auto reply = ss_get_property(connection_.raw(), item, kItemInterface, "Label", "s", &content);
  if (!reply) return std::unexpected(reply.error());
  return ss_read_string(&content);
}

}  // namespace zelto::secrets
