/*
 * Passes the page's error events and breadcrumbs on to the telemetry client. An envelope is split
 * into items, and those of type "event" are parsed, stripped of their user agent and captured one
 * by one, so an unreadable item does not stop the ones after it.
 */
#include "app/src/telemetry/page_reports.hpp"

#include <string>
#include <utility>
#include <vector>

#include "kl/js/ascii_case.hpp"
#include "kl/js/json.hpp"
#include "tellvane/client/src/outbox_envelope.hpp"
#include "tellvane/events/event_client.hpp"

namespace zelto::telemetry {

namespace json = boost::json;

namespace {

void remove_user_agent(json::object& event) {
  auto* request = event.if_contains("request");
  if (request == nullptr || !request->is_object()) return;
  auto* headers = request->as_object().if_contains("headers");
  if (headers == nullptr || !headers->is_object()) return;
  json::object& fields = headers->as_object();
  // The names are copied first because erasing during the walk would upset the iteration. Several
  // may match, such as "User-Agent" beside "user-agent".
  std::vector<std::string> names;
  for (const auto& field : fields) {
    if (ovik_kl::js::equals_ignoring_ascii_case(field.key(), "user-agent")) names.emplace_back(field.key());
  }
  for (const std::string& name : names) ovik_kl::js::stable_erase(fields, name);
}

}  // namespace

bool forward_page_envelope(std::string_view bytes) {
  auto items = tellvane::parse_outbox_envelope(bytes);
  if (!items) return false;
  for (tellvane::ParsedItem& item : *items) {
    const auto* type = item.header.if_contains("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "event") continue;
    auto parsed = ovik_kl::js::parse_json(item.payload);
    if (!parsed || !parsed->is_object()) continue;
    json::object event = std::move(parsed->as_object());
    remove_user_agent(event);
    tellvane::events::capture_event(std::move(event));
  }
  // True says only that the envelope could be read; one without a usable event gives true as well.
  return true;
}

void add_page_breadcrumb(json::object breadcrumb) { tellvane::events::add_breadcrumb(std::move(breadcrumb)); }

}  // namespace zelto::telemetry
