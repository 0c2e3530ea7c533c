/*
 * Checks status_with_reason against a table of codes: a known status gives its number and phrase,
 * another gives the number and a fixed unknown text.
 */
#include "app/src/net/reason_phrase.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zelto::net {
namespace {

TEST(ReasonPhrase, NamesAStatusByItsStandardPhrase) {
  // Phrases go by exact code, not by class: 299 and 599 get the unknown text although 200 and 500
  // are known. The number is padded to three digits, so 42 gives "042".
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {100, "100 Continue"},         {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {302, "302 Found"},            {308, "308 Permanent Redirect"},
      {401, "401 Unauthorized"},     {404, "404 Not Found"},
      {408, "408 Request Timeout"},  {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {42, "042 <unknown status code>"},
  };
  for (const auto& [status, expected] : cases) EXPECT_EQ(status_with_reason(status), expected);
}

}  // namespace
}  // namespace zelto::net
