// Reading and writing the keyring record: both forms, either key order, the faults the
// reader names, and the writer's exact bytes.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/src/secrets/stored_secret.hpp"

namespace zelto::secrets {
namespace {

TEST(StoredSecretTest, ReadsBothFormsInEitherOrder) {
  // The credential is held as a parsed JSON value, so the comparison below is between values and
  // the key order of the source text plays no part.
  const StoredSecret expected{{{"provider", "x"}, {"endpoint", "http://h"}},
                              boost::json::parse(R"({"kind":"bearer","token":"t"})")};
  // The array form has no keys, so its order is fixed: meta first, then the credential. The text
  // with `version` shows that an unknown top-level key is skipped, and the last one that blanks,
  // line breaks and tabs around the record are allowed.
  const char* texts[] = {
      R"({"meta":{"provider":"x","endpoint":"http://h"},"credential":{"kind":"bearer","token":"t"}})",
      R"({"credential":{"kind":"bearer","token":"t"},"meta":{"endpoint":"http://h","provider":"x"}})",
      R"([{"provider":"x","endpoint":"http://h"},{"kind":"bearer","token":"t"}])",
      R"({"version":2,"meta":{"provider":"x","endpoint":"http://h"},"credential":{"kind":"bearer","token":"t"}})",
      " {\"meta\":{\"provider\":\"x\",\"endpoint\":\"http://h\"},\"credential\":{\"kind\":\"bearer\",\"token\":\"t\"}}\n\n\t ",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto read = parse_stored_secret(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, expected);
  }
}

TEST(StoredSecretTest, RefusesWhatIsNotARecord) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1. A duplicate is reported at the closing quote of the second key: in
  // `{"meta":{},"meta":{}` that key fills columns 12 to 17, hence 17. Trailing text is reported at
  // its first character that is not blank: the record ends at column 26, so ` x` gives 28 and `{}`
  // gives 27.
  const Case cases[] = {
      {"", "incomplete JSON at line 1 column 1"},
      {R"({"meta":{},"credential":1} x)", "trailing characters at line 1 column 28"},
      {R"({"meta":{},"credential":1}{})", "trailing characters at line 1 column 27"},
      {R"({"credential":1})", "missing field `meta`"},
      {R"({"meta":{}})", "missing field `credential`"},
      {R"({"meta":{},"meta":{},"credential":1})", "duplicate field `meta` at line 1 column 17"},
      {R"({"meta":{},"credential":1,"credential":2})", "duplicate field `credential` at line 1 column 38"},
      {R"({"meta":{"a":"1","a":"2"},"credential":1})", "duplicate field `a` at line 1 column 20"},
      {R"([{}])", "invalid length 1, expected struct StoredSecret with 2 elements"},
      {R"([{},1,2])", "invalid length 3, expected struct StoredSecret with 2 elements"},
      {R"({"meta":{"provider":1},"credential":1})",
       "invalid type: integer `1`, expected a string (meta `provider`)"},
      {R"({"meta":[],"credential":1})", "invalid type: sequence, expected a map"},
      {R"("text")", "invalid type: string \"text\", expected struct StoredSecret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_stored_secret(c.text);
    // Must stop the test here, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(StoredSecretTest, WritesCompactJsonMetaFirst) {
  const StoredSecret secret{{{"provider", "x"}}, boost::json::parse(R"({"kind":"bearer","token":"t"})")};
  EXPECT_EQ(stored_secret_text(secret).value(), R"({"meta":{"provider":"x"},"credential":{"kind":"bearer","token":"t"}})");
  const StoredSecret round{{{"a", "line\nbreak \"q\""}}, boost::json::parse(R"([1,2.5,null,{"k":"\u00e9"}])")};
  auto text = stored_secret_text(round);
  ASSERT_TRUE(text.has_value());
  // The line break and quotes come out escaped, 2.5 keeps its plain decimal form, and é is written
  // as its two UTF-8 bytes, not as an escape.
  EXPECT_EQ(*text, "{\"meta\":{\"a\":\"line\\nbreak \\\"q\\\"\"},\"credential\":[1,2.5,null,{\"k\":\"\xc3\xa9\"}]}");
  EXPECT_EQ(parse_stored_secret(*text).value(), round);
}

// The byte 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte character that is cut short
// here. A fault in the meta is reported with its key, one in the credential without a place.
TEST(StoredSecretTest, WriterRefusesTextThatCouldNotBeReadBack) {
  const StoredSecret bad_meta{{{"provider", "\xff"}}, boost::json::value(1)};
  EXPECT_EQ(stored_secret_text(bad_meta).error(), "the secret's meta `provider` is not UTF-8 text");
  const StoredSecret bad_credential{{}, boost::json::value(boost::json::string("\xc3"))};
  EXPECT_EQ(stored_secret_text(bad_credential).error(), "the secret's credential holds text that is not UTF-8");
}

}  // namespace
}  // namespace zelto::secrets
