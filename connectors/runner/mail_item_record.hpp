#pragma once
// The "Message" JSON form of a mail item: how mail that no mailbox read (the tool's
// ingest file, one record a line) is written. The record reading rules are the runner
// records' own (record_reading.hpp): members by exact name, unknown names skipped with
// their values, null for an absent optional value, the nested records also as arrays of
// their values in key order, the enumerations as a name or {"name": null}. A key given
// twice anywhere in the text is refused, so the text goes through the strict reader,
// never a parse that folds a repeated key.
//
// Texts are taken as written: checking and normalising the envelope values (lengths,
// dates, the canonical form of addresses) is the ingest door's work.

#include <expected>
#include <string>
#include <string_view>

#include "connectors/email/mailbox.hpp"
#include "connectors/runner/record_reading.hpp"

namespace zelto::runner {

/// A `MailItem` from its "Message" record: "kind", "label", "content" (required texts),
/// "sentAt", "participants" (absent: empty; null is refused, a list is expected),
/// "threadKey", "class", "sourceRef", "list". The failure is the record's text
/// ("missing field `content`", "unknown variant `bcc`, expected one of `from`, `to`,
/// `cc`", "invalid length 1, expected struct Participant with 2 elements", ...). The
/// record itself is an object, never an array.
ReadResult<email::MailItem> read_mail_item(ValueView value);

/// Why one JSON text is not a mail item.
struct MailItemTextError {
  enum class Kind {
    /// Not one JSON value: `text` is the JSON reader's message, without a place.
    not_json,
    /// A JSON value, but not an object; `text` is empty.
    not_object,
    /// An object that is not a "Message" record: `text` is the record's text, a repeated
    /// key's "duplicate field `<key>`" included.
    not_message,
  };
  Kind kind = Kind::not_json;
  std::string text;
  bool operator==(const MailItemTextError&) const = default;
};

/// One JSON text (white space around it allowed) read as one "Message" record.
std::expected<email::MailItem, MailItemTextError> read_mail_item_text(std::string_view text);

}  // namespace zelto::runner
