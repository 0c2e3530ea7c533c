#include "app/src/shell/telemetry_commands.hpp"

#include <utility>

#include <boost/json/object.hpp>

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

bool KeptScreenTelemetry::replace_current_screen(std::string screen) {
  const std::lock_guard lock(mutex_);
  screen_ = std::move(screen);
  return true;
}

std::optional<std::string> KeptScreenTelemetry::current_screen() const {
  const std::lock_guard lock(mutex_);
  return screen_;
}

std::optional<std::string> valid_screen_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return std::nullopt;
  for (const char c : name) {
    if (!is_digit_or_lower_letter(c) && c != '-' && c != '.' && c != ':' && c != '_') return std::nullopt;
  }
  return std::string(name);
}

boost::json::value telemetry_status_body(const TelemetryState& state) {
  boost::json::object status;
  status.emplace("active", state.active());
  status.emplace("testHooks", false);
  return status;
}

CommandResult telemetry_screen_body(TelemetryState& state, telemetry::AnalyticsClient& analytics,
                                    std::string screen, bool shown) {
  if (!is_page_screen_name(screen)) return telemetry_refusal(kScreenNameRefusal);
  if (shown) {
    if (auto checked = valid_screen_name(screen)) {
      telemetry::send_app_event(analytics, telemetry::ScreenOpened{std::move(*checked)});
    }
  }
  // A lost slot lock keeps the old screen; the page is not told.
  (void)state.replace_current_screen(std::move(screen));
  return boost::json::value(nullptr);
}

CommandResult telemetry_error_shown_body(telemetry::AnalyticsClient& analytics, std::string code) {
  auto checked = valid_screen_name(code);
  if (!checked || checked->size() < 4 || !checked->starts_with("kl.")) return telemetry_refusal(kErrorCodeRefusal);
  telemetry::send_app_event(analytics, telemetry::ErrorShown{std::move(*checked)});
  return boost::json::value(nullptr);
}

}  // namespace zelto::shell
