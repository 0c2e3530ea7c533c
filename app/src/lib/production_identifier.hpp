#pragma once
// Production and development builds differ only by the application identifier; this
// is the one test of which one is running (the title, the context lock and the
// context description all ask it).

#include <string_view>

namespace zelto::lib {

/// The installed program's application identifier.
inline constexpr std::string_view kProductionIdentifier = "works.quenth.zelto";

/// Whether `identifier` is the production identifier, ignoring the case of ASCII
/// letters only (no trimming, no other folding).
bool is_production_identifier(std::string_view identifier);

}  // namespace zelto::lib
