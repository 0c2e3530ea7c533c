#include "connectors/runner/platform/text_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include "connectors/runner/platform/ascii.hpp"
#include "kl/js/ascii_space.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::runner {

namespace {

struct LabelGroup {
  std::string_view encoding;
  std::vector<std::string_view> labels;
};

// The Encoding Standard's encodings with every label it lists for each.
const std::vector<LabelGroup>& label_groups() {
  static const std::vector<LabelGroup> groups = {
      {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
        "latin2"}},
      {"ISO-8859-3",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
        "latin3"}},
      {"ISO-8859-4",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
        "latin4"}},
      {"ISO-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
        "iso_8859-5:1988"}},
      {"ISO-8859-6",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
        "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
      {"ISO-8859-7",
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
        "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8",
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
        "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {"ISO-8859-10",
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", {"iso-8859-16"}},
      {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", {"koi8-ru", "koi8-u"}},
      {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
        "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
        "x-cp1252"}},
      {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"GBK",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
      {"gb18030", {"gb18030"}},
      {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"Shift_JIS",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"EUC-KR",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
        "ksc_5601", "windows-949"}},
      {"replacement",
       {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
      {"UTF-16BE", {"unicodefffe", "utf-16be"}},
      {"UTF-16LE",
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", {"x-user-defined"}},
  };
  return groups;
}

// The ICU converter that serves each encoding the standard decodes through a table;
// the encodings decoded by hand below are missing here.
std::string_view icu_converter_name(std::string_view encoding) {
  static const std::map<std::string_view, std::string_view> names = {
      {"UTF-8", "UTF-8"}, {"IBM866", "IBM866"}, {"ISO-8859-2", "ISO-8859-2"}, {"ISO-8859-3", "ISO-8859-3"},
      {"ISO-8859-4", "ISO-8859-4"}, {"ISO-8859-5", "ISO-8859-5"}, {"ISO-8859-6", "ISO-8859-6"},
      {"ISO-8859-7", "ISO-8859-7"}, {"ISO-8859-8", "ISO-8859-8"}, {"ISO-8859-8-I", "ISO-8859-8"},
      {"ISO-8859-10", "ISO-8859-10"}, {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
      {"ISO-8859-15", "ISO-8859-15"}, {"KOI8-R", "KOI8-R"}, {"KOI8-U", "KOI8-U"}, {"macintosh", "macintosh"},
      {"windows-874", "windows-874"}, {"windows-1250", "windows-1250"}, {"windows-1251", "windows-1251"},
      {"windows-1253", "windows-1253"}, {"windows-1254", "windows-1254"}, {"windows-1255", "windows-1255"},
      {"windows-1256", "windows-1256"}, {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"},
      {"x-mac-cyrillic", "x-mac-cyrillic"}, {"GBK", "gb18030"}, {"gb18030", "gb18030"}, {"Big5", "Big5-HKSCS"},
      {"EUC-JP", "EUC-JP"}, {"ISO-2022-JP", "ISO-2022-JP"}, {"Shift_JIS", "windows-31j"},
      {"EUC-KR", "windows-949"}, {"UTF-16BE", "UTF-16BE"}, {"UTF-16LE", "UTF-16LE"},
  };
  const auto found = names.find(encoding);
  return found == names.end() ? std::string_view{} : found->second;
}

// Bytes 0x80..0x9F of windows-1252; the rest of the encoding is ISO-8859-1, and the five
// bytes the code page leaves out stand for the C1 controls of the same value.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Bytes 0xA0..0xFF of ISO-8859-16 (ICU carries no table for it); below 0xA0 it is
// ISO-8859-1.
constexpr std::array<char16_t, 96> kIso8859_16High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

template <class Map>
std::string decode_single_byte(std::string_view bytes, Map map) {
  std::string out;
  out.reserve(bytes.size());
  for (char b : bytes) ovik_kl::js::append_utf8(out, map(static_cast<unsigned char>(b)));
  return out;
}

// Every malformed or unmapped sequence becomes one U+FFFD (ICU's own substitute would
// be U+001A for some single-byte tables).
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;
  *status = U_ZERO_ERROR;
  static const UChar kReplacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

std::string utf16_to_utf8(const std::u16string& units) {
  std::string out(units.size() * 3 + 1, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, units.data(),
                     static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return ovik_kl::js::utf16_to_string_lossy(units);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string decode_with_icu(std::string_view bytes, std::string_view converter_name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(std::string(converter_name).c_str(), &status));
  if (U_FAILURE(status) || !converter) {
    // Only a damaged ICU installation gets here; the text still arrives, as UTF-8.
    return ovik_kl::js::to_valid_utf8(bytes);
  }
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter.get(), substitute_replacement, nullptr, nullptr, nullptr, &status);
  std::u16string units(bytes.size() * 2 + 16, u'\0');
  UChar* target = reinterpret_cast<UChar*>(units.data());
  const char* source = bytes.data();
  status = U_ZERO_ERROR;
  ucnv_toUnicode(converter.get(), &target, target + units.size(), &source, bytes.data() + bytes.size(), nullptr,
                 true, &status);
  units.resize(static_cast<std::size_t>(target - reinterpret_cast<UChar*>(units.data())));
  return utf16_to_utf8(units);
}

bool is_http_white_space(char c) { return ovik_kl::js::in_ascii_set(c, ovik_kl::js::kHttpWhiteSpace); }

bool is_quoted_string_token(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}


}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  label = ovik_kl::js::trim_ascii(label, ovik_kl::js::kAsciiWhiteSpace);
  std::string lowered = ascii_lowered(label);
  static const std::map<std::string_view, std::string_view> by_label = [] {
    std::map<std::string_view, std::string_view> map;
    for (const auto& group : label_groups()) {
      for (auto name : group.labels) map.emplace(name, group.encoding);
    }
    return map;
  }();
  const auto found = by_label.find(lowered);
  if (found == by_label.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> charset_of_content_type(std::string_view text) {
  const bool clean = std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
  if (!clean) return std::nullopt;
  text = ovik_kl::js::trim_ascii(text, ovik_kl::js::kHttpWhiteSpace);
  std::size_t pos = text.find('/');
  if (pos == std::string_view::npos || !is_http_token(text.substr(0, pos))) return std::nullopt;
  ++pos;
  std::size_t end = std::min(text.find(';', pos), text.size());
  std::string_view subtype = text.substr(pos, end - pos);
  subtype = ovik_kl::js::trim_ascii_end(subtype, ovik_kl::js::kHttpWhiteSpace);
  if (!is_http_token(subtype)) return std::nullopt;
  pos = end;
  std::optional<std::string> charset;
  std::vector<std::string> seen;
  while (pos < text.size()) {
    ++pos;  // the ';'
    while (pos < text.size() && is_http_white_space(text[pos])) ++pos;
    std::size_t name_end = pos;
    while (name_end < text.size() && text[name_end] != ';' && text[name_end] != '=') ++name_end;
    std::string name(text.substr(pos, name_end - pos));
    for (char& c : name) c = ascii_lower(c);
    pos = name_end;
    if (pos >= text.size()) break;
    if (text[pos] == ';') continue;
    ++pos;  // the '='
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      while (pos < text.size()) {
        const char c = text[pos];
        if (c == '"') {
          ++pos;
          break;
        }
        if (c == '\\') {
          ++pos;
          if (pos >= text.size()) {
            value += '\\';
            break;
          }
        }
        value += text[pos];
        ++pos;
      }
      while (pos < text.size() && text[pos] != ';') ++pos;
    } else {
      const std::size_t value_end = std::min(text.find(';', pos), text.size());
      std::string_view raw = text.substr(pos, value_end - pos);
      raw = ovik_kl::js::trim_ascii_end(raw, ovik_kl::js::kHttpWhiteSpace);
      pos = value_end;
      if (raw.empty()) continue;
      value = std::string(raw);
    }
    if (!is_http_token(name) || !is_quoted_string_token(value)) continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    if (name == "charset") charset = std::move(value);
  }
  return charset;
}

std::string decode_with_encoding(std::string_view bytes, std::string_view encoding) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    encoding = "UTF-8";
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    encoding = "UTF-16LE";
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    encoding = "UTF-16BE";
    bytes.remove_prefix(2);
  }
  if (encoding == "windows-1252") {
    return decode_single_byte(bytes, [](unsigned char b) -> char32_t {
      return b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : b;
    });
  }
  if (encoding == "ISO-8859-16") {
    return decode_single_byte(bytes, [](unsigned char b) -> char32_t { return b >= 0xA0 ? kIso8859_16High[b - 0xA0] : b; });
  }
  if (encoding == "x-user-defined") {
    return decode_single_byte(bytes, [](unsigned char b) -> char32_t { return b < 0x80 ? b : 0xF780 + (b - 0x80); });
  }
  if (encoding == "replacement") return bytes.empty() ? std::string{} : std::string("\xEF\xBF\xBD");
  if (encoding == "UTF-8") return ovik_kl::js::to_valid_utf8(bytes);
  const std::string_view converter = icu_converter_name(encoding);
  return decode_with_icu(bytes, converter.empty() ? std::string_view("UTF-8") : converter);
}

std::string decode_body(std::string_view bytes, const std::optional<std::string>& content_type) {
  std::string_view encoding = "UTF-8";
  if (content_type) {
    if (auto charset = charset_of_content_type(*content_type)) {
      if (auto named = encoding_for_label(*charset)) encoding = *named;
    }
  }
  return decode_with_encoding(bytes, encoding);
}

}  // namespace zelto::runner
