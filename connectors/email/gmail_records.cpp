#include "connectors/email/gmail_records.hpp"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <utility>

#include "kl/js/json.hpp"
#include "kl/js/strict_json.hpp"

namespace zelto::email {

namespace json = boost::json;

namespace {

// The first failure of a read, which ends it.
class RecordFault {
 public:
  explicit RecordFault(std::string message) : message_(std::move(message)) {}
  std::string take() { return std::move(message_); }

 private:
  std::string message_;
};


[[noreturn]] void record_type_fault(const json::value& value, std::string_view expected) {
  throw RecordFault("invalid type: " + std::string(ovik_kl::js::json_kind_phrase(value)) + ", expected " + std::string(expected));
}

std::string read_record_text(const json::value& value) {
  if (!value.is_string()) record_type_fault(value, "a string");
  return std::string(value.get_string());
}

template <class Read>
auto read_record_optional(const json::value& value, Read read) -> std::optional<decltype(read(value))> {
  if (value.is_null()) return std::nullopt;
  return read(value);
}

template <class Read>
auto read_record_list(const json::value& value, Read read) -> std::vector<decltype(read(value))> {
  if (!value.is_array()) record_type_fault(value, "a list");
  const json::array& elements = value.get_array();
  std::vector<decltype(read(value))> out;
  out.reserve(elements.size());
  for (const json::value& element : elements) out.push_back(read(element));
  return out;
}

// The record's fields from an object (by key, unknown keys skipped, a missing required
// key refused) or from an array (every field by position, in declared order). `read`
// reads the value of field i into the record.
template <std::size_t N, class Record, class ReadField>
Record read_gmail_record(const json::value& value, std::string_view record, const std::array<std::string_view, N>& keys,
                         const std::array<bool, N>& required, ReadField read_field) {
  Record out{};
  if (const json::array* fields = value.if_array()) {
    if (fields->size() != N) {
      throw RecordFault("invalid length " + std::to_string(fields->size()) + ", expected " + std::string(record) +
                        " of " + std::to_string(N) + " elements");
    }
    for (std::size_t i = 0; i < N; ++i) read_field(out, i, (*fields)[i]);
    return out;
  }
  const json::object* members = value.if_object();
  if (members == nullptr) record_type_fault(value, record);
  std::array<bool, N> seen{};
  for (const auto& member : *members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (member.key() == keys[i]) {
        seen[i] = true;
        read_field(out, i, member.value());
        break;
      }
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (required[i] && !seen[i]) throw RecordFault("missing field `" + std::string(keys[i]) + "`");
  }
  return out;
}

GmailHeader read_gmail_header(const json::value& value) {
  return read_gmail_record<2, GmailHeader>(value, "a header", {"name", "value"}, {true, true},
                                           [](GmailHeader& header, std::size_t field, const json::value& v) {
                                             (field == 0 ? header.name : header.value) = read_record_text(v);
                                           });
}

GmailBody read_gmail_body(const json::value& value) {
  return read_gmail_record<1, GmailBody>(value, "a body", {"data"}, {false},
                                         [](GmailBody& body, std::size_t, const json::value& v) {
                                           body.data = read_record_optional(v, read_record_text);
                                         });
}

GmailPart read_gmail_part(const json::value& value) {
  return read_gmail_record<4, GmailPart>(
      value, "a part", {"mimeType", "headers", "body", "parts"}, {false, false, false, false},
      [](GmailPart& part, std::size_t field, const json::value& v) {
        switch (field) {
          case 0: part.mime_type = read_record_optional(v, read_record_text); break;
          case 1:
            part.headers = read_record_optional(
                v, [](const json::value& list) { return read_record_list(list, read_gmail_header); });
            break;
          case 2: part.body = read_record_optional(v, read_gmail_body); break;
          default:
            // The reader bounded the depth, so this recursion is bounded too.
            part.parts = read_record_optional(
                v, [](const json::value& list) { return read_record_list(list, read_gmail_part); });
            break;
        }
      });
}

GmailMessage read_gmail_message_value(const json::value& value) {
  return read_gmail_record<5, GmailMessage>(
      value, "a message", {"id", "threadId", "internalDate", "labelIds", "payload"}, {true, true, false, false, false},
      [](GmailMessage& message, std::size_t field, const json::value& v) {
        switch (field) {
          case 0: message.id = read_record_text(v); break;
          case 1: message.thread_id = read_record_text(v); break;
          case 2: message.internal_date = read_record_optional(v, read_record_text); break;
          case 3:
            message.label_ids = read_record_optional(
                v, [](const json::value& list) { return read_record_list(list, read_record_text); });
            break;
          default: message.payload = read_record_optional(v, read_gmail_part); break;
        }
      });
}

}  // namespace

std::expected<GmailMessage, std::string> read_gmail_message(std::string_view bytes) {
  auto value = ovik_kl::js::parse_strict_json(
      bytes, {.max_depth = kGmailMessageMaxDepth, .repeated = ovik_kl::js::RepeatedKey::refuse});
  if (!value) return std::unexpected(value.error().message + " at byte " + std::to_string(value.error().offset));
  try {
    return read_gmail_message_value(*value);
  } catch (RecordFault& fault) {
    return std::unexpected(fault.take());
  }
}

}  // namespace zelto::email
