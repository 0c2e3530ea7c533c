// The dispatch's command table and the program's permission manifest name the same 54
// commands: a command added to one without the other would be unreachable or unguarded.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/shell/command_table.hpp"
#include "app/src/webui/permissions.hpp"

namespace zelto::shell {
namespace {

TEST(CommandNames, TheDispatchAnswersExactlyThePermittedCommandNames) {
  std::vector<std::string_view> dispatched;
  for (const CommandSpec& spec : command_table()) dispatched.push_back(spec.name);
  const auto permitted = webui::program_command_names();
  EXPECT_EQ(dispatched, std::vector<std::string_view>(permitted.begin(), permitted.end()));
  EXPECT_EQ(dispatched.size(), kCommandCount);
}

// The page's bridge lists every command it invokes in one array literal; each must be
// one the program dispatches, or the page would meet "command <name> not found" only
// when a user reaches that screen.
TEST(CommandNames, EveryCommandThePageInvokesIsOneTheProgramDispatches) {
  std::ifstream file(ZELTO_PAGE_COMMANDS_FILE);
  ASSERT_TRUE(file) << "cannot read " << ZELTO_PAGE_COMMANDS_FILE;
  std::stringstream text;
  text << file.rdbuf();
  const std::string source = text.str();
  const auto start = source.find("BRIDGE_COMMANDS = [");
  ASSERT_NE(start, std::string::npos);
  const auto end = source.find(']', start);
  ASSERT_NE(end, std::string::npos);
  std::vector<std::string> names;
  for (auto at = source.find('"', start); at < end; at = source.find('"', at)) {
    const auto close = source.find('"', at + 1);
    ASSERT_LT(close, end);
    names.push_back(source.substr(at + 1, close - at - 1));
    at = close + 1;
  }
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) EXPECT_NE(find_command(name), nullptr) << name;
}

}  // namespace
}  // namespace zelto::shell
