#pragma once
// Whether the program holds background activity now: one process-wide flag, not a
// count, set while the push channel keeps its connection open. Its two log lines
// appear only when the flag really changes.

#include <string_view>

namespace zelto::channel {

inline constexpr std::string_view kActivityLogTarget = "app_lib::activity";

/// Sets the flag; when it was clear, logs at debug "background activity: assertion
/// taken (<reason>)".
void take_background_activity(std::string_view reason);

/// Clears the flag; when it was set, logs at debug "background activity: assertion
/// released". Taking twice and releasing once clears it.
void release_background_activity();

/// The flag now.
bool background_activity_held();

}  // namespace zelto::channel
