#pragma once
// The release version, as `zelto --version` prints it and the MCP server announces it.

#include <string_view>

namespace zelto::lib {

inline constexpr std::string_view kReleaseVersion = "0.6.2";

}  // namespace zelto::lib
