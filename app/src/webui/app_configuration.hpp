#pragma once
// The configuration record of the desktop program and its package information: fixed
// values compiled into the program (read from the embedded app/config/zelto.conf.json
// once at start), read-only for the life of the process.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "app/src/webui/csp.hpp"
#include "connectors/runner/platform/url.hpp"

namespace zelto::webui {

/// A semantic version: major.minor.patch, an optional pre-release after "-" and optional
/// build metadata after "+" (both kept as their dot-separated text).
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

/// Reads "0.6.2", "1.0.0-rc.1+build.5", ...; numbers without leading zeros, identifiers
/// of ASCII letters, digits and "-". The error names the text and what is wrong with it.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct AssetProtocolConfig {
  bool enabled = false;
  /// The file paths the asset protocol may serve.
  std::vector<std::string> scope;
};

struct SecurityConfig {
  /// The page's policy: directive name -> sources, each one inline text.
  CspDirectives csp;
  /// The policy used in development instead; none in this program.
  std::optional<CspDirectives> dev_csp;
  /// Whether the shell adds a prototype-freezing script to every page.
  bool freeze_prototype = false;
  /// Whether the shell must leave the served pages' policy as it is (no hashes added).
  bool dangerous_disable_asset_csp_modification = false;
  AssetProtocolConfig asset_protocol;
  /// "brownfield": the page talks to the shell directly, no isolation frame.
  std::string pattern = "brownfield";
  /// Capabilities written into the record; none (the resolved page capability decides).
  std::vector<boost::json::value> capabilities;
  /// Extra response headers of the served pages; none.
  std::optional<boost::json::object> headers;
};

struct AppSection {
  /// Windows made from the record; none (the main window is made in code at setup).
  std::vector<boost::json::object> windows;
  SecurityConfig security;
  /// A tray icon made from the record; none (made in code).
  std::optional<boost::json::object> tray_icon;
  bool macos_private_api = false;
  /// Whether the shell puts its page interface (the global page scripts) into every page.
  bool with_global_page_interface = true;
  /// Whether the shell registers the identifier as the GTK application id.
  bool enable_gtk_app_id = false;
};

struct BuildSection {
  /// The development page's address, parsed as an absolute URL.
  runner::Url dev_url;
  /// The built page's folder, relative to the source folder; it is embedded at build time.
  std::string frontend_dist;
  std::optional<std::string> runner;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::vector<std::string> features;
  std::vector<std::string> additional_watch_folders;
  /// Whether the build drops commands that no capability allows.
  bool remove_unused_commands = false;
};

struct BundleSection {
  /// The icon files, relative to the source folder, in their packaging order.
  std::vector<std::string> icons;
};

struct ConfigRecord {
  std::optional<std::string> schema;
  std::string product_name;
  std::string main_binary_name;
  /// The version as text ("0.6.2"); `PackageInfo` holds it parsed.
  std::string version;
  std::string identifier;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  /// Plug-in name -> its settings, keys in the order the file gives them.
  boost::json::object plugins;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  /// The source package's name.
  std::string crate_name;
};

/// Reads the configuration text. Every key of the text must be one the record carries
/// (a key the record lacks would be a setting that silently does nothing), and the two
/// parsed values, the development address and the version, must parse. The error names
/// the key and the fault.
std::expected<ConfigRecord, std::string> read_config_record(std::string_view config_json);

/// The package information beside the record: the product name, the version parsed as a
/// semantic version, and the package's fixed author, description and source name.
std::expected<PackageInfo, std::string> package_info(const ConfigRecord& record);

/// The first "updater" endpoint when it is text that parses as an absolute URL.
std::optional<std::string> updater_endpoint(const ConfigRecord& record);

/// The configuration's deep-link schemes ("deep-link" / "desktop" / "schemes").
std::vector<std::string> deep_link_schemes(const ConfigRecord& record);

}  // namespace zelto::webui
