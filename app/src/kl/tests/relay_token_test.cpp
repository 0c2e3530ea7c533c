/*
 * Holds decoding of unpadded base64url, reading of claims from a token and building of relay
 * headers to exact expected values. The first two tests walk tables of input and expected result,
 * where an empty optional means the input is refused. The shared token helper encodes each JSON
 * text as a payload, so a claims case can be written as plain JSON.
 */
#include "app/src/kl/relay_token.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/kl/tests/support/kl_test_support.hpp"

namespace zelto::kl {
namespace {

using testing::relay_token;

TEST(RelayToken, Base64UrlIsReadStrictly) {
  struct Case {
    std::string_view text;
    // An empty text decodes to an empty string, which is a success and differs from no value.
    std::optional<std::string> bytes;
  };
  // Two characters carry 12 bits for one byte, so four bits are left over and must be zero: "YQ"
  // ends in 0000 and gives "a", while "YR" ends in 0001 and is refused. Three characters leave two
  // bits: "YWI" ends in 00, "YWJ" in 01.
  const std::vector<Case> cases = {
      {"", std::string()},
      {"eyJ9", std::string("{\"}")},
      {"_-8", std::string("\xFF\xEF")},  // the URL-safe alphabet
      {"YQ", std::string("a")},
      {"YWI", std::string("ab")},
      {"YQ==", std::nullopt},  // padding is refused
      {"Y", std::nullopt},     // a lone character holds no byte
      {"YR", std::nullopt},    // trailing bits that are not zero
      {"YWJ", std::nullopt},
      {"a+b/", std::nullopt},  // the standard alphabet's characters
      {"YW\nI", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_base64url_unpadded(c.text), c.bytes) << c.text;
}

TEST(RelayToken, ClaimsAreReadOnlyFromARelayTokensPayload) {
  struct Case {
    std::string token;
    std::optional<RelayClaims> claims;
  };
  // An unusable "iat" only empties that field, but an unusable "exp" or "sub" or a different scope
  // refuses the whole token. 9223372036854775808 is one more than the signed 64-bit maximum.
  const std::vector<Case> cases = {
      {relay_token(R"({"scope":"ai-relay","sub":"acct-1","iat":1700000000,"exp":1700003600})"),
       RelayClaims{1700000000, "acct-1", 1700003600}},
      {relay_token(R"({"scope":"ai-relay","sub":"acct-1","exp":1700003600})"),
       RelayClaims{std::nullopt, "acct-1", 1700003600}},
      // A fractional or odd "iat" is no "iat"; negative times are integers too.
      {relay_token(R"({"scope":"ai-relay","sub":"a","iat":1.5,"exp":-5})"), RelayClaims{std::nullopt, "a", -5}},
      {relay_token(R"({"scope":"ai-relay","sub":"a","iat":"1","exp":9})"), RelayClaims{std::nullopt, "a", 9}},
      {relay_token(R"({"scope":"ai-relay","sub":"a","exp":1.5})"), std::nullopt},
      {relay_token(R"({"scope":"ai-relay","sub":"a","exp":9223372036854775808})"), std::nullopt},
      {relay_token(R"({"scope":"other","sub":"a","exp":9})"), std::nullopt},
      {relay_token(R"({"sub":"a","exp":9})"), std::nullopt},
      {relay_token(R"({"scope":"ai-relay","exp":9})"), std::nullopt},
      {relay_token(R"({"scope":"ai-relay","sub":7,"exp":9})"), std::nullopt},
      {relay_token(R"(["scope","ai-relay"])"), std::nullopt},
      {relay_token("not json"), std::nullopt},
      {"header.not*base64.sig", std::nullopt},
      {"sk-plain-key", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_relay_token_claims(c.token), c.claims) << c.token;

  // The payload runs to the end when there is no second dot.
  const std::string whole = relay_token(R"({"scope":"ai-relay","sub":"a","exp":9})");
  // Both dots are cut off: in "h.abc.s" they stand at 1 and 5, so three characters are taken from
  // index 2. The header "x" is itself no valid base64url, so this also shows that claims are read
  // whatever the header holds.
  const std::string payload_only = "x." + whole.substr(whole.find('.') + 1, whole.rfind('.') - whole.find('.') - 1);
  EXPECT_EQ(parse_relay_token_claims(payload_only), (RelayClaims{std::nullopt, "a", 9}));
}

TEST(RelayToken, TheRelaysBearerReplacesEveryAuthorizationHeader) {
  // Two spellings of the name go in and a single lowercase entry is expected, so the match must
  // ignore case.
  const ovik_kl::ai::ProviderHeaders sent = relay_headers(
      {{"content-type", "application/json"}, {"Authorization", "Bearer mine"}, {"x-a", "1"}, {"AUTHORIZATION", "b"}},
      "tok");
  EXPECT_EQ(sent, (ovik_kl::ai::ProviderHeaders{
                      {"content-type", "application/json"}, {"x-a", "1"}, {"authorization", "Bearer tok"}}));
}

}  // namespace
}  // namespace zelto::kl
