#pragma once
// Whether the desktop's settings switch animations off, read the way GTK and KDE keep
// them: the GTK_ENABLE_ANIMATIONS variable, then "gtk-enable-animations" in the GTK 3
// and GTK 4 settings files, then KDE's "AnimationDurationFactor". Read afresh on every
// call (the tray asks on every tick), so a change on the desktop shows within a tick.

#include <string_view>

#include "app/src/lib/env_text.hpp"

namespace zelto::tray {

/// True for exactly "0", "no", "off", "false", "False" and "FALSE" once trimmed.
bool is_false_word(std::string_view text);

/// The first rule that applies: GTK_ENABLE_ANIMATIONS when set (no file is read); in the
/// configuration folder (XDG_CONFIG_HOME when not empty, else HOME/.config; neither:
/// on) the first "gtk-enable-animations" line of gtk-3.0/settings.ini, then of
/// gtk-4.0/settings.ini; then kdeglobals' first "AnimationDurationFactor" ("0" or "0.0"
/// is off); else on. Unreadable files are skipped.
bool desktop_animations_off(const lib::EnvReader& env);

/// The same over the process's environment.
bool desktop_animations_off();

}  // namespace zelto::tray
