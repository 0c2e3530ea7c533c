#pragma once
// The records a Gmail messages.get answer (full format) is read into: only what the
// connector uses, the ids, the labels, the receive time and the MIME tree with its headers
// and body data. Every other key of the answer is skipped. The records are only read.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::email {

struct GmailHeader {
  std::string name;
  std::string value;
  bool operator==(const GmailHeader&) const = default;
};

struct GmailBody {
  /// The body bytes in URL-safe base64, as Gmail sends them.
  std::optional<std::string> data;
  bool operator==(const GmailBody&) const = default;
};

/// One MIME part; it owns its children, so dropping the root frees the whole tree.
struct GmailPart {
  std::optional<std::string> mime_type;
  /// In the answer's order; for the root part, the message headers.
  std::optional<std::vector<GmailHeader>> headers;
  std::optional<GmailBody> body;
  std::optional<std::vector<GmailPart>> parts;
  bool operator==(const GmailPart&) const = default;
};

struct GmailMessage {
  std::string id;
  std::string thread_id;
  /// The receive time in milliseconds since the Unix epoch, in base-ten digits.
  std::optional<std::string> internal_date;
  std::optional<std::vector<std::string>> label_ids;
  /// The root of the MIME tree.
  std::optional<GmailPart> payload;
  bool operator==(const GmailMessage&) const = default;
};

/// The most arrays and objects open at once in a message answer; each MIME level below
/// the root costs two (the part and the "parts" array holding it).
inline constexpr std::size_t kGmailMessageMaxDepth = 127;

/// Reads one answer body. The bytes hold exactly one JSON value, white space after it
/// allowed; a key given twice anywhere, nesting past `kGmailMessageMaxDepth`, a missing
/// required key, a value of the wrong type (null included where a text is required) or
/// a positional array of the wrong length refuses the whole message. A record is an
/// object keyed by its field names or an array of its fields in declared order (message:
/// id, threadId, internalDate, labelIds, payload; part: mimeType, headers, body, parts;
/// header: name, value; body: data); unknown keys are skipped. The error says what was
/// wrong; it is not shown to anyone.
std::expected<GmailMessage, std::string> read_gmail_message(std::string_view bytes);

}  // namespace zelto::email
