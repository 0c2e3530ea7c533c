/*
 * Reads and writes envelopes as byte strings in memory. The reader walks the bytes with one
 * position, takes a header line and then a payload per item, and gives up the whole envelope at
 * the first malformed part. Both writers leave the item framing to events::append_framed_item and
 * add only the line feed before it.
 */
#include "tellvane/client/src/outbox_envelope.hpp"

#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace tellvane {

namespace {

bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

}  // namespace

std::expected<std::vector<ParsedItem>, std::string> parse_outbox_envelope(std::string_view bytes) {
  std::size_t newline = bytes.find('\n');
  const std::string_view header = bytes.substr(0, newline);
  if (!ovik_kl::js::parse_json_object(header)) return std::unexpected("the envelope header is no JSON object");
  std::size_t pos = newline == std::string_view::npos ? bytes.size() : newline + 1;
  std::vector<ParsedItem> items;
  while (pos < bytes.size()) {
    newline = bytes.find('\n', pos);
    const std::size_t line_end = newline == std::string_view::npos ? bytes.size() : newline;
    const std::string_view line = bytes.substr(pos, line_end - pos);
    pos = newline == std::string_view::npos ? bytes.size() : newline + 1;
    if (is_blank_line(line)) continue;
    auto item_header = ovik_kl::js::parse_json_object(line);
    if (!item_header) return std::unexpected("an item header is no JSON object");
    ParsedItem item{std::move(*item_header), {}};
    const boost::json::value* length_value = item.header.if_contains("length");
    const auto length = length_value != nullptr ? ovik_kl::js::as_non_negative_integer(*length_value) : std::nullopt;
    // The length counts bytes, so such a payload may contain line feeds. A length that is missing
    // or no non-negative integer makes the payload end at the next line feed or the end of the
    // bytes.
    if (length) {
      // pos never exceeds the size, so this cannot wrap, whereas pos + *length could for a huge
      // length.
      if (bytes.size() - pos < *length) return std::unexpected("an item is longer than the bytes left");
      item.payload.assign(bytes.substr(pos, *length));
      pos += *length;
      // The line feed after a payload is optional. In `{}`, `{"length":2}` and `ab`, each ended by
      // a line feed, the payload starts at 16 and pos moves to 18, then past the line feed to 19,
      // the end.
      if (pos < bytes.size() && bytes[pos] == '\n') ++pos;
    } else {
      newline = bytes.find('\n', pos);
      const std::size_t end = newline == std::string_view::npos ? bytes.size() : newline;
      item.payload.assign(bytes.substr(pos, end - pos));
      pos = newline == std::string_view::npos ? bytes.size() : newline + 1;
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::string serialize_outbox_envelope(const boost::json::value& header, const std::vector<OutgoingItem>& items) {
  std::string out = header.is_object() ? ovik_kl::js::js_stringify(header) : std::string("{}");
  for (const OutgoingItem& item : items) {
    out.push_back('\n');
    events::append_framed_item(out, item.type, item.payload);
  }
  return out;
}

void append_envelope_item(std::string& buffer, std::string_view type, std::string_view payload) {
  if (buffer.empty() || buffer.back() != '\n') buffer.push_back('\n');
  events::append_framed_item(buffer, type, payload);
}

}  // namespace tellvane
