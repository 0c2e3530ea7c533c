#include "kl/js/json.hpp"

#include "kl/js/fault.hpp"

namespace ovik_kl::js {

NumberKind number_kind(ValueView number) {
  switch (number.kind()) {
    case json::kind::uint64:
      return NumberKind::non_negative;
    case json::kind::int64:
      return number.get_int64() >= 0 ? NumberKind::non_negative : NumberKind::negative;
    case json::kind::double_:
      return NumberKind::floating;
    default:
      throw InternalFault("number_kind of a JSON value that is not a number");
  }
}

double number_as_double(ValueView number) {
  // The integer conversions round to nearest, ties to even, as ECMAScript's
  // Number(bigint) does for integers beyond 2^53.
  switch (number.kind()) {
    case json::kind::uint64:
      return static_cast<double>(number.get_uint64());
    case json::kind::int64:
      return static_cast<double>(number.get_int64());
    case json::kind::double_:
      return number.get_double();
    default:
      throw InternalFault("number_as_double of a JSON value that is not a number");
  }
}

std::optional<std::uint64_t> as_non_negative_integer(ValueView value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

void stable_erase(json::object& object, std::string_view key) {
  // Boost's own order-keeping erase shifts the later members down one place.
  object.stable_erase(key);
}

}  // namespace ovik_kl::js
