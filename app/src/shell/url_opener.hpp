#pragma once
// The desktop's default URL handler, as the platform's URL opener reaches it: the URL is
// handed over as one argument, never through a shell's command text.

#include <expected>
#include <string>
#include <string_view>

namespace zelto::shell {

/// Opens `url` with the handler the desktop chose for its scheme; the failure is GIO's
/// message.
std::expected<void, std::string> open_with_default_handler(std::string_view url);

}  // namespace zelto::shell
