#include "kl/d2/text/value_text.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "kl/js/stringify.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

// Objects hold a handful of members; up to this many are sorted on the stack.
constexpr std::size_t kInlineMembers = 16;

void append_array_text(std::string& out, js::ArrayView array) {
  out.push_back('[');
  bool separate = false;
  for (js::ValueView element : array) {
    if (separate) out.push_back(',');
    separate = true;
    append_value_text(out, element);
  }
  out.push_back(']');
}

// The members of `object` that `keep` accepts, sorted by key in UTF-16 code-unit order.
template <typename Keep>
void append_object_text(std::string& out, js::ObjectView object, Keep keep) {
  std::array<js::MemberView, kInlineMembers> inline_members;
  std::vector<js::MemberView> spilled;
  js::MemberView* first = inline_members.data();
  if (object.size() > kInlineMembers) {
    spilled.resize(object.size());
    first = spilled.data();
  }
  std::size_t count = 0;
  for (js::MemberView member : object) {
    if (keep(member.key())) first[count++] = member;
  }
  std::sort(first, first + count,
            [](const js::MemberView& a, const js::MemberView& b) { return js::js_less(a.key(), b.key()); });
  out.push_back('{');
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out.push_back(',');
    js::js_quote_string(out, first[i].key());
    out.push_back(':');
    append_value_text(out, first[i].value());
  }
  out.push_back('}');
}

}  // namespace

void append_value_text(std::string& out, js::ValueView value) {
  switch (value.kind()) {
    case json::kind::array:
      append_array_text(out, value.get_array());
      return;
    case json::kind::object:
      append_object_text(out, value.get_object(), [](std::string_view) { return true; });
      return;
    default:
      js::js_stringify_value(out, value);
  }
}

std::string value_text(js::ValueView value) {
  std::string out;
  append_value_text(out, value);
  return out;
}

void append_object_text_without(std::string& out, js::ObjectView object,
                                std::span<const std::string_view> left_out) {
  append_object_text(out, object, [&](std::string_view key) {
    return std::find(left_out.begin(), left_out.end(), key) == left_out.end();
  });
}

}  // namespace ovik_kl::d2
