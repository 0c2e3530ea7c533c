// The main paths of the keyring client against the real gnome-keyring-daemon, started
// on the test's own bus with a fresh home: one session for several calls, the item made
// in the "default" alias's collection, the text read back byte for byte (also by a
// second process), the delete, and a missing secret.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "app/src/secrets/secret_store.hpp"
#include "app/src/secrets/tests/support/test_bus.hpp"

namespace zelto::secrets {
namespace {

constexpr const char* kRealService = "works.quenth.zelto";

// The items of `collection` whose attributes hold `attributes`, asked of the daemon
// directly.
std::vector<std::string> real_collection_items(testing::ControlConnection& control, const std::string& collection,
                                               const testing::TestAttributes& attributes) {
  DBusMessage* call = dbus_message_new_method_call("org.freedesktop.secrets", collection.c_str(),
                                                   "org.freedesktop.Secret.Collection", "SearchItems");
  DBusMessageIter args;
  dbus_message_iter_init_append(call, &args);
  DBusMessageIter array;
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{ss}", &array);
  for (const auto& [name, value] : attributes) {
    DBusMessageIter entry;
    dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    const char* n = name.c_str();
    const char* v = value.c_str();
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &n);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &v);
    dbus_message_iter_close_container(&array, &entry);
  }
  dbus_message_iter_close_container(&args, &array);
  DBusMessage* reply = control.call(call);
  std::vector<std::string> items;
  DBusMessageIter iter;
  dbus_message_iter_init(reply, &iter);
  DBusMessageIter paths;
  dbus_message_iter_recurse(&iter, &paths);
  while (dbus_message_iter_get_arg_type(&paths) == DBUS_TYPE_OBJECT_PATH) {
    const char* path = nullptr;
    dbus_message_iter_get_basic(&paths, &path);
    items.emplace_back(path);
    dbus_message_iter_next(&paths);
  }
  dbus_message_unref(reply);
  return items;
}

std::string real_default_collection(testing::ControlConnection& control) {
  DBusMessage* call = dbus_message_new_method_call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                   "org.freedesktop.Secret.Service", "ReadAlias");
  const char* alias = "default";
  dbus_message_append_args(call, DBUS_TYPE_STRING, &alias, DBUS_TYPE_INVALID);
  DBusMessage* reply = control.call(call);
  const char* path = nullptr;
  dbus_message_get_args(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
  std::string collection = path != nullptr ? path : "";
  dbus_message_unref(reply);
  return collection;
}

// What a second process bound to the same service name reads under `user`: "text:" and
// the text, "absent", or "error:" and the error.
std::string read_in_another_process(const std::string& address, const std::string& user) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    std::string answer;
    {
      KeychainClient own_client(address);
      SecretStore own_store(own_client);
      if (auto bound = own_store.bind(kRealService); !bound) {
        answer = "error:" + bound.error();
      } else if (auto text = own_store.read_secret_text(user); !text) {
        answer = "error:" + text.error();
      } else {
        answer = *text ? "text:" + **text : "absent";
      }
    }
    const ssize_t ignored = write(out[1], answer.data(), answer.size());
    (void)ignored;
    _exit(0);
  }
  close(out[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return answer;
}

class GnomeKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::executable_exists(testing::kGnomeKeyringDaemon)) {
      GTEST_SKIP() << testing::kGnomeKeyringDaemon << " is not installed";
    }
    keyring.emplace(bus);
    monitor.emplace(bus.address());
    control.emplace(bus.address());
    ASSERT_TRUE(store.bind(kRealService).has_value());
  }

  testing::TestBus bus;
  std::optional<testing::GnomeKeyring> keyring;
  std::optional<testing::SecretServiceMonitor> monitor;
  std::optional<testing::ControlConnection> control;
  KeychainClient client{bus.address()};
  SecretStore store{client};
};

TEST_F(GnomeKeyringTest, SessionIsStoredReadBackAndDeleted) {
  const std::string record = R"({"meta":{"account":"a1","email":"a@example.com"},"credential":{"kind":"bearer","token":"tok"}})";
  auto missing = store.read_secret("session");
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(store.write_secret("session", boost::json::parse(R"({"kind":"bearer","token":"tok"})"),
                                 {{"account", "a1"}, {"email", "a@example.com"}})
                  .has_value());
  EXPECT_EQ(monitor->calls_of("OpenSession"), 1U);

  // The item went to the collection of the "default" alias, under the four attributes.
  const std::string collection = real_default_collection(*control);
  const auto items = real_collection_items(*control, collection,
                                           {{"target", "default"},
                                            {"service", kRealService},
                                            {"username", "session"},
                                            {"application", "zelto-secrets"}});
  EXPECT_EQ(items.size(), 1U);

  // Read back byte for byte by a store that has nothing cached, and by another process.
  {
    KeychainClient fresh_client(bus.address());
    SecretStore fresh(fresh_client);
    EXPECT_EQ(fresh.read_secret_text("session").value().value_or("<absent>"), record);
    auto token = fresh.read_session_secret();
    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_EQ(token->value_or("<absent>"), "tok");
  }
  EXPECT_EQ(read_in_another_process(bus.address(), "session"), "text:" + record);

  ASSERT_TRUE(store.delete_secret("session").has_value());
  EXPECT_TRUE(real_collection_items(*control, collection, {{"username", "session"}}).empty());
  {
    KeychainClient fresh_client(bus.address());
    SecretStore fresh(fresh_client);
    auto after = fresh.read_secret("session");
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_FALSE(after->has_value());
  }
  EXPECT_EQ(read_in_another_process(bus.address(), "session"), "absent");
  // One for each fresh store and each second process; the first store kept its own.
  EXPECT_EQ(monitor->calls_of("OpenSession"), 4U);
}

TEST_F(GnomeKeyringTest, TwoCallsInARowOpenOneSession) {
  auto user = KeychainCredentialBuilder(client).build(std::nullopt, kRealService, "nothing-here");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->get_password().error().kind, KeyringError::Kind::no_entry);
  EXPECT_EQ(user->get_password().error().kind, KeyringError::Kind::no_entry);
  EXPECT_EQ(monitor->calls_of("OpenSession"), 1U);
}

}  // namespace
}  // namespace zelto::secrets
