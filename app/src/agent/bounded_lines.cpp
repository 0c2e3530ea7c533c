/*
 * Holds unread connection bytes in one reusable block and turns them, one line per call, into
 * JSON-RPC messages. Bytes enter through prepare and commit, or through append, and leave through
 * consume once read_jsonrpc_line has parsed them. The decoder's searched offset counts from the
 * front of the pending bytes, so a decoder must stay with its own buffer and nothing else may
 * consume between steps.
 */
#include "app/src/agent/bounded_lines.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <spdlog/logger.h>

#include "app/src/agent/mcp_identity.hpp"
#include "kl/core/trace.hpp"

namespace zelto::agent {

namespace {

// An empty block up to this size is kept for the next lines; a larger one is freed.
constexpr std::size_t kKeptLineBufferBytes = 262'144;

}  // namespace

std::span<char> LineBuffer::prepare(std::size_t count) {
  if (storage_.size() - end_ < count) {
    const std::size_t pending = size();
    if (storage_.size() - pending >= count) {
      // Source and target can overlap, hence memmove. With 1,000 bytes pending at offset 3,000 of
      // a 4,096-byte block, a request for 500 finds 96 free at the tail but 3,096 after the slide.
      if (pending > 0) std::memmove(storage_.data(), storage_.data() + begin_, pending);
    } else {
      const std::size_t needed = pending + count;
      const std::size_t doubled = std::min(std::max(storage_.size() * 2, std::size_t{4096}), ceiling_);
      // The real need wins over doubling: 4,000 pending bytes in a 4,096-byte block plus a request
      // for 65,536 give 69,536, not 8,192.
      std::vector<char> grown(std::max(needed, doubled));
      if (pending > 0) std::memcpy(grown.data(), storage_.data() + begin_, pending);
      storage_ = std::move(grown);
    }
    begin_ = 0;
    end_ = pending;
  }
  return {storage_.data() + end_, count};
}

void LineBuffer::consume(std::size_t count) {
  begin_ += std::min(count, size());
  if (begin_ == end_) {
    begin_ = 0;
    end_ = 0;
    if (storage_.size() > kKeptLineBufferBytes) storage_ = std::vector<char>();
  }
}

void LineBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(prepare(bytes.size()).data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::string line_read_io_error(std::string_view system_text) { return "io error " + std::string(system_text); }

namespace {

LineRead parse_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto message = parse_jsonrpc_message(line);
  if (message) return std::move(*message);
  ovik_kl::tracing_logger(kAgentServerLogTarget)
      ->debug("agent: skipped a line that is not a JSON-RPC message ({})", message.error());
  return SkippedLine{};
}

}  // namespace

LineRead read_jsonrpc_line(BoundedLines& decoder, LineBuffer& buffer, bool at_end) {
  const std::string_view pending = buffer.data();
  // One byte past the bound is searched, so a line of exactly the bound still finds its "\n".
  const std::size_t limit = std::min(decoder.max_line_bytes_ + 1, pending.size());
  const std::size_t start = std::min(decoder.searched_, limit);
  const std::size_t newline = pending.substr(0, limit).find('\n', start);
  if (newline != std::string_view::npos) {
    decoder.searched_ = 0;
    // Parsed before the bytes are consumed: the view stays valid until then.
    LineRead read = parse_line(pending.substr(0, newline));
    buffer.consume(newline + 1);
    return read;
  }
  // Nothing is consumed here, so calling again gives the same error.
  if (pending.size() > decoder.max_line_bytes_) return LineReadError{std::string(kLineTooLongText)};
  decoder.searched_ = limit;
  if (!at_end) return NeedMoreBytes{};

  decoder.searched_ = 0;
  if (pending.empty() || pending == "\r") {
    buffer.consume(pending.size());
    return NeedMoreBytes{};
  }
  LineRead read = parse_line(pending);
  buffer.consume(pending.size());
  return read;
}

}  // namespace zelto::agent
