#include "connectors/runner/platform/redact_bearer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::runner {
namespace {

TEST(RedactBearer, ReplacesEachTokenAndKeepsEverythingAroundIt) {
  struct Case {
    std::string text;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"no token here", "no token here"},
      {"401 with Authorization: Bearer abc123 sent", "401 with Authorization: Bearer [redacted] sent"},
      {"BEARER tok", "BEARER [redacted]"},
      {"BeArEr tok!", "BeArEr [redacted]"},
      {"(bearer tok)", "(bearer [redacted])"},
      {"header \"bearer tok\",x next", "header \"bearer [redacted] next"},
      {"bearer  x", "bearer [redacted] x"},
      {"bearer\ttok", "bearer\ttok"},
      {"ends in bearer", "ends in bearer"},
      {"ends in bearer ", "ends in bearer [redacted]"},
      {"xbearer tok", "xbearer [redacted]"},
      {"bearer one and Bearer two\nbearer three", "bearer [redacted] and Bearer [redacted]\nbearer [redacted]"},
      {"bearer bearer tok", "bearer [redacted] tok"},
      {"\xc3\xa9 bearer tok \xc3\xbc", "\xc3\xa9 bearer [redacted] \xc3\xbc"},
      {"bearer tok\xe3\x80\x80next", "bearer [redacted]\xe3\x80\x80next"},
      {"bearer tok\xc2\x85next", "bearer [redacted]\xc2\x85next"},
      {"bearer tok\xe2\x80\xafnext", "bearer [redacted]\xe2\x80\xafnext"},
      {"bearer t\xc3\xb6k\xe2\x80\x8bz rest", "bearer [redacted] rest"},
      {"bearer t\xffk\xe3\x80 x", "bearer [redacted] x"},
      {"bearer tok\r\nnext", "bearer [redacted]\r\nnext"},
  };
  for (const auto& test : cases) EXPECT_EQ(redact_bearer(test.text), test.redacted) << test.text;
}

}  // namespace
}  // namespace zelto::runner
