// The dispatch's command table and the program's permission manifest name the same 54
// commands: a command added to one without the other would be unreachable or unguarded.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelto::shell
