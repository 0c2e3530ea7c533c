#pragma once
// Release versions as the updater compares them: Semantic Versioning 2.0.0, read after
// any leading lower-case "v" characters, ordered by semver precedence and then by the
// build metadata, so 1.0.0+5 is above 1.0.0 and two versions are equal only when all
// five parts are.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  /// The identifiers after "-", dot-separated, without the "-"; empty when none.
  std::string pre_release;
  /// The identifiers after "+", dot-separated, without the "+"; empty when none.
  std::string build;

  /// The standard text form, without a leading "v": "1.2.3-beta.1+7".
  std::string text() const;

  bool operator==(const Version&) const = default;
  std::strong_ordering operator<=>(const Version& other) const;
};

/// Drops every leading lower-case "v", then reads the rest as one complete semantic
/// version (numeric parts without leading zeros, numeric pre-release identifiers
/// without leading zeros, no empty identifier). Anything else is no version.
std::optional<Version> parse_version_text(std::string_view text);

}  // namespace zelto::updater
