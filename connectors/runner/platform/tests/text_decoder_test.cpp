#include "connectors/runner/platform/text_decoder.hpp"

#include <gtest/gtest.h>

namespace zelto::runner {
namespace {

TEST(TextDecoder, MapsTheStandardsLabels) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {" ISO-8859-1 ", "windows-1252"}, {"latin1", "windows-1252"},     {"US-ASCII", "windows-1252"},
      {"utf8", "UTF-8"},                {"\tUnicode-1-1-UTF-8\n", "UTF-8"}, {"utf-16", "UTF-16LE"},
      {"unicodefffe", "UTF-16BE"},      {"gb2312", "GBK"},              {"x-sjis", "Shift_JIS"},
      {"ks_c_5601-1987", "EUC-KR"},     {"iso-2022-kr", "replacement"}, {"iso-8859-9", "windows-1254"},
      {"tis-620", "windows-874"},       {"logical", "ISO-8859-8-I"},    {"utf-7", std::nullopt},
      {"latin-1", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& [label, encoding] : cases) EXPECT_EQ(encoding_for_label(label), encoding) << label;
}

TEST(TextDecoder, ReadsTheCharsetOfAMediaType) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"text/html; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/html;charset=\"utf-\\8\";charset=latin1", "utf-8"},
      {"text/html; foo=bar; CHARSET = x", std::nullopt},
      {"text/html; CHARSET=koi8-r ", "koi8-r"},
      {"text/html; charset=", std::nullopt},
      {"text/html; charset=;charset=gbk", "gbk"},
      {"text; charset=utf-8", std::nullopt},
      {"text/ html; charset=utf-8", std::nullopt},
      {"application/json", std::nullopt},
      {"text/plain; charset=caf\xC3\xA9", std::nullopt},
  };
  for (const auto& [type, charset] : cases) EXPECT_EQ(charset_of_content_type(type), charset) << type;
}

TEST(TextDecoder, DecodesBodies) {
  struct Case {
    std::string bytes;
    std::optional<std::string> content_type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"caf\xC3\xA9", std::nullopt, "caf\u00E9"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", "text/plain", "\uFEFFx"},
      {"a\xFF\xC3(b\xE2\x82", "text/plain; charset=utf-8", "a\uFFFD\uFFFD(b\uFFFD"},
      {"\xED\xA0\x80|\xC0\x80|\xF0\x9F\x98", std::nullopt, "\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD|\uFFFD"},
      {"caf\xE9 \x80\x81", "text/plain; charset=iso-8859-1", "caf\u00E9 \u20AC\u0081"},
      {std::string("\xFF\xFEh\0\x3D\xD8", 6), "text/plain; charset=iso-8859-1", "h\uFFFD"},
      {std::string("\xFE\xFF\0h\0i", 6), std::nullopt, "hi"},
      {std::string("h\0i\0", 4), "text/plain; charset=utf-16", "hi"},
      {"\xC2\xCC\xDE", "text/plain; charset=koi8-r", "\u0431\u043B\u0447"},
      {"\xA4\xA1", "text/plain; charset=iso-8859-16", "\u20AC\u0104"},
      {"\xB0\xA1", "text/plain; charset=euc-kr", "\uAC00"},
      {"\x82\xA0", "text/plain; charset=shift_jis", "\u3042"},
      {"\x80\xFF", "text/plain; charset=x-user-defined", "\uF780\uF7FF"},
      {"anything", "text/plain; charset=iso-2022-kr", "\uFFFD"},
      {"caf\xC3\xA9", "text/plain; charset=no-such-label", "caf\u00E9"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body(c.bytes, c.content_type), c.text) << c.content_type.value_or("<none>");
}

}  // namespace
}  // namespace zelto::runner
