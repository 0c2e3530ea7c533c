/*
 * Turns URL text, with an optional base URL, into a Url record of scheme, credentials, host, port,
 * path, query and fragment, and writes such a record back as text. parse_url first tidies the
 * input, then feeds it byte by byte to a state machine whose states share one Parser, gather text
 * in its buffer and move its read position back or ahead. Hosts pass through parse_host, which
 * picks between IPv6, opaque, IPv4 and domain forms and returns them already serialised. Bytes a
 * component may not hold are percent-encoded as they are stored, so the serialisers at the end
 * merely join the parts. A state that refuses the input ends the parse with a UrlError.
 */
#include "connectors/runner/platform/url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include "connectors/runner/platform/ascii.hpp"
#include "kl/js/fault.hpp"

namespace zelto::runner {

namespace {

// Lies outside 0 to 255, so no input byte read as an unsigned char can be mistaken for the end of
// the input.
constexpr int kEof = -1;

// For these schemes a backslash counts as a slash, a missing host is refused (except for file) and
// hosts are read as domains or IPv4 addresses; other schemes get opaque hosts.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The sets are not one chain: query lies within path and path within userinfo, but fragment has
// the backtick and lacks '#', so it is neither part of query nor a superset of it.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// '%' is in none of the sets, so escapes already present in the input survive: "%20" stays "%20"
// rather than becoming "%2520".
bool in_encode_set(unsigned char c, EncodeSet set) {
  // Control bytes, DEL and each byte of a non-ASCII character are encoded whatever the set, which
  // is why even c0_control can answer false below.
  if (c < 0x20 || c > 0x7E) return true;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return query;
    case EncodeSet::special_query: return query || c == '\'';
    case EncodeSet::path: return path;
    case EncodeSet::userinfo:
      return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Works on one byte, so a two-byte character gives two escapes: C3 A9 becomes "%C3%A9".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_encode_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
}

// Ill-formed UTF-8 becomes U+FFFD, as decoding a byte sequence without BOM does.
std::string well_formed_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past at least one byte and leaves c negative for an ill-formed sequence, so
    // the loop makes progress on broken input too.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace

// An escape that is cut short or not hexadecimal is copied as it stands: "%41%4" gives "A%4". The
// result may hold NUL or ill-formed UTF-8, so parse_host repairs it before use.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

// '%' is missing here on purpose of the rule for opaque hosts, which keep their escapes undecoded;
// the domain check below adds it.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a '%' still present is one that was not a valid escape or was
// itself escaped.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

// A number part of an IPv4 host in decimal, octal (leading 0) or hex (0x); values past
// 2^32 are held at 2^32 + 1 since they fail either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part, as between the dots of "1..2", is no number and makes the address fail.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves nothing to read, so the loop does not run and the part counts as 0.
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    // "010" is read as 8, while "09" fails on the 9. A lone "0" is too short for this branch and
    // is read as decimal.
    radix = 8;
    input.remove_prefix(1);
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
  for (char c : input) {
    int digit = -1;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // Capping at each digit keeps the product far below 64 bits, so a very long run of digits
    // cannot wrap round to a small, valid-looking value.
    value = std::min(kCap, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit));
  }
  return value;
}

// Gives at least one part, so callers may use back() unchecked: "" yields one empty part and "a."
// yields "a" and "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a domain has to be an IPv4 address, going by its last label and ignoring one
// trailing dot. Once this is true, a failed parse_ipv4 is an error and the text does not fall back
// to being a domain.
bool ends_in_number(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes the earlier ones leave over:
// "1.2.3" is 1.2.0.3.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part has 5 - n bytes to fill: with one part the limit is 2^32, with three it is 2^16,
  // with four it is 256.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Part i goes to byte i from the top. For "1.2.3" that is 1 << 24 plus 2 << 16 plus the last
  // part, 3.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialise_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  // The index of the piece that follows "::", or -1 while none has been seen; a second "::" is
  // refused.
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" uses up one piece itself, as it stands for at least one zero.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were just read as hexadecimal, so the position goes back to read them again as
      // the decimal first part of a trailing IPv4 address.
      p -= length;
      // The IPv4 tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A part that began with 0 may not go on: "0" is fine, "01" is refused.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts make one piece, the first in the high byte: 192 then 168 gives 0xC0,
        // then 0xC0A8. This relies on the pieces starting at zero.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by another piece or colon, so "1:" fails here.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2" piece is 3 and compress is 2, so one swap takes the 2 from index 2 to index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Writes the address in brackets, in lower-case hex without leading zeros, so different spellings
// of one address give the same host text.
std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written "::".
  int compress = -1;
  // Starting at 1 means a lone zero piece is not compressed.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the earlier of two equally long runs.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    const std::uint16_t value = address[static_cast<std::size_t>(i)];
    if (ignore_zero && value == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After index 0 the previous piece has already written one colon, so a single further one
      // completes the "::".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (value >> shift) & 0xF;
      // Skips leading zeros, but the last digit is written regardless, so that a zero piece shows
      // as "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains ----

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string lowered = ascii_lowered(domain);
    bool has_ace = false;
    for (auto label : split_dots(lowered)) has_ace = has_ace || label.starts_with("xn--");
    // Plain ASCII needs no more than lower-casing. An "xn--" label takes the long way because its
    // encoded content has to be validated.
    if (!has_ace) return lowered;
  }
  // Opened on first use, shared by later calls and kept for the life of the process. If opening
  // throws, the static stays uninitialised and the next call tries again.
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status)) throw ovik_kl::InternalFault("ICU could not open its IDNA processor");
    return made;
  }();
  // Hyphen placement and DNS lengths are not checked by URL parsing.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int round = 0; round < 2; ++round) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                                       out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the length it needs, so the second round runs with a buffer of
      // that size plus room for a terminator.
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    // ICU reports label problems in info.errors rather than in status, so both have to be looked
    // at.
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// A parsed host, with its text already in serialised form (brackets included for IPv6), ready to
// be moved into a Url.
struct Host {
  std::string text;
  UrlHostKind kind;
};

// Expects the host without its port. `is_opaque` is set for schemes that are not special; a
// bracketed IPv6 address is read alike for both.
std::expected<Host, UrlError> parse_host(std::string_view input, bool is_opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected(UrlError::invalid_ipv6_address);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(UrlError::invalid_ipv6_address);
    return Host{serialise_ipv6(*address), UrlHostKind::ipv6};
  }
  // An opaque host keeps its case and its escapes, and may be empty.
  if (is_opaque) {
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return std::unexpected(UrlError::invalid_domain_character);
      }
    }
    std::string text;
    append_encoded(text, input, EncodeSet::c0_control);
    const UrlHostKind kind = text.empty() ? UrlHostKind::empty : UrlHostKind::opaque;
    return Host{std::move(text), kind};
  }
  // Decoding comes before the IDNA step, so "ex%61mple.com" and "example.com" end up as the same
  // host.
  const std::string domain = well_formed_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(UrlError::idna);
  if (ascii->empty()) return std::unexpected(UrlError::empty_host);
  // Checked on the final text because decoding can bring in delimiters: "a%2Fb" becomes "a/b",
  // which is refused here.
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(UrlError::invalid_domain_character);
    }
  }
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(UrlError::invalid_ipv4_address);
    return Host{serialise_ipv4(*address), UrlHostKind::ipv4};
  }
  return Host{std::move(*ascii), UrlHostKind::domain};
}

// ---- paths ----

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}
// The letter must be a whole segment: "C:/x" and "C|" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  if (text.size() == 2) return true;
  const char c = text[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_lowered(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const std::string lower = ascii_lowered(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Drops the last segment for "..", but leaves a file path that is just a drive such as "C:", so
// ".." cannot climb above the drive. An empty path stays empty.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative, relative_slash,
  special_authority_slashes, special_authority_ignore_slashes, authority, host, port, file, file_slash, file_host,
  path_start, path, opaque_path, query, fragment,
};

// Leading and trailing C0 controls and spaces go, and so does every tab and newline.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  // Repair comes after the removal of tabs and newlines, so the states read well-formed UTF-8 and
  // can encode it byte by byte.
  return well_formed_utf8(out);
}

// ---- the parser's states ----

// What the states of one parse share. `p` is the index of the byte being read (reads
// past either end give kEof); a state steps it back so that the next state reads the
// same byte again, forward past bytes it has already looked at, or to -1 to start over
// from the first one.
struct Parser {
  // A view, so the text it refers to must outlive the parser; the same goes for base.
  std::string_view input;
  const Url* base = nullptr;
  std::ptrdiff_t size = 0;
  std::ptrdiff_t p = 0;
  State state = State::scheme_start;
  Url url{};
  // Text gathered by the current state. A state clears it before handing over, except where
  // file_host_state passes a drive letter on to path_state.
  std::string buffer{};
  bool at_sign_seen = false;
  // While true, a ':' belongs to an IPv6 address and does not start the port.
  bool inside_brackets = false;
  // Stays set across several '@' signs, so once the password has begun, later text goes to the
  // password.
  bool password_token_seen = false;

  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
  }
  std::string_view remaining_from(std::ptrdiff_t i) const {
    return i < size ? input.substr(static_cast<std::size_t>(i)) : std::string_view{};
  }
};

// A state that may refuse the input answers the fault; nullopt lets the parse go on.
using StepFault = std::optional<UrlError>;

// -- scheme --

void scheme_start_state(Parser& s, int c) {
  if (is_ascii_alpha(c)) {
    s.buffer += ascii_lower(static_cast<char>(c));
    s.state = State::scheme;
  } else {
    s.state = State::no_scheme;
    --s.p;
  }
}

void scheme_state(Parser& s, int c) {
  Url& url = s.url;
  if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
    s.buffer += ascii_lower(static_cast<char>(c));
  } else if (c == ':') {
    url.scheme = std::move(s.buffer);
    s.buffer.clear();
    // file is tested before the other special schemes because it has its own states for a missing
    // host and for drive letters.
    if (url.scheme == "file") {
      s.state = State::file;
    } else if (url.is_special() && s.base && s.base->scheme == url.scheme) {
      // With a base of the same scheme, "http:page" is a relative reference; without one, "page"
      // is taken as the host.
      s.state = State::special_relative_or_authority;
    } else if (url.is_special()) {
      s.state = State::special_authority_slashes;
    } else if (s.at(s.p + 1) == '/') {
      s.state = State::path_or_authority;
      ++s.p;
    } else {
      url.has_opaque_path = true;
      s.state = State::opaque_path;
    }
  } else {
    // Not a scheme after all: the whole input is read again as a relative URL.
    s.buffer.clear();
    s.state = State::no_scheme;
    // The parse loop adds one after each step, so the next byte read is the first.
    s.p = -1;
  }
}

StepFault no_scheme_state(Parser& s, int c) {
  const Url* base = s.base;
  if (!base) return UrlError::relative_url_without_base;
  // An opaque path has no segments to resolve against, so a lone fragment is the one reference
  // such a base accepts.
  if (base->has_opaque_path && c != '#') return UrlError::relative_url_with_cannot_be_a_base_base;
  if (base->has_opaque_path) {
    s.url.scheme = base->scheme;
    s.url.has_opaque_path = true;
    s.url.opaque_path = base->opaque_path;
    s.url.query = base->query;
    s.url.fragment = "";
    s.state = State::fragment;
  } else if (base->scheme != "file") {
    s.state = State::relative;
    --s.p;
  } else {
    s.state = State::file;
    --s.p;
  }
  return std::nullopt;
}

// -- relative to the base --
// These states are reached only with a base, so they read it without checking.

void special_relative_or_authority_state(Parser& s, int c) {
  if (c == '/' && s.at(s.p + 1) == '/') {
    s.state = State::special_authority_ignore_slashes;
    ++s.p;
  } else {
    s.state = State::relative;
    --s.p;
  }
}

void relative_state(Parser& s, int c) {
  Url& url = s.url;
  const Url& base = *s.base;
  url.scheme = base.scheme;
  // The path is not copied here, as a reference that begins with a slash replaces it whole.
  if (c == '/' || (url.is_special() && c == '\\')) {
    s.state = State::relative_slash;
  } else {
    url.username = base.username;
    url.password = base.password;
    url.host = base.host;
    url.host_kind = base.host_kind;
    url.port = base.port;
    url.path = base.path;
    url.query = base.query;
    if (c == '?') {
      url.query = "";
      s.state = State::query;
    } else if (c == '#') {
      url.fragment = "";
      s.state = State::fragment;
    } else if (c != kEof) {
      // Any other byte starts a new path: the base's query goes, and so does its last segment. "c"
      // against "/a/b?q" gives "/a/c". An empty reference skips this and keeps both path and
      // query.
      url.query.reset();
      shorten_path(url);
      s.state = State::path;
      --s.p;
    }
  }
}

void relative_slash_state(Parser& s, int c) {
  Url& url = s.url;
  if (url.is_special() && (c == '/' || c == '\\')) {
    s.state = State::special_authority_ignore_slashes;
  } else if (c == '/') {
    s.state = State::authority;
  } else {
    url.username = s.base->username;
    url.password = s.base->password;
    url.host = s.base->host;
    url.host_kind = s.base->host_kind;
    url.port = s.base->port;
    s.state = State::path;
    --s.p;
  }
}

// -- authority --

void path_or_authority_state(Parser& s, int c) {
  if (c == '/') {
    s.state = State::authority;
  } else {
    s.state = State::path;
    --s.p;
  }
}

void special_authority_slashes_state(Parser& s, int c) {
  s.state = State::special_authority_ignore_slashes;
  if (c == '/' && s.at(s.p + 1) == '/') {
    ++s.p;
  } else {
    --s.p;
  }
}

void special_authority_ignore_slashes_state(Parser& s, int c) {
  if (c != '/' && c != '\\') {
    s.state = State::authority;
    --s.p;
  }
}

// Gathers the authority up to its end, taking everything before the last '@' as user
// information; the host and port after it are read again by the host state.
StepFault authority_state(Parser& s, int c) {
  Url& url = s.url;
  if (c == '@') {
    // The earlier '@' turned out to be part of the user information, so it is put back escaped:
    // "a@b@host" has the user name "a%40b".
    if (s.at_sign_seen) s.buffer = "%40" + s.buffer;
    s.at_sign_seen = true;
    for (char b : s.buffer) {
      // The first colon alone separates name and password; later ones are encoded, so "a:b:c@host"
      // gives "a" and "b%3Ac".
      if (b == ':' && !s.password_token_seen) {
        s.password_token_seen = true;
        continue;
      }
      append_encoded(s.password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                     EncodeSet::userinfo);
    }
    s.buffer.clear();
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
    if (s.at_sign_seen && s.buffer.empty()) return UrlError::empty_host;
    s.p -= static_cast<std::ptrdiff_t>(s.buffer.size()) + 1;
    s.buffer.clear();
    s.state = State::host;
  } else {
    s.buffer += static_cast<char>(c);
  }
  return std::nullopt;
}

// -- host and port --

StepFault host_state(Parser& s, int c) {
  Url& url = s.url;
  if (c == ':' && !s.inside_brackets) {
    if (s.buffer.empty()) return UrlError::empty_host;
    auto host = parse_host(s.buffer, !url.is_special());
    if (!host) return host.error();
    url.host = std::move(host->text);
    url.host_kind = host->kind;
    s.buffer.clear();
    s.state = State::port;
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
    // The terminator is read again by path_start_state, which needs it to tell a path from a query
    // or fragment.
    --s.p;
    if (url.is_special() && s.buffer.empty()) return UrlError::empty_host;
    auto host = parse_host(s.buffer, !url.is_special());
    if (!host) return host.error();
    url.host = std::move(host->text);
    url.host_kind = host->kind;
    s.buffer.clear();
    s.state = State::path_start;
  } else {
    if (c == '[') s.inside_brackets = true;
    if (c == ']') s.inside_brackets = false;
    s.buffer += static_cast<char>(c);
  }
  return std::nullopt;
}

StepFault port_state(Parser& s, int c) {
  Url& url = s.url;
  if (is_ascii_digit(c)) {
    s.buffer += static_cast<char>(c);
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
    if (!s.buffer.empty()) {
      std::uint32_t port = 0;
      for (char d : s.buffer) {
        port = port * 10 + static_cast<std::uint32_t>(d - '0');
        // Tested after each digit, so the value stays small however many digits follow, and
        // leading zeros do no harm.
        if (port > 65535) return UrlError::invalid_port;
      }
      if (default_port_of_scheme(url.scheme) == port) {
        url.port.reset();
      } else {
        url.port = static_cast<std::uint16_t>(port);
      }
      s.buffer.clear();
    }
    s.state = State::path_start;
    --s.p;
  } else {
    return UrlError::invalid_port;
  }
  return std::nullopt;
}

// -- file URLs --

void file_state(Parser& s, int c) {
  Url& url = s.url;
  url.scheme = "file";
  // An empty host, not an absent one, so that file URLs are written with "//".
  url.host = "";
  url.host_kind = UrlHostKind::empty;
  if (c == '/' || c == '\\') {
    s.state = State::file_slash;
  } else if (s.base && s.base->scheme == "file") {
    url.host = s.base->host;
    url.host_kind = s.base->host_kind;
    url.path = s.base->path;
    url.query = s.base->query;
    if (c == '?') {
      url.query = "";
      s.state = State::query;
    } else if (c == '#') {
      url.fragment = "";
      s.state = State::fragment;
    } else if (c != kEof) {
      url.query.reset();
      // A reference that names its own drive replaces the base's path entirely rather than being
      // resolved inside it.
      if (!starts_with_windows_drive_letter(s.remaining_from(s.p))) {
        shorten_path(url);
      } else {
        url.path.clear();
      }
      s.state = State::path;
      --s.p;
    }
  } else {
    s.state = State::path;
    --s.p;
  }
}

void file_slash_state(Parser& s, int c) {
  if (c == '/' || c == '\\') {
    s.state = State::file_host;
  } else {
    if (s.base && s.base->scheme == "file") {
      s.url.host = s.base->host;
      s.url.host_kind = s.base->host_kind;
      if (!starts_with_windows_drive_letter(s.remaining_from(s.p)) && !s.base->path.empty() &&
          is_normalized_windows_drive_letter(s.base->path[0])) {
        s.url.path.push_back(s.base->path[0]);
      }
    }
    s.state = State::path;
    --s.p;
  }
}

// A drive letter where the host would be is the path's first segment, and "localhost"
// names no host at all.
StepFault file_host_state(Parser& s, int c) {
  Url& url = s.url;
  if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
    --s.p;
    if (is_windows_drive_letter(s.buffer)) {
      // The buffer is deliberately left full, so path_state takes the drive letter as its first
      // segment.
      s.state = State::path;
    } else if (s.buffer.empty()) {
      url.host = "";
      url.host_kind = UrlHostKind::empty;
      s.state = State::path_start;
    } else {
      auto host = parse_host(s.buffer, false);
      if (!host) return host.error();
      if (host->text == "localhost") {
        host->text.clear();
        host->kind = UrlHostKind::empty;
      }
      url.host = std::move(host->text);
      url.host_kind = host->kind;
      s.buffer.clear();
      s.state = State::path_start;
    }
  } else {
    s.buffer += static_cast<char>(c);
  }
  return std::nullopt;
}

// -- path --

void path_start_state(Parser& s, int c) {
  Url& url = s.url;
  if (url.is_special()) {
    s.state = State::path;
    if (c != '/' && c != '\\') --s.p;
  } else if (c == '?') {
    url.query = "";
    s.state = State::query;
  } else if (c == '#') {
    url.fragment = "";
    s.state = State::fragment;
  } else if (c != kEof) {
    s.state = State::path;
    // The leading slash is implied by the segment list, so it is consumed; another byte is handed
    // back as the start of the first segment.
    if (c != '/') --s.p;
  }
}

// A segment ends at a slash (a backslash too in special URLs), '?', '#' or the end;
// "." and ".." segments are resolved in their percent-encoded spellings as well.
void path_state(Parser& s, int c) {
  Url& url = s.url;
  std::string& buffer = s.buffer;
  if (c == kEof || c == '/' || (url.is_special() && c == '\\') || c == '?' || c == '#') {
    const bool slash = c == '/' || (url.is_special() && c == '\\');
    if (is_double_dot(buffer)) {
      shorten_path(url);
      // With no slash after it, ".." still names a directory, and the empty segment gives the
      // trailing slash: "/a/b/.." becomes "/a/".
      if (!slash) url.path.emplace_back();
    } else if (is_single_dot(buffer) && !slash) {
      url.path.emplace_back();
    } else if (!is_single_dot(buffer)) {
      // Only the first segment can be a drive letter; "C|" is stored as "C:", the form
      // shorten_path looks for.
      if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
      url.path.push_back(buffer);
    }
    buffer.clear();
    if (c == '?') {
      url.query = "";
      s.state = State::query;
    } else if (c == '#') {
      url.fragment = "";
      s.state = State::fragment;
    }
  } else {
    append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
  }
}

void opaque_path_state(Parser& s, int c) {
  Url& url = s.url;
  if (c == '?') {
    url.query = "";
    s.state = State::query;
  } else if (c == '#') {
    url.fragment = "";
    s.state = State::fragment;
  } else if (c != kEof) {
    append_encoded(url.opaque_path, static_cast<unsigned char>(c), EncodeSet::c0_control);
  }
}

// -- query and fragment --

// The query is encoded once it is whole, by the set its scheme calls for.
void query_state(Parser& s, int c) {
  Url& url = s.url;
  if (c == '#' || c == kEof) {
    // Needs url.query to hold a value, so each transition into this state sets it to an empty
    // string first.
    append_encoded(*url.query, s.buffer, url.is_special() ? EncodeSet::special_query : EncodeSet::query);
    s.buffer.clear();
    if (c == '#') {
      url.fragment = "";
      s.state = State::fragment;
    }
  } else {
    s.buffer += static_cast<char>(c);
  }
}

void fragment_state(Parser& s, int c) {
  // The fragment must likewise be set before this state is entered. A further '#' is kept as it
  // is, since the fragment set does not contain it.
  if (c != kEof) append_encoded(*s.url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
}

// Reads one code point, or kEof, in the current state.
StepFault step(Parser& s, int c) {
  switch (s.state) {
    case State::scheme_start: scheme_start_state(s, c); break;
    case State::scheme: scheme_state(s, c); break;
    case State::no_scheme: return no_scheme_state(s, c);
    case State::special_relative_or_authority: special_relative_or_authority_state(s, c); break;
    case State::path_or_authority: path_or_authority_state(s, c); break;
    case State::relative: relative_state(s, c); break;
    case State::relative_slash: relative_slash_state(s, c); break;
    case State::special_authority_slashes: special_authority_slashes_state(s, c); break;
    case State::special_authority_ignore_slashes: special_authority_ignore_slashes_state(s, c); break;
    case State::authority: return authority_state(s, c);
    case State::host: return host_state(s, c);
    case State::port: return port_state(s, c);
    case State::file: file_state(s, c); break;
    case State::file_slash: file_slash_state(s, c); break;
    case State::file_host: return file_host_state(s, c);
    case State::path_start: path_start_state(s, c); break;
    case State::path: path_state(s, c); break;
    case State::opaque_path: opaque_path_state(s, c); break;
    case State::query: query_state(s, c); break;
    case State::fragment: fragment_state(s, c); break;
  }
  return std::nullopt;
}

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

// Each segment gets a slash before it, so an empty list gives "" and one empty segment gives "/".
std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href_without_fragment() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path such as "//x" would be read back as an authority, so "/." is put in
    // front to keep the round trip exact.
    out += "/.";
  }
  out += pathname();
  // An empty query is still written as "?", whereas an absent one writes nothing; the fragment
  // works the same way in href.
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port ? port : default_port_of_scheme(scheme);
}

// Schemes without an entry, file among them, give nullopt, which compares unequal to any parsed
// port, so port_state keeps an explicit one.
std::optional<std::uint16_t> default_port_of_scheme(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string_view url_error_text(UrlError error) {
  switch (error) {
    case UrlError::empty_host: return "empty host";
    case UrlError::idna: return "invalid international domain name";
    case UrlError::invalid_port: return "invalid port number";
    case UrlError::invalid_ipv4_address: return "invalid IPv4 address";
    case UrlError::invalid_ipv6_address: return "invalid IPv6 address";
    case UrlError::invalid_domain_character: return "invalid domain character";
    case UrlError::relative_url_without_base: return "relative URL without a base";
    case UrlError::relative_url_with_cannot_be_a_base_base: return "relative URL with a cannot-be-a-base base";
    case UrlError::set_host_on_cannot_be_a_base_url: return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case UrlError::overflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

std::expected<Url, UrlError> parse_url(std::string_view raw_input, const Url* base) {
  if (raw_input.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(UrlError::overflow);
  const std::string input = preprocess(raw_input);
  Parser parser{.input = input, .base = base, .size = static_cast<std::ptrdiff_t>(input.size())};
  // The end of the input is read as kEof, again after each step back; the parse ends
  // once a state reads it without stepping back.
  for (parser.p = 0;; ++parser.p) {
    const int c = parser.at(parser.p);
    // A fault drops the partly filled Url along with the parser, so a caller sees either a
    // complete URL or an error.
    if (const StepFault fault = step(parser, c)) return std::unexpected(*fault);
    if (c == kEof && parser.p >= parser.size) break;
  }
  return std::move(parser.url);
}

}  // namespace zelto::runner
