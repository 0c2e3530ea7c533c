#pragma once
// The page's three telemetry commands: the status it shows, the screen it reports as
// opened (kept as the current screen whether or not it was shown), and the error screen
// it reports. The page's texts are checked here before anything is reported; a refused
// text reports nothing and changes nothing.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/shell/command_bodies.hpp"
#include "app/src/telemetry/analytics.hpp"
#include "app/src/telemetry/telemetry_state.hpp"

namespace zelto::shell {

/// The telemetry hooks' state, managed by the telemetry setup in every outcome.
using telemetry::TelemetryState;

inline constexpr std::string_view kScreenNameRefusal =
    "screen must be 1 to 64 characters from a-z, 0-9, '.', '_' and '-'";
inline constexpr std::string_view kErrorCodeRefusal =
    "code must be kl.<kind>: 4 to 64 characters from a-z, 0-9, '_', '.', ':' and '-'";

/// {"active": the state's `active`, "testHooks": false}: no build of this program sets test
/// hooks.
boost::json::value telemetry_status_body(const TelemetryState& state);

/// A screen name of 1 to 64 bytes from a-z, 0-9, ".", "_" and "-" (else the screen
/// message). When `shown`, "screen_opened" with it goes to `analytics`; shown or not it
/// becomes the current screen. Answers null.
CommandResult telemetry_screen_body(TelemetryState& state, telemetry::AnalyticsClient& analytics,
                                    std::string screen, bool shown);

/// A code that passes `valid_screen_name`, has at least 4 bytes and begins "kl." sends
/// "error_shown" with it to `analytics` and answers null; any other answers the code
/// message.
CommandResult telemetry_error_shown_body(telemetry::AnalyticsClient& analytics, std::string code);

}  // namespace zelto::shell
