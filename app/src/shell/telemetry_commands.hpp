#pragma once
// The page's three telemetry commands: the status it shows, the screen it reports as
// opened (kept as the current screen whether or not it was shown), and the error screen
// it reports. The page's texts are checked here before anything is reported; a refused
// text reports nothing and changes nothing.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/shell/command_bodies.hpp"
#include "app/src/telemetry/analytics.hpp"

namespace zelto::shell {

/// What the telemetry commands read and change of the telemetry client's state (a
/// managed state of this type). The client's own state implements it; until the client
/// runs, the program keeps `KeptScreenTelemetry`.
class TelemetryState {
 public:
  virtual ~TelemetryState() = default;
  /// Whether the telemetry client is active (answered as "active").
  virtual bool active() const = 0;
  /// Replaces the current screen under the slot's own lock, held only for the
  /// replacement. False, and the slot unchanged, when that lock was lost to a fault of
  /// another holder; the page is not told.
  virtual bool replace_current_screen(std::string screen) = 0;
};

/// The state of a program without a telemetry client: never active; the current screen
/// is kept all the same.
class KeptScreenTelemetry final : public TelemetryState {
 public:
  bool active() const override { return false; }
  bool replace_current_screen(std::string screen) override;
  std::optional<std::string> current_screen() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> screen_;
};

inline constexpr std::string_view kScreenNameRefusal =
    "screen must be 1 to 64 characters from a-z, 0-9, '.', '_' and '-'";
inline constexpr std::string_view kErrorCodeRefusal =
    "code must be kl.<kind>: 4 to 64 characters from a-z, 0-9, '_', '.', ':' and '-'";

/// The telemetry client's check of a screen or error name: a copy of `name` when it is 1
/// to 64 bytes, each a digit, a lower-case ASCII letter, "-", ".", ":" or "_"; else none.
std::optional<std::string> valid_screen_name(std::string_view name);

/// {"active": the state's flag, "testHooks": false}: no build of this program sets test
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
