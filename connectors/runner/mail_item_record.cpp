#include "connectors/runner/mail_item_record.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "kl/js/strict_json.hpp"

namespace zelto::runner {

namespace {

using email::ListMark;
using email::MailItem;
using email::MessageClass;
using email::Participant;
using email::Role;
using email::SourceRef;

constexpr std::array<std::string_view, 3> kMessageRoleNames = {"from", "to", "cc"};
constexpr std::array<std::string_view, 1> kMessageClassNames = {"human"};

ReadResult<std::optional<std::string>> message_optional_text(ValueView value) {
  return read_optional(value, read_text);
}

ReadResult<Role> read_message_role(ValueView value) {
  auto index = read_enum_index(value, kMessageRoleNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Role>(*index);
}

ReadResult<MessageClass> read_message_class(ValueView value) {
  auto index = read_enum_index(value, kMessageClassNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<MessageClass>(*index);
}

ReadResult<Participant> read_message_participant(ValueView value) {
  static constexpr std::array<FieldRule<Participant>, 2> kRules = {{
      {"handle", FieldPresence::required,
       [](ValueView v, Participant& r) { return store_into(r.handle, read_text(v)); }},
      {"role", FieldPresence::required,
       [](ValueView v, Participant& r) { return store_into(r.role, read_message_role(v)); }},
  }};
  return read_record(value, "Participant", kRules);
}

// In the array form all three elements are needed; the third may be null.
ReadResult<SourceRef> read_message_source_ref(ValueView value) {
  static constexpr std::array<FieldRule<SourceRef>, 3> kRules = {{
      {"provider", FieldPresence::required,
       [](ValueView v, SourceRef& r) { return store_into(r.provider, read_text(v)); }},
      {"id", FieldPresence::required, [](ValueView v, SourceRef& r) { return store_into(r.id, read_text(v)); }},
      {"threadId", FieldPresence::optional,
       [](ValueView v, SourceRef& r) { return store_into(r.thread_id, message_optional_text(v)); }},
  }};
  return read_record(value, "SourceRef", kRules);
}

// In the array form the address may be left out.
ReadResult<ListMark> read_message_list_mark(ValueView value) {
  static constexpr std::array<FieldRule<ListMark>, 2> kRules = {{
      {"id", FieldPresence::required, [](ValueView v, ListMark& r) { return store_into(r.id, read_text(v)); }},
      {"address", FieldPresence::defaulted,
       [](ValueView v, ListMark& r) { return store_into(r.address, message_optional_text(v)); }},
  }};
  return read_record(value, "ListMark", kRules);
}

constexpr std::array<FieldRule<MailItem>, 9> kMessageRules = {{
    {"kind", FieldPresence::required, [](ValueView v, MailItem& r) { return store_into(r.kind, read_text(v)); }},
    {"label", FieldPresence::required, [](ValueView v, MailItem& r) { return store_into(r.label, read_text(v)); }},
    {"content", FieldPresence::required,
     [](ValueView v, MailItem& r) { return store_into(r.content, read_text(v)); }},
    {"sentAt", FieldPresence::optional,
     [](ValueView v, MailItem& r) { return store_into(r.sent_at, message_optional_text(v)); }},
    // Absent is an empty list; null is not a list and is refused.
    {"participants", FieldPresence::defaulted,
     [](ValueView v, MailItem& r) { return store_into(r.participants, read_list(v, read_message_participant)); }},
    {"threadKey", FieldPresence::optional,
     [](ValueView v, MailItem& r) { return store_into(r.thread_key, message_optional_text(v)); }},
    {"class", FieldPresence::optional,
     [](ValueView v, MailItem& r) {
       return store_into(r.message_class, read_optional(v, read_message_class));
     }},
    {"sourceRef", FieldPresence::optional,
     [](ValueView v, MailItem& r) { return store_into(r.source_ref, read_optional(v, read_message_source_ref)); }},
    {"list", FieldPresence::optional,
     [](ValueView v, MailItem& r) { return store_into(r.list, read_optional(v, read_message_list_mark)); }},
}};

constexpr std::string_view kRepeatedKeyPrefix = "duplicate field `";

}  // namespace

ReadResult<MailItem> read_mail_item(ValueView value) {
  // Only the nested records have an array form.
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Message"));
  return read_record(value, "Message", kMessageRules);
}

std::expected<MailItem, MailItemTextError> read_mail_item_text(std::string_view text) {
  using Kind = MailItemTextError::Kind;
  auto parsed = ovik_kl::js::parse_strict_json(text, {.repeated = ovik_kl::js::RepeatedKey::refuse});
  if (!parsed) {
    std::string refusal = std::move(parsed.error().message);
    if (!refusal.starts_with(kRepeatedKeyPrefix)) return std::unexpected(MailItemTextError{Kind::not_json, refusal});
    // The strict read stops at the repeated key; whether the rest is JSON at all, and an
    // object, decides which failure the line gets, so it is read once more, keeping the
    // last value of a repeated key.
    auto whole = ovik_kl::js::parse_strict_json(text, {.repeated = ovik_kl::js::RepeatedKey::keep_last});
    if (!whole) return std::unexpected(MailItemTextError{Kind::not_json, std::move(whole.error().message)});
    if (!whole->is_object()) return std::unexpected(MailItemTextError{Kind::not_object, {}});
    return std::unexpected(MailItemTextError{Kind::not_message, std::move(refusal)});
  }
  if (!parsed->is_object()) return std::unexpected(MailItemTextError{Kind::not_object, {}});
  auto item = read_mail_item(*parsed);
  if (!item) return std::unexpected(MailItemTextError{Kind::not_message, std::move(item.error())});
  return std::move(*item);
}

}  // namespace zelto::runner
