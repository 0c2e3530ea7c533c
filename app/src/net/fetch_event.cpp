/*
 * Writes each fetch event as compact JSON, choosing the writer by the type held in the variant.
 * Started and error events go through the JSON library, which escapes their texts. Chunks hold
 * only numbers, so they are built directly from a table of digit texts computed at compile time.
 */
#include "app/src/net/fetch_event.hpp"

#include <array>
#include <cstring>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace zelto::net {

namespace {

constexpr std::string_view kChunkPrefix = R"({"event":"chunk","data":{"bytes":[)";
constexpr std::string_view kChunkSuffix = "]}}";

// Each byte's decimal digits followed by a comma, padded to four characters, so that a
// byte is written with one fixed-size copy and the cursor moves by `length`.
struct ByteText {
  std::array<char, 4> text{};
  std::uint8_t length = 0;
};

constexpr std::array<ByteText, 256> make_byte_texts() {
  std::array<ByteText, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    ByteText& entry = table[value];
    std::uint8_t at = 0;
    // For 7 the entry is "7," with length 2; for 104 it is "104," with length 4, the middle zero
    // kept because the tens test looks at the whole value.
    if (value >= 100) entry.text[at++] = static_cast<char>('0' + value / 100);
    if (value >= 10) entry.text[at++] = static_cast<char>('0' + value / 10 % 10);
    entry.text[at++] = static_cast<char>('0' + value % 10);
    entry.text[at++] = ',';
    entry.length = at;
  }
  return table;
}

constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();

// The widest a byte is written: three digits and the comma, the whole fixed-size copy.
constexpr std::size_t kMaxByteWidth = 4;

std::string write_chunk(std::span<const std::uint8_t> bytes) {
  std::string out;
  // An upper bound: the bytes 104 and 7 reserve eight characters but use five once the last comma
  // is dropped. The cursor advances at most four per byte, so each full-width copy below stays
  // inside this room.
  const std::size_t bound = kChunkPrefix.size() + bytes.size() * kMaxByteWidth + kChunkSuffix.size();
  out.resize_and_overwrite(bound, [bytes](char* start, std::size_t) {
    char* at = start;
    std::memcpy(at, kChunkPrefix.data(), kChunkPrefix.size());
    at += kChunkPrefix.size();
    for (const std::uint8_t byte : bytes) {
      const ByteText& entry = kByteTexts[byte];
      // Copies all four characters even for a short entry; the surplus is overwritten by the next
      // byte or the suffix.
      std::memcpy(at, entry.text.data(), kMaxByteWidth);
      at += entry.length;
    }
    // Without the test, an empty chunk would step back over the opening bracket of the prefix.
    if (!bytes.empty()) --at;  // the last byte's comma
    std::memcpy(at, kChunkSuffix.data(), kChunkSuffix.size());
    at += kChunkSuffix.size();
    // The returned length becomes the string's size and cuts off the unused room.
    return static_cast<std::size_t>(at - start);
  });
  return out;
}

std::string write_tagged(std::string_view event, boost::json::object data) {
  boost::json::object message;
  // Members are serialized in the order they are inserted, so the event has to go in before the
  // data.
  message["event"] = event;
  message["data"] = std::move(data);
  return boost::json::serialize(message);
}

}  // namespace

std::string write_fetch_event(const FetchEvent& event) {
  struct Writer {
    std::string operator()(const FetchStarted& started) const {
      boost::json::array headers;
      headers.reserve(started.headers.size());
      for (const auto& [name, value] : started.headers) headers.push_back(boost::json::array{name, value});
      boost::json::object data;
      data["status"] = started.status;
      data["headers"] = std::move(headers);
      return write_tagged("started", std::move(data));
    }
    std::string operator()(const FetchChunk& chunk) const { return write_chunk(chunk.bytes); }
    std::string operator()(const FetchFinished&) const { return R"({"event":"finished"})"; }
    std::string operator()(const FetchError& error) const {
      boost::json::object data;
      data["message"] = error.message;
      return write_tagged("error", std::move(data));
    }
  };
  return std::visit(Writer{}, event);
}

}  // namespace zelto::net
