#pragma once
// Ledger rows: the system fields every row carries, the shape check that every row
// passes on its way in and when read back, and the hash that chains each row to the
// one before it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kl/js/json.hpp"

namespace ovik_kl::core::fsl {

namespace json = boost::json;

/// A row being written: an insertion-ordered JSON object.
using Row = json::object;

/// A row as readers see it, whether being written or stored.
using RowView = js::ObjectView;

/// An appended row as the ledger keeps it: packed in an arena (row_arena.hpp) and read
/// through the object view it is. It is never changed, copied or moved once made.
class StoredRow : public RowView {
 public:
  explicit StoredRow(const js::PackedValue& packed) : RowView(packed) {}
  StoredRow(const StoredRow&) = delete;
  StoredRow& operator=(const StoredRow&) = delete;
};

/// An appended row: shared by the ledger, its index and every reader, never changed.
using SharedRow = std::shared_ptr<const StoredRow>;

/// A stored row made from a row built in code (tests, and rows that never reach a file),
/// packed in an arena of its own.
SharedRow make_stored_row(RowView row = Row());

/// The class of a row, in this order.
enum class Epistemic { observed, derived, inferred };

std::string_view epistemic_name(Epistemic epistemic);
std::optional<Epistemic> parse_epistemic(std::string_view text);

/// A writer's row (before the ledger set anything) or a line read back from the file.
enum class ShapeMode { new_row, stored };

/// The first fault of the row's system fields, or nothing when it passes.
std::optional<std::string> row_shape_fault(RowView row, ShapeMode mode);

/// What a load checks, chains and files a stored row by, found in the one pass over its
/// members that the shape check makes.
struct StoredRowFields {
  std::string_view key;
  std::string_view schema;
  std::string_view intent_id;
  std::string_view hash;
  std::uint64_t version = 0;
  std::uint64_t seq = 0;
  js::ValueView prev_hash;  // null or a string
  js::ValueView trace_id;   // a `trace_id` that is a string; none for any other
};

/// `row_shape_fault` of a stored row, which also gives the row's fields in `fields` when
/// it passes.
std::optional<std::string> stored_row_shape_fault(RowView row, StoredRowFields& fields);

/// The fields of a stored row that passed the shape check.
StoredRowFields stored_row_fields(RowView row);

/// Gives the row back when it passes, or the fault text (the row is then dropped).
std::expected<Row, std::string> check_row_shape(Row row, ShapeMode mode);
std::expected<Row, std::string> check_new_row(Row row);
std::expected<Row, std::string> check_stored_row(Row row);

/// "sha256:" + the lower-case hex SHA-256 of the row's stringified text, over the row
/// exactly as passed: 71 characters.
std::string row_hash(RowView row);

/// The hash that a stored row's `_hash` must hold: `row_hash` of the row without that
/// member (its other members in their order).
std::string stored_row_hash(RowView row);

/// What is known of a line that a stored row was read from.
enum class LineText {
  unchecked,  // it may differ from the row's stringify text
  stringify,  // it is exactly the row's stringify text
};

/// Whether the stored row's `_hash` is `stored_row_hash(row)`, given the trimmed line it
/// was read from: when the line is exactly the row's stringify text, the line's own
/// bytes are hashed instead of writing the text again.
bool stored_hash_holds(RowView row, std::string_view line, LineText known = LineText::unchecked);

/// A new row holding a writer's system fields in their fixed order (`_key`, `_schema`,
/// `_version`, `_actor`, `_created_at`, `_intent_id`, `_epistemic`); payload members
/// are added after them. The order is part of the row's hash.
Row stamped_row(std::string_view key, std::string_view schema, std::uint64_t version, std::string_view actor,
                std::string_view created_at, std::string_view intent_id,
                Epistemic epistemic = Epistemic::observed, std::size_t payload_members = 0);

/// SHA-256 of a text as "sha256:" + 64 lower-case hex digits.
std::string sha256_prefixed(std::string_view text);

/// 64 lower-case hex digits of SHA-256 over `text` directly followed by `suffix`; the
/// two are hashed in pieces, so a large text is never copied to append the suffix.
std::string sha256_hex(std::string_view text, std::string_view suffix = {});

/// Takes the pieces of a text in order.
using TextPieceSink = std::function<void(std::string_view)>;

/// 64 lower-case hex digits of SHA-256 over the text that `write` hands to its sink, in
/// as many pieces as it likes: a text built only to be hashed is never held whole.
std::string sha256_hex_of_pieces(const std::function<void(const TextPieceSink&)>& write);

// Readers of system fields for rows that passed the shape check. A row that breaks it
// is an internal fault ("the shape check guaranteed a string" / "... an integer" /
// "... the enum").
std::string_view row_key(RowView row);
std::string_view row_schema(RowView row);
std::string_view row_intent_id(RowView row);
std::string_view row_hash_field(RowView row);
std::uint64_t row_seq(RowView row);
std::uint64_t row_version(RowView row);
Epistemic row_epistemic(RowView row);

/// A field read as text: its ECMAScript ToString when present and not null, else "".
std::string row_field_text(RowView row, std::string_view field);
/// `row_field_text` without copying a text: a view into the row when the field is a
/// text, else `written`, which then holds the field's ToString text.
std::string_view row_field_text_view(RowView row, std::string_view field, std::string& written);

/// The field as ECMAScript ToString text when it is present and truthy (not null,
/// false, 0, -0, NaN or ""), or nothing.
std::optional<std::string> row_field_truthy_text(RowView row, std::string_view field);

}  // namespace ovik_kl::core::fsl
