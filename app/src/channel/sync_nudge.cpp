#include "app/src/channel/sync_nudge.hpp"

#include "kl/js/strict_json.hpp"

namespace zelto::channel {

std::optional<std::string> parse_sync_nudge(std::string_view text) {
  auto parsed = ovik_kl::js::parse_strict_json(text, {.repeated = ovik_kl::js::RepeatedKey::keep_last});
  if (!parsed) return std::nullopt;
  const boost::json::object* object = parsed->if_object();
  if (object == nullptr) return std::nullopt;
  // The reader keeps every non-negative integer unsigned and a number written with a
  // fraction as a double, so 1.0 is not the version.
  const boost::json::value* version = object->if_contains("v");
  if (version == nullptr || !version->is_uint64() || version->get_uint64() != 1) return std::nullopt;
  const boost::json::value* type = object->if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "sync-nudge") return std::nullopt;
  const boost::json::value* source = object->if_contains("sourceId");
  if (source == nullptr || !source->is_string() || source->get_string().empty()) return std::nullopt;
  return std::string(source->get_string());
}

}  // namespace zelto::channel
