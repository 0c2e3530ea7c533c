#pragma once
// The gate configuration: the few values that tie a build of the desktop program to its
// services (the cloud service's address, the push topic, the mail look-back, the
// telemetry service's address and project key). A copy is compiled in; the resource
// file "gate.config.json" beside the program takes precedence over it, and is read
// afresh at every lookup so that a changed file counts at the next one. The accessors
// differ in where they may fall back: the cloud address and the push topic come from
// the file or an override only, never from the compiled-in copy.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/src/lib/env_text.hpp"

namespace zelto::lib {

// The production services come from the build (app/CMakeLists.txt: ZELTO_CLOUD_URL,
// ZELTO_PUSH_TOPIC, ZELTO_TELEMETRY_URL, ZELTO_TELEMETRY_PROJECT_KEY); each is empty
// unless the one who builds a release names it, and empty leaves that service off.
#if !defined(ZELTO_CLOUD_URL) || !defined(ZELTO_PUSH_TOPIC) || !defined(ZELTO_TELEMETRY_URL) || \
    !defined(ZELTO_TELEMETRY_PROJECT_KEY)
#error "the build defines the production services (app/CMakeLists.txt)"
#endif

/// The cloud service of the installed program: the built-in copy's CLOUD_AUTH_URL, and
/// the one production address every other layer names; empty when the build names none.
inline constexpr std::string_view kProductionCloudAuthUrl = ZELTO_CLOUD_URL;

inline constexpr std::string_view kGateConfigFileName = "gate.config.json";

/// The keys, in the built-in copy's order (AUTH_AUDIENCE is read by the cloud, not here).
inline constexpr std::string_view kCloudAuthUrlKey = "CLOUD_AUTH_URL";
inline constexpr std::string_view kAuthAudienceKey = "AUTH_AUDIENCE";
inline constexpr std::string_view kPushTopicKey = "PUSH_TOPIC";
inline constexpr std::string_view kIngestLookbackDaysKey = "INGEST_LOOKBACK_DAYS";
inline constexpr std::string_view kTellvaneUrlKey = "TELLVANE_URL";
inline constexpr std::string_view kTellvaneProjectKeyKey = "TELLVANE_PROJECT_KEY";

/// The built-in copy's INGEST_LOOKBACK_DAYS.
inline constexpr std::uint32_t kBuiltInLookbackDays = 7;

/// The compiled-in copy: one JSON object with all six keys in the order above. The
/// build's values hold no quote or backslash (the build checks), so they are spliced in
/// as they are.
inline constexpr std::string_view kBuiltInGateConfig =
    R"({"CLOUD_AUTH_URL":")" ZELTO_CLOUD_URL R"(",)"
    R"("AUTH_AUDIENCE":"zelto-desktop",)"
    R"("PUSH_TOPIC":")" ZELTO_PUSH_TOPIC R"(",)"
    R"("INGEST_LOOKBACK_DAYS":7,)"
    R"("TELLVANE_URL":")" ZELTO_TELEMETRY_URL R"(",)"
    R"("TELLVANE_PROJECT_KEY":")" ZELTO_TELEMETRY_PROJECT_KEY R"("})";

/// The folder that holds the program's resources, as the shell names it; none when it
/// cannot name one.
using ResourceFolder = std::optional<std::filesystem::path>;

/// The value under `key` when `text` is a JSON object holding it (any JSON type); none
/// for an absent key, a text that is not JSON or JSON that is not an object.
std::optional<boost::json::value> config_value_from_json(std::string_view text, std::string_view key);

/// The resource file's value under `key`, read now: none when there is no folder, the
/// file is missing or unreadable, its text is not a JSON object, or the key is absent.
std::optional<boost::json::value> read_gate_config(const ResourceFolder& folder, std::string_view key);

/// The file's value under `key`, and only when the file gives none, the built-in copy's.
std::optional<boost::json::value> gate_config_value(const ResourceFolder& folder, std::string_view key);

/// `gate_config_value` when it is a JSON text; none for any other type, so a value of
/// another type in the file hides the built-in one.
std::optional<std::string> gate_config_string(const ResourceFolder& folder, std::string_view key);

/// The override when present (also when empty); otherwise the file's CLOUD_AUTH_URL when
/// it is a JSON text; otherwise none. The built-in copy is not consulted.
std::optional<std::string> cloud_auth_url(const std::optional<std::string>& override_text, const ResourceFolder& folder);

/// The same rule for PUSH_TOPIC.
std::optional<std::string> push_topic(const std::optional<std::string>& override_text, const ResourceFolder& folder);

/// The environment's CLOUD_AUTH_URL when it is set, valid UTF-8 and not empty.
std::optional<std::string> cloud_auth_url_env(const EnvReader& env = process_env());

/// `text` when it is present and not empty, else `fallback`.
std::string option_string_or(const std::optional<std::string>& text, std::string_view fallback);

/// The configuration summary the web page asks for at start: {"cloudAuthUrl",
/// "pushTopic", "ingestLookbackDays"} in this order. The first two are `cloud_auth_url`
/// and `push_topic` with the environment's CLOUD_AUTH_URL and PUSH_TOPIC as the override
/// whenever they are set (an empty value counts, unlike `cloud_auth_url_env`), null when
/// none; the last is the look-back the caller computed.
boost::json::object app_config_summary(const ResourceFolder& folder, const EnvReader& env,
                                       std::uint32_t ingest_lookback_days);

}  // namespace zelto::lib
