#include "app/src/updater/update_version.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/src/webui/app_configuration.hpp"

namespace zelto::updater {
namespace {

bool is_ascii_digit_char(char c) { return c >= '0' && c <= '9'; }

bool identifier_is_numeric(std::string_view text) {
  for (char c : text)
    if (!is_ascii_digit_char(c)) return false;
  return true;
}

std::vector<std::string_view> version_identifiers(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Numeric identifiers compare by value and below alphanumeric ones, which compare by
// their bytes; with all shared identifiers equal, more identifiers win.
std::strong_ordering compare_identifiers(std::string_view left, std::string_view right) {
  auto a = version_identifiers(left);
  auto b = version_identifiers(right);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool a_num = identifier_is_numeric(a[i]);
    bool b_num = identifier_is_numeric(b[i]);
    if (a_num && b_num) {
      // Compare by value without converting: strip leading zeros (build metadata may
      // carry them), then the longer run of digits is larger.
      std::string_view x = a[i].substr(std::min(a[i].find_first_not_of('0'), a[i].size()));
      std::string_view y = b[i].substr(std::min(b[i].find_first_not_of('0'), b[i].size()));
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (auto order = x.compare(y) <=> 0; order != 0) return order;
      continue;
    }
    if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto order = a[i].compare(b[i]) <=> 0; order != 0) return order;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto order = major <=> other.major; order != 0) return order;
  if (auto order = minor <=> other.minor; order != 0) return order;
  if (auto order = patch <=> other.patch; order != 0) return order;
  // A pre-release is below the same version without one.
  if (pre_release.empty() != other.pre_release.empty())
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!pre_release.empty()) {
    if (auto order = compare_identifiers(pre_release, other.pre_release); order != 0) return order;
  }
  // Equal precedence: the build metadata decides, none first.
  if (build.empty() != other.build.empty())
    return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!build.empty()) {
    if (auto order = compare_identifiers(build, other.build); order != 0) return order;
    // Identifiers equal by value but written differently ("01" and "1"): the bytes
    // decide, so that the order agrees with equality.
    if (auto order = build.compare(other.build) <=> 0; order != 0) return order;
  }
  return std::strong_ordering::equal;
}

std::optional<Version> parse_version_text(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  auto parsed = webui::parse_semantic_version(text);
  if (!parsed) return std::nullopt;
  return Version{parsed->major, parsed->minor, parsed->patch, std::move(parsed->pre), std::move(parsed->build)};
}

}  // namespace zelto::updater
