#include "app/src/shell/program_args.hpp"

#include <algorithm>

namespace zelto::shell {

namespace {

// args[0] is the program; an argument that is not valid text never equals a switch,
// since the switches are ASCII and compared byte for byte.
bool has_argument(std::span<const std::string> args, std::string_view wanted) {
  if (args.empty()) return false;
  return std::ranges::any_of(args.subspan(1), [wanted](const std::string& arg) { return arg == wanted; });
}

}  // namespace

bool asks_for_agent_bridge(std::span<const std::string> args) { return has_argument(args, kMcpStdioArgument); }

bool started_hidden(std::span<const std::string> args) { return has_argument(args, kHiddenArgument); }

}  // namespace zelto::shell
