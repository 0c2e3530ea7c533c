#include "connectors/runner/platform/url_redaction.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelto::runner {
namespace {

TEST(RedactUrl, HidesThePasswordAndCredentialParametersOnly) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"http://u:pw@127.0.0.1:1/x?key=sk-1&q=a", "http://u:***@127.0.0.1:1/x?key=***&q=a"},
      {"https://api.example.com/v1/chat", "https://api.example.com/v1/chat"},
      {"https://user@api.example.com/", "https://user@api.example.com/"},
      {"https://u:@api.example.com/", "https://u:@api.example.com/"},
      // The user information ends at the last "@" of the authority.
      {"https://u:p@ss@host.example/a@b", "https://u:***@host.example/a@b"},
      {"HTTPS:\\\\u:pw@host.example\\p", "HTTPS:\\\\u:***@host.example\\p"},
      {"  http://u:pw@h/", "  http://u:***@h/"},
      {"wss://h/s?token=abc;mode=x", "wss://h/s?token=***;mode=x"},
      {"https://h/?api_key=1&apiKey=2&API-KEY=3&access_token=4&client_secret=5&q=6&keyword=7",
       "https://h/?api_key=***&apiKey=***&API-KEY=***&access_token=***&client_secret=***&q=6&keyword=7"},
      {"https://h/?%6Bey=sk-1&x-amz-signature=s&password=p&sig=g", "https://h/?%6Bey=***&x-amz-signature=***&password=***&sig=***"},
      {"https://h/?key=&key&q=a", "https://h/?key=&key&q=a"},
      {"https://h/cb#access_token=t-1&state=s", "https://h/cb#access_token=***&state=s"},
      {"https://h/p?q=1#key=2", "https://h/p?q=1#key=***"},
      // A non-special scheme has an authority only after "//".
      {"mailto:u:pw@example.com", "mailto:u:pw@example.com"},
      {"custom://u:pw@host/?token=t", "custom://u:***@host/?token=***"},
      {"/relative?key=sk-1", "/relative?key=***"},
      // A URL inside another is redacted as a URL of its own.
      {"https://proxy.example/http://u:pw@h/?token=t", "https://proxy.example/http://u:***@h/?token=***"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
}

TEST(RedactUrl, FindsEveryUrlInAFreeText) {
  EXPECT_EQ(redact_urls_in_text("error sending request for url (http://u:pw@h:1/x?key=sk-1&q=a)"),
            "error sending request for url (http://u:***@h:1/x?key=***&q=a)");
  EXPECT_EQ(redact_urls_in_text("first https://h/?token=a, then \"ws://x:y@z/\" and https://h/(k)?key=b done"),
            "first https://h/?token=***, then \"ws://x:***@z/\" and https://h/(k)?key=*** done");
  EXPECT_EQ(redact_urls_in_text("no address here: ://?key=1 or ?key=2"), "no address here: ://?key=1 or ?key=2");
  EXPECT_EQ(redact_urls_in_text("(see http://a:b@c/x?key=1)."), "(see http://a:***@c/x?key=***).");
}

}  // namespace
}  // namespace zelto::runner
