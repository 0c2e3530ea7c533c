#include "app/src/lib/gate_config.hpp"

#include <fstream>
#include <iterator>
#include <utility>

#include "kl/js/json.hpp"

namespace zelto::lib {

namespace {

// The text that follows `"<key>":` in the built-in copy, up to its end.
constexpr std::string_view built_in_after_key(std::string_view key) {
  for (std::size_t at = 0; at + key.size() + 3 <= kBuiltInGateConfig.size(); ++at) {
    if (kBuiltInGateConfig[at] == '"' && kBuiltInGateConfig.substr(at + 1, key.size()) == key &&
        kBuiltInGateConfig.substr(at + 1 + key.size(), 2) == "\":") {
      return kBuiltInGateConfig.substr(at + key.size() + 3);
    }
  }
  return {};
}

constexpr bool built_in_text_is(std::string_view key, std::string_view text) {
  const std::string_view after = built_in_after_key(key);
  return after.size() > text.size() + 2 && after.front() == '"' && after.substr(1, text.size()) == text &&
         after[text.size() + 1] == '"';
}

constexpr bool built_in_number_is(std::string_view key, std::string_view digits) {
  const std::string_view after = built_in_after_key(key);
  return after.substr(0, digits.size()) == digits && after.size() > digits.size() &&
         (after[digits.size()] == ',' || after[digits.size()] == '}');
}

static_assert(built_in_text_is(kCloudAuthUrlKey, kProductionCloudAuthUrl),
              "the built-in CLOUD_AUTH_URL is the production address");
static_assert(built_in_number_is(kIngestLookbackDaysKey, "7") && kBuiltInLookbackDays == 7,
              "the built-in INGEST_LOOKBACK_DAYS is the number 7");

std::optional<std::string> text_value(std::optional<boost::json::value> value) {
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// The override, else the file's text under `key`; never the built-in copy.
std::optional<std::string> override_or_file_text(const std::optional<std::string>& override_text,
                                                 const ResourceFolder& folder, std::string_view key) {
  if (override_text) return override_text;
  return text_value(read_gate_config(folder, key));
}

boost::json::value text_or_null(std::optional<std::string> text) {
  if (!text) return nullptr;
  return boost::json::value(std::move(*text));
}

}  // namespace

std::optional<boost::json::value> config_value_from_json(std::string_view text, std::string_view key) {
  auto parsed = ovik_kl::js::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const boost::json::value* found = parsed->get_object().if_contains(key);
  if (found == nullptr) return std::nullopt;
  return *found;
}

std::optional<boost::json::value> read_gate_config(const ResourceFolder& folder, std::string_view key) {
  if (!folder) return std::nullopt;
  std::ifstream file(*folder / kGateConfigFileName, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return std::nullopt;
  return config_value_from_json(text, key);
}

std::optional<boost::json::value> gate_config_value(const ResourceFolder& folder, std::string_view key) {
  if (auto from_file = read_gate_config(folder, key)) return from_file;
  return config_value_from_json(kBuiltInGateConfig, key);
}

std::optional<std::string> gate_config_string(const ResourceFolder& folder, std::string_view key) {
  return text_value(gate_config_value(folder, key));
}

std::optional<std::string> cloud_auth_url(const std::optional<std::string>& override_text, const ResourceFolder& folder) {
  return override_or_file_text(override_text, folder, kCloudAuthUrlKey);
}

std::optional<std::string> push_topic(const std::optional<std::string>& override_text, const ResourceFolder& folder) {
  return override_or_file_text(override_text, folder, kPushTopicKey);
}

std::optional<std::string> cloud_auth_url_env(const EnvReader& env) {
  auto value = env(kCloudAuthUrlKey.data());
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string option_string_or(const std::optional<std::string>& text, std::string_view fallback) {
  if (text && !text->empty()) return *text;
  return std::string(fallback);
}

boost::json::object app_config_summary(const ResourceFolder& folder, const EnvReader& env,
                                       std::uint32_t ingest_lookback_days) {
  boost::json::object summary;
  summary.emplace("cloudAuthUrl", text_or_null(cloud_auth_url(env(kCloudAuthUrlKey.data()), folder)));
  summary.emplace("pushTopic", text_or_null(push_topic(env(kPushTopicKey.data()), folder)));
  summary.emplace("ingestLookbackDays", ingest_lookback_days);
  return summary;
}

}  // namespace zelto::lib
