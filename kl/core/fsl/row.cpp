#include "kl/core/fsl/row.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include <openssl/sha.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kl/js/fault.hpp"
#include "kl/js/number.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::core::fsl {
namespace {

constexpr std::array<std::string_view, 7> kWriterFields = {
    "_schema", "_version", "_actor", "_created_at", "_intent_id", "_epistemic", "_key"};
constexpr std::size_t kVersionField = 1;
constexpr std::size_t kEpistemicField = 5;
static_assert(kWriterFields[kVersionField] == "_version" && kWriterFields[kEpistemicField] == "_epistemic");

// Shape-check messages show a value as compact JSON, where a double keeps its fraction
// mark: `_version` written 1.0 reads back as "1.0", not as the integer it equals.
std::string message_json(js::ValueView value) {
  std::string text;
  js::js_stringify_value(text, value);
  if (value.is_double() && std::isfinite(value.get_double()) &&
      text.find_first_of(".e") == std::string::npos) {
    text += ".0";
  }
  return text;
}

std::string wrong_type(std::string_view field, js::ValueView value) {
  return fmt::format("{} has the wrong type: {}", field, message_json(value));
}

[[noreturn]] void guaranteed(std::string_view what) {
  throw InternalFault(fmt::format("the shape check guaranteed {}", what));
}

std::string_view string_field_value(js::ValueView value) {
  if (!value.is_string()) guaranteed("a string");
  return value.get_string();
}

std::string_view string_field(RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  if (value == nullptr) guaranteed("a string");
  return string_field_value(*value);
}

std::uint64_t integer_field(RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  if (value == nullptr) guaranteed("an integer");
  auto integer = js::as_non_negative_integer(*value);
  if (!integer) guaranteed("an integer");
  return *integer;
}

}  // namespace

std::string_view epistemic_name(Epistemic epistemic) {
  switch (epistemic) {
    case Epistemic::observed: return "observed";
    case Epistemic::derived: return "derived";
    case Epistemic::inferred: return "inferred";
  }
  guaranteed("the enum");
}

std::optional<Epistemic> parse_epistemic(std::string_view text) {
  if (text == "observed") return Epistemic::observed;
  if (text == "derived") return Epistemic::derived;
  if (text == "inferred") return Epistemic::inferred;
  return std::nullopt;
}

namespace {

// The system fields of a row, found in one pass over its members (a row has no key
// twice); null where absent. In the order of `kWriterFields`, then `_seq`, `_hash`,
// `_prev_hash`, and last `trace_id` (looked for only `with_trace`).
constexpr std::size_t kTraceField = kWriterFields.size() + 3;
template <bool with_trace>
std::array<js::ValueView, kWriterFields.size() + 4> system_fields(RowView row) {
  std::array<js::ValueView, kWriterFields.size() + 4> found{};
  static constexpr std::array<std::string_view, kWriterFields.size() + 4> kNames = {
      kWriterFields[0], kWriterFields[1], kWriterFields[2], kWriterFields[3], kWriterFields[4],
      kWriterFields[5], kWriterFields[6], "_seq",           "_hash",          "_prev_hash", "trace_id"};
  static_assert(kNames[kTraceField] == "trace_id");
  // By length first, so a name is compared with at most three others, each compare of a
  // length known here.
  static_assert(kNames[6].size() == 4 && kNames[7].size() == 4 && kNames[8].size() == 5 && kNames[2].size() == 6 &&
                kNames[0].size() == 7 && kNames[1].size() == 8 && kNames[4].size() == 10 &&
                kNames[5].size() == 10 && kNames[9].size() == 10 && kNames[3].size() == 11 &&
                kNames[10].size() == 8);
  const auto at = [](std::string_view name) __attribute__((always_inline)) -> std::size_t {
    constexpr std::size_t kNone = kNames.size();
    // Inlined, so each compare is of a length and bytes known here.
    const auto is = [&](std::size_t i) __attribute__((always_inline)) { return js::same_text(name, kNames[i]); };
    switch (name.size()) {
      case 4: return is(6) ? 6 : is(7) ? 7 : kNone;
      case 5: return is(8) ? 8 : kNone;
      case 6: return is(2) ? 2 : kNone;
      case 7: return is(0) ? 0 : kNone;
      case 8: return is(1) ? 1 : with_trace && is(10) ? 10 : kNone;
      case 10: return is(4) ? 4 : is(5) ? 5 : is(9) ? 9 : kNone;
      case 11: return is(3) ? 3 : kNone;
      default: return kNone;
    }
  };
  for (js::MemberView member : row) {
    const std::string_view name = member.key();
    if (name.empty() || (name.front() != '_' && !(with_trace && name.front() == 't'))) continue;
    if (const std::size_t i = at(name); i < kNames.size()) found[i] = member.value();
  }
  return found;
}

// The shape check of the fields `system_fields` found.
std::optional<std::string> fields_shape_fault(const std::array<js::ValueView, kWriterFields.size() + 4>& fields,
                                              ShapeMode mode) {
  for (std::size_t i = 0; i < kWriterFields.size(); ++i) {
    const std::string_view field = kWriterFields[i];
    const js::ValueView value = fields[i];
    if (value == nullptr) return fmt::format("missing {}", field);
    if (i == kVersionField) {
      if (!js::as_non_negative_integer(*value)) return wrong_type(field, *value);
      continue;
    }
    if (!value->is_string()) return wrong_type(field, *value);
    if (i == kEpistemicField && !parse_epistemic(value->get_string())) {
      return fmt::format("_epistemic is {}, not observed/derived/inferred",
                         std::string_view(value->get_string()));
    }
  }
  const js::ValueView seq = fields[kWriterFields.size()];
  const js::ValueView hash = fields[kWriterFields.size() + 1];
  const js::ValueView prev = fields[kWriterFields.size() + 2];
  if (mode == ShapeMode::new_row) {
    if (seq) return std::string("_seq is set by the ledger, not the writer");
    if (hash) return std::string("_hash is set by the ledger, not the writer");
    if (prev) return std::string("_prev_hash is set by the ledger, not the writer");
    return std::nullopt;
  }
  if (seq == nullptr) return std::string("missing _seq");
  if (!js::as_non_negative_integer(*seq)) return wrong_type("_seq", *seq);
  if (hash == nullptr) return std::string("missing _hash");
  if (!hash->is_string()) return wrong_type("_hash", *hash);
  if (prev == nullptr) return std::string("missing _prev_hash");
  if (!prev->is_null() && !prev->is_string()) return wrong_type("_prev_hash", *prev);
  return std::nullopt;
}

// The fields of a stored row whose fields passed the shape check.
StoredRowFields stored_fields_of(const std::array<js::ValueView, kWriterFields.size() + 4>& fields) {
  StoredRowFields stored;
  stored.key = fields[6]->get_string();
  stored.schema = fields[0]->get_string();
  stored.intent_id = fields[4]->get_string();
  stored.version = *js::as_non_negative_integer(*fields[kVersionField]);
  stored.seq = *js::as_non_negative_integer(*fields[kWriterFields.size()]);
  stored.hash = fields[kWriterFields.size() + 1]->get_string();
  stored.prev_hash = fields[kWriterFields.size() + 2];
  if (const js::ValueView trace = fields[kTraceField]; trace && trace->is_string()) stored.trace_id = trace;
  return stored;
}

}  // namespace

std::optional<std::string> row_shape_fault(RowView row, ShapeMode mode) {
  return fields_shape_fault(system_fields<false>(row), mode);
}

std::optional<std::string> stored_row_shape_fault(RowView row, StoredRowFields& fields) {
  const auto found = system_fields<true>(row);
  if (std::optional<std::string> fault = fields_shape_fault(found, ShapeMode::stored)) return fault;
  fields = stored_fields_of(found);
  return std::nullopt;
}

StoredRowFields stored_row_fields(RowView row) {
  const auto found = system_fields<true>(row);
  if (fields_shape_fault(found, ShapeMode::stored)) guaranteed("a stored row's fields");
  return stored_fields_of(found);
}

std::expected<Row, std::string> check_row_shape(Row row, ShapeMode mode) {
  if (auto fault = row_shape_fault(row, mode)) return std::unexpected(std::move(*fault));
  return row;
}

std::expected<Row, std::string> check_new_row(Row row) {
  return check_row_shape(std::move(row), ShapeMode::new_row);
}

std::expected<Row, std::string> check_stored_row(Row row) {
  return check_row_shape(std::move(row), ShapeMode::stored);
}

Row stamped_row(std::string_view key, std::string_view schema, std::uint64_t version, std::string_view actor,
                std::string_view created_at, std::string_view intent_id, Epistemic epistemic,
                std::size_t payload_members) {
  Row row;
  row.reserve(7 + payload_members);
  row.emplace("_key", key);
  row.emplace("_schema", schema);
  row.emplace("_version", version);
  row.emplace("_actor", actor);
  row.emplace("_created_at", created_at);
  row.emplace("_intent_id", intent_id);
  row.emplace("_epistemic", epistemic_name(epistemic));
  return row;
}

namespace {

constexpr std::size_t kSha256Hex = 2 * SHA256_DIGEST_LENGTH;

constexpr char kLowerHex[] = "0123456789abcdef";

// The SHA-256, in `digest`, of the pieces `feed` hands, in order, to the update it is
// given.
template <typename Feed>
void sha256_digest_of_fed(unsigned char (&digest)[SHA256_DIGEST_LENGTH], Feed&& feed) {
  // The digest functions themselves, on a context on the stack: the digest interface
  // makes and frees a context of its own for every text, which costs a good part of
  // hashing a row. They are marked as on their way out, and stay in OpenSSL 3.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX context;
  bool done = SHA256_Init(&context) == 1;
  feed([&](std::string_view piece) { done = done && SHA256_Update(&context, piece.data(), piece.size()) == 1; });
  done = done && SHA256_Final(digest, &context) == 1;
#pragma GCC diagnostic pop
  if (!done) throw InternalFault("SHA-256 digest succeeds");
}

// The lower-case hex SHA-256, in `hex`, of the pieces `feed` hands, in order, to the
// update it is given.
template <typename Feed>
void sha256_hex_of_fed(char (&hex)[kSha256Hex], Feed&& feed) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  sha256_digest_of_fed(digest, std::forward<Feed>(feed));
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    hex[2 * i] = kLowerHex[digest[i] >> 4];
    hex[2 * i + 1] = kLowerHex[digest[i] & 0x0f];
  }
}

// Whether `hex` is the lower-case hex of `digest`, as `sha256_hex_of_fed` writes it.
// The load tests every row's stored hash so: sixteen bytes of the digest a step, where
// writing the hex out a digit at a time cost as much as a fifth of the rest of the
// row's check.
bool is_lower_hex_of(const unsigned char (&digest)[SHA256_DIGEST_LENGTH], std::string_view hex) {
  if (hex.size() != kSha256Hex) return false;
#if defined(__SSE2__)
  const __m128i low_nibble = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  // A nibble's digit: '0' + n, and 'a' - '0' - 10 more from 10 on.
  const auto digits = [&](__m128i nibbles) {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), _mm_set1_epi8('a' - '0' - 10));
    return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
  };
  unsigned same = 0xffffffffu;
  for (std::size_t half = 0; half < 2; ++half) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digest + 16 * half));
    const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble));
    const __m128i low = digits(_mm_and_si128(bytes, low_nibble));
    const char* text = hex.data() + 32 * half;
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16));
    same &= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_unpacklo_epi8(high, low), first))) |
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_unpackhi_epi8(high, low), second))) << 16;
  }
  return same == 0xffffffffu;
#else
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    if (hex[2 * i] != kLowerHex[digest[i] >> 4] || hex[2 * i + 1] != kLowerHex[digest[i] & 0x0f]) return false;
  }
  return true;
#endif
}

// The lower-case hex SHA-256 of `text` followed by `suffix`, in `hex`.
void sha256_hex_into(char (&hex)[kSha256Hex], std::string_view text, std::string_view suffix) {
  sha256_hex_of_fed(hex, [&](const auto& update) {
    update(text);
    if (!suffix.empty()) update(suffix);
  });
}

// Appends the lower-case hex SHA-256 of `text` followed by `suffix` to `out`.
void append_sha256_hex(std::string& out, std::string_view text, std::string_view suffix) {
  char hex[kSha256Hex];
  sha256_hex_into(hex, text, suffix);
  out.append(hex, kSha256Hex);
}

}  // namespace

std::string sha256_prefixed(std::string_view text) {
  std::string out;
  out.reserve(7 + 64);
  out += "sha256:";
  append_sha256_hex(out, text, {});
  return out;
}

std::string sha256_hex(std::string_view text, std::string_view suffix) {
  std::string out;
  out.reserve(64);
  append_sha256_hex(out, text, suffix);
  return out;
}

std::string sha256_hex_of_pieces(const std::function<void(const TextPieceSink&)>& write) {
  char hex[kSha256Hex];
  sha256_hex_of_fed(hex, [&](const auto& update) { write(TextPieceSink(update)); });
  return std::string(hex, kSha256Hex);
}

std::string row_hash(RowView row) {
  // One text buffer per thread: hashing a ledger's rows reuses it instead of growing a
  // new one per row.
  thread_local std::string text;
  text.clear();
  js::js_stringify_object(text, row);
  return sha256_prefixed(text);
}

std::string stored_row_hash(RowView row) {
  thread_local std::string text;
  thread_local std::string suffix;
  std::string_view stored = row_hash_field(row);
  text.clear();
  js::js_stringify_object(text, row);
  // A ledger-written row ends with its `_hash` member, so the hashed text is the line
  // with that member cut off; only a row whose `_hash` stands elsewhere needs a copy.
  suffix.assign(",\"_hash\":");
  js::js_quote_string(suffix, stored);
  suffix.push_back('}');
  bool hash_last = !row.empty() && js::same_text((row.end() - 1)->key(), "_hash");
  if (hash_last && text.size() > suffix.size() && text.ends_with(suffix)) {
    text.resize(text.size() - suffix.size());
    text.push_back('}');
  } else {
    Row copy = row.to_json();
    js::stable_erase(copy, "_hash");
    text.clear();
    js::js_stringify_object(text, copy);
  }
  return sha256_prefixed(text);
}

namespace {

// The bytes that the member `"_hash":"<stored>"` and the closing brace take at the end of
// `line`, when it ends so; 0 when it does not. The text is compared as it stands, not as
// quoted: a stored hash that any quoting would change holds a byte that no hex digest
// holds, and is refused whichever text is hashed.
std::size_t hash_member_bytes(std::string_view line, std::string_view stored) {
  constexpr std::string_view kName = ",\"_hash\":\"";
  const std::size_t size = kName.size() + stored.size() + 2;  // the closing quote and brace
  const bool ends = line.size() > size && line.ends_with("\"}") &&
                    line.substr(line.size() - size, kName.size()) == kName &&
                    line.substr(line.size() - 2 - stored.size(), stored.size()) == stored;
  return ends ? size : 0;
}

}  // namespace

bool stored_hash_holds(RowView row, std::string_view line, LineText known) {
  constexpr std::string_view kPrefix = "sha256:";
  const bool hash_last = !row.empty() && js::same_text((row.end() - 1)->key(), "_hash");
  const std::string_view stored = hash_last ? string_field_value((row.end() - 1)->value()) : row_hash_field(row);
  if (hash_last && stored.starts_with(kPrefix)) {
    if (const std::size_t member = hash_member_bytes(line, stored);
        member > 0 && (known == LineText::stringify || js::is_stringify_text(line, row))) {
      unsigned char digest[SHA256_DIGEST_LENGTH];
      sha256_digest_of_fed(digest, [&](const auto& update) {
        update(line.substr(0, line.size() - member));
        update("}");
      });
      return is_lower_hex_of(digest, stored.substr(kPrefix.size()));
    }
  }
  return stored_row_hash(row) == stored;
}

std::string_view row_key(RowView row) { return string_field(row, "_key"); }
std::string_view row_schema(RowView row) { return string_field(row, "_schema"); }
std::string_view row_intent_id(RowView row) { return string_field(row, "_intent_id"); }
std::string_view row_hash_field(RowView row) { return string_field(row, "_hash"); }
std::uint64_t row_seq(RowView row) { return integer_field(row, "_seq"); }
std::uint64_t row_version(RowView row) { return integer_field(row, "_version"); }

Epistemic row_epistemic(RowView row) {
  auto epistemic = parse_epistemic(string_field(row, "_epistemic"));
  if (!epistemic) guaranteed("the enum");
  return *epistemic;
}

std::string row_field_text(RowView row, std::string_view field) {
  std::string written;
  return std::string(row_field_text_view(row, field, written));
}

std::string_view row_field_text_view(RowView row, std::string_view field, std::string& written) {
  js::ValueView value = row.if_contains(field);
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get_string();
  written = js::js_to_string(*value);
  return written;
}

std::optional<std::string> row_field_truthy_text(RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_bool() && !value->get_bool()) return std::nullopt;
  if (value->is_string() && value->get_string().empty()) return std::nullopt;
  if (value->is_number()) {
    double number = js::number_as_double(*value);
    if (number == 0 || std::isnan(number)) return std::nullopt;
  }
  return js::js_to_string(*value);
}

}  // namespace ovik_kl::core::fsl
