#pragma once
// Reading messages by id: one Gmail batch request (a multipart/mixed body of one
// messages.get per id) and its multipart answer, each message reduced to the headers the
// knowledge layer needs, one body text and its receive time, or to a failure of that id.
// Only ids whose part answered 401 are sent once more, in one second batch (halved as
// below when its answer is cut), after a fresh token. An answer cut short before its closing delimiter keeps the parts that read fine;
// the rest of its ids are asked again in halves, down to one id per batch.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connectors/email/gmail_error.hpp"
#include "connectors/email/gmail_records.hpp"
#include "connectors/email/mailbox.hpp"

namespace zelto::email {

class GmailClient;

/// One message the batch read could read. The last six fields are absent when their
/// header is missing or empty; From, To, Cc and Subject are "" then.
struct ReadMessage {
  std::string id;
  std::string thread_id;
  std::string from;
  std::string to;
  std::string cc;
  std::string subject;
  /// The body text: the text/plain parts, else the text/html parts as plain text, else
  /// the payload's own body data.
  std::string text;
  /// The receive time as a UTC text with milliseconds.
  std::string date;
  std::optional<std::string> list_unsubscribe;
  std::optional<std::string> precedence;
  std::optional<std::string> auto_submitted;
  std::optional<std::string> list_id;
  std::optional<std::string> list_post;
  std::optional<std::string> google_group_id;
  bool operator==(const ReadMessage&) const = default;
};

/// One requested id that gave no `ReadMessage`: the Gmail level of a per-id failure (the
/// mailbox turns it into a `MailFailure`).
struct ReadFailure {
  std::string id;
  /// The part's Gmail error reason, "unreadable message JSON", "withheld: <labels>", or
  /// "the source's answer was cut".
  std::optional<std::string> reason;
  /// The part's status: 200 for unreadable and withheld messages, 502 for an id the
  /// answer did not carry whole.
  std::uint16_t status = 0;
  /// True when reading the id again later may succeed.
  bool transient = false;
  /// True when the answer for this id alone was cut short (reason "the source's answer
  /// was cut", status 502, transient): asking again may bring it whole, but a proxy's
  /// size limit would cut it every time.
  bool cut = false;
  bool operator==(const ReadFailure&) const = default;
};

/// What `batch_get` made of its ids, each list in the order of the requested ids.
struct BatchRead {
  std::vector<ReadMessage> messages;
  std::vector<ReadFailure> failures;
  bool operator==(const BatchRead&) const = default;
};

/// One part of a batch answer. The body views the answer's text, which outlives it: an
/// answer of 20 full messages passes many megabytes, and reading each part where it
/// stands keeps the split from copying it all once more.
struct PartAnswer {
  std::uint16_t status = 0;
  std::string_view body;
  bool operator==(const PartAnswer&) const = default;
};

/// The parts of a batch answer by message id; a later part of an id replaces an earlier.
using BatchAnswer = std::unordered_map<std::string, PartAnswer>;

/// One exchange's answer: its text, held in one place for as long as the parts that view
/// it are read.
struct FetchedBatch {
  std::shared_ptr<const std::string> text;
  BatchAnswer parts;
  /// Whether the answer ended with its closing delimiter; a cut one broke off on the way
  /// (a proxy or a server fault), so its last part may hold a piece of its message.
  bool whole = false;
};

/// The reason of an id whose answer came back cut even when the id was asked alone.
inline constexpr std::string_view kCutAnswerReason = "the source's answer was cut";

/// A fresh boundary: "batch_" and 16 random bytes as 32 lower-case hex digits grouped
/// 8-4-4-4-12 by "-" (a UUID's shape, without version bits).
std::string batch_boundary();

/// The request body: per id, CRLF-ended lines "--<boundary>", "Content-Type:
/// application/http", "Content-ID: <<id>>" (the id unchanged), "", "GET
/// /gmail/v1/users/me/messages/<encoded id>?format=full", ""; then "--<boundary>--".
std::string batch_request_body(std::string_view boundary, std::span<const std::string> ids);

/// The boundary of an answer's content-type value: after its first "boundary=" (up to a
/// second one), cut at ";", trimmed, double quotes at both ends dropped. None when the
/// value holds no "boundary=".
std::optional<std::string> answer_boundary(std::string_view content_type);

/// The parts of an answer body cut at "--<boundary>", viewing `body` (text before the first delimiter and
/// from the closing delimiter on is not read). A part counts when a line's Content-ID
/// "<response-<id>>" names it (the id is the first run of non-white-space characters) and
/// an "HTTP/<version> <status>" line gives its status; its body is the text after the
/// blank line that follows that line, trimmed. `whole`, when given, tells whether the
/// closing delimiter "--<boundary>--" ended the answer.
BatchAnswer split_batch_answer(std::string_view body, std::string_view boundary, bool* whole = nullptr);

/// One batch exchange for `ids` with a new boundary, through the client's request cycle
/// (one fresh token and one more send of the same body after a 401 of the whole answer)
/// and its status rules, labelled "batch messages.get". A 2xx answer whose content-type
/// names no boundary fails as `Malformed` "Gmail batch response carries no multipart
/// boundary (<content-type value>)".
boost::asio::awaitable<std::expected<FetchedBatch, GmailError>> fetch_batch(const GmailClient& client,
                                                                            std::vector<std::string> ids);

/// Reads `ids` in one batch (no request and no token step for none). Whole-call failures:
/// the token step's failure as it is; a failed exchange or a failed fresh token for the
/// 401 retry through `to_source_error` with "batch messages.get"; a part that answers 401
/// after the retry as `Expired` "Gmail refused a refreshed token on messages.get"; a part
/// that answers 403 "insufficientPermissions" as `PermissionMissing` "Gmail authorization
/// failed (403: insufficientPermissions) on messages.get". Every other problem is a
/// `ReadFailure` of its id. A cut answer (no closing delimiter) keeps its parts but for
/// those it lacks and those 200 parts whose JSON the reader refuses: their ids are asked
/// again in two halves, and so on down to batches of one id; an id whose answer is cut
/// even then fails as `cut`. Only a whole answer sets aside a message the reader refuses.
boost::asio::awaitable<std::expected<BatchRead, SourceError>> batch_get(const GmailClient& client,
                                                                        std::vector<std::string> ids);

/// A status-200 part as a message, or the failure of `id`, neither of them transient:
/// "unreadable message JSON" when the body is no `GmailMessage`, "withheld: <labels>"
/// when `withheld_labels` finds any.
std::expected<ReadMessage, ReadFailure> read_message(std::string_view id, const PartAnswer& part);

/// The value of the first header named `name` (ASCII case ignored), in list order.
std::optional<std::string_view> header_value(std::span<const GmailHeader> headers, std::string_view name);

/// The body data of every part, depth first from `part` itself (a part before its
/// children), whose MIME type is `mime_type` (ASCII case ignored), whose body has data
/// and that is no attachment (a Content-Disposition that begins "attachment"). The
/// children of every part are searched, taken or not. The views point into `part`.
std::vector<std::string_view> collect_text_parts(const GmailPart& part, std::string_view mime_type);

/// URL-safe base64 body data as text: "-" and "_" read as "+" and "/", "=" added up to a
/// multiple of four, then strict standard base64 (padding only where the length calls
/// for it, no non-zero trailing bits, no other character). Data that does not decode
/// gives ""; the bytes are read as UTF-8, ill-formed sequences as U+FFFD.
std::string decode_body_data(std::string_view data);

/// The labels, in their order, that keep a message from being read: "SPAM", "DRAFT",
/// "CATEGORY_SOCIAL", "CATEGORY_PROMOTIONS".
std::vector<std::string> withheld_labels(std::span<const std::string> label_ids);

/// The millisecond texts Gmail writes (a message's internalDate, a watch's expiration): a
/// signed 64-bit base-ten number with an optional leading "+" or "-", nothing else.
std::optional<std::int64_t> read_epoch_ms(std::string_view text);

}  // namespace zelto::email
