/*
 * Turns the page's telemetry calls into a status object, analytics events and the current screen.
 * Text is tested first, so an event or a state change happens only after it has passed. The screen
 * rule here is narrower than the client's name check, and the value returned by that check is what
 * an event carries.
 */
#include "app/src/shell/telemetry_commands.hpp"

#include <utility>

#include <boost/json/object.hpp>

#include "tellvane/client/src/analytics_batcher.hpp"

namespace zelto::shell {

namespace {

bool is_digit_or_lower_letter(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// The page's screen names: the client's names without ":".
bool is_page_screen_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    if (!is_digit_or_lower_letter(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

CommandResult telemetry_refusal(std::string_view text) {
  return std::unexpected(context::CommandError(std::string(text)));
}

}  // namespace

boost::json::value telemetry_status_body(const TelemetryState& state) {
  boost::json::object status;
  status.emplace("active", state.active);
  status.emplace("testHooks", false);
  return status;
}

CommandResult telemetry_screen_body(TelemetryState& state, telemetry::AnalyticsClient& analytics,
                                    std::string screen, bool shown) {
  if (!is_page_screen_name(screen)) return telemetry_refusal(kScreenNameRefusal);
  if (shown) {
    // If the client's check declines the name, only the event is skipped; the screen is still set.
    if (auto checked = tellvane::valid_screen_name(screen)) {
      telemetry::send_app_event(analytics, telemetry::ScreenOpened{std::move(*checked)});
    }
  }
  // Comes last because the move gives `screen` away, and the check above still reads it.
  state.context->set_screen(std::move(screen));
  return boost::json::value(nullptr);
}

CommandResult telemetry_error_shown_body(telemetry::AnalyticsClient& analytics, std::string code) {
  auto checked = tellvane::valid_screen_name(code);
  // The length test stops a bare "kl.", which has 3 bytes; "kl.x" reaches the required 4.
  if (!checked || checked->size() < 4 || !checked->starts_with("kl.")) return telemetry_refusal(kErrorCodeRefusal);
  telemetry::send_app_event(analytics, telemetry::ErrorShown{std::move(*checked)});
  return boost::json::value(nullptr);
}

}  // namespace zelto::shell
