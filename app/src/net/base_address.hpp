#pragma once
// The cloud service's base address as every caller joins a path to it.

#include <string>
#include <string_view>

namespace zelto::net {

/// `base` without any of its trailing "/" characters (all of them, not only one), so
/// that a path beginning with "/" follows the host part with exactly one slash.
std::string_view without_trailing_slashes(std::string_view base);

/// without_trailing_slashes(base) followed by `path` unchanged.
std::string join_base_and_path(std::string_view base, std::string_view path);

}  // namespace zelto::net
