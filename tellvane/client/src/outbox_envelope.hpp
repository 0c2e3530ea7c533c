#pragma once
// The client's own reader and writer of envelope bytes, in the Sentry envelope format as
// this client writes it: a header object, then per item a line feed, the item header
// {"type","length"}, a line feed and the payload, with nothing after the last payload.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tellvane/events/event_client.hpp"

namespace tellvane {

struct ParsedItem {
  boost::json::object header;
  std::string payload;
};

/// One item of an outgoing envelope: its type and payload bytes.
using OutgoingItem = events::EnvelopeItem;

/// The items of an envelope in file order, or the reason it is refused.
std::expected<std::vector<ParsedItem>, std::string> parse_outbox_envelope(std::string_view bytes);

/// The header (the empty object when it is no object) and the items.
std::string serialize_outbox_envelope(const boost::json::value& header, const std::vector<OutgoingItem>& items);

/// Appends one item (a line feed first unless the buffer already ends with one).
void append_envelope_item(std::string& buffer, std::string_view type, std::string_view payload);

}  // namespace tellvane
