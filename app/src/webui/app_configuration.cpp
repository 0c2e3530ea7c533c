/*
 * Turns the JSON text of the configuration into a ConfigRecord, and answers package information,
 * an updater endpoint and deep-link schemes from a finished record. read_config_record parses the
 * text, wraps the top object in a ConfigSection and passes nested sections to the app, security
 * and build readers; the first fault ends the reading and comes back as a text that names the key.
 * Sections only point into the parsed JSON, so it has to outlive them, and the readers copy what
 * the record keeps. The plugins object is kept as it was written and is searched later by
 * updater_endpoint and deep_link_schemes, which treat an unexpected shape as "not set" instead of
 * a fault.
 */
#include "app/src/webui/app_configuration.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <utility>

#include "kl/js/json.hpp"

namespace zelto::webui {
namespace {

namespace json = boost::json;

// The package's own fixed values (the configuration file names the product and version only).
constexpr std::string_view kPackageAuthors = "QuenthWorks";
constexpr std::string_view kPackageDescription = "Your projects, commitments and people, from your own mail";
constexpr std::string_view kPackageSourceName = "app";

// Quotes the whole version text even when one part is at fault. The bare std::unexpected converts
// to an std::expected of whatever value type the caller answers, so the number reader, the
// identifier check and the parser can all return it directly.
std::unexpected<std::string> version_fault(std::string_view text, std::string_view why) {
  return std::unexpected("\"" + std::string(text) + "\" is not a semantic version: " + std::string(why));
}

// Compares ASCII ranges by hand, so the locale has no say. The dot is left out because the
// identifiers are already split at dots when they get here.
bool is_version_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool version_all_digits(std::string_view text) {
  // all_of is true for an empty range, so emptiness is tested first; without that, the empty minor
  // part of "1..2" would get past the digit check and be reported as too large.
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Reads one of the three numbers; `whole` and `name` serve the fault text only.
std::expected<std::uint64_t, std::string> version_number(std::string_view whole, std::string_view part,
                                                         std::string_view name) {
  if (!version_all_digits(part)) return version_fault(whole, std::string(name) + " is not a number");
  // A lone "0" is a valid number; "01" is not.
  if (part.size() > 1 && part.front() == '0') return version_fault(whole, std::string(name) + " has a leading zero");
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The part is known to be all digits here, so from_chars can fail only by overflow:
  // 18446744073709551615 still fits, one more is refused.
  if (error != std::errc() || end != part.data() + part.size()) {
    return version_fault(whole, std::string(name) + " is too large");
  }
  return value;
}

// Dot-separated identifiers, none empty; numeric ones of a pre-release have no leading zero.
std::expected<void, std::string> check_version_identifiers(std::string_view whole, std::string_view list,
                                                   std::string_view name, bool numbers_unpadded) {
  // "rc.1" is cut into "rc" (dot at 2, next start 3) and "1", where no further dot is found and
  // the loop ends.
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = list.find('.', start);
    const std::string_view one =
        list.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty list counts as one empty identifier, so "1.2.3-" and "1.2.3+" are refused here as
    // well as "1.2.3-a..b".
    if (one.empty()) return version_fault(whole, std::string(name) + " has an empty identifier");
    if (!std::ranges::all_of(one, is_version_identifier_char)) {
      return version_fault(whole, std::string(name) + " may hold only ASCII letters, digits, '-' and '.'");
    }
    // Only purely numeric identifiers are concerned: "rc.01" fails, "rc.01a" passes. Build
    // metadata is checked with the flag off, so "+001" passes.
    if (numbers_unpadded && version_all_digits(one) && one.size() > 1 && one.front() == '0') {
      return version_fault(whole, std::string(name) + " has a number with a leading zero");
    }
    if (dot == std::string_view::npos) return {};
    // After a trailing dot, start equals the size of the list; substr allows that and yields an
    // empty piece, which the next round refuses.
    start = dot + 1;
  }
}

// Stands in for sections that the text leaves out. It is static because a ConfigSection keeps a
// pointer to its object, and a local one would be gone before the section is read.
const json::object& empty_config_object() {
  static const json::object empty;
  return empty;
}

// One object of the configuration text, named by its dotted path in every fault.
class ConfigSection {
 public:
  // Keeps the address of `object`, not a copy, so the JSON value must outlive the section; the
  // path is owned.
  ConfigSection(const json::object& object, std::string path) : object_(&object), path_(std::move(path)) {}

  // The top section has an empty path and gets no leading dot: "version" stays "version", while
  // "csp" under "app.security" becomes "app.security.csp".
  std::string where(std::string_view key) const {
    return "configuration key \"" + path_ + (path_.empty() ? "" : ".") + std::string(key) + "\"";
  }

  // Every key of the text must be one the record carries.
  std::expected<void, std::string> only(std::initializer_list<std::string_view> known) const {
    // Stops at the first unknown key. A misspelt optional key is thus reported instead of quietly
    // taking its default.
    for (const auto& entry : *object_) {
      if (std::ranges::find(known, std::string_view(entry.key())) == known.end()) {
        return std::unexpected(where(entry.key()) + " is not part of the configuration record");
      }
    }
    return {};
  }

  // For required keys: missing and null are both faults, but an empty text is accepted.
  std::expected<std::string, std::string> text(std::string_view key) const {
    const json::value* value = object_->if_contains(key);
    if (value == nullptr) return std::unexpected(where(key) + " is missing");
    if (!value->is_string()) return std::unexpected(where(key) + " must be a text");
    return std::string(value->get_string());
  }

  // Missing or null: none.
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    // An empty text is a value here, distinct from none.
    const json::value* value = object_->if_contains(key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return std::unexpected(where(key) + " must be a text or null");
    return std::optional<std::string>(std::string(value->get_string()));
  }

  // `absent` answers for a missing key only; an explicit null is a fault.
  std::expected<bool, std::string> flag(std::string_view key, bool absent) const {
    const json::value* value = object_->if_contains(key);
    if (value == nullptr) return absent;
    if (!value->is_bool()) return std::unexpected(where(key) + " must be true or false");
    return value->get_bool();
  }

  // Missing: an empty list.
  std::expected<std::vector<std::string>, std::string> texts(std::string_view key) const {
    // One item that is not a text refuses the whole list, and so does null in place of the list.
    const json::value* value = object_->if_contains(key);
    std::vector<std::string> out;
    if (value == nullptr) return out;
    if (!value->is_array()) return std::unexpected(where(key) + " must be a list of texts");
    for (const json::value& item : value->get_array()) {
      if (!item.is_string()) return std::unexpected(where(key) + " must be a list of texts");
      out.emplace_back(item.get_string());
    }
    return out;
  }

  // Missing: an empty list.
  std::expected<const json::array*, std::string> list(std::string_view key) const {
    // On success the pointer is never null: it leads either to this shared empty array or into the
    // parsed JSON. Callers dereference it without a test, but must copy what they keep beyond the
    // life of that JSON.
    static const json::array empty;
    const json::value* value = object_->if_contains(key);
    if (value == nullptr) return &empty;
    if (!value->is_array()) return std::unexpected(where(key) + " must be a list");
    return &value->get_array();
  }

  // Missing or null: none.
  std::expected<const json::object*, std::string> optional_object(std::string_view key) const {
    // Two answers in one: an error means the wrong kind, a null pointer means not given. Callers
    // have to test the expected first and then the pointer.
    const json::value* value = object_->if_contains(key);
    if (value == nullptr || value->is_null()) return nullptr;
    if (!value->is_object()) return std::unexpected(where(key) + " must be an object or null");
    return &value->get_object();
  }

  // Missing: an empty section.
  std::expected<ConfigSection, std::string> section(std::string_view key) const {
    // A missing section is read like an empty one, so defaults apply and required keys are still
    // demanded: without "build" the fault is that "build.devUrl" is missing. Null is not taken as
    // missing here.
    const json::value* value = object_->if_contains(key);
    const std::string path = path_ + (path_.empty() ? "" : ".") + std::string(key);
    if (value == nullptr) return ConfigSection(empty_config_object(), path);
    if (!value->is_object()) return std::unexpected(where(key) + " must be an object");
    return ConfigSection(value->get_object(), path);
  }

  const json::object& object() const { return *object_; }
  const std::string& path() const { return path_; }

 private:
  const json::object* object_;
  std::string path_;
};

// A policy is a map of directive -> one inline text; a list of sources is refused so the
// header builder never has to guess how to join one.
std::expected<CspDirectives, std::string> read_config_policy(const ConfigSection& policy) {
  CspDirectives directives;
  for (const auto& entry : policy.object()) {
    if (!entry.value().is_string()) {
      return std::unexpected(policy.where(entry.key()) + " must be one inline text of sources, not " +
                             std::string(ovik_kl::js::json_kind_phrase(entry.value())));
    }
    directives.emplace(std::string(entry.key()), std::string(entry.value().get_string()));
  }
  return directives;
}

// Reads "app.security". Its keys are checked against the known names first, so an unknown key is
// reported ahead of a bad value.
std::expected<SecurityConfig, std::string> read_config_security(const ConfigSection& security) {
  if (auto known = security.only({"csp", "devCsp", "freezePrototype", "dangerousDisableAssetCspModification",
                                  "assetProtocol", "pattern", "capabilities", "headers"});
      !known) {
    return std::unexpected(std::move(known.error()));
  }
  SecurityConfig out;
  // Looked up directly and not through section(), which would turn a missing policy into an empty
  // one. "csp" is required, and missing, null and non-object all give the same fault.
  const json::value* csp = security.object().if_contains("csp");
  if (csp == nullptr || !csp->is_object()) return std::unexpected(security.where("csp") + " must be an object");
  auto policy = read_config_policy(ConfigSection(csp->get_object(), security.path() + ".csp"));
  if (!policy) return std::unexpected(std::move(policy.error()));
  out.csp = std::move(*policy);

  // Missing or null leaves dev_csp as constructed; an empty object still assigns a policy, one
  // without directives.
  auto dev = security.optional_object("devCsp");
  if (!dev) return std::unexpected(std::move(dev.error()));
  if (*dev != nullptr) {
    auto dev_policy = read_config_policy(ConfigSection(**dev, security.path() + ".devCsp"));
    if (!dev_policy) return std::unexpected(std::move(dev_policy.error()));
    out.dev_csp = std::move(*dev_policy);
  }

  auto freeze = security.flag("freezePrototype", false);
  if (!freeze) return std::unexpected(std::move(freeze.error()));
  out.freeze_prototype = *freeze;
  auto keep_policy = security.flag("dangerousDisableAssetCspModification", false);
  if (!keep_policy) return std::unexpected(std::move(keep_policy.error()));
  out.dangerous_disable_asset_csp_modification = *keep_policy;

  // A missing section ends up as disabled with an empty scope, through the defaults of flag() and
  // texts().
  auto assets = security.section("assetProtocol");
  if (!assets) return std::unexpected(std::move(assets.error()));
  if (auto known = assets->only({"enable", "scope"}); !known) return std::unexpected(std::move(known.error()));
  auto enabled = assets->flag("enable", false);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto scope = assets->texts("scope");
  if (!scope) return std::unexpected(std::move(scope.error()));
  out.asset_protocol = {*enabled, std::move(*scope)};

  // Checked but not stored: the record holds no trace of the pattern, since one value is accepted
  // and missing or null passes too.
  auto pattern = security.optional_text("pattern");
  if (!pattern) return std::unexpected(std::move(pattern.error()));
  // The shell has no isolation frame to put between page and program.
  if (*pattern && **pattern != "brownfield") {
    return std::unexpected(security.where("pattern") + " must be \"brownfield\", the only pattern the shell has");
  }

  // The items are copied out of the parsed JSON as they are, whatever their kind; only the list
  // itself is checked here.
  auto capabilities = security.list("capabilities");
  if (!capabilities) return std::unexpected(std::move(capabilities.error()));
  out.capabilities.assign((*capabilities)->begin(), (*capabilities)->end());

  auto headers = security.optional_object("headers");
  if (!headers) return std::unexpected(std::move(headers.error()));
  if (*headers != nullptr) out.headers = **headers;
  return out;
}

// Reads "app". Since a missing "security" is read as an empty section, its required "csp" makes a
// configuration without "app" or "app.security" fail.
std::expected<AppSection, std::string> read_config_app(const ConfigSection& app) {
  if (auto known = app.only({"windows", "security", "trayIcon", "macOSPrivateApi", "withGlobalPageInterface",
                             "enableGTKAppId"});
      !known) {
    return std::unexpected(std::move(known.error()));
  }
  AppSection out;
  auto windows = app.list("windows");
  if (!windows) return std::unexpected(std::move(windows.error()));
  // Only the kind of each item is checked; the keys inside a window object are not looked at here
  // and are copied unchanged, in list order.
  for (const json::value& window : **windows) {
    if (!window.is_object()) return std::unexpected(app.where("windows") + " must be a list of objects");
    out.windows.push_back(window.get_object());
  }
  auto security_section = app.section("security");
  if (!security_section) return std::unexpected(std::move(security_section.error()));
  auto security = read_config_security(*security_section);
  if (!security) return std::unexpected(std::move(security.error()));
  out.security = std::move(*security);

  auto tray = app.optional_object("trayIcon");
  if (!tray) return std::unexpected(std::move(tray.error()));
  if (*tray != nullptr) out.tray_icon = **tray;
  auto private_api = app.flag("macOSPrivateApi", false);
  if (!private_api) return std::unexpected(std::move(private_api.error()));
  out.macos_private_api = *private_api;
  // The only flag read here whose absence means true; the others default to false.
  auto global_interface = app.flag("withGlobalPageInterface", true);
  if (!global_interface) return std::unexpected(std::move(global_interface.error()));
  out.with_global_page_interface = *global_interface;
  auto gtk_app_id = app.flag("enableGTKAppId", false);
  if (!gtk_app_id) return std::unexpected(std::move(gtk_app_id.error()));
  out.enable_gtk_app_id = *gtk_app_id;
  return out;
}

// Reads "build". "devUrl" and "frontendDist" are required, while the remaining keys may be left
// out.
std::expected<BuildSection, std::string> read_config_build(const ConfigSection& build) {
  if (auto known = build.only({"devUrl", "frontendDist", "runner", "beforeDevCommand", "beforeBuildCommand",
                               "beforeBundleCommand", "features", "additionalWatchFolders",
                               "removeUnusedCommands"});
      !known) {
    return std::unexpected(std::move(known.error()));
  }
  BuildSection out;
  auto dev_url = build.text("devUrl");
  if (!dev_url) return std::unexpected(std::move(dev_url.error()));
  // The record keeps the parsed URL, so a text that is not an absolute URL fails here, with the
  // text and the parser's reason in the fault.
  auto parsed = runner::parse_url(*dev_url);
  if (!parsed) {
    return std::unexpected(build.where("devUrl") + ": \"" + *dev_url + "\" is not an absolute URL (" +
                           std::string(runner::url_error_text(parsed.error())) + ")");
  }
  out.dev_url = std::move(*parsed);
  auto dist = build.text("frontendDist");
  if (!dist) return std::unexpected(std::move(dist.error()));
  out.frontend_dist = std::move(*dist);

  // Pairs each key with the address of its field in `out`, so the four optional texts share one
  // read and one fault path. The list needs one common pair type, so a field of another type has
  // to be read separately.
  for (auto [key, field] : {std::pair{"runner", &out.runner}, std::pair{"beforeDevCommand", &out.before_dev_command},
                            std::pair{"beforeBuildCommand", &out.before_build_command},
                            std::pair{"beforeBundleCommand", &out.before_bundle_command}}) {
    auto value = build.optional_text(key);
    if (!value) return std::unexpected(std::move(value.error()));
    *field = std::move(*value);
  }
  auto features = build.texts("features");
  if (!features) return std::unexpected(std::move(features.error()));
  out.features = std::move(*features);
  auto watched = build.texts("additionalWatchFolders");
  if (!watched) return std::unexpected(std::move(watched.error()));
  out.additional_watch_folders = std::move(*watched);
  auto remove_unused = build.flag("removeUnusedCommands", false);
  if (!remove_unused) return std::unexpected(std::move(remove_unused.error()));
  out.remove_unused_commands = *remove_unused;
  return out;
}

// Walks nested objects key by key and answers null when a key is missing or a value on the way is
// not an object. The result points into `object` and lives no longer than it does.
const json::value* plugin_setting_at(const json::object& object, std::initializer_list<std::string_view> path) {
  const json::object* at = &object;
  const json::value* value = nullptr;
  for (const std::string_view key : path) {
    if (at == nullptr) return nullptr;
    value = at->if_contains(key);
    if (value == nullptr) return nullptr;
    // Null for a value that is not an object. That is fine for the last key, whose value may be of
    // any kind, and ends the walk in the next round otherwise: with "updater" set to 5, looking
    // for "endpoints" answers null.
    at = value->if_object();
  }
  return value;
}

}  // namespace

// Peels the text from the right: "1.2.3-rc.1+build-7" gives the build "build-7", then the
// pre-release "rc.1", then the numbers "1.2.3". Nothing is trimmed, so a leading "v" or a space is
// a fault.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  std::string_view rest = text;
  SemanticVersion version;
  // The plus is handled before the dash because build metadata may hold dashes: in "1.2.3+a-b" a
  // search for the dash first would cut the text in the wrong place. A second plus stays in the
  // metadata and is refused there as a bad character.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (auto checked = check_version_identifiers(text, version.build, "the build metadata", false); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    rest = rest.substr(0, plus);
  }
  // Cuts at the first dash, so later ones belong to the pre-release: "1.2.3-a-b" has the
  // pre-release "a-b".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(rest.substr(dash + 1));
    if (auto checked = check_version_identifiers(text, version.pre, "the pre-release", true); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    rest = rest.substr(0, dash);
  }
  const std::size_t first = rest.find('.');
  // Without a first dot the result stays npos; searching from first + 1 would wrap round to the
  // start of the text.
  const std::size_t second = first == std::string_view::npos ? first : rest.find('.', first + 1);
  if (second == std::string_view::npos || rest.find('.', second + 1) != std::string_view::npos) {
    return version_fault(text, "it needs exactly three numbers, major.minor.patch");
  }
  auto major = version_number(text, rest.substr(0, first), "the major version");
  if (!major) return std::unexpected(std::move(major.error()));
  // For "10.20.3" the dots are at 2 and 5, so the minor part starts at 3 and is 5 - 2 - 1 = 2
  // characters long: "20".
  auto minor = version_number(text, rest.substr(first + 1, second - first - 1), "the minor version");
  if (!minor) return std::unexpected(std::move(minor.error()));
  auto patch = version_number(text, rest.substr(second + 1), "the patch version");
  if (!patch) return std::unexpected(std::move(patch.error()));
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// Reads the whole record or answers the first fault; a half-filled record is never returned.
std::expected<ConfigRecord, std::string> read_config_record(std::string_view config_json) {
  // `parsed` owns the JSON that all the sections below point into, so it has to stay alive and
  // unchanged until the record is complete.
  auto parsed = ovik_kl::js::parse_json_object(config_json);
  if (!parsed) return std::unexpected("the configuration is not a JSON object: " + parsed.error());
  const ConfigSection top(*parsed, "");
  if (auto known = top.only({"$schema", "productName", "mainBinaryName", "version", "identifier", "app", "build",
                             "bundle", "plugins"});
      !known) {
    return std::unexpected(std::move(known.error()));
  }
  ConfigRecord record;
  auto schema = top.optional_text("$schema");
  if (!schema) return std::unexpected(std::move(schema.error()));
  record.schema = std::move(*schema);
  // These four are required texts. Apart from the version, their content is not checked, so an
  // empty one passes.
  for (auto [key, field] : {std::pair{"productName", &record.product_name},
                            std::pair{"mainBinaryName", &record.main_binary_name},
                            std::pair{"version", &record.version}, std::pair{"identifier", &record.identifier}}) {
    auto value = top.text(key);
    if (!value) return std::unexpected(std::move(value.error()));
    *field = std::move(*value);
  }
  // The version must parse here already, so a record never carries one the package
  // information could not read.
  if (auto version = parse_semantic_version(record.version); !version) {
    // Joins the key and the parser's reason, so the fault tells both where the text stands and
    // what is wrong with it.
    return std::unexpected(top.where("version") + ": " + version.error());
  }

  auto app_section = top.section("app");
  if (!app_section) return std::unexpected(std::move(app_section.error()));
  auto app = read_config_app(*app_section);
  if (!app) return std::unexpected(std::move(app.error()));
  record.app = std::move(*app);

  auto build_section = top.section("build");
  if (!build_section) return std::unexpected(std::move(build_section.error()));
  auto build = read_config_build(*build_section);
  if (!build) return std::unexpected(std::move(build.error()));
  record.build = std::move(*build);

  // May be missing, which leaves no icons; "icon" is the one key accepted in it.
  auto bundle = top.section("bundle");
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  if (auto known = bundle->only({"icon"}); !known) return std::unexpected(std::move(known.error()));
  auto icons = bundle->texts("icon");
  if (!icons) return std::unexpected(std::move(icons.error()));
  record.bundle.icons = std::move(*icons);

  // No only() check here: plugin settings of any name are accepted. The object is copied, as the
  // parsed JSON ends with this function, and a missing section gives an empty object.
  auto plugins = top.section("plugins");
  if (!plugins) return std::unexpected(std::move(plugins.error()));
  record.plugins = plugins->object();
  return record;
}

// Parses the version again because the record holds it as text. For a record from
// read_config_record this cannot fail; one filled by other means can still carry a version that
// does not parse.
std::expected<PackageInfo, std::string> package_info(const ConfigRecord& record) {
  auto version = parse_semantic_version(record.version);
  if (!version) return std::unexpected("the package version " + version.error());
  return PackageInfo{record.product_name, std::move(*version), std::string(kPackageAuthors),
                     std::string(kPackageDescription), std::string(kPackageSourceName)};
}

// Only the first endpoint counts: if it is not a text or not an absolute URL, the answer is none,
// even when a later one would do.
std::optional<std::string> updater_endpoint(const ConfigRecord& record) {
  const json::value* endpoints = plugin_setting_at(record.plugins, {"updater", "endpoints"});
  if (endpoints == nullptr || !endpoints->is_array() || endpoints->get_array().empty()) return std::nullopt;
  const json::value& first = endpoints->get_array().front();
  if (!first.is_string()) return std::nullopt;
  const std::string_view text = first.get_string();
  // The parse serves as a test only; the answer is the text as configured, not a rebuilt form of
  // the URL.
  if (!runner::parse_url(text)) return std::nullopt;
  return std::string(text);
}

// Never faults: a missing setting or one that is not a list gives no schemes, and items that are
// not texts are passed over, so ["a", 5, "b"] gives "a" and "b". Order and duplicates are kept.
std::vector<std::string> deep_link_schemes(const ConfigRecord& record) {
  std::vector<std::string> schemes;
  const json::value* list = plugin_setting_at(record.plugins, {"deep-link", "desktop", "schemes"});
  if (list == nullptr || !list->is_array()) return schemes;
  for (const json::value& scheme : list->get_array()) {
    if (scheme.is_string()) schemes.emplace_back(scheme.get_string());
  }
  return schemes;
}

}  // namespace zelto::webui
