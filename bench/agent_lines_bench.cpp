// The agent server's line reader: one long request line fed in pieces of 1 byte, 64
// bytes, 8 KiB and 64 KiB (1 MiB and 4 MiB in the same run, so the growth with the bytes
// shows side by side), 100,000 small requests fed in read-sized pieces, and 10,000
// small requests that arrive in one buffer. "peak_buffer" is the most the connection's
// buffer held at once.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "app/src/agent/bounded_lines.hpp"

namespace {

using zelto::agent::BoundedLines;
using zelto::agent::JsonRpcMessage;
using zelto::agent::LineBuffer;
using zelto::agent::LineRead;
using zelto::agent::NeedMoreBytes;

// A tools/call line of exactly `bytes` before its "\n".
std::string tools_call_line(std::size_t bytes) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add_note","arguments":{"title":")";
  const std::string tail = R"("}}})";
  return head + std::string(bytes - head.size() - tail.size(), 'n') + tail + "\n";
}

// Feeds `text` in pieces of `piece` bytes, decoding after each; answers the messages.
std::size_t feed(std::string_view text, std::size_t piece, std::size_t& peak) {
  BoundedLines decoder;
  LineBuffer buffer;
  std::size_t messages = 0;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    buffer.append(text.substr(at, piece));
    peak = std::max(peak, buffer.capacity());
    for (;;) {
      LineRead read = zelto::agent::read_jsonrpc_line(decoder, buffer, false);
      if (std::holds_alternative<NeedMoreBytes>(read)) break;
      if (std::holds_alternative<JsonRpcMessage>(read)) ++messages;
    }
  }
  return messages;
}

void BM_AgentLines_LongLine(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  const std::size_t piece = static_cast<std::size_t>(state.range(1));
  const std::string text = tools_call_line(bytes);
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t messages = feed(text, piece, peak);
    if (messages != 1) state.SkipWithError("the line did not decode as one message");
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_buffer"] = static_cast<double>(peak);
}
BENCHMARK(BM_AgentLines_LongLine)
    ->ArgNames({"line_bytes", "piece_bytes"})
    ->Args({1 << 20, 8192})
    ->Args({4 << 20, 8192})
    ->Args({1 << 20, 1})
    ->Args({4 << 20, 1})
    ->Args({1 << 20, 64})
    ->Args({4 << 20, 64})
    ->Args({1 << 20, 65536})
    ->Args({4 << 20, 65536})
    ->Unit(benchmark::kMillisecond);

void BM_AgentLines_SmallLines(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/call","params":{"name":"search","arguments":{"query":"x"}}})" "\n";
  }
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t messages = feed(text, zelto::agent::kJsonRpcReadPieceBytes, peak);
    if (messages != count) state.SkipWithError("not every line decoded");
    benchmark::DoNotOptimize(messages);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_buffer"] = static_cast<double>(peak);
}
BENCHMARK(BM_AgentLines_SmallLines)->ArgNames({"lines"})->Arg(100'000)->Unit(benchmark::kMillisecond);

// Small requests that all arrive in one read: the decoder takes them one after another
// from the front of one buffer.
void BM_AgentLines_SmallLinesInOneBuffer(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/call","params":{"name":"search","arguments":{"query":"x"}}})" "\n";
  }
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t messages = feed(text, text.size(), peak);
    if (messages != count) state.SkipWithError("not every line decoded");
    benchmark::DoNotOptimize(messages);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_buffer"] = static_cast<double>(peak);
}
BENCHMARK(BM_AgentLines_SmallLinesInOneBuffer)->ArgNames({"lines"})->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
