/*
 * Maps an HTTP status code to a fixed phrase by binary search in a compile-time table, and joins
 * code and phrase into one text. `status_with_reason` builds on `reason_phrase`, whose fallback
 * means that both give a text for every input. The search relies on the table being in ascending
 * order of code, so a new entry must go in its sorted place.
 */
#include "app/src/net/reason_phrase.hpp"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <utility>

namespace zelto::net {

namespace {

// The HTTP status code registry (RFC 9110 and the RFCs it points to), sorted by code.
constexpr std::pair<unsigned, std::string_view> kStandardPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// The view points at constant data that lives as long as the program, so callers may keep it.
std::string_view reason_phrase(unsigned status) {
  const auto found = std::lower_bound(std::begin(kStandardPhrases), std::end(kStandardPhrases), status,
                                      [](const auto& entry, unsigned code) { return entry.first < code; });
  // The search stops at the first code not below `status`: 306 lands on 307 and fails the
  // comparison, while 600 lands on the end, which must be tested first because it cannot be
  // dereferenced.
  if (found == std::end(kStandardPhrases) || found->first != status) return kUnknownStatusPhrase;
  return found->second;
}

std::string status_with_reason(std::uint16_t status) {
  // A 16-bit status has at most five digits (65535), so with the terminator it fits. Shorter codes
  // are padded: 7 becomes "007".
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(status));
  std::string text(digits);
  text += ' ';
  text += reason_phrase(status);
  return text;
}

}  // namespace zelto::net
