#pragma once
// Reads one key back from the text of a freedesktop desktop entry file, as the
// start-on-login code needs it ("Hidden", "X-GNOME-Autostart-enabled", "Exec").

#include <optional>
#include <string_view>

namespace zelto::autostart {

/// The value of `key` in the first "[Desktop Entry]" group line that names it, trimmed
/// of Unicode white space; later "[Desktop Entry]" groups are searched too, no other
/// group ever is. Keys and the group header compare byte for byte. Lines end at "\n"
/// with an optional "\r" before it. Comments, escapes, locales and value types are not
/// interpreted. The answer is a view into `text`; nothing when no line names the key.
std::optional<std::string_view> desktop_entry_value(std::string_view text, std::string_view key);

}  // namespace zelto::autostart
