#pragma once
// The briefing script that `zelto briefing` runs under Node.js: scripts/briefing-headless
// bundled with the page's rule modules into one ES module. The build makes the bundle
// and compiles its bytes into the tool (app/CMakeLists.txt).

#include <string_view>

namespace zelto::cli {

/// The whole bundle, byte for byte.
std::string_view briefing_bundle();

}  // namespace zelto::cli
