#pragma once
// The messages a credentialed fetch streams to the web page, one JSON object each, with
// the tag key "event" and the content key "data":
//   {"event":"started","data":{"status":200,"headers":[["content-type","text/plain"]]}}
//   {"event":"chunk","data":{"bytes":[104,105]}}
//   {"event":"finished"}
//   {"event":"error","data":{"message":"..."}}
// The page reads them by key, so their keys, order and spelling are a contract.

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "connectors/runner/platform/http_platform.hpp"

namespace zelto::net {

/// The response head: status and every header, one pair per value, names in lower case,
/// values in UTF-8.
struct FetchStarted {
  std::uint16_t status = 0;
  runner::HttpHeaders headers;
};

/// Body bytes as the server sent them; borrowed for the writing only.
struct FetchChunk {
  std::span<const std::uint8_t> bytes;
};

struct FetchFinished {};

/// The body broke off; `message` is the HTTP client's text.
struct FetchError {
  std::string message;
};

using FetchEvent = std::variant<FetchStarted, FetchChunk, FetchFinished, FetchError>;

/// The compact JSON text of the event in the form above. Texts go out as they are held:
/// they must be UTF-8 (the head's values are made so when they arrive). A chunk's text
/// is written with one allocation, about four characters per byte.
std::string write_fetch_event(const FetchEvent& event);

}  // namespace zelto::net
