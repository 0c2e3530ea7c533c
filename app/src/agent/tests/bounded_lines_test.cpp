/*
 * Feeds byte pieces to the JSON-RPC line decoder and compares what comes out, as short texts, with
 * what is expected. The caller owns two objects that belong together: the buffer with the unread
 * bytes and the decoder, which remembers how far it has searched them. After each piece the reader
 * is called until it asks for more bytes, because one piece may complete several lines. Lines that
 * are no message are skipped and decoding goes on, whereas a line over the bound ends the input
 * for good.
 */
#include "app/src/agent/bounded_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/agent/tests/server_log_capture.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::agent {
namespace bounded_lines_test {

// Turns a message into one comparable line. Absent params add nothing while empty ones add "{}",
// so the two stay distinguishable: "request 1 ping" against "request 1 ping {}".
std::string describe_message(const JsonRpcMessage& message) {
  using ovik_kl::js::compact_json_text;
  if (const auto* request = std::get_if<JsonRpcRequest>(&message)) {
    return "request " + compact_json_text(request->id) + " " + request->method +
           (request->params ? " " + compact_json_text(*request->params) : "");
  }
  if (const auto* notification = std::get_if<JsonRpcNotification>(&message)) {
    return "notification " + notification->method +
           (notification->params ? " " + compact_json_text(*notification->params) : "");
  }
  if (const auto* response = std::get_if<JsonRpcResponse>(&message)) {
    return "response " + compact_json_text(response->id) + " " + compact_json_text(response->result);
  }
  const auto& error = std::get<JsonRpcErrorResponse>(message);
  return "error " + compact_json_text(error.id) + " " + compact_json_text(jsonrpc_error_object(error.error));
}

// Feeds the pieces one after the other, decoding after each as the session does, then
// decodes at the end of the input; answers every outcome but need-more-bytes, and stops
// at the first error as the session does.
std::vector<std::string> decode_pieces(const std::vector<std::string>& pieces) {
  BoundedLines decoder;
  LineBuffer buffer;
  std::vector<std::string> out;
  // Returns true once the decoder needs more bytes and false after an error, which tells the
  // caller to drop the remaining pieces. Skipped lines and messages keep the loop running, since
  // more complete lines may already be in the buffer.
  auto drain = [&](bool at_end) {
    for (;;) {
      LineRead read = read_jsonrpc_line(decoder, buffer, at_end);
      if (std::holds_alternative<NeedMoreBytes>(read)) return true;
      if (const auto* error = std::get_if<LineReadError>(&read)) {
        out.push_back("ended: " + error->text);
        return false;
      }
      out.push_back(std::holds_alternative<SkippedLine>(read) ? std::string("skipped")
                                                              : describe_message(std::get<JsonRpcMessage>(read)));
    }
  };
  for (const std::string& piece : pieces) {
    buffer.append(piece);
    if (!drain(false)) return out;
  }
  // With at_end set, bytes left without a line end are taken as a last line. A test piece that
  // ends in "\n" leaves nothing for this pass.
  drain(true);
  return out;
}

std::vector<std::string> one_byte_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  // The arguments mean one copy of c, so each piece is a string of length 1, which also splits
  // "\r" from "\n".
  for (char c : text) pieces.emplace_back(1, c);
  return pieces;
}

constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

TEST(BoundedLines, CutsTheInputIntoMessagesWhateverTheReadsAndLineEnds) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> decoded;
  };
  const std::string ping(kPing);
  // The last case puts nine lines between two pings: an empty one, one of spaces, plain text, a
  // bare number, a wrong version, a missing version, a boolean id, numeric params and a ping
  // wrapped in an array. Each gives one "skipped", and the closing ping shows that the decoder
  // recovers.
  const std::vector<Case> cases = {
      {"split over two reads", {R"({"jsonrpc":"2.0",)", R"("id":1,"method":"ping"})" "\n"}, {"request 1 ping"}},
      {"two messages in one read",
       {ping + "\n" + R"({"jsonrpc":"2.0","id":"a","method":"tools/list","params":{}})" "\n"},
       {"request 1 ping", R"(request "a" tools/list {})"}},
      {"\\r\\n ends a line", {ping + "\r\n"}, {"request 1 ping"}},
      {"a last line without \\n is read at the end", {ping + "\n" + ping}, {"request 1 ping", "request 1 ping"}},
      {"a last line with \\r but no \\n is read at the end", {ping + "\r"}, {"request 1 ping"}},
      {"a lone \\r at the end is nothing", {ping + "\n\r"}, {"request 1 ping"}},
      {"one byte at a time", one_byte_pieces(ping + "\r\n" + ping + "\n"), {"request 1 ping", "request 1 ping"}},
      {"the SDK's member order and id 0",
       {R"({"method":"initialize","params":{"protocolVersion":"2025-11-25"},"jsonrpc":"2.0","id":0})" "\n"},
       {R"(request 0 initialize {"protocolVersion":"2025-11-25"})"}},
      {"a repeated key keeps its last value",
       {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","method":"ping"})" "\n"},
       {"request 1 ping"}},
      {"notification, response and error",
       {R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" R"({"jsonrpc":"2.0","id":3,"result":{}})" "\n"
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad"}})" "\n"},
       {"notification notifications/initialized", "response 3 {}", R"(error null {"code":-32700,"message":"bad"})"}},
      {"lines that are no message are skipped between two messages",
       {ping + "\n\n   \nhello there\n42\n" + R"({"jsonrpc":"1.0","id":2,"method":"ping"})" "\n" +
        R"({"id":2,"method":"ping"})" "\n" + R"({"jsonrpc":"2.0","id":true,"method":"ping"})" "\n" +
        R"({"jsonrpc":"2.0","id":2,"method":"ping","params":7})" "\n[" + ping + "]\n" + ping + "\n"},
       {"request 1 ping", "skipped", "skipped", "skipped", "skipped", "skipped", "skipped", "skipped", "skipped",
        "skipped", "request 1 ping"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_pieces(c.pieces), c.decoded) << c.name;
  }
}

TEST(BoundedLines, ASkippedLineLogsWhyAtDebugLevel) {
  testing::ServerLogCapture log;
  // The four inputs fail in different ways: text that is not JSON, a wrong version, JSON that is
  // not an object, and an empty line. Each must leave exactly one log line.
  EXPECT_EQ(decode_pieces({"hello\n", R"({"jsonrpc":"1.0","id":2,"method":"ping"})" "\n", "7\n", "\n"}),
            (std::vector<std::string>{"skipped", "skipped", "skipped", "skipped"}));
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  // The frame is checked for all four, but the exact reason just for the second and third. The
  // other two reasons are left open, so their wording may change without failing this test.
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("debug agent: skipped a line that is not a JSON-RPC message (")) << line;
    EXPECT_TRUE(line.ends_with(")")) << line;
  }
  EXPECT_EQ(lines[1], R"(debug agent: skipped a line that is not a JSON-RPC message ("jsonrpc" is not "2.0"))");
  EXPECT_EQ(lines[2], "debug agent: skipped a line that is not a JSON-RPC message (the line is not a JSON object)");
}

// A request whose line is exactly `bytes` long before its line end.
std::string request_line_of(std::size_t bytes) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  const std::string tail = R"("}})";
  // The head takes 57 bytes and the tail 3, so a line of 4194304 bytes gets 4194244 padding
  // characters. A request for fewer than 60 bytes would make the unsigned subtraction wrap around.
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

TEST(BoundedLines, ALineOfTheBoundIsOneMessageAndOneByteMoreEndsTheInput) {
  struct Case {
    std::string name;
    std::string line;
    std::string line_end;
    bool read;
  };
  const std::vector<Case> cases = {
      {"exactly 4 MiB", request_line_of(kMaxJsonRpcLineBytes), "\n", true},
      {"4 MiB and \\r: the \\r counts", request_line_of(kMaxJsonRpcLineBytes), "\r\n", false},
      {"one byte more", request_line_of(kMaxJsonRpcLineBytes + 1), "\n", false},
      {"one byte more, never ended", request_line_of(kMaxJsonRpcLineBytes + 1), "", false},
  };
  for (const Case& c : cases) {
    // A normal ping follows the long line as a probe: it must be decoded when the line fits and
    // must not appear after the error.
    const std::string text = c.line + c.line_end + std::string(kPing) + "\n";
    std::vector<std::string> pieces;
    // 4 MiB is exactly 512 pieces of 8192 bytes, so the line of the full bound is complete in the
    // buffer before its line end arrives in piece 513. The decoder must wait there and not report
    // an error yet.
    for (std::size_t at = 0; at < text.size(); at += 8192) pieces.push_back(text.substr(at, 8192));
    const std::vector<std::string> decoded = decode_pieces(pieces);
    if (c.read) {
      ASSERT_EQ(decoded.size(), 2u) << c.name;
      EXPECT_TRUE(decoded[0].starts_with("request 1 ping {\"pad\":\"xxx")) << c.name;
      EXPECT_EQ(decoded[1], "request 1 ping") << c.name;
    } else {
      // Nothing of the long line nor after it is read.
      EXPECT_EQ(decoded, std::vector<std::string>{"ended: max line length exceeded"}) << c.name;
    }
  }
}

TEST(BoundedLines, ALineArrivingInSmallPiecesIsSearchedOnceAndTheBufferStaysWithinTheBound) {
  BoundedLines decoder;
  LineBuffer buffer;
  const std::string line = request_line_of(kMaxJsonRpcLineBytes);
  std::size_t peak = 0;
  // The line comes in 1024 pieces. Searching the whole buffer again after each would read about
  // 2.1 GB for a 4 MiB line; resuming reads every byte once.
  for (std::size_t at = 0; at < line.size(); at += 4096) {
    buffer.append(std::string_view(line).substr(at, 4096));
    // Capacity is measured, not size, so growth by doubling that reserves far more than the bound
    // would be caught even though the stored bytes stay within it.
    peak = std::max(peak, buffer.capacity());
    ASSERT_TRUE(std::holds_alternative<NeedMoreBytes>(read_jsonrpc_line(decoder, buffer, false)));
    // The search goes on from where the last one stopped.
    ASSERT_EQ(decoder.searched(), buffer.size());
  }
  buffer.append("\n");
  EXPECT_TRUE(std::holds_alternative<JsonRpcMessage>(read_jsonrpc_line(decoder, buffer, false)));
  // Once the line is taken out, the search position must return to 0. A stale position would make
  // the decoder pass over the start of the next line and miss a line end there.
  EXPECT_EQ(decoder.searched(), 0u);
  EXPECT_TRUE(buffer.empty());
  // The allowance above the bound is one read piece, since a read is appended before the decoder
  // can judge the length.
  EXPECT_LE(peak, kMaxJsonRpcLineBytes + kJsonRpcReadPieceBytes);
}

}  // namespace bounded_lines_test
}  // namespace zelto::agent
