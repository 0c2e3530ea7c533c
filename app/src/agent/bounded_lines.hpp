#pragma once
// The read side of one MCP connection: the bytes read from the socket and not consumed
// yet, and the decoder that cuts them into lines ended by "\n" (a "\r" before it
// dropped), at most 4,194,304 bytes each, and reads each line as one JSON-RPC message.
// A line that is no message is skipped with a debug line; a line over the bound ends the
// connection's input, with nothing of it parsed.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/src/agent/jsonrpc_message.hpp"

namespace zelto::agent {

/// 4 MiB, not 4,000,000: the "\n" does not count, a "\r" before it does.
inline constexpr std::size_t kMaxJsonRpcLineBytes = 4'194'304;

/// The most bytes one read of the socket asks for.
inline constexpr std::size_t kJsonRpcReadPieceBytes = 65'536;

/// The bytes of one connection read and not yet taken, in one block that grows only as
/// far as it must: the decoder ends the input once more than a line's bound is pending
/// without a line end, so the block never needs more than the bound plus one read piece.
class LineBuffer {
 public:
  /// `ceiling`: the block doubles up to this size; past it, it grows only to what a
  /// `prepare` needs.
  explicit LineBuffer(std::size_t ceiling = kMaxJsonRpcLineBytes + kJsonRpcReadPieceBytes) : ceiling_(ceiling) {}

  std::string_view data() const { return {storage_.data() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

  /// Room for `count` more bytes at the end, moving the pending bytes to the front first
  /// when that makes the room; the block grows (doubling, but no further than needed)
  /// only when it cannot.
  std::span<char> prepare(std::size_t count);
  /// Marks `count` bytes of the room given by `prepare` as read.
  void commit(std::size_t count) { end_ += count; }
  /// Takes `count` bytes off the front. A large block left empty is given back, so an
  /// idle connection does not keep the memory of its one long line.
  void consume(std::size_t count);
  void append(std::string_view bytes);

  /// The size of the block, for the connection's memory figure.
  std::size_t capacity() const { return storage_.size(); }

 private:
  std::size_t ceiling_;
  std::vector<char> storage_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

/// A line that held no JSON-RPC message; it is consumed and logged, nothing else.
struct SkippedLine {};
/// No complete line is pending: read more bytes (or, at the end of the input, the input
/// holds no further message).
struct NeedMoreBytes {};
/// What ends the input: "max line length exceeded", or "io error " and the system's text
/// of a failed read.
struct LineReadError {
  std::string text;
};

using LineRead = std::variant<JsonRpcMessage, SkippedLine, NeedMoreBytes, LineReadError>;

inline constexpr std::string_view kLineTooLongText = "max line length exceeded";

/// The text of a failed read as the input's end reports it.
std::string line_read_io_error(std::string_view system_text);

/// The decoder state of one connection: how far the pending bytes were searched for a
/// line end already, so a line that arrives in small pieces is searched once.
class BoundedLines {
 public:
  explicit BoundedLines(std::size_t max_line_bytes = kMaxJsonRpcLineBytes) : max_line_bytes_(max_line_bytes) {}

  std::size_t max_line_bytes() const { return max_line_bytes_; }
  std::size_t searched() const { return searched_; }

 private:
  friend LineRead read_jsonrpc_line(BoundedLines& decoder, LineBuffer& buffer, bool at_end);
  std::size_t searched_ = 0;
  std::size_t max_line_bytes_;
};

/// One decoding step over `buffer`. `at_end` once the peer has closed its side: a last
/// line without "\n" is then read too, unless it is empty or a lone "\r". A skipped line
/// logs "agent: skipped a line that is not a JSON-RPC message (" + why + ")" at debug
/// level under "app_lib::agent::server".
LineRead read_jsonrpc_line(BoundedLines& decoder, LineBuffer& buffer, bool at_end);

}  // namespace zelto::agent
