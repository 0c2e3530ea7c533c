// The application context's configuration record and package information, as built from
// the embedded app/config/zelto.conf.json, and the reader's refusals of a text that
// strays from the record.

#include "app/src/webui/app_configuration.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <boost/json/serialize.hpp>

#include "app/src/lib/app_configs.hpp"
#include "app/src/lib/version.hpp"
#include "app/src/webui/app_context.hpp"
#include "kl/js/json.hpp"

namespace zelto::webui {
namespace {

namespace json = boost::json;

// Standard padded base64, strictly: a length that is a multiple of four, the standard
// alphabet, "=" only at the end.
std::optional<std::string> decode_standard_base64(std::string_view text) {
  // The length and alphabet are checked by hand because EVP_DecodeBlock trims white space at
  // either end of its input, so it alone would accept texts that are not strict base64. Empty text
  // is refused too, which the callers see as a failed decode.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  const std::size_t outside =
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  // The first character outside the alphabet must be where the counted padding starts. "QQ==" has
  // padding 2 and its first "=" at 4 - 2 = 2, so it passes; "Q===" has it at 1 and "Q=Q=" has it
  // at 1 instead of 3, so both are refused. With no padding, a character outside the alphabet
  // cannot be at position size, so it is refused wherever it stands.
  if (outside != std::string_view::npos && outside != text.size() - padding) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int written =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts three bytes for each group of four characters and turns padding into
  // zero bytes, which have to be cut off. "QQ==" gives written = 3, and 3 - 2 leaves the one byte
  // "A".
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

// Reads a file of the source tree as raw bytes. A file that cannot be opened gives an empty text
// rather than an error here, so the caller's JSON parse is what reports it.
std::string source_text(std::string_view relative) {
  std::ifstream in(std::string(ZELTO_SOURCE_DIR) + "/" + std::string(relative), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AppConfiguration, TheContextCarriesTheConfiguredRecordAndPackage) {
  // Declared before the context because the context keeps a pointer to this set, as the pointer
  // comparison below shows; the set has to outlive it.
  const EmbeddedAssetSet no_assets;
  auto context = generate_context(no_assets, RawIcon{});
  ASSERT_TRUE(context.has_value()) << context.error();
  const ConfigRecord& config = context->config;
  EXPECT_EQ(config.schema, std::nullopt);
  EXPECT_EQ(config.product_name, "Zelto");
  EXPECT_EQ(config.main_binary_name, "quenthworks-zelto");
  EXPECT_EQ(config.version, "0.6.2");
  EXPECT_EQ(config.identifier, "works.quenth.zelto");
  EXPECT_EQ(context->assets, &no_assets);

  const PackageInfo& package = context->package;
  EXPECT_EQ(package.name, "Zelto");
  // The package holds the version as parsed numbers with separate pre-release and build texts,
  // while the configuration record above keeps it as text.
  EXPECT_EQ(package.version, (SemanticVersion{0, 6, 2, "", ""}));
  EXPECT_EQ(package.authors, "QuenthWorks");
  EXPECT_EQ(package.description, "Your projects, commitments and people, from your own mail");
  EXPECT_EQ(package.crate_name, "app");

  const AppSection& app = config.app;
  EXPECT_TRUE(app.windows.empty());
  EXPECT_EQ(app.tray_icon, std::nullopt);
  EXPECT_FALSE(app.macos_private_api);
  EXPECT_TRUE(app.with_global_page_interface);
  EXPECT_FALSE(app.enable_gtk_app_id);
  const SecurityConfig& security = app.security;
  EXPECT_EQ(security.dev_csp, std::nullopt);
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_FALSE(security.dangerous_disable_asset_csp_modification);
  EXPECT_FALSE(security.asset_protocol.enabled);
  EXPECT_TRUE(security.asset_protocol.scope.empty());
  EXPECT_EQ(security.pattern, "brownfield");
  EXPECT_TRUE(security.capabilities.empty());
  EXPECT_EQ(security.headers, std::nullopt);

  const BuildSection& build = config.build;
  EXPECT_EQ(build.dev_url.href(), "http://127.0.0.1:5173/");
  EXPECT_EQ(build.frontend_dist, "app/ui/dist");
  EXPECT_EQ(build.runner, std::nullopt);
  EXPECT_EQ(build.before_dev_command, std::nullopt);
  EXPECT_EQ(build.before_build_command, std::nullopt);
  EXPECT_EQ(build.before_bundle_command, std::nullopt);
  EXPECT_TRUE(build.features.empty());
  EXPECT_TRUE(build.additional_watch_folders.empty());
  EXPECT_FALSE(build.remove_unused_commands);

  // Comparing whole vectors pins the order and the count of the icons as well as their names.
  EXPECT_EQ(config.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico", "icons/Assets.car"}));
}

TEST(AppConfiguration, ThePolicyHoldsTenInlineDirectivesAndOnlyConnectSrcNamesAnEndpoint) {
  auto record = read_config_record(lib::production_app_config());
  ASSERT_TRUE(record.has_value()) << record.error();
  const CspDirectives& csp = record->app.security.csp;
  EXPECT_EQ(csp, (CspDirectives{{"base-uri", "'self'"},
                                {"connect-src", "'self' zelto-ipc: http://ipc.localhost"},
                                {"default-src", "'self'"},
                                {"font-src", "'self' data:"},
                                {"form-action", "'self'"},
                                {"frame-ancestors", "'none'"},
                                {"img-src", "'self' data:"},
                                {"object-src", "'none'"},
                                {"script-src", "'self'"},
                                {"style-src", "'self' 'unsafe-inline'"}}));
  // The table above already fixes the exact texts; this second pass states the property on its
  // own. If someone widens a directive and edits the table to match, the test still fails until
  // the new source is accounted for here.
  const std::set<std::string, std::less<>> keywords{"'self'", "'none'", "'unsafe-inline'", "data:"};
  std::set<std::string> naming_more;
  for (const auto& [name, sources] : csp) {
    // Sources are split at white space and looked up whole. For connect-src the words are 'self',
    // which is a keyword, and two that are not; both insert the same name, and the set keeps it
    // once.
    std::istringstream words(sources);
    for (std::string word; words >> word;) {
      if (!keywords.contains(word)) naming_more.insert(name);
    }
  }
  EXPECT_EQ(naming_more, std::set<std::string>{"connect-src"});
}

// The update endpoint and key come from the build: the tree's own build names neither,
// so its updater makes no request; a build that names them carries one https endpoint
// and a minisign key.
TEST(AppConfiguration, PluginSettingsNameTheDeepLinkSchemeAndOneSignedUpdateEndpoint) {
  auto record = read_config_record(lib::production_app_config());
  ASSERT_TRUE(record.has_value()) << record.error();
  std::vector<std::string> plugin_names;
  // The keys are gathered in the order the object holds them, so the comparison checks order as
  // well as names.
  for (const auto& entry : record->plugins) plugin_names.emplace_back(entry.key());
  EXPECT_EQ(plugin_names, (std::vector<std::string>{"deep-link", "updater"}));
  EXPECT_EQ(deep_link_schemes(*record), std::vector<std::string>{"zelto"});

  const json::object& updater = record->plugins.at("updater").as_object();
  EXPECT_EQ(updater.at("requireSignedVersion"), json::value(true));
  // The return ends the test for a build without an endpoint, since everything after it needs one
  // to parse and a key to decode.
  if (updater.at("endpoints").as_array().empty()) {
    EXPECT_EQ(updater_endpoint(*record), std::nullopt);
    EXPECT_EQ(updater.at("pubkey"), json::value(""));
    return;
  }
  EXPECT_EQ(updater.at("endpoints").as_array().size(), 1u);
  const auto endpoint = updater_endpoint(*record);
  ASSERT_TRUE(endpoint.has_value());
  const auto url = runner::parse_url(*endpoint);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  // The endpoint must already be written the way the URL parser writes it back, so text and parsed
  // form can be used interchangeably.
  EXPECT_EQ(url->href(), *endpoint);

  // The public key: the two-line minisign key text (comment line, key line with the
  // signature algorithm "Ed", an 8-byte key id and a 32-byte key), base64-encoded.
  const std::string_view pubkey = updater.at("pubkey").as_string();
  // 152 characters are 38 groups of four, so the decoded text has 112 to 114 bytes, depending on
  // the padding.
  EXPECT_EQ(pubkey.size(), 152u);
  const auto key_text = decode_standard_base64(pubkey);
  ASSERT_TRUE(key_text.has_value());
  ASSERT_TRUE(key_text->ends_with("\n"));
  const std::size_t first_end = key_text->find('\n');
  const std::string comment = key_text->substr(0, first_end);
  // The length leaves out the comment line, its newline and the final newline. For "c\nk\n" the
  // size is 4 and first_end is 1, so 4 - 1 - 2 = 1 character is taken from position 2: "k". If the
  // text had a single newline, at its end, the key line would be empty and its decoding would fail
  // below.
  const std::string key_line = key_text->substr(first_end + 1, key_text->size() - first_end - 2);
  EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
  // A third line would leave a newline inside the key line.
  EXPECT_EQ(key_line.find('\n'), std::string::npos);
  const auto key = decode_standard_base64(key_line);
  ASSERT_TRUE(key.has_value()) << key_line;
  // 2 + 8 + 32 = 42 bytes, which base64 writes as 56 characters without padding.
  EXPECT_EQ(key->size(), 42u);
  EXPECT_TRUE(key->starts_with("Ed"));
}

// The release constant is the common reference: the configuration and the page's package.json are
// each compared with it, so a version change has to reach all three together.
TEST(AppConfiguration, OneVersionInTheProgramTheConfigurationAndThePage) {
  auto record = read_config_record(lib::production_app_config());
  ASSERT_TRUE(record.has_value()) << record.error();
  auto page_package = ovik_kl::js::parse_json_object(source_text("app/ui/package.json"));
  ASSERT_TRUE(page_package.has_value()) << page_package.error();
  EXPECT_EQ(record->version, lib::kReleaseVersion);
  EXPECT_EQ(page_package->at("version"), json::value(lib::kReleaseVersion));
}

TEST(AppConfiguration, AnUpdaterEndpointMustBeAnAbsoluteUrlText) {
  struct Case {
    const char* endpoints;
    std::optional<std::string> expected;
  };
  // The first entry wins when there are several. A relative path, an entry that is not text, an
  // empty array and a bare text in place of the array each give no endpoint rather than an error.
  const Case cases[] = {
      {R"(["https://downloads.example/u.json", "https://other.example/"])", "https://downloads.example/u.json"},
      {R"(["/downloads/zelto/update.json"])", std::nullopt},
      {R"([7])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("https://downloads.example/u.json")", std::nullopt},
  };
  for (const Case& one : cases) {
    ConfigRecord record;
    // The record is filled directly instead of through read_config_record, so updater_endpoint has
    // to cope with these shapes itself.
    record.plugins["updater"] = json::object{{"endpoints", *ovik_kl::js::parse_json(one.endpoints)}};
    EXPECT_EQ(updater_endpoint(record), one.expected) << one.endpoints;
  }
  // A record with no "updater" entry at all takes the same no-endpoint result.
  EXPECT_EQ(updater_endpoint(ConfigRecord{}), std::nullopt);
}

// The real configuration with one change, as text.
std::string changed_config(const std::function<void(json::object&)>& change) {
  // The change is made on the parsed object and written back to text, so the reader under test
  // goes through its whole path from text. The check below is an EXPECT because gtest's ASSERT
  // macros can be used only in functions returning void.
  auto config = ovik_kl::js::parse_json_object(lib::production_app_config());
  EXPECT_TRUE(config.has_value());
  change(*config);
  return json::serialize(*config);
}

TEST(AppConfiguration, ATextThatStraysFromTheRecordIsRefusedWithTheKeyNamed) {
  struct Case {
    std::function<void(json::object&)> change;
    std::string error;
  };
  // The explicit reference return type matters: with plain deduction the lambda would return a
  // copy, and the changes would be lost.
  const auto security = [](json::object& config) -> json::object& {
    return config.at("app").as_object().at("security").as_object();
  };
  // Parent objects are reached with at(), which throws if the configuration no longer has them,
  // while the last key is often set with [], which also adds a key that is absent, such as
  // "resources". The expected errors give the full dotted path and, for a wrong type, the kind
  // that was found.
  const std::vector<Case> cases = {
      {[](json::object& c) { c.at("bundle").as_object()["resources"] = json::array{"gate.config.json"}; },
       R"(configuration key "bundle.resources" is not part of the configuration record)"},
      {[&](json::object& c) { security(c)["csp"].as_object()["default-src"] = json::array{"'self'"}; },
       R"(configuration key "app.security.csp.default-src" must be one inline text of sources, not an array)"},
      {[&](json::object& c) { security(c)["devCsp"] = json::object{{"script-src", 1}}; },
       R"(configuration key "app.security.devCsp.script-src" must be one inline text of sources, not a number)"},
      {[&](json::object& c) { security(c)["pattern"] = "isolation"; },
       R"(configuration key "app.security.pattern" must be "brownfield", the only pattern the shell has)"},
      {[](json::object& c) { c.at("build").as_object()["devUrl"] = "/dev"; },
       R"(configuration key "build.devUrl": "/dev" is not an absolute URL (relative URL without a base))"},
      {[](json::object& c) { c["version"] = "0.6"; },
       R"(configuration key "version": "0.6" is not a semantic version: )"
       "it needs exactly three numbers, major.minor.patch"},
      {[](json::object& c) { c.erase("identifier"); }, R"(configuration key "identifier" is missing)"},
      {[](json::object& c) { c.at("app").as_object()["withGlobalPageInterface"] = "yes"; },
       R"(configuration key "app.withGlobalPageInterface" must be true or false)"},
  };
  for (const Case& one : cases) {
    // Each case parses the configuration afresh, so one change does not carry over into the next.
    auto record = read_config_record(changed_config(one.change));
    ASSERT_FALSE(record.has_value()) << one.error;
    EXPECT_EQ(record.error(), one.error);
  }
  // The unchanged text reads.
  EXPECT_TRUE(read_config_record(changed_config([](json::object&) {})).has_value());
}

TEST(SemanticVersion, ReadsTheStandardFormAndNamesWhatIsWrong) {
  struct Case {
    std::string_view text;
    std::expected<SemanticVersion, std::string> expected;
  };
  // Builds the whole expected message, with the refused text quoted in front of the reason, so the
  // cases below state the reason alone.
  const auto fault = [](std::string_view text, std::string_view why) {
    return std::unexpected("\"" + std::string(text) + "\" is not a semantic version: " + std::string(why));
  };
  // Some pairs mark where the rules part: "05" is accepted in build metadata, but "01" is refused
  // in a pre-release. Only the first hyphen starts the pre-release, so "x-y.0" stays whole.
  // 18446744073709551616 is 2^64, one more than a 64-bit number holds. "0.6." has three parts with
  // the last one empty, so it is faulted for its patch version and not for the count.
  const Case cases[] = {
      {"0.6.2", SemanticVersion{0, 6, 2, "", ""}},
      {"10.20.30", SemanticVersion{10, 20, 30, "", ""}},
      {"1.0.0-rc.1+build.05", SemanticVersion{1, 0, 0, "rc.1", "build.05"}},
      {"1.0.0-x-y.0", SemanticVersion{1, 0, 0, "x-y.0", ""}},
      {"0.6", fault("0.6", "it needs exactly three numbers, major.minor.patch")},
      {"0.6.2.1", fault("0.6.2.1", "it needs exactly three numbers, major.minor.patch")},
      {"01.6.2", fault("01.6.2", "the major version has a leading zero")},
      {"0.x.2", fault("0.x.2", "the minor version is not a number")},
      {"0.6.", fault("0.6.", "the patch version is not a number")},
      {"18446744073709551616.0.0", fault("18446744073709551616.0.0", "the major version is too large")},
      {"0.6.2-", fault("0.6.2-", "the pre-release has an empty identifier")},
      {"0.6.2-rc.01", fault("0.6.2-rc.01", "the pre-release has a number with a leading zero")},
      {"0.6.2+b_1", fault("0.6.2+b_1", "the build metadata may hold only ASCII letters, digits, '-' and '.'")},
      {" 0.6.2", fault(" 0.6.2", "the major version is not a number")},
  };
  for (const Case& one : cases) EXPECT_EQ(parse_semantic_version(one.text), one.expected) << one.text;
}

}  // namespace
}  // namespace zelto::webui
