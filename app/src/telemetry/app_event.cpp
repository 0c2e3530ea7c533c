/*
 * Turns a usage event into the name and the property list that analytics receives, each through
 * one visit with a lambda per alternative. A new alternative in AppEvent does not compile until
 * both visits handle it.
 */
#include "app/src/telemetry/app_event.hpp"

#include <utility>

namespace zelto::telemetry {

namespace {

// Joins the lambdas' call operators into one overload set, from which std::visit picks by the
// event's type.
template <class... Visitors>
struct AppEventOverloaded : Visitors... {
  using Visitors::operator()...;
};

}  // namespace

// The views point to string literals, so a name stays valid after its event is moved from.
std::string_view app_event_name(const AppEvent& event) {
  return std::visit(AppEventOverloaded{
                        [](const AppOpened&) { return std::string_view("app_opened"); },
                        [](const ScreenOpened&) { return std::string_view("screen_opened"); },
                        [](const SyncFinished&) { return std::string_view("sync_finished"); },
                        [](const FirstBuildFinished&) { return std::string_view("first_build_finished"); },
                        [](const ErrorShown&) { return std::string_view("error_shown"); },
                    },
                    event);
}

std::vector<EventProperty> app_event_properties(AppEvent&& event) {
  std::vector<EventProperty> properties;
  std::visit(AppEventOverloaded{
                 [&](AppOpened& e) {
                   // PropertyValue also has a bool alternative, to which a bare character pointer
                   // converts; the explicit std::string settles the choice.
                   properties.push_back({"source", std::string(e.started_by_login_item ? "login_item" : "user")});
                 },
                 [&](ScreenOpened& e) { properties.push_back({"screen", std::move(e.screen)}); },
                 [&](SyncFinished& e) {
                   properties.reserve(3);
                   properties.push_back({"source", std::move(e.source)});
                   properties.push_back({"result", std::move(e.result)});
                   properties.push_back({"duration_s", e.duration_s});
                 },
                 [&](FirstBuildFinished& e) { properties.push_back({"duration_s", e.duration_s}); },
                 [&](ErrorShown& e) { properties.push_back({"code", std::move(e.code)}); },
             },
             event);
  return properties;
}

}  // namespace zelto::telemetry
