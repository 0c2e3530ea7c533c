// A Secret Service for tests, on its own bus connection in its own process: sessions
// ("plain" only), collections with aliases, items, locking with prompts, and a control
// interface through which a test counts calls, reads the stored bytes and injects the
// faults a real keyring daemon will not play on cue (errors for the next calls, slow
// replies, a restart under a new unique name, locked objects, no "default" alias,
// duplicate items, items without a "target", secrets that are not UTF-8).
//
// Usage: fake_secret_service <bus address>. Writes "ready" and a line break to standard
// output once it owns its names; ends when the bus goes away.

#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// The well-known bus name of the freedesktop Secret Service API, so a client finds the fake where
// it would look for a real keyring.
constexpr const char* kServiceName = "org.freedesktop.secrets";
// Owned by the same connection as the service name, so control calls and service calls reach one
// process and one state.
constexpr const char* kControlName = "works.quenth.zelto.test.FakeSecretService";
constexpr const char* kControlInterface = "works.quenth.zelto.test.FakeSecretService";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPrefix = "/org/freedesktop/secrets/collection/";
constexpr const char* kIsLocked = "org.freedesktop.Secret.Error.IsLocked";
constexpr const char* kNoSession = "org.freedesktop.Secret.Error.NoSession";
constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

using Attributes = std::map<std::string, std::string>;
using Bytes = std::vector<std::uint8_t>;

// `collection` is the object path of the owning collection. The secret is kept as bytes, so it can
// hold a value that is not UTF-8. `locked` is the item's own flag; item_locked also counts the
// collection's.
struct Item {
  std::string collection;
  std::string label;
  Attributes attributes;
  Bytes secret;
  std::string content_type = "text/plain";
  bool locked = false;
};

// A collection does not list its items; searches filter all items by Item::collection.
struct Collection {
  std::string label;
  bool locked = false;
};

// The objects that were locked when Unlock was called; prompt_prompt unlocks them if the prompt is
// completed.
struct Prompt {
  std::vector<std::string> objects;
};

// `remaining` counts the calls still to fail. At 0 the entry stays in the map without effect.
struct Injection {
  std::string error_name;
  std::uint32_t remaining = 0;
};

struct Delay {
  std::uint32_t ms = 0;
  std::uint32_t remaining = 0;
};

// Everything that a Reset puts back to its start. Collections, items, sessions and prompts are
// keyed by their D-Bus object paths. The process handles its messages on one thread, so there are
// no locks.
struct State {
  std::map<std::string, Collection> collections;
  std::map<std::string, std::string> aliases;
  std::map<std::string, Item> items;
  std::map<std::string, std::string> sessions;  // path -> the unique name that opened it
  std::map<std::string, Prompt> prompts;
  std::map<std::string, std::uint32_t> counters;
  std::map<std::string, Injection> injections;  // method key ("Item.GetSecret", "*") -> fault
  std::map<std::string, Delay> delays;
  std::string prompt_mode = "complete";  // "complete", "dismiss", "hang" or "none"
  // One counter numbers sessions, prompts and items alike. A restart leaves it running, so a
  // session path from before the restart is not given out again; a Reset starts over at 1.
  std::uint64_t next_id = 1;
};

State state;
// The connection that messages are sent on; restart_service replaces it, so it must not be kept in
// a local across a handled call.
DBusConnection* connection = nullptr;

// The starting point is one unlocked "login" collection that the alias "default" leads to.
// Sessions go as well, so a client must open a new one after a Reset.
void reset_state() {
  state = State{};
  const std::string login = std::string(kCollectionPrefix) + "login";
  state.collections[login] = Collection{"Login", false};
  state.aliases["default"] = login;
}

// ---- message helpers ----

void append_string(DBusMessageIter* iter, int type, const std::string& text) {
  // For string types libdbus wants the address of the char pointer and not the pointer itself,
  // hence the local variable.
  const char* data = text.c_str();
  dbus_message_iter_append_basic(iter, type, &data);
}

void append_bytes(DBusMessageIter* iter, const Bytes& bytes) {
  DBusMessageIter array;
  dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &array);
  static const std::uint8_t kNone = 0;
  // data() of an empty vector may be null, so libdbus is given the address of a real byte together
  // with length 0.
  const std::uint8_t* data = bytes.empty() ? &kNone : bytes.data();
  dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size()));
  dbus_message_iter_close_container(iter, &array);
}

void append_paths(DBusMessageIter* iter, const std::vector<std::string>& paths) {
  DBusMessageIter array;
  dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, DBUS_TYPE_OBJECT_PATH_AS_STRING, &array);
  for (const std::string& path : paths) append_string(&array, DBUS_TYPE_OBJECT_PATH, path);
  dbus_message_iter_close_container(iter, &array);
}

void append_attributes(DBusMessageIter* iter, const Attributes& attributes) {
  DBusMessageIter array;
  dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "{ss}", &array);
  for (const auto& [name, value] : attributes) {
    DBusMessageIter entry;
    // A dict entry is opened with a null signature; its types follow from the "{ss}" of the array
    // around it.
    dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    append_string(&entry, DBUS_TYPE_STRING, name);
    append_string(&entry, DBUS_TYPE_STRING, value);
    dbus_message_iter_close_container(&array, &entry);
  }
  dbus_message_iter_close_container(iter, &array);
}

// libdbus hands out a pointer into the message, so the text is copied here. The caller must
// already know that the iterator stands on a string or an object path.
std::string read_string(DBusMessageIter* iter) {
  const char* text = nullptr;
  dbus_message_iter_get_basic(iter, &text);
  return text != nullptr ? text : "";
}

Bytes read_bytes(DBusMessageIter* iter) {
  DBusMessageIter array;
  dbus_message_iter_recurse(iter, &array);
  const std::uint8_t* data = nullptr;
  int length = 0;
  // An empty array has no element to stand on, so the type test fails and the result is an empty
  // value.
  if (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_BYTE) dbus_message_iter_get_fixed_array(&array, &data, &length);
  return data != nullptr && length > 0 ? Bytes(data, data + length) : Bytes();
}

Attributes read_attributes(DBusMessageIter* iter) {
  Attributes attributes;
  DBusMessageIter array;
  dbus_message_iter_recurse(iter, &array);
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&array, &entry);
    std::string name = read_string(&entry);
    dbus_message_iter_next(&entry);
    // When a name is repeated, the last value wins.
    attributes[name] = read_string(&entry);
    dbus_message_iter_next(&array);
  }
  return attributes;
}

std::vector<std::string> read_paths(DBusMessageIter* iter) {
  std::vector<std::string> paths;
  DBusMessageIter array;
  dbus_message_iter_recurse(iter, &array);
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_OBJECT_PATH) {
    paths.push_back(read_string(&array));
    dbus_message_iter_next(&array);
  }
  return paths;
}

// libdbus takes its own reference for the outgoing queue, so the caller's is dropped here and the
// message must not be used afterwards. Queued messages are pushed out by the flush in main.
void send_and_unref(DBusMessage* message) {
  dbus_connection_send(connection, message, nullptr);
  dbus_message_unref(message);
}

void reply_error(DBusMessage* call, const char* name, const std::string& text) {
  send_and_unref(dbus_message_new_error(call, name, text.c_str()));
}

// ---- the model ----

bool attributes_match(const Attributes& have, const Attributes& wanted) {
  // A subset test: {service: a} matches an item that has {service: a, user: b}, and an empty
  // `wanted` matches every item.
  for (const auto& [name, value] : wanted) {
    auto found = have.find(name);
    if (found == have.end() || found->second != value) return false;
  }
  return true;
}

// An item is locked through its own flag or through its collection's, so locking a collection
// closes all its items without changing them.
bool item_locked(const Item& item) {
  auto collection = state.collections.find(item.collection);
  return item.locked || (collection != state.collections.end() && collection->second.locked);
}

// With next_id at 7, the prefix "/org/freedesktop/secrets/session/s" gives a path that ends in
// "s7", and the counter moves on to 8.
std::string new_path(const std::string& prefix) { return prefix + std::to_string(state.next_id++); }

// The session must be one this caller opened on the service as it runs now.
bool session_valid(DBusMessage* call, const std::string& session) {
  auto found = state.sessions.find(session);
  const char* sender = dbus_message_get_sender(call);
  // The bus itself fills in the sender's unique name, so a session path used from another
  // connection is refused.
  return found != state.sessions.end() && sender != nullptr && found->second == sender;
}

// Takes a full path or an alias. A path is passed through unchecked and an unknown alias gives an
// empty string, so callers look the result up in state.collections before they use it.
std::string collection_of(const std::string& alias_or_path) {
  if (alias_or_path.rfind(kCollectionPrefix, 0) == 0) return alias_or_path;
  auto alias = state.aliases.find(alias_or_path);
  return alias != state.aliases.end() ? alias->second : std::string();
}

// ---- Secret Service methods ----

void open_session(DBusMessage* call) {
  DBusMessageIter args;
  // The signature is tested before an argument is read, because the read helpers take the argument
  // types for granted. The other handlers start the same way.
  if (!dbus_message_iter_init(call, &args) || !dbus_message_has_signature(call, "sv")) {
    reply_error(call, kInvalidArgs, "OpenSession takes (s, v)");
    return;
  }
  if (read_string(&args) != "plain") {
    reply_error(call, "org.freedesktop.DBus.Error.NotSupported", "only the plain algorithm is served");
    return;
  }
  const std::string path = new_path("/org/freedesktop/secrets/session/s");
  // Ties the session to the caller's unique name, which session_valid compares later.
  state.sessions[path] = dbus_message_get_sender(call);
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter out;
  dbus_message_iter_init_append(reply, &out);
  DBusMessageIter output;
  dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &output);
  // The plain algorithm has no key exchange, so the output variant holds just an empty string.
  append_string(&output, DBUS_TYPE_STRING, "");
  dbus_message_iter_close_container(&out, &output);
  append_string(&out, DBUS_TYPE_OBJECT_PATH, path);
  send_and_unref(reply);
}

// Searches across all collections and answers two lists, unlocked matches first and locked ones
// second, as the Secret Service API lays down for this call.
void service_search_items(DBusMessage* call) {
  DBusMessageIter args;
  if (!dbus_message_iter_init(call, &args) || !dbus_message_has_signature(call, "a{ss}")) {
    reply_error(call, kInvalidArgs, "SearchItems takes a{ss}");
    return;
  }
  const Attributes wanted = read_attributes(&args);
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
  // The map is walked in text order of the paths, so with one collection "i10" comes before "i2".
  for (const auto& [path, item] : state.items) {
    if (!attributes_match(item.attributes, wanted)) continue;
    (item_locked(item) ? locked : unlocked).push_back(path);
  }
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter out;
  dbus_message_iter_init_append(reply, &out);
  append_paths(&out, unlocked);
  append_paths(&out, locked);
  send_and_unref(reply);
}

void read_alias(DBusMessage* call) {
  DBusMessageIter args;
  if (!dbus_message_iter_init(call, &args) || !dbus_message_has_signature(call, "s")) {
    reply_error(call, kInvalidArgs, "ReadAlias takes s");
    return;
  }
  auto alias = state.aliases.find(read_string(&args));
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter out;
  dbus_message_iter_init_append(reply, &out);
  // "/" is the API's way to say "no object"; an unknown alias is not an error.
  append_string(&out, DBUS_TYPE_OBJECT_PATH, alias != state.aliases.end() ? alias->second : "/");
  send_and_unref(reply);
}

// Goes by item first and then by collection. A path that is neither counts as unlocked, so Unlock
// lists it among the unlocked objects.
bool object_locked(const std::string& object) {
  if (auto item = state.items.find(object); item != state.items.end()) return item_locked(item->second);
  if (auto collection = state.collections.find(object); collection != state.collections.end()) {
    return collection->second.locked;
  }
  return false;
}

// Unlocking an item opens its collection too, since item_locked would otherwise still hold through
// the collection. Unlocking a collection leaves the items' own flags as they are.
void unlock_object(const std::string& object) {
  if (auto item = state.items.find(object); item != state.items.end()) {
    item->second.locked = false;
    if (auto collection = state.collections.find(item->second.collection); collection != state.collections.end()) {
      collection->second.locked = false;
    }
  }
  if (auto collection = state.collections.find(object); collection != state.collections.end()) {
    collection->second.locked = false;
  }
}

// This call unlocks nothing itself. Objects that are already open are answered at once, while
// locked ones go into a prompt, on which the client calls Prompt and then waits for the Completed
// signal.
void unlock(DBusMessage* call) {
  DBusMessageIter args;
  if (!dbus_message_iter_init(call, &args) || !dbus_message_has_signature(call, "ao")) {
    reply_error(call, kInvalidArgs, "Unlock takes ao");
    return;
  }
  std::vector<std::string> unlocked;
  std::vector<std::string> pending;
  for (const std::string& object : read_paths(&args)) {
    (object_locked(object) ? pending : unlocked).push_back(object);
  }
  std::string prompt = "/";
  // In mode "none" the locked objects are left out of the list and the prompt stays "/", so the
  // client sees that they were not unlocked and has nothing to wait for.
  if (!pending.empty() && state.prompt_mode != "none") {
    prompt = new_path("/org/freedesktop/secrets/prompt/p");
    state.prompts[prompt] = Prompt{pending};
  }
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter out;
  dbus_message_iter_init_append(reply, &out);
  append_paths(&out, unlocked);
  append_string(&out, DBUS_TYPE_OBJECT_PATH, prompt);
  send_and_unref(reply);
}

// A prompt works once: it is erased before it is answered, so a second call on the same path gets
// UnknownObject.
void prompt_prompt(DBusMessage* call, const std::string& path) {
  auto prompt = state.prompts.find(path);
  if (prompt == state.prompts.end()) {
    reply_error(call, kUnknownObject, "no prompt " + path);
    return;
  }
  // A copy, because the erase on the next line destroys the vector inside the prompt.
  const std::vector<std::string> objects = prompt->second.objects;
  state.prompts.erase(prompt);
  // The method reply goes out before the signal: Prompt returns at once and its outcome follows as
  // Completed.
  send_and_unref(dbus_message_new_method_return(call));
  // "hang": the person never answers.
  if (state.prompt_mode == "hang") return;
  // The mode is read now and not when the prompt was made. A mode other than "hang" and "dismiss"
  // completes the prompt.
  const bool dismissed = state.prompt_mode == "dismiss";
  if (!dismissed) {
    for (const std::string& object : objects) unlock_object(object);
  }
  DBusMessage* signal = dbus_message_new_signal(path.c_str(), "org.freedesktop.Secret.Prompt", "Completed");
  DBusMessageIter out;
  dbus_message_iter_init_append(signal, &out);
  const dbus_bool_t flag = dismissed ? TRUE : FALSE;
  dbus_message_iter_append_basic(&out, DBUS_TYPE_BOOLEAN, &flag);
  DBusMessageIter result;
  dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "ao", &result);
  // A dismissed prompt lists no objects; a completed one lists all those it was made for.
  append_paths(&result, dismissed ? std::vector<std::string>() : objects);
  dbus_message_iter_close_container(&out, &result);
  send_and_unref(signal);
}

void get_secret(DBusMessage* call, Item& item) {
  DBusMessageIter args;
  if (!dbus_message_iter_init(call, &args) || !dbus_message_has_signature(call, "o")) {
    reply_error(call, kInvalidArgs, "GetSecret takes o");
    return;
  }
  const std::string session = read_string(&args);
  // The session is tested before the lock, so a client with a session from before a restart gets
  // NoSession even when the item is locked.
  if (!session_valid(call, session)) {
    reply_error(call, kNoSession, "no session " + session);
    return;
  }
  if (item_locked(item)) {
    reply_error(call, kIsLocked, "the item is locked");
    return;
  }
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter out;
  dbus_message_iter_init_append(reply, &out);
  DBusMessageIter record;
  // The Secret struct in its fixed order: session, parameters, value, content type. The parameters
  // stay empty because the plain algorithm has none.
  dbus_message_iter_open_container(&out, DBUS_TYPE_STRUCT, nullptr, &record);
  append_string(&record, DBUS_TYPE_OBJECT_PATH, session);
  append_bytes(&record, {});
  append_bytes(&record, item.secret);
  append_string(&record, DBUS_TYPE_STRING, item.content_type);
  dbus_message_iter_close_container(&out, &record);
  send_and_unref(reply);
}

// Reads a Secret struct (oayays) at `iter`; false when its session is not the caller's.
bool read_secret_struct(DBusMessage* call, DBusMessageIter* iter, Bytes& value, std::string& content_type) {
  DBusMessageIter record;
  dbus_message_iter_recurse(iter, &record);
  const std::string session = read_string(&record);
  dbus_message_iter_next(&record);
  // This second step passes over the parameters field, which the plain algorithm does not use.
  dbus_message_iter_next(&record);
  value = read_bytes(&record);
  dbus_message_iter_next(&record);
  content_type = read_string(&record);
  // When this fails the error has already been sent, so the caller must return without a second
  // reply.
  if (!session_valid(call, session)) {
    reply_error(call, kNoSession, "no session " + session);
    return false;
  }
  return true;
}

void set_secret(DBusMessage* call, Item& item) {
  DBusMessageIter args;
  if (!dbus_message_iter_init(call, &args) || !dbus_message_has_signature(call, "(oayays)")) {
    reply_error(call, kInvalidArgs, "SetSecret takes (oayays)");
    return;
  }
  // The new value is read into locals first, so a refused call leaves the item's old secret in
  // place.
  Bytes value;
  std::string content_type;
  if (!read_secret_struct(call, &args, value, content_type)) return;
  if (item_locked(item)) {
    reply_error(call, kIsLocked, "the item is locked");
    return;
  }
  item.secret = std::move(value);
  item.content_type = std::move(content_type);
  send_and_unref(dbus_message_new_method_return(call));
}

void delete_item(DBusMessage* call, const std::string& path) {
  // handle_method has found the item under this path before it calls, so the [] adds no entry.
  if (item_locked(state.items[path])) {
    reply_error(call, kIsLocked, "the item is locked");
    return;
  }
  state.items.erase(path);
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter out;
  dbus_message_iter_init_append(reply, &out);
  // "/" means that no prompt is needed and the deletion is already done.
  append_string(&out, DBUS_TYPE_OBJECT_PATH, "/");
  send_and_unref(reply);
}

// Unlike the search on the service, this one keeps to a single collection and answers one list in
// which locked items are not set apart.
void collection_search_items(DBusMessage* call, const std::string& collection) {
  DBusMessageIter args;
  if (!dbus_message_iter_init(call, &args) || !dbus_message_has_signature(call, "a{ss}")) {
    reply_error(call, kInvalidArgs, "SearchItems takes a{ss}");
    return;
  }
  const Attributes wanted = read_attributes(&args);
  std::vector<std::string> found;
  for (const auto& [path, item] : state.items) {
    if (item.collection == collection && attributes_match(item.attributes, wanted)) found.push_back(path);
  }
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter out;
  dbus_message_iter_init_append(reply, &out);
  append_paths(&out, found);
  send_and_unref(reply);
}

// Reads the arguments in signature order: the properties, the secret struct, the replace flag. The
// item is put together as a local and enters the state after the session and lock tests, so a
// refused call changes nothing.
void create_item(DBusMessage* call, const std::string& collection) {
  DBusMessageIter args;
  if (!dbus_message_iter_init(call, &args) || !dbus_message_has_signature(call, "a{sv}(oayays)b")) {
    reply_error(call, kInvalidArgs, "CreateItem takes (a{sv}, (oayays), b)");
    return;
  }
  Item item;
  item.collection = collection;
  DBusMessageIter properties;
  dbus_message_iter_recurse(&args, &properties);
  while (dbus_message_iter_get_arg_type(&properties) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&properties, &entry);
    const std::string name = read_string(&entry);
    dbus_message_iter_next(&entry);
    DBusMessageIter value;
    dbus_message_iter_recurse(&entry, &value);
    // The signature says just that each property is a variant, so the type inside is tested here.
    // Other properties, and these two with an unexpected type, are passed over.
    if (name == "org.freedesktop.Secret.Item.Label" && dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_STRING) {
      item.label = read_string(&value);
    } else if (name == "org.freedesktop.Secret.Item.Attributes" &&
               dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_ARRAY) {
      item.attributes = read_attributes(&value);
    }
    dbus_message_iter_next(&properties);
  }
  dbus_message_iter_next(&args);
  if (!read_secret_struct(call, &args, item.secret, item.content_type)) return;
  dbus_message_iter_next(&args);
  // libdbus writes a whole 32-bit dbus_bool_t, so a C++ bool would be too small a target.
  dbus_bool_t replace = FALSE;
  dbus_message_iter_get_basic(&args, &replace);
  if (state.collections[collection].locked) {
    reply_error(call, kIsLocked, "the collection is locked");
    return;
  }
  std::string path;
  if (replace) {
    for (auto& [existing_path, existing] : state.items) {
      // Replacing needs equal attribute sets, unlike the subset match of the searches: a new item
      // with {a: 1} does not replace one with {a: 1, b: 2}. If there are several equal items, the
      // first in path order is replaced.
      if (existing.collection == collection && existing.attributes == item.attributes) {
        path = existing_path;
        break;
      }
    }
  }
  if (path.empty()) path = new_path(collection + "/i");
  // A replaced item keeps its path and is overwritten whole. The new item's own lock flag is
  // false, whatever the old one was.
  state.items[path] = std::move(item);
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter out;
  dbus_message_iter_init_append(reply, &out);
  append_string(&out, DBUS_TYPE_OBJECT_PATH, path);
  append_string(&out, DBUS_TYPE_OBJECT_PATH, "/");
  send_and_unref(reply);
}

// The property name and the kind of object at `path` choose the answer; `interface` is used just
// for the error text. Other members of the reply follow the variant opened in the chosen branch,
// so each branch must open `value` with the type it appends.
void properties_get(DBusMessage* call, const std::string& path) {
  DBusMessageIter args;
  if (!dbus_message_iter_init(call, &args) || !dbus_message_has_signature(call, "ss")) {
    reply_error(call, kInvalidArgs, "Get takes (s, s)");
    return;
  }
  const std::string interface = read_string(&args);
  dbus_message_iter_next(&args);
  const std::string property = read_string(&args);
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter out;
  dbus_message_iter_init_append(reply, &out);
  DBusMessageIter value;
  auto item = state.items.find(path);
  auto collection = state.collections.find(path);
  if (property == "Locked" && (item != state.items.end() || collection != state.collections.end())) {
    dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING, &value);
    // For an item this includes the lock of its collection.
    const dbus_bool_t locked = object_locked(path) ? TRUE : FALSE;
    dbus_message_iter_append_basic(&value, DBUS_TYPE_BOOLEAN, &locked);
  } else if (property == "Label" && item != state.items.end()) {
    dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &value);
    append_string(&value, DBUS_TYPE_STRING, item->second.label);
  } else if (property == "Label" && collection != state.collections.end()) {
    dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &value);
    append_string(&value, DBUS_TYPE_STRING, collection->second.label);
  } else if (property == "Attributes" && item != state.items.end()) {
    dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "a{ss}", &value);
    append_attributes(&value, item->second.attributes);
  } else {
    // The reply was begun before the property was known, so it is dropped unsent and the error
    // goes out in its place.
    dbus_message_unref(reply);
    reply_error(call, kInvalidArgs, "no property " + interface + "." + property);
    return;
  }
  dbus_message_iter_close_container(&out, &value);
  send_and_unref(reply);
}

// ---- the control interface ----

void reply_empty(DBusMessage* call) { send_and_unref(dbus_message_new_method_return(call)); }

void reply_u32(DBusMessage* call, std::uint32_t value) {
  DBusMessage* reply = dbus_message_new_method_return(call);
  dbus_message_append_args(reply, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID);
  send_and_unref(reply);
}

void restart_service(DBusMessage* call);

// Methods with arguments are matched by name and signature together, so a known name with other
// argument types ends in the UnknownMethod reply. handle_method sends control calls here before it
// counts, delays or fails anything, so they do not disturb what a test measures.
void control(DBusMessage* call, const std::string& member) {
  DBusMessageIter args;
  const bool has_args = dbus_message_iter_init(call, &args);
  if (member == "Reset") {
    reset_state();
    reply_empty(call);
  } else if (member == "Count" && has_args && dbus_message_has_signature(call, "s")) {
    // A method that has not been called yet gives 0. Keys have the form "Item.GetSecret".
    reply_u32(call, state.counters[read_string(&args)]);
  } else if (member == "FailNext" && has_args && dbus_message_has_signature(call, "ssu")) {
    const std::string method = read_string(&args);
    dbus_message_iter_next(&args);
    Injection injection;
    injection.error_name = read_string(&args);
    dbus_message_iter_next(&args);
    dbus_message_iter_get_basic(&args, &injection.remaining);
    // Replaces an earlier fault for the same method, so counts do not add up. With
    // "Item.GetSecret" and a count of 2, the next two GetSecret calls fail and the third goes
    // through; a count of 0 switches the fault off.
    state.injections[method] = injection;
    reply_empty(call);
  } else if (member == "DelayNext" && has_args && dbus_message_has_signature(call, "suu")) {
    const std::string method = read_string(&args);
    dbus_message_iter_next(&args);
    Delay delay;
    dbus_message_iter_get_basic(&args, &delay.ms);
    dbus_message_iter_next(&args);
    dbus_message_iter_get_basic(&args, &delay.remaining);
    // The arguments are the delay in milliseconds and then the number of calls to slow down; as
    // with faults, a new setting replaces the old one.
    state.delays[method] = delay;
    reply_empty(call);
  } else if (member == "AddItem" && has_args && dbus_message_has_signature(call, "ssa{ss}ayb")) {
    Item item;
    // Needs no session and replaces nothing, so calling this twice with the same attributes makes
    // two items. A locked collection does not stop it either.
    item.collection = collection_of(read_string(&args));
    dbus_message_iter_next(&args);
    item.label = read_string(&args);
    dbus_message_iter_next(&args);
    item.attributes = read_attributes(&args);
    dbus_message_iter_next(&args);
    item.secret = read_bytes(&args);
    dbus_message_iter_next(&args);
    dbus_bool_t locked = FALSE;
    dbus_message_iter_get_basic(&args, &locked);
    item.locked = locked != FALSE;
    // An unknown alias has become an empty string by now and is caught here together with unknown
    // paths.
    if (state.collections.count(item.collection) == 0) {
      reply_error(call, kInvalidArgs, "no such collection");
      return;
    }
    const std::string path = new_path(item.collection + "/i");
    state.items[path] = std::move(item);
    DBusMessage* reply = dbus_message_new_method_return(call);
    DBusMessageIter out;
    dbus_message_iter_init_append(reply, &out);
    append_string(&out, DBUS_TYPE_OBJECT_PATH, path);
    send_and_unref(reply);
  } else if (member == "FindItems" && has_args && dbus_message_has_signature(call, "a{ss}")) {
    // Covers all collections and answers one list, locked items included.
    const Attributes wanted = read_attributes(&args);
    std::vector<std::string> found;
    for (const auto& [path, item] : state.items) {
      if (attributes_match(item.attributes, wanted)) found.push_back(path);
    }
    DBusMessage* reply = dbus_message_new_method_return(call);
    DBusMessageIter out;
    dbus_message_iter_init_append(reply, &out);
    append_paths(&out, found);
    send_and_unref(reply);
  } else if (member == "DescribeItem" && has_args && dbus_message_has_signature(call, "o")) {
    // (collection, label, attributes, secret bytes, content type, locked)
    auto item = state.items.find(read_string(&args));
    if (item == state.items.end()) {
      reply_error(call, kUnknownObject, "no such item");
      return;
    }
    DBusMessage* reply = dbus_message_new_method_return(call);
    DBusMessageIter out;
    dbus_message_iter_init_append(reply, &out);
    append_string(&out, DBUS_TYPE_OBJECT_PATH, item->second.collection);
    append_string(&out, DBUS_TYPE_STRING, item->second.label);
    append_attributes(&out, item->second.attributes);
    append_bytes(&out, item->second.secret);
    append_string(&out, DBUS_TYPE_STRING, item->second.content_type);
    // The item's own flag alone, so an item in a locked collection may show false here while its
    // Locked property is true.
    const dbus_bool_t locked = item->second.locked ? TRUE : FALSE;
    dbus_message_iter_append_basic(&out, DBUS_TYPE_BOOLEAN, &locked);
    send_and_unref(reply);
  } else if (member == "SetCollectionLocked" && has_args && dbus_message_has_signature(call, "sb")) {
    const std::string collection = collection_of(read_string(&args));
    dbus_message_iter_next(&args);
    dbus_bool_t locked = FALSE;
    dbus_message_iter_get_basic(&args, &locked);
    if (state.collections.count(collection) == 0) {
      reply_error(call, kInvalidArgs, "no such collection");
      return;
    }
    // Changes the collection's flag alone; the items keep their own.
    state.collections[collection].locked = locked != FALSE;
    reply_empty(call);
  } else if (member == "RemoveAlias" && has_args && dbus_message_has_signature(call, "s")) {
    // Once "default" is gone, ReadAlias answers "/" for it. A Reset brings the alias back.
    state.aliases.erase(read_string(&args));
    reply_empty(call);
  } else if (member == "SetPromptMode" && has_args && dbus_message_has_signature(call, "s")) {
    // The text is not checked; an unknown mode acts like "complete".
    state.prompt_mode = read_string(&args);
    reply_empty(call);
  } else if (member == "Restart") {
    restart_service(call);
  } else if (member == "UniqueName") {
    DBusMessage* reply = dbus_message_new_method_return(call);
    // Asked of the current connection, so the answer changes after a Restart.
    const char* name = dbus_bus_get_unique_name(connection);
    dbus_message_append_args(reply, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    send_and_unref(reply);
  } else {
    reply_error(call, kUnknownMethod, "no control method " + member);
  }
}

// ---- dispatch ----

std::string short_interface(const char* interface) {
  const std::string text = interface != nullptr ? interface : "";
  const auto dot = text.rfind('.');
  // "org.freedesktop.Secret.Item" gives "Item"; a name without a dot is kept whole.
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

// True means that the error reply has been sent and the call must not be handled further. The
// method's own entry is tried before "*", and one call uses up one count of one entry.
bool take_injection(DBusMessage* call, const std::string& key) {
  for (const std::string& candidate : {key, std::string("*")}) {
    auto found = state.injections.find(candidate);
    // An entry that is used up is passed over, so a "*" fault can still apply to the method.
    if (found == state.injections.end() || found->second.remaining == 0) continue;
    --found->second.remaining;
    reply_error(call, found->second.error_name.c_str(), "injected failure");
    return true;
  }
  return false;
}

void take_delay(const std::string& key) {
  for (const std::string& candidate : {key, std::string("*")}) {
    auto found = state.delays.find(candidate);
    if (found == state.delays.end() || found->second.remaining == 0) continue;
    --found->second.remaining;
    // Sleeps on the one thread, so other callers and control calls wait as well. A delay of 250 ms
    // becomes 250000 microseconds.
    usleep(found->second.ms * 1000U);
    return;
  }
}

void handle_method(DBusMessage* call) {
  const std::string interface = dbus_message_get_interface(call) != nullptr ? dbus_message_get_interface(call) : "";
  const std::string member = dbus_message_get_member(call) != nullptr ? dbus_message_get_member(call) : "";
  const std::string path = dbus_message_get_path(call) != nullptr ? dbus_message_get_path(call) : "";
  if (interface == kControlInterface) {
    control(call, member);
    return;
  }
  const std::string key = short_interface(interface.c_str()) + "." + member;
  // Counted before the delay and the fault, so a call that is made to fail is counted too. The
  // delay comes before the fault, which lets a test make a failure slow as well.
  ++state.counters[key];
  take_delay(key);
  if (take_injection(call, key)) return;

  if (interface == "org.freedesktop.DBus.Properties" && member == "Get") {
    // Properties are served for items and collections; the service's own path gets UnknownObject.
    if (state.items.count(path) == 0 && state.collections.count(path) == 0) {
      reply_error(call, kUnknownObject, "no object " + path);
      return;
    }
    properties_get(call, path);
    return;
  }
  // A member that matches none of the names in these blocks falls through to the error replies at
  // the end.
  if (path == kServicePath && interface == "org.freedesktop.Secret.Service") {
    if (member == "OpenSession") return open_session(call);
    if (member == "SearchItems") return service_search_items(call);
    if (member == "ReadAlias") return read_alias(call);
    if (member == "Unlock") return unlock(call);
  }
  // The path is not checked here, because prompt_prompt answers for unknown prompts itself.
  if (interface == "org.freedesktop.Secret.Prompt" && member == "Prompt") return prompt_prompt(call, path);
  if (auto item = state.items.find(path); item != state.items.end() && interface == "org.freedesktop.Secret.Item") {
    if (member == "GetSecret") return get_secret(call, item->second);
    if (member == "SetSecret") return set_secret(call, item->second);
    if (member == "Delete") return delete_item(call, path);
  }
  if (state.collections.count(path) != 0 && interface == "org.freedesktop.Secret.Collection") {
    if (member == "SearchItems") return collection_search_items(call, path);
    if (member == "CreateItem") return create_item(call, path);
  }
  // Tells the two errors apart: UnknownObject when nothing lives at the path, UnknownMethod when
  // the object exists but does not serve the call.
  if (path != kServicePath && state.items.count(path) == 0 && state.collections.count(path) == 0) {
    reply_error(call, kUnknownObject, "no object " + path);
    return;
  }
  reply_error(call, kUnknownMethod, "no method " + interface + "." + member);
}

DBusConnection* connect_and_own(const char* address, bool replace) {
  DBusError error;
  dbus_error_init(&error);
  // A private connection, because libdbus would hand out the same shared one again for the same
  // address, and a restart needs a second connection with a unique name of its own.
  DBusConnection* fresh = dbus_connection_open_private(address, &error);
  if (fresh == nullptr || !dbus_bus_register(fresh, &error)) {
    std::fprintf(stderr, "fake_secret_service: %s\n", error.message != nullptr ? error.message : "no bus");
    return nullptr;
  }
  // Registering turns this setting on, and libdbus would then end the process when the connection
  // drops. It has to be off, and set after the registration, so that main can see the disconnect
  // and leave its loop.
  dbus_connection_set_exit_on_disconnect(fresh, FALSE);
  // Allowing replacement lets a later restart take the names from this connection. Without
  // queueing, a name that is already held gives a failure and not a place in line.
  const unsigned flags = DBUS_NAME_FLAG_ALLOW_REPLACEMENT | DBUS_NAME_FLAG_DO_NOT_QUEUE |
                         (replace ? DBUS_NAME_FLAG_REPLACE_EXISTING : 0U);
  for (const char* name : {kServiceName, kControlName}) {
    const int owned = dbus_bus_request_name(fresh, name, flags, &error);
    if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      std::fprintf(stderr, "fake_secret_service: could not own %s\n", name);
      return nullptr;
    }
  }
  return fresh;
}

// Kept for restart_service, which has to connect to the same bus again.
std::string bus_address;

// The new connection takes both names over before the old one answers and closes, so a
// caller that has the answer finds the service under its new unique name. Sessions die
// with the old connection, as they do when a real daemon restarts; items stay.
void restart_service(DBusMessage* call) {
  DBusConnection* fresh = connect_and_own(bus_address.c_str(), true);
  if (fresh == nullptr) {
    // This goes out on the old connection, which is still the current one at this point.
    reply_error(call, "org.freedesktop.DBus.Error.Failed", "the restart could not connect");
    return;
  }
  reply_empty(call);
  // The bus handles one connection's messages in order: once it has answered this
  // round trip it has passed the reply on, and closing cannot overtake it.
  DBusMessage* ping = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetId");
  // Waits at most 10 seconds. Without an answer the restart goes on all the same.
  DBusMessage* pong = dbus_connection_send_with_reply_and_block(connection, ping, 10000, nullptr);
  dbus_message_unref(ping);
  if (pong != nullptr) dbus_message_unref(pong);
  // libdbus requires a private connection to be closed before its last reference is dropped.
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  connection = fresh;
  // Clients must open new sessions and ask for new prompts. Counters, faults, aliases and locks
  // stay, so a test can count calls across the restart.
  state.sessions.clear();
  state.prompts.clear();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_secret_service <bus address>\n");
    return 2;
  }
  bus_address = argv[1];
  // The state is set up before the names are owned, so the first call already finds the "login"
  // collection.
  reset_state();
  connection = connect_and_own(bus_address.c_str(), false);
  if (connection == nullptr) return 1;
  std::printf("ready\n");
  // Standard output to a pipe is buffered, so without the flush a waiting test would not see the
  // line.
  std::fflush(stdout);
  for (;;) {
    DBusMessage* message = dbus_connection_pop_message(connection);
    if (message == nullptr) {
      // Reached once the queue is empty; -1 waits without a time limit, and a false result means
      // that the connection is gone.
      if (!dbus_connection_read_write(connection, -1)) break;
      continue;
    }
    // libdbus puts this signal into the queue itself when the connection is lost; it does not come
    // over the bus.
    if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
      dbus_message_unref(message);
      break;
    }
    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
      // `handle_method` may replace the connection (a restart); the message stays valid.
      handle_method(message);
      // `connection` is read again here, so after a restart it is the new connection that is
      // flushed.
      dbus_connection_flush(connection);
    }
    dbus_message_unref(message);
  }
  return 0;
}
