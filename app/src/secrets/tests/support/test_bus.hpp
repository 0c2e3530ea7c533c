#pragma once
// The peers the keyring tests run against, each a child process of the test: a private
// D-Bus daemon of the test's own (a unix socket in a temporary folder, no service
// activation, so nothing on the desktop's bus or keyring is ever reached), the fake
// Secret Service on it, and the real gnome-keyring-daemon with a fresh home.

#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace zelto::secrets::testing {

/// A temporary folder, removed with everything in it when dropped.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelto-keyring-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A child process with its standard input and output on pipes. Dropping it ends the
/// child (SIGTERM, then SIGKILL if it lingers) and reaps it.
class ChildProcess {
 public:
  /// Starts `argv` with exactly `environment` (nothing inherited unless `inherit`).
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
               bool inherit) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env_texts;
    if (inherit) {
      for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto eq = text.find('=');
        if (eq != std::string::npos && environment.count(text.substr(0, eq)) != 0) continue;
        env_texts.push_back(text);
      }
    }
    for (const auto& [name, value] : environment) env_texts.push_back(name + "=" + value);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("could not start " + argv[0]);
    }
  }
  ~ChildProcess() {
    close_stdin();
    if (stdout_ >= 0) close(stdout_);
    stop();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write_stdin(const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t written = write(stdin_, data, left);
      if (written <= 0) throw std::runtime_error("write to child failed");
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  /// One line of the child's output, without its line break; none at its end.
  std::optional<std::string> read_line() {
    std::string line;
    char c = 0;
    for (;;) {
      const ssize_t got = read(stdout_, &c, 1);
      if (got <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

inline bool executable_exists(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

/// A message bus of the test's own. Its configuration lists no service folders, so a
/// call to a name nobody owns is never answered by starting the desktop's keyring.
class TestBus {
 public:
  TestBus() {
    const std::filesystem::path config = folder_.path() / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << folder_.path().string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(),
                                             "--print-address=1", "--nofork"},
                    std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, false);
    auto line = daemon_->read_line();
    if (!line || line->empty()) throw std::runtime_error("dbus-daemon printed no address");
    address_ = *line;
    // The process-wide client finds the session bus through the environment; it must
    // never find the desktop's.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~TestBus() { daemon_.reset(); }

  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return folder_.path(); }
  /// Ends the bus daemon (every connection to it drops).
  void stop() { daemon_.reset(); }

 private:
  TempFolder folder_;
  std::optional<ChildProcess> daemon_;
  std::string address_;
};

/// A plain libdbus connection of the test's own on a test bus, for the control calls.
class ControlConnection {
 public:
  explicit ControlConnection(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (connection_ == nullptr || !dbus_bus_register(connection_, &error)) {
      const std::string text = error.message != nullptr ? error.message : "no bus";
      dbus_error_free(&error);
      throw std::runtime_error("control connection: " + text);
    }
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
  }
  ~ControlConnection() {
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  /// Sends `call` (taken over) and answers the reply; throws on an error reply.
  DBusMessage* call(DBusMessage* call, int timeout_ms = 10000) {
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, call, timeout_ms, &error);
    dbus_message_unref(call);
    if (reply == nullptr) {
      const std::string text = std::string(error.name != nullptr ? error.name : "") + ": " +
                               (error.message != nullptr ? error.message : "");
      dbus_error_free(&error);
      throw std::runtime_error("control call failed: " + text);
    }
    return reply;
  }

  /// Who owns `name`, or none.
  std::optional<std::string> owner_of(const std::string& name) {
    DBusMessage* message = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                        "GetNameOwner");
    const char* text = name.c_str();
    dbus_message_append_args(message, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, message, 10000, &error);
    dbus_message_unref(message);
    dbus_error_free(&error);
    if (reply == nullptr) return std::nullopt;
    const char* owner = nullptr;
    dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID);
    std::string result = owner != nullptr ? owner : "";
    dbus_message_unref(reply);
    return result;
  }

 private:
  DBusConnection* connection_ = nullptr;
};

/// A monitor of every Secret Service method call on a test bus (the bus allows
/// monitoring): what a peer that cannot count its calls, the real keyring daemon, was
/// asked. `also` adds match rules of further calls to count (a bus method, say).
class SecretServiceMonitor {
 public:
  explicit SecretServiceMonitor(const std::string& address, const std::vector<std::string>& also = {})
      : marker_(address) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (connection_ == nullptr || !dbus_bus_register(connection_, &error)) {
      dbus_error_free(&error);
      throw std::runtime_error("monitor connection failed");
    }
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    DBusMessage* become = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                       "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
    DBusMessageIter args;
    dbus_message_iter_init_append(become, &args);
    DBusMessageIter rules;
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &rules);
    std::vector<std::string> all{"type='method_call',destination='org.freedesktop.secrets'",
                                 "type='method_call',interface='org.freedesktop.DBus',member='GetId'"};
    all.insert(all.end(), also.begin(), also.end());
    for (const std::string& rule : all) {
      const char* text = rule.c_str();
      dbus_message_iter_append_basic(&rules, DBUS_TYPE_STRING, &text);
    }
    dbus_message_iter_close_container(&args, &rules);
    const std::uint32_t flags = 0;
    dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &flags);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, become, 10000, &error);
    dbus_message_unref(become);
    if (reply == nullptr) {
      dbus_error_free(&error);
      throw std::runtime_error("BecomeMonitor failed");
    }
    dbus_message_unref(reply);
  }
  ~SecretServiceMonitor() {
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
  SecretServiceMonitor(const SecretServiceMonitor&) = delete;
  SecretServiceMonitor& operator=(const SecretServiceMonitor&) = delete;

  /// Calls of `member` to the Secret Service since the last look. The bus routes
  /// messages one at a time, so a marker sent now reaches the monitor after every call
  /// made before it.
  std::uint32_t calls_of(const std::string& member) { return calls()[member]; }

  /// Every call since the last look, counted by member.
  std::map<std::string, std::uint32_t> calls() {
    DBusMessage* marker = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetId");
    dbus_message_unref(marker_.call(marker));
    for (int i = 0; i < 1000; ++i) {
      DBusMessage* message = dbus_connection_pop_message(connection_);
      if (message == nullptr) {
        if (!dbus_connection_read_write(connection_, 100)) break;
        continue;
      }
      const char* name = dbus_message_get_member(message);
      const std::string seen = name != nullptr ? name : "";
      const char* destination = dbus_message_get_destination(message);
      const bool to_bus = destination != nullptr && std::string_view(destination) == DBUS_SERVICE_DBUS;
      dbus_message_unref(message);
      if (to_bus && seen == "GetId") return std::exchange(counts_, {});
      ++counts_[seen];
    }
    throw std::runtime_error("the monitor never saw its marker");
  }

 private:
  ControlConnection marker_;
  DBusConnection* connection_ = nullptr;
  std::map<std::string, std::uint32_t> counts_;
};

using TestAttributes = std::map<std::string, std::string>;
using TestBytes = std::vector<std::uint8_t>;

inline TestBytes test_bytes(std::string_view text) { return TestBytes(text.begin(), text.end()); }

struct FakeItem {
  std::string collection;
  std::string label;
  TestAttributes attributes;
  TestBytes secret;
  std::string content_type;
  bool locked = false;
};

/// The fake Secret Service (the executable the build names) on a test bus, and its
/// control interface.
class FakeSecretService {
 public:
  static constexpr const char* kControlName = "works.quenth.zelto.test.FakeSecretService";
  static constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

  explicit FakeSecretService(const TestBus& bus)
      : process_(std::vector<std::string>{ZELTO_FAKE_SECRET_SERVICE, bus.address()},
                 std::map<std::string, std::string>{}, false),
        control_(bus.address()) {
    auto line = process_.read_line();
    if (!line || *line != "ready") throw std::runtime_error("the fake Secret Service did not start");
  }
  // Ends the service and waits (at most 5 s) until the bus has let its name go: the bus
  // drops a name when it sees the connection close, which can be a moment after the
  // process has ended, and a test that asks right after must find no owner.
  ~FakeSecretService() {
    process_.stop();
    for (int wait = 0; wait < 500 && control_.owner_of("org.freedesktop.secrets").has_value(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  /// Calls of one method so far: "Service.OpenSession", "Service.SearchItems",
  /// "Collection.SearchItems", "Service.ReadAlias", "Service.Unlock", "Item.GetSecret",
  /// "Item.SetSecret", "Item.Delete", "Collection.CreateItem", "Properties.Get",
  /// "Prompt.Prompt".
  std::uint32_t count(const std::string& method) {
    DBusMessage* reply = control("Count", [&](DBusMessageIter* args) { append(args, method); });
    std::uint32_t value = 0;
    dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID);
    dbus_message_unref(reply);
    return value;
  }
  /// The next `times` calls of `method` ("*" for any) answer the D-Bus error `name`.
  void fail_next(const std::string& method, const std::string& name, std::uint32_t times) {
    unref(control("FailNext", [&](DBusMessageIter* args) {
      append(args, method);
      append(args, name);
      dbus_message_iter_append_basic(args, DBUS_TYPE_UINT32, &times);
    }));
  }
  /// The next `times` calls of `method` are answered after `ms` milliseconds.
  void delay_next(const std::string& method, std::uint32_t ms, std::uint32_t times) {
    unref(control("DelayNext", [&](DBusMessageIter* args) {
      append(args, method);
      dbus_message_iter_append_basic(args, DBUS_TYPE_UINT32, &ms);
      dbus_message_iter_append_basic(args, DBUS_TYPE_UINT32, &times);
    }));
  }
  /// Puts an item straight into a collection (an alias or a collection path).
  std::string add_item(const std::string& collection, const std::string& label, const TestAttributes& attributes,
                       const TestBytes& secret, bool locked = false) {
    DBusMessage* reply = control("AddItem", [&](DBusMessageIter* args) {
      append(args, collection);
      append(args, label);
      append_attributes(args, attributes);
      append_bytes(args, secret);
      const dbus_bool_t flag = locked ? TRUE : FALSE;
      dbus_message_iter_append_basic(args, DBUS_TYPE_BOOLEAN, &flag);
    });
    const char* path = nullptr;
    dbus_message_get_args(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
    std::string result = path != nullptr ? path : "";
    dbus_message_unref(reply);
    return result;
  }
  /// Every item whose attributes hold all of `attributes`.
  std::vector<std::string> find_items(const TestAttributes& attributes) {
    DBusMessage* reply = control("FindItems", [&](DBusMessageIter* args) { append_attributes(args, attributes); });
    std::vector<std::string> items;
    DBusMessageIter iter;
    dbus_message_iter_init(reply, &iter);
    DBusMessageIter array;
    dbus_message_iter_recurse(&iter, &array);
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_OBJECT_PATH) {
      const char* path = nullptr;
      dbus_message_iter_get_basic(&array, &path);
      items.emplace_back(path);
      dbus_message_iter_next(&array);
    }
    dbus_message_unref(reply);
    return items;
  }
  FakeItem describe_item(const std::string& item) {
    DBusMessage* reply = control("DescribeItem", [&](DBusMessageIter* args) {
      const char* path = item.c_str();
      dbus_message_iter_append_basic(args, DBUS_TYPE_OBJECT_PATH, &path);
    });
    FakeItem described;
    DBusMessageIter iter;
    dbus_message_iter_init(reply, &iter);
    described.collection = read(&iter);
    dbus_message_iter_next(&iter);
    described.label = read(&iter);
    dbus_message_iter_next(&iter);
    DBusMessageIter array;
    dbus_message_iter_recurse(&iter, &array);
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
      DBusMessageIter entry;
      dbus_message_iter_recurse(&array, &entry);
      std::string name = read(&entry);
      dbus_message_iter_next(&entry);
      described.attributes[name] = read(&entry);
      dbus_message_iter_next(&array);
    }
    dbus_message_iter_next(&iter);
    DBusMessageIter bytes;
    dbus_message_iter_recurse(&iter, &bytes);
    const std::uint8_t* data = nullptr;
    int length = 0;
    if (dbus_message_iter_get_arg_type(&bytes) == DBUS_TYPE_BYTE) dbus_message_iter_get_fixed_array(&bytes, &data, &length);
    if (data != nullptr && length > 0) described.secret.assign(data, data + length);
    dbus_message_iter_next(&iter);
    described.content_type = read(&iter);
    dbus_message_iter_next(&iter);
    dbus_bool_t locked = FALSE;
    dbus_message_iter_get_basic(&iter, &locked);
    described.locked = locked != FALSE;
    dbus_message_unref(reply);
    return described;
  }
  void set_collection_locked(const std::string& collection, bool locked) {
    unref(control("SetCollectionLocked", [&](DBusMessageIter* args) {
      append(args, collection);
      const dbus_bool_t flag = locked ? TRUE : FALSE;
      dbus_message_iter_append_basic(args, DBUS_TYPE_BOOLEAN, &flag);
    }));
  }
  void remove_alias(const std::string& alias) {
    unref(control("RemoveAlias", [&](DBusMessageIter* args) { append(args, alias); }));
  }
  /// "complete" (the person unlocks), "dismiss" (the person cancels), "hang" (the
  /// prompt never completes) or "none" (Unlock answers without a prompt and leaves the
  /// object locked).
  void set_prompt_mode(const std::string& mode) {
    unref(control("SetPromptMode", [&](DBusMessageIter* args) { append(args, mode); }));
  }
  /// Takes the service over on a new connection (a new unique name); sessions end.
  void restart() {
    unref(control("Restart", [](DBusMessageIter*) {}));
  }
  std::string unique_name() { return control_.owner_of("org.freedesktop.secrets").value_or(""); }

 private:
  template <class Fill>
  DBusMessage* control(const char* method, Fill fill) {
    DBusMessage* message = dbus_message_new_method_call(kControlName, "/control", kControlName, method);
    DBusMessageIter args;
    dbus_message_iter_init_append(message, &args);
    fill(&args);
    return control_.call(message);
  }
  static void unref(DBusMessage* reply) { dbus_message_unref(reply); }
  static void append(DBusMessageIter* args, const std::string& text) {
    const char* data = text.c_str();
    dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &data);
  }
  static void append_attributes(DBusMessageIter* args, const TestAttributes& attributes) {
    DBusMessageIter array;
    dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, "{ss}", &array);
    for (const auto& [name, value] : attributes) {
      DBusMessageIter entry;
      dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
      append(&entry, name);
      append(&entry, value);
      dbus_message_iter_close_container(&array, &entry);
    }
    dbus_message_iter_close_container(args, &array);
  }
  static void append_bytes(DBusMessageIter* args, const TestBytes& bytes) {
    DBusMessageIter array;
    dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &array);
    static const std::uint8_t kNone = 0;
    const std::uint8_t* data = bytes.empty() ? &kNone : bytes.data();
    dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size()));
    dbus_message_iter_close_container(args, &array);
  }
  static std::string read(DBusMessageIter* iter) {
    const char* text = nullptr;
    dbus_message_iter_get_basic(iter, &text);
    return text != nullptr ? text : "";
  }

  ChildProcess process_;
  ControlConnection control_;
};

inline const char* const kGnomeKeyringDaemon = "/usr/bin/gnome-keyring-daemon";

/// The real gnome-keyring-daemon on a test bus, with a fresh home whose login keyring it
/// creates and unlocks with the password "test-pass". Throws when it does not come up.
class GnomeKeyring {
 public:
  explicit GnomeKeyring(const TestBus& bus) : control_(bus.address()) {
    const std::filesystem::path home = home_.path() / "home";
    const std::filesystem::path runtime = home_.path() / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // In the foreground, so that the test holds the daemon's own process id; it reads
    // the password from its standard input as it does when daemonized.
    process_.emplace(std::vector<std::string>{kGnomeKeyringDaemon, "--foreground", "--unlock", "--components=secrets"},
                     std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                                        {"HOME", home.string()},
                                                        {"XDG_RUNTIME_DIR", runtime.string()},
                                                        {"XDG_DATA_HOME", (home / ".local/share").string()},
                                                        {"XDG_CONFIG_HOME", (home / ".config").string()},
                                                        {"XDG_CACHE_HOME", (home / ".cache").string()},
                                                        {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                     false);
    process_->write_stdin("test-pass");
    process_->close_stdin();
    // Waits (polling, not timing anything) until the daemon owns the name and its
    // default alias names the login collection it created.
    for (int i = 0; i < 500; ++i) {
      if (control_.owner_of("org.freedesktop.secrets") && default_alias_set()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("gnome-keyring-daemon did not come up on the test bus");
  }

 private:
  bool default_alias_set() {
    DBusMessage* message = dbus_message_new_method_call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                        "org.freedesktop.Secret.Service", "ReadAlias");
    const char* alias = "default";
    dbus_message_append_args(message, DBUS_TYPE_STRING, &alias, DBUS_TYPE_INVALID);
    try {
      DBusMessage* reply = control_.call(message);
      const char* path = nullptr;
      dbus_message_get_args(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
      const bool set = path != nullptr && std::string_view(path) != "/";
      dbus_message_unref(reply);
      return set;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  TempFolder home_;
  ControlConnection control_;
  std::optional<ChildProcess> process_;
};

}  // namespace zelto::secrets::testing
