/*
 * Checks how a stored credential becomes a request header, which bytes a header value may hold,
 * and when a credential counts as having a token. The main table parses each credential from JSON,
 * applies it to a copy of the same page headers, and compares either the resulting list or the
 * error text.
 */
#include "app/src/net/credential_header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

namespace zelto::net {
namespace {

// Keeps list order and the spelling of names, so a comparison also notices a moved, renamed or
// duplicated header.
std::string headers_text(const runner::HttpHeaders& headers) {
  std::string text;
  for (const auto& [name, value] : headers) text += name + ": " + value + "\n";
  return text;
}

TEST(CredentialHeader, PutsABearerCredentialOrNamesWhyItCannot) {
  struct Case {
    std::string credential;
    std::string expected;
  };
  // Every case starts from the same page headers.
  const runner::HttpHeaders page = {{"Accept", "*/*"}, {"X-Api-Key", "page"}, {"authorization", "page"}};
  // A replaced header is matched without regard to case and the new one goes to the end, so the
  // page's "authorization" disappears and "Authorization" comes last. An empty scheme gives the
  // bare token with no blank before it, and an empty token changes nothing yet is no error. A kind
  // that is missing or not a text is reported as "".
  const std::vector<Case> cases = {
      {R"({"kind":"bearer","token":"t"})", "Accept: */*\nX-Api-Key: page\nAuthorization: Bearer t\n"},
      {R"({"kind":"bearer","token":"k","header":"x-api-key","scheme":""})",
       "Accept: */*\nauthorization: page\nx-api-key: k\n"},
      {R"({"kind":"bearer","token":"t","scheme":"Token"})", "Accept: */*\nX-Api-Key: page\nAuthorization: Token t\n"},
      {R"({"kind":"bearer","token":""})", "Accept: */*\nX-Api-Key: page\nauthorization: page\n"},
      {R"({"kind":"bearer","token":"t\u00e9\tx"})", "Accept: */*\nX-Api-Key: page\nAuthorization: Bearer t\u00e9\tx\n"},
      {R"({"kind":"basic","token":"t"})", R"(unsupported_credential: kind "basic" (bearer is the only shape today; #248))"},
      {R"({"token":"t"})", R"(unsupported_credential: kind "" (bearer is the only shape today; #248))"},
      {R"({"kind":7,"token":"t"})", R"(unsupported_credential: kind "" (bearer is the only shape today; #248))"},
      {R"("bearer")", R"(unsupported_credential: kind "" (bearer is the only shape today; #248))"},
      {R"({"kind":"Bearer\n","token":"t"})", R"(unsupported_credential: kind "Bearer\n" (bearer is the only shape today; #248))"},
      {R"({"kind":"bearer"})", "unsupported_credential: bearer credential missing token"},
      {R"({"kind":"bearer","token":42})", "unsupported_credential: bearer credential missing token"},
      {R"({"kind":"bearer","token":"t","header":"x api"})", R"(unsupported_credential: invalid header name "x api")"},
      {R"({"kind":"bearer","token":"t","header":""})", R"(unsupported_credential: invalid header name "")"},
      {R"({"kind":"bearer","token":"t\nx"})", "unsupported_credential: token is not a valid header value"},
      {R"({"kind":"bearer","token":"t\u007f"})", "unsupported_credential: token is not a valid header value"},
      {R"({"kind":"bearer","token":"t","scheme":"Bearer\r"})", "unsupported_credential: token is not a valid header value"},
  };
  for (const auto& c : cases) {
    // Each case works on its own copy, so `page` stays unchanged for the comparison after a
    // refusal.
    runner::HttpHeaders headers = page;
    const auto put = put_credential_header(headers, boost::json::parse(c.credential));
    EXPECT_EQ(put ? headers_text(headers) : put.error(), c.expected) << c.credential;
    if (!put) {
      EXPECT_EQ(headers, page) << "a refused credential leaves the headers alone: " << c.credential;
    }
  }
}

TEST(CredentialHeader, ValuesRefuseControlBytesButTabAndHighBytesPass) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop. The byte stands between two letters, so it is judged as part of a value and not at its
  // edge: 9 and 0xE9 pass, 10 and 0x7F do not.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string value = "a" + std::string(1, static_cast<char>(byte)) + "b";
    const bool expected = byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    EXPECT_EQ(is_valid_header_value(value), expected) << "byte " << byte;
  }
}

// `platform_fetch` uses this answer to stop keys from going over plain http, so a number or a bare
// JSON string must count as no token, just like an empty text.
TEST(CredentialHeader, HasATokenOnlyWithANonEmptyText) {
  EXPECT_TRUE(credential_has_token(boost::json::parse(R"({"kind":"bearer","token":"t"})")));
  EXPECT_FALSE(credential_has_token(boost::json::parse(R"({"kind":"bearer","token":""})")));
  EXPECT_FALSE(credential_has_token(boost::json::parse(R"({"kind":"bearer","token":1})")));
  EXPECT_FALSE(credential_has_token(boost::json::parse(R"({"kind":"bearer"})")));
  EXPECT_FALSE(credential_has_token(boost::json::parse(R"("t")")));
}

}  // namespace
}  // namespace zelto::net
