/*
 * Lays a JSON value out over several lines by recursion: es_indent_value passes objects to
 * es_indent_object, walks arrays itself and leaves scalars to js_stringify_value, so numbers and
 * escapes match the compact form. Both recursive functions append to one caller-owned string and
 * hand down the nesting depth, from which each line break computes its spaces. An indent of zero
 * skips this walk and yields the compact text.
 */
#include "kl/js/stringify_indent.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kl/js/stringify.hpp"

namespace ovik_kl::js {
namespace {

void es_indent_break(std::string& out, std::size_t depth, std::size_t indent) {
  out.push_back('\n');
  out.append(depth * indent, ' ');
}

void es_indent_value(std::string& out, ValueView value, std::size_t indent, std::size_t depth);

// ECMAScript own-property order: array-index keys ascending, then the others in their
// insertion order.
std::vector<MemberView> es_indent_property_order(ObjectView object) {
  std::vector<std::pair<std::uint32_t, MemberView>> indexed;
  std::vector<MemberView> ordered;
  ordered.reserve(object.size());
  for (MemberView member : object) {
    if (auto index = array_index_of_key(member.key())) {
      indexed.emplace_back(*index, member);
    }
  }
  // Different keys cannot tie, as an index has a single spelling ("7", never "07"), so an unstable
  // sort is enough. Keys "b", "10", "9" come out as "9", "10", "b".
  std::sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : indexed) ordered.push_back(entry.second);
  for (MemberView member : object) {
    if (!array_index_of_key(member.key())) ordered.push_back(member);
  }
  return ordered;
}

void es_indent_object(std::string& out, ObjectView object, std::size_t indent, std::size_t depth) {
  if (object.empty()) {
    out.append("{}");
    return;
  }
  out.push_back('{');
  bool separate = false;
  for (MemberView member : es_indent_property_order(object)) {
    if (separate) out.push_back(',');
    separate = true;
    // Members stand one level deeper than the braces: at depth 1 with indent 2 they follow 4
    // spaces, the closing brace 2.
    es_indent_break(out, depth + 1, indent);
    js_quote_string(out, member.key());
    out.append(": ");
    es_indent_value(out, member.value(), indent, depth + 1);
  }
  es_indent_break(out, depth, indent);
  out.push_back('}');
}

void es_indent_value(std::string& out, ValueView value, std::size_t indent, std::size_t depth) {
  if (value.is_object()) {
    es_indent_object(out, value.get_object(), indent, depth);
    return;
  }
  if (!value.is_array()) {
    js_stringify_value(out, value);
    return;
  }
  ArrayView elements = value.get_array();
  if (elements.empty()) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  bool separate = false;
  for (ValueView element : elements) {
    if (separate) out.push_back(',');
    separate = true;
    es_indent_break(out, depth + 1, indent);
    es_indent_value(out, element, indent, depth + 1);
  }
  es_indent_break(out, depth, indent);
  out.push_back(']');
}

}  // namespace

void js_stringify_indented(std::string& out, ValueView value, std::size_t indent) {
  // Without this branch a zero indent would still write line feeds and ": ".
  if (indent == 0) {
    js_stringify_value(out, value);
    return;
  }
  es_indent_value(out, value, indent, 0);
}

std::string js_stringify_indented(ValueView value, std::size_t indent) {
  std::string out;
  js_stringify_indented(out, value, indent);
  return out;
}

}  // namespace ovik_kl::js
