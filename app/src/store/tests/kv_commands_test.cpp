#include "app/src/store/kv_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "app/src/store/tests/support/state_db_support.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/json.hpp"

namespace zelto::store {
namespace {

using testing::ManualClock;
using testing::SqlitePeek;

boost::json::object args_of(std::string_view text) {
  auto value = ovik_kl::js::parse_json_object(text);
  if (!value) throw std::runtime_error(value.error());
  return std::move(*value);
}

class KvCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_kv_store(path_, {.clock = std::make_shared<ManualClock>(1000)});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(install_state_db(holder_, **opened).has_value());
  }

  /// The command's answer as compact JSON text, or "error <kind>: <text>".
  std::string run(std::string_view name, std::string_view args) {
    auto answer = run_kv_command(name, holder_, args_of(args));
    if (!answer) return "not a kv command";
    if (!*answer) {
      const bool argument = answer->error().kind == KvCommandError::Kind::argument;
      return std::string(argument ? "argument error: " : "message error: ") + answer->error().text;
    }
    return ovik_kl::js::compact_json_text(**answer);
  }

  ovik_kl::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "zelto-state.db";
  StateDb holder_{std::make_shared<ManualClock>(1000)};
};

TEST_F(KvCommandsTest, TheFiveCommandsAnswerThePagesJson) {
  EXPECT_EQ(run("kv_set", R"({"key":["onboarding"],"value":{"b":1,"a":[2.5,null]}})"), "null");
  EXPECT_EQ(run("kv_set", R"({"key":["onboarding","step"],"value":"two","expireInMs":null})"), "null");
  EXPECT_EQ(run("kv_set", R"({"key":["onboarding","step","x"],"value":null})"), "null");
  EXPECT_EQ(run("kv_get", R"({"key":["onboarding"]})"), R"({"b":1,"a":[2.5,null]})");
  EXPECT_EQ(run("kv_get", R"({"key":["onboarding","step","x"]})"), "null") << "a stored null";
  EXPECT_EQ(run("kv_get", R"({"key":["absent"]})"), "null");
  EXPECT_EQ(run("kv_list", R"({"prefix":["onboarding"]})"),
            R"([{"key":["onboarding","step"],"value":"two"},{"key":["onboarding","step","x"],"value":null}])");
  EXPECT_EQ(run("kv_list", R"({"prefix":["Onboarding"]})"), "[]");
  EXPECT_EQ(run("kv_take", R"({"key":["onboarding","step"]})"), R"("two")");
  EXPECT_EQ(run("kv_take", R"({"key":["onboarding","step"]})"), "null");
  EXPECT_EQ(run("kv_delete", R"({"key":["onboarding"]})"), "null");
  EXPECT_EQ(run("kv_delete", R"({"key":["onboarding"]})"), "null");
  EXPECT_EQ(SqlitePeek(path_).kv_rows(), std::vector<std::string>{R"(["onboarding","step","x"]|null|NULL)"});
}

TEST_F(KvCommandsTest, ExpireInMsTakesEverySigned64BitInteger) {
  EXPECT_EQ(run("kv_set", R"({"key":["a"],"value":1,"expireInMs":0})"), "null");
  EXPECT_EQ(run("kv_set", R"({"key":["b"],"value":1,"expireInMs":-5})"), "null");
  EXPECT_EQ(run("kv_set", R"({"key":["c"],"value":1,"expireInMs":9223372036854775807})"), "null");
  EXPECT_EQ(run("kv_set", R"({"key":["d"],"value":1,"expireInMs":-9223372036854775808})"), "null");
  EXPECT_EQ(SqlitePeek(path_).rows("SELECT expires_at FROM kv"),
            (std::vector<std::string>{"1000", "995", "9223372036854775807", "-9223372036854774808"}));
  EXPECT_EQ(run("kv_get", R"({"key":["a"]})"), "null");
  EXPECT_EQ(run("kv_list", R"({"prefix":[]})"), R"([{"key":["c"],"value":1}])");
}

TEST_F(KvCommandsTest, ArgumentErrorsNameTheArgumentAndChangeNothing) {
  struct Case {
    std::string_view name;
    std::string_view args;
    std::string_view answer;
  };
  const Case cases[] = {
      {"kv_set", R"({"value":1})", "argument error: invalid args `key` for command `kv_set`: the argument is missing"},
      {"kv_set", R"({"key":["a"]})",
       "argument error: invalid args `value` for command `kv_set`: the argument is missing"},
      {"kv_set", R"({"key":"a","value":1})",
       "argument error: invalid args `key` for command `kv_set`: expected an array of texts"},
      {"kv_get", R"({"key":["a",1]})",
       "argument error: invalid args `key` for command `kv_get`: expected an array of texts"},
      {"kv_list", R"({"key":[]})",
       "argument error: invalid args `prefix` for command `kv_list`: the argument is missing"},
      {"kv_take", R"({"key":null})",
       "argument error: invalid args `key` for command `kv_take`: expected an array of texts"},
      {"kv_delete", R"({})", "argument error: invalid args `key` for command `kv_delete`: the argument is missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.name, c.args), c.answer) << c.args;

  const std::string expiry_error =
      "argument error: invalid args `expireInMs` for command `kv_set`: expected an integer from "
      "-9223372036854775808 to 9223372036854775807, or null";
  for (std::string_view expiry : {"1.5", "5.0", "1e3", "\"5\"", "true", "[]", "9223372036854775808"}) {
    EXPECT_EQ(run("kv_set", R"({"key":["a"],"value":1,"expireInMs":)" + std::string(expiry) + "}"), expiry_error)
        << expiry;
  }
  EXPECT_TRUE(SqlitePeek(path_).kv_rows().empty());
}

TEST_F(KvCommandsTest, StoreFailuresAreMessagesAndOtherNamesAreNotKvCommands) {
  SqlitePeek(path_).put_row(R"(["broken"])", "{");
  EXPECT_TRUE(run("kv_get", R"({"key":["broken"]})").starts_with("message error: corrupt kv value: "));
  close_state_db(holder_);
  for (std::string_view name : {"kv_get", "kv_take", "kv_delete"}) {
    EXPECT_EQ(run(name, R"({"key":["a"]})"), "message error: Nobody is signed in.") << name;
  }
  EXPECT_EQ(run("kv_set", R"({"key":["a"],"value":1})"), "message error: Nobody is signed in.");
  EXPECT_EQ(run("kv_list", R"({"prefix":[]})"), "message error: Nobody is signed in.");
  for (std::string_view name : {"KV_GET", "kv_get ", "kv_ge", "kv_gets"}) {
    EXPECT_EQ(run(name, R"({"key":["a"]})"), "not a kv command") << name;
  }
}

}  // namespace
}  // namespace zelto::store
