#pragma once
// The two switches of the desktop program's command line. Each must equal its argument
// exactly: an argument that only begins with it, or differs in letter case, is another
// argument.

#include <span>
#include <string>
#include <string_view>

namespace zelto::shell {

inline constexpr std::string_view kMcpStdioArgument = "--mcp-stdio";
inline constexpr std::string_view kHiddenArgument = "--hidden";

/// Whether any argument after the program's own name equals "--mcp-stdio": the process
/// is then the agent bridge.
bool asks_for_agent_bridge(std::span<const std::string> args);

/// Whether any argument after the program's own name equals "--hidden": the program
/// starts in the tray, without its window.
bool started_hidden(std::span<const std::string> args);

}  // namespace zelto::shell
