// The update facility's pure parts: base64, the progress counter, the manifest's release
// entry, the configuration's settings, and the minisign checks against signatures that
// Debian's minisign makes at test time.

#include "app/src/updater/update_facility.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/src/lib/app_configs.hpp"
#include "app/src/updater/tests/minisign_fixture.hpp"

namespace zelto::updater::facility_tests {
namespace {

using testing::MinisignKeyPair;
using testing::release_comment;
using testing::SignatureForm;

// Dereferences the parse result without a check, so the text must be a full version such as 1.5.0.
// Anything parse_version_text turns down would be undefined behaviour here, not a test failure.
Version v(std::string_view text) { return *parse_version_text(text); }

// Makes a view, not a copy: the span points into the caller's characters and is good for as long
// as they are.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(UpdateFacilityBase64, ReadsStrictStandardBase64Only) {
  struct Case {
    std::string_view text;
    std::optional<std::string> decoded;
  };
  // In the trailing bits case, the 9 of "bG9=" is value 61, binary 111101. One pad leaves 16 of 18
  // bits in use, so the low 01 is left over and the text is refused, while 8 is 60, 111100, and
  // reads as hello. White space is dropped at the ends but refused inside the text.
  const std::vector<Case> cases = {
      {"aGVsbG8=", "hello"},   {"aGVsbA==", "hell"},       {"aGk+Pz8/", "hi>???"}, {"", ""},
      {" aGk=\n", "hi"},       {"aGVsbG8", std::nullopt},  {"aGVsbA=", std::nullopt},
      {"\u00a0\vaGk=\f\u2003", "hi"},  // Unicode white space around the text
      {"aGk-Pz8_", std::nullopt},  // the URL-safe letters are not standard base64
      {"aGVsbG9=", std::nullopt},  // trailing bits that are not zero
      {"aG=sbA==", std::nullopt},  {"aGVs bA==", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_base64(c.text), c.decoded) << c.text;
}

// Feeds the chunks to one counter and keeps the percents it hands back. A chunk that brings no
// report leaves no entry, so the length of the result is the number of reports.
std::vector<int> reports(std::optional<std::uint64_t> total, const std::vector<std::uint64_t>& chunks) {
  DownloadProgressCounter counter(total);
  std::vector<int> out;
  for (const std::uint64_t chunk : chunks) {
    if (auto percent = counter.add(chunk)) out.push_back(*percent);
  }
  return out;
}

TEST(UpdateFacilityProgress, ReportsOnlyWhenTheWholePercentChanges) {
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> total;
    std::vector<std::uint64_t> chunks;
    std::vector<int> expected;
  };
  // Percents round down and the running sum is capped. With a total of 200, the sums 1, 151 and
  // 200 give 0, 75 and 100. With a total of 50, the sum 20 gives 40, 220 is held at 100, and 227
  // is still 100 and so stays silent.
  const std::vector<Case> cases = {
      {"no total: 0 once, at the first chunk", std::nullopt, {10, 10, 10}, {0}},
      {"a zero total counts as none", 0, {5, 5}, {0}},
      {"two chunks within one percent", 1000, {3, 3}, {0}},
      {"a body longer than announced stays at 100", 50, {20, 200, 7}, {40, 100}},
      {"a jump over several percents reports once", 200, {1, 150, 49}, {0, 75, 100}},
      {"an empty first chunk still reports", 100, {0, 1}, {0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(reports(c.total, c.chunks), c.expected) << c.name;

  // Every percent from 0 to 100 once: 10,000 chunks give 101 reports, in rising order.
  const auto many = reports(10'000, std::vector<std::uint64_t>(10'000, 1));
  // Chunk 1 reports 0, chunk 100 reports 1 and chunk 10,000 reports 100. The count together with
  // the comparison by index rules out gaps, repeats and a wrong order.
  ASSERT_EQ(many.size(), 101u);
  for (std::size_t i = 0; i < many.size(); ++i) EXPECT_EQ(many[i], static_cast<int>(i));

  // No overflow near the top of the range.
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  // The sums come to just under 50, just under 75 and, two bytes short of the total, just under
  // 100 percent, hence 49, 74 and 99. Multiplying such a sum by 100 in 64 bits would wrap around
  // and give a wrong percent.
  EXPECT_EQ(reports(kTop, {kTop / 2, kTop / 4, kTop / 4}), (std::vector<int>{49, 74, 99}));
}

TEST(UpdateFacilityProgress, ContentLengthIsDigitsAboveZero) {
  EXPECT_EQ(content_length_total("1234"), 1234u);
  EXPECT_EQ(content_length_total("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // The last text is one above the largest 64-bit value and has to be refused, not wrapped to 0.
  // Signs, spaces and exponents are refused too, though a lenient number parser would take some of
  // them.
  for (std::string_view bad : {"", "0", "+5", " 5", "5 ", "1e3", "-1", "18446744073709551616"}) {
    EXPECT_EQ(content_length_total(bad), std::nullopt) << bad;
  }
}

TEST(UpdateFacilityManifest, ReadsThisPlatformsEntry) {
  const std::string manifest = R"({"version":"v1.5.0","notes":"Fixes","pub_date":"2025-12-01T00:00:00Z",
    "min_version":"1.0.0","check_interval_minutes":60,
    "platforms":{"linux-x86_64":{"url":"https://x/a.AppImage","signature":"c2ln"},
                 "linux-aarch64":{"url":"https://x/b.AppImage","signature":"c2lo"}}})";
  // The wanted entry is the second of the two, so a reader that took the first would return
  // a.AppImage and fail.
  auto release = read_release(manifest, kPlatformLinuxAarch64);
  ASSERT_TRUE(release) << release.error().message;
  // The release keeps the version twice: the text as the manifest writes it, with its v, and the
  // parsed value without it.
  EXPECT_EQ(*release, (ReleaseEntry{"v1.5.0", v("1.5.0"), "Fixes", "2025-12-01T00:00:00Z", "https://x/b.AppImage",
                                    "c2lo"}));

  struct Case {
    std::string manifest;
    std::string message;
  };
  // The rows follow the order of the checks: object, version, platforms, platform entry, url,
  // signature. The row with version 1.5 lacks platforms as well, yet the version is what gets
  // reported. A signature of the wrong type, 7, counts as none.
  const std::vector<Case> faults = {
      {"[1]", "the update manifest is no JSON object"},
      {R"({"version":"1.5"})", "the update manifest's version 1.5 is no version"},
      {R"({"notes":"x"})", "the update manifest names no version"},
      {R"({"version":"1.5.0"})", "the update manifest has no platforms"},
      {R"({"version":"1.5.0","platforms":{"linux-aarch64":{}}})", "the update manifest has no package for linux-x86_64"},
      {R"({"version":"1.5.0","platforms":{"linux-x86_64":{"signature":"c2ln"}}})",
       "the update manifest's linux-x86_64 entry has no url"},
      {R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":"https://x","signature":7}}})",
       "the update manifest's linux-x86_64 entry has no signature"},
  };
  for (const Case& c : faults) {
    auto read = read_release(c.manifest, kPlatformLinuxX86_64);
    ASSERT_FALSE(read) << c.manifest;
    EXPECT_EQ(read.error(), (FacilityError{FacilityErrorKind::other, c.message})) << c.manifest;
  }
}

// The delivered configuration asks for signed versions, and its key, where the build
// names one, is a minisign key the facility reads; the tree's own build names none.
TEST(UpdateFacilitySettings, TheDeliveredConfigurationReads) {
  const auto config = boost::json::parse(lib::production_app_config()).as_object();
  const FacilitySettings settings = facility_settings(config.at("plugins").as_object());
  EXPECT_TRUE(settings.require_signed_version);
  EXPECT_FALSE(settings.allow_insecure_transport);
  if (!settings.pubkey.empty()) {
    auto key = read_minisign_key(settings.pubkey);
    EXPECT_TRUE(key) << key.error().message;
  }

  const auto plugins = boost::json::parse(
      R"({"updater":{"pubkey":7,"requireSignedVersion":"yes","dangerousInsecureTransportProtocol":true}})");
  // Values of the wrong type raise no error: the number 7 reads as an empty key and the string
  // "yes" as false. Code that adds a setting has to keep to this, or a mistyped value would change
  // what the other settings read as.
  EXPECT_EQ(facility_settings(plugins.as_object()), (FacilitySettings{"", false, true}));
}

class UpdateFacilitySignature : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so its tests share the two pairs. Two are needed because the
  // wrong-key case must sign with a key whose id differs from the expected one.
  static void SetUpTestSuite() {
    key_ = new MinisignKeyPair();
    other_ = new MinisignKeyPair();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }

  // Both checks as the download makes them: the comment first, then the package.
  static std::expected<void, FacilityError> check(std::string_view package, const std::string& signature_base64,
                                                  std::string_view release = "1.5.0", bool require_version = true) {
    // Each step hands its error on unchanged, which lets the tests compare the exact message of
    // the step that failed.
    auto key = read_minisign_key(key_->pubkey_base64());
    if (!key) return std::unexpected(key.error());
    auto signature = read_minisign_signature(signature_base64);
    if (!signature) return std::unexpected(signature.error());
    // A bad comment or a wrong version ends the check here, before any package byte is hashed.
    if (auto checked = check_signature_comment(*key, *signature, v(release), require_version); !checked) return checked;
    // The prehashed form signs the BLAKE2b-512 digest of the package, the legacy form the package
    // bytes themselves. Handing the wrong one of the two to check_package_signature would make a
    // good signature fail.
    if (signature->prehashed) {
      Blake2b512 digest;
      // Fed in two pieces, as a download feeds it.
      digest.update(bytes_of(package.substr(0, package.size() / 2)));
      digest.update(bytes_of(package.substr(package.size() / 2)));
      const auto hashed = digest.finish();
      return check_package_signature(*key, *signature, hashed);
    }
    return check_package_signature(*key, *signature, bytes_of(package));
  }

  // Static because the suite's set-up and check() are static and have no fixture object. The suite
  // owns both pairs, and they are null until SetUpTestSuite has run.
  static inline MinisignKeyPair* key_ = nullptr;
  static inline MinisignKeyPair* other_ = nullptr;
};

TEST_F(UpdateFacilitySignature, BothFormsVerifyAndEveryFaultIsASignatureError) {
  const std::string package = "the new AppImage's bytes\n" + std::string(5000, 'z');
  const std::string comment = release_comment("1.5.0");

  auto prehashed = read_minisign_signature(key_->sign(package, comment, SignatureForm::prehashed));
  ASSERT_TRUE(prehashed);
  EXPECT_TRUE(prehashed->prehashed);
  EXPECT_EQ(prehashed->trusted_comment, comment);
  EXPECT_TRUE(check(package, key_->sign(package, comment, SignatureForm::prehashed)));
  auto legacy = read_minisign_signature(key_->sign(package, comment, SignatureForm::legacy));
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(legacy->prehashed);
  EXPECT_TRUE(check(package, key_->sign(package, comment, SignatureForm::legacy)));
  // Without a required version, a comment that names none passes.
  EXPECT_TRUE(check(package, key_->sign(package, "timestamp:1"), "1.5.0", false));

  // A trusted comment changed after signing: the global signature no longer covers it.
  std::string edited = key_->sign_text(package, comment);
  // 13 is the length of "version:1.5.0", so the edit swaps one digit and leaves the rest of the
  // signature text as it was. If the comment lacked that field, find would give npos and replace
  // would throw.
  edited.replace(edited.find("version:1.5.0"), 13, "version:1.6.0");

  auto other_key = read_minisign_key(other_->pubkey_base64());
  ASSERT_TRUE(other_key);
  const std::string other_id = key_id_text(other_key->key_id);
  const std::string own_id = key_id_text(read_minisign_key(key_->pubkey_base64())->key_id);

  struct Case {
    std::string name;
    std::string package;
    std::string signature;
    std::string message;
  };
  // The rows run with check()'s defaults, release 1.5.0 and a required version. In the row for
  // another version the signature itself is genuine; it is refused because its comment names
  // 1.4.0, so an old signed package cannot pass as the new release.
  const std::vector<Case> cases = {
      {"another key", package, other_->sign(package, comment),
       "the package was signed with another key (key id " + other_id + ", expected " + own_id + ")"},
      {"another package, prehashed", package + "!", key_->sign(package, comment), "the package's signature does not verify"},
      {"another package, legacy", package + "!", key_->sign(package, comment, SignatureForm::legacy),
       "the package's signature does not verify"},
      {"another version", package, key_->sign(package, release_comment("1.4.0")),
       "the signature names version 1.4.0, but the release is 1.5.0"},
      {"no version", package, key_->sign(package, "timestamp:1\tfile:Zelto.AppImage"), "the signature names no version"},
      {"an edited trusted comment", package, testing::encode_base64(edited),
       "the signature's trusted comment does not verify"},
      {"not base64", package, "not base64!", "the package signature is not valid base64"},
      {"no minisign text", package, testing::encode_base64("hello\n"), "the package signature is not a minisign signature"},
  };
  for (const Case& c : cases) {
    auto checked = check(c.package, c.signature);
    ASSERT_FALSE(checked) << c.name;
    // The kind is signature even where the text could not be decoded at all, so callers need not
    // tell an unreadable signature from a false one.
    EXPECT_EQ(checked.error(), (FacilityError{FacilityErrorKind::signature, c.message})) << c.name;
  }
}

TEST(UpdateFacilitySignatureText, VersionIsOneTabSeparatedField) {
  EXPECT_EQ(signed_version("timestamp:1\tfile:x\tversion:1.2.0"), "1.2.0");
  EXPECT_EQ(signed_version("version:1.0.0\tfile:x"), "1.0.0");
  // The field must begin with "version:". Here the tab-separated field begins with "file:", and in
  // the next line a space does not start a new field, so neither names a version.
  EXPECT_EQ(signed_version("file:version:1.0.0"), std::nullopt);
  EXPECT_EQ(signed_version("timestamp:1 version:1.0.0"), std::nullopt);
  EXPECT_EQ(signed_version(""), std::nullopt);
}

TEST(UpdateFacilitySetUp, RefusesAnInsecureEndpointUnlessAllowed) {
  FacilityOptions options;
  options.endpoint = "http://downloads.example/update.json";
  auto refused = UpdateFacility::set_up(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (FacilityError{FacilityErrorKind::other, std::string(kInsecureEndpointText)}));
  // The endpoint stays the same and just the flag changes, which ties the refusal above to the
  // plain http scheme.
  options.settings.allow_insecure_transport = true;
  EXPECT_TRUE(UpdateFacility::set_up(options));
  options.endpoint = "https://downloads.example/update.json";
  options.settings.allow_insecure_transport = false;
  EXPECT_TRUE(UpdateFacility::set_up(options));
}

}  // namespace
}  // namespace zelto::updater::facility_tests
