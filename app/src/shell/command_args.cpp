/*
 * Turns a page's JSON arguments into typed values and gives them back to command bodies by key.
 * `take_arguments` walks the command's table entries, `take_argument` settles absence and null,
 * and `value_of_kind` then checks the JSON type and picks the variant alternative. The getters of
 * `TakenArgs` search the stored pairs and read that alternative. Both halves must agree: a getter
 * asking for another type than the one stored for the kind throws.
 */
#include "app/src/shell/command_args.hpp"

#include <limits>
#include <stdexcept>

#include <boost/json/array.hpp>

#include "app/src/lib/command_arguments.hpp"

namespace zelto::shell {

namespace {

// The reasons, in the words the key-value and secret commands already give the page.
constexpr std::string_view kArgMissingReason = "the argument is missing";
constexpr std::string_view kArgTextReason = "expected a text";
constexpr std::string_view kArgBooleanReason = "expected a boolean";
constexpr std::string_view kArgTextsReason = "expected an array of texts";
constexpr std::string_view kArgObjectReason = "expected an object";
constexpr std::string_view kArgMillisecondsReason = lib::kInt64ArgumentReason;
constexpr std::string_view kArgU32Reason = "expected an integer from 0 to 4294967295, or null";
constexpr std::string_view kArgOptionalBooleanReason = "expected a boolean, or null";
constexpr std::string_view kArgOptionalTextReason = "expected a text, or null";
constexpr std::string_view kArgOptionalTextsReason = "expected an array of texts, or null";

// Decides whether an absent or null argument is accepted. A new optional kind must be listed here
// as well, since the default branch treats it as required and the page would get an error for
// leaving it out.
bool is_optional_kind(ArgKind kind) {
  switch (kind) {
    case ArgKind::optional_milliseconds:
    case ArgKind::optional_u32:
    case ArgKind::optional_boolean:
    case ArgKind::optional_text:
    case ArgKind::optional_texts:
    case ArgKind::optional_any:
      return true;
    default:
      return false;
  }
}

// Boost.JSON may hold an integer as signed or unsigned 64-bit, so both forms are tried. 4294967295
// passes; 4294967296, -1 and a floating-point 5.0 answer none.
std::optional<std::uint32_t> arg_u32_of(const boost::json::value& value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (value.is_int64() && value.get_int64() >= 0 && static_cast<std::uint64_t>(value.get_int64()) <= kMax) {
    return static_cast<std::uint32_t>(value.get_int64());
  }
  if (value.is_uint64() && value.get_uint64() <= kMax) return static_cast<std::uint32_t>(value.get_uint64());
  return std::nullopt;
}

/// A present, non-null value of its kind, or the reason it is not one.
std::expected<ArgValue, std::string_view> value_of_kind(ArgKind kind, const boost::json::value& value,
                                                        const webshell::Window& window, std::string& channel_reason) {
  switch (kind) {
    case ArgKind::text:
    case ArgKind::optional_text:
      // Both kinds store the same alternative and differ only in the wording of the error: the
      // number 5 gives "expected a text" for one and "expected a text, or null" for the other.
      if (!value.is_string()) return std::unexpected(kind == ArgKind::text ? kArgTextReason : kArgOptionalTextReason);
      return ArgValue(std::string(value.get_string()));
    case ArgKind::boolean:
    case ArgKind::optional_boolean:
      if (!value.is_bool()) {
        return std::unexpected(kind == ArgKind::boolean ? kArgBooleanReason : kArgOptionalBooleanReason);
      }
      return ArgValue(value.get_bool());
    case ArgKind::segments:
    case ArgKind::optional_texts: {
      auto texts = lib::json_texts_of(value);
      if (!texts) return std::unexpected(kind == ArgKind::segments ? kArgTextsReason : kArgOptionalTextsReason);
      return ArgValue(std::move(*texts));
    }
    case ArgKind::any:
    case ArgKind::optional_any:
      return ArgValue(value);
    case ArgKind::object:
      if (!value.is_object()) return std::unexpected(kArgObjectReason);
      return ArgValue(value.get_object());
    case ArgKind::channel: {
      auto channel = webshell::Channel::from_arg(window, value);
      if (!channel) {
        // The error is answered as a view, so its text moves into the caller's string; left in
        // `channel`, it would be gone once this block returns.
        channel_reason = std::move(channel.error());
        return std::unexpected(std::string_view(channel_reason));
      }
      return ArgValue(std::move(*channel));
    }
    case ArgKind::optional_milliseconds: {
      auto number = lib::json_int64_of(value);
      if (!number) return std::unexpected(kArgMillisecondsReason);
      return ArgValue(*number);
    }
    case ArgKind::optional_u32: {
      auto number = arg_u32_of(value);
      if (!number) return std::unexpected(kArgU32Reason);
      return ArgValue(*number);
    }
  }
  // Every case above returns, so only a kind without a case gets here.
  return std::unexpected(kArgMissingReason);
}

// Serves both an unknown key and a value of another type, so the message does not tell them apart.
// Being `[[noreturn]]`, it may end `TakenArgs::value` without a return.
[[noreturn]] void wrong_arg_read(std::string_view key) {
  throw std::logic_error("the command table gives no argument `" + std::string(key) + "` of this kind");
}

// The type must match exactly, with no conversion between numbers: a stored uint32 read as int64
// throws.
template <class T>
const T& required_arg(const ArgValue& value, std::string_view key) {
  const auto* found = std::get_if<T>(&value);
  if (found == nullptr) wrong_arg_read(key);
  return *found;
}

// Only `std::monostate` reads as none. A value of another type still throws, so a wrong getter is
// not mistaken for an absent argument.
template <class T>
std::optional<T> optional_arg(const ArgValue& value, std::string_view key) {
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return required_arg<T>(value, key);
}

}  // namespace

const ArgValue& TakenArgs::value(std::string_view key) const {
  for (const auto& [name, value] : values_) {
    if (name == key) return value;
  }
  wrong_arg_read(key);
}

// The getters that answer references point into this record, so the results must not outlive it.
// Used on an optional argument, `text` works when a text was given but throws when it was absent.
const std::string& TakenArgs::text(std::string_view key) const { return required_arg<std::string>(value(key), key); }
bool TakenArgs::boolean(std::string_view key) const { return required_arg<bool>(value(key), key); }
const std::vector<std::string>& TakenArgs::segments(std::string_view key) const {
  return required_arg<std::vector<std::string>>(value(key), key);
}
const boost::json::value& TakenArgs::any(std::string_view key) const {
  return required_arg<boost::json::value>(value(key), key);
}
const boost::json::object& TakenArgs::object(std::string_view key) const {
  return required_arg<boost::json::object>(value(key), key);
}
const webshell::Channel& TakenArgs::channel(std::string_view key) const {
  return required_arg<webshell::Channel>(value(key), key);
}
std::optional<std::int64_t> TakenArgs::optional_milliseconds(std::string_view key) const {
  return optional_arg<std::int64_t>(value(key), key);
}
std::optional<std::uint32_t> TakenArgs::optional_u32(std::string_view key) const {
  return optional_arg<std::uint32_t>(value(key), key);
}
std::optional<bool> TakenArgs::optional_boolean(std::string_view key) const {
  return optional_arg<bool>(value(key), key);
}
std::optional<std::string> TakenArgs::optional_text(std::string_view key) const {
  return optional_arg<std::string>(value(key), key);
}
std::optional<std::vector<std::string>> TakenArgs::optional_texts(std::string_view key) const {
  return optional_arg<std::vector<std::string>>(value(key), key);
}
// A pointer avoids copying the JSON value. `take_argument` stores null as absent for this kind, so
// a body cannot tell the two apart.
const boost::json::value* TakenArgs::optional_any(std::string_view key) const {
  const ArgValue& taken = value(key);
  if (std::holds_alternative<std::monostate>(taken)) return nullptr;
  return &required_arg<boost::json::value>(taken, key);
}

std::expected<ArgValue, std::string> take_argument(std::string_view command, const ArgSpec& arg,
                                                   const boost::json::object& args, const webshell::Window& window) {
  const auto* found = args.if_contains(arg.key);
  // Null counts as absent for optional kinds only. For a required kind it goes on to the type
  // check: `any` keeps the null as its value, while `text` answers "expected a text" and not that
  // the argument is missing.
  const bool absent = found == nullptr || (found->is_null() && is_optional_kind(arg.kind));
  if (absent) {
    if (is_optional_kind(arg.kind)) return ArgValue();
    return std::unexpected(lib::invalid_args_text(command, arg.key, kArgMissingReason));
  }
  std::string channel_reason;
  auto taken = value_of_kind(arg.kind, *found, window, channel_reason);
  if (!taken) return std::unexpected(lib::invalid_args_text(command, arg.key, taken.error()));
  return std::move(*taken);
}

// Only keys named in the table are looked up, so extra ones from the page are ignored. The record
// keeps views of the keys, so the table's key text must outlive it.
std::expected<TakenArgs, std::string> take_arguments(const CommandSpec& spec, const boost::json::object& args,
                                                     const webshell::Window& window) {
  std::vector<std::pair<std::string_view, ArgValue>> values;
  values.reserve(spec.args.size());
  for (const ArgSpec& arg : spec.args) {
    auto taken = take_argument(spec.name, arg, args, window);
    if (!taken) return std::unexpected(std::move(taken.error()));
    values.emplace_back(arg.key, std::move(*taken));
  }
  return TakenArgs(std::move(values));
}

}  // namespace zelto::shell
