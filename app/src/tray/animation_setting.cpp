/*
 * Works out whether animations are off by asking its sources in a fixed order and stopping at the
 * first that has the setting, even when that source says "on". The environment comes in through a
 * reader function, and the overload without arguments passes in the process's own. Nothing is kept
 * between calls.
 */
#include "app/src/tray/animation_setting.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "kl/js/text.hpp"

namespace zelto::tray {

namespace {

// Lines, keys and values are trimmed of Unicode White_Space, a no-break space included.
std::string_view trim(std::string_view text) { return ovik_kl::js::trim_unicode_white_space(text); }

// The value of the first line whose key is `key`, in an ini-style file: blank lines,
// comments ("#") and section headers ("[") are skipped, whatever section a line is in.
std::optional<std::string> first_value(const std::filesystem::path& file, std::string_view key) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string_view trimmed = trim(line);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == '[') continue;
    const auto equals = trimmed.find('=');
    if (equals == std::string_view::npos) continue;
    // The split is at the first "=", so "a = b=c" gives the key "a" and the value " b=c". The key
    // must match in case, and the value goes back untrimmed: the callers trim it.
    if (trim(trimmed.substr(0, equals)) == key) return std::string(trimmed.substr(equals + 1));
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> config_folder(const lib::EnvReader& env) {
  // An empty XDG_CONFIG_HOME counts as unset and falls through to HOME.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".config";
  return std::nullopt;
}

}  // namespace

bool is_false_word(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "no", "off", "false", "False", "FALSE"};
  const std::string_view trimmed = trim(text);
  for (std::string_view word : kFalse) {
    if (trimmed == word) return true;
  }
  return false;
}

bool desktop_animations_off(const lib::EnvReader& env) {
  if (auto value = env("GTK_ENABLE_ANIMATIONS")) return is_false_word(*value);
  const auto folder = config_folder(env);
  if (!folder) return false;
  for (const char* settings : {"gtk-3.0/settings.ini", "gtk-4.0/settings.ini"}) {
    // A line found in the GTK 3 file settles the answer: with "gtk-enable-animations=1" there,
    // neither the GTK 4 file nor kdeglobals is opened.
    if (auto value = first_value(*folder / settings, "gtk-enable-animations")) return is_false_word(*value);
  }
  if (auto factor = first_value(*folder / "kdeglobals", "AnimationDurationFactor")) {
    const std::string_view trimmed = trim(*factor);
    // Compared as text, not as a number, so "0.5" and also "0.00" leave animations on.
    return trimmed == "0" || trimmed == "0.0";
  }
  return false;
}

bool desktop_animations_off() { return desktop_animations_off(lib::process_env()); }

}  // namespace zelto::tray
