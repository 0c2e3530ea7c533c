// The reading of one Gmail batch answer: the multipart split of 20 parts, each a full
// messages.get answer (headers, a text/plain and a text/html part with base64 body data)
// of about 50 KB, 200 KB or 800 KB, followed by the strict read of every part into its
// records; side by side with a plain Boost.JSON DOM parse of the same 20 part bodies
// alone, and with the whole reduction of each part to its message. Throughput must stay flat across the sizes
// (linear time), and split plus read within 2x of the plain parse in the same run.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/email/gmail_batch.hpp"
#include "connectors/email/gmail_records.hpp"

namespace {

constexpr std::size_t kBatchBenchParts = 20;
constexpr std::string_view kBatchBenchBoundary = "batch_0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// URL-safe base64, unpadded, of generated mail text (lines of words) whose encoding is
// about `length` characters: real bodies decode to text, not to random bytes.
std::string batch_bench_body_data(std::size_t length, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {"the ", "numbers ", "for ", "quarter ", "look ",  "fine, ",
                                                "see ", "plan ",    "and ", "budget ",  "below.", "\r\n"};
  std::string text;
  while (text.size() < length / 4 * 3) {
    seed = seed * 1'664'525u + 1'013'904'223u;
    text += kWords[(seed >> 16) % std::size(kWords)];
  }
  text.resize(length / 4 * 3);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string data;
  data.reserve(length);
  for (std::size_t i = 0; i + 3 <= text.size(); i += 3) {
    const std::uint32_t bits = (static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << 16) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + 1])) << 8) |
                               static_cast<unsigned char>(text[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) data += kAlphabet[(bits >> shift) & 63];
  }
  return data;
}

// One messages.get answer of about `bytes` bytes, the body data split between a plain
// and an HTML part.
std::string batch_bench_message(std::size_t index, std::size_t bytes) {
  const std::string id = "18c7f2a9b3d4e" + std::to_string(100 + index);
  const std::size_t share = bytes / 2;
  return R"({"id":")" + id + R"(","threadId":")" + id +
         R"(","labelIds":["INBOX","IMPORTANT","CATEGORY_PERSONAL"],"snippet":"Here are the numbers \u0026 the plan",)"
         R"("sizeEstimate":)" +
         std::to_string(bytes) +
         R"(,"historyId":"4412093","internalDate":"1709164800000","payload":{"partId":"",)"
         R"("mimeType":"multipart/alternative","filename":"","headers":[)"
         R"({"name":"From","value":"Mira Castell \u003cmira@example.org\u003e"},)"
         R"({"name":"To","value":"Dax Orr \u003cdax@example.org\u003e, team@example.org"},)"
         R"({"name":"Subject","value":"Re: Q3 plan"},)"
         R"({"name":"List-Id","value":"Team \u003cteam.example.org\u003e"},)"
         R"({"name":"Date","value":"Thu, 29 Feb 2024 00:00:00 +0000"}],"body":{"size":0},"parts":[)"
         R"({"partId":"0","mimeType":"text/plain","filename":"","headers":[{"name":"Content-Type",)"
         R"("value":"text/plain; charset=\"UTF-8\""}],"body":{"size":)" +
         std::to_string(share) + R"(,"data":")" + batch_bench_body_data(share, static_cast<std::uint32_t>(index)) +
         R"("}},{"partId":"1","mimeType":"text/html","filename":"","headers":[{"name":"Content-Type",)"
         R"("value":"text/html; charset=\"UTF-8\""}],"body":{"size":)" +
         std::to_string(share) + R"(,"data":")" + batch_bench_body_data(share, static_cast<std::uint32_t>(index + 99)) +
         R"("}}]}})";
}

struct BatchBenchAnswer {
  std::string body;
  std::vector<std::string> parts;
};

// A batch answer in Gmail's layout of 20 parts of about `part_bytes` bytes each.
BatchBenchAnswer batch_bench_answer(std::size_t part_bytes) {
  BatchBenchAnswer answer;
  for (std::size_t i = 0; i < kBatchBenchParts; ++i) {
    answer.parts.push_back(batch_bench_message(i, part_bytes));
    answer.body += "--" + std::string(kBatchBenchBoundary) +
                   "\r\nContent-Type: application/http\r\nContent-ID: <response-m" + std::to_string(i) +
                   ">\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nVary: Origin\r\n"
                   "Vary: X-Origin\r\n\r\n" +
                   answer.parts.back() + "\r\n";
  }
  answer.body += "--" + std::string(kBatchBenchBoundary) + "--\r\n";
  return answer;
}

void batch_split_and_read_bench(benchmark::State& state) {
  const BatchBenchAnswer answer = batch_bench_answer(static_cast<std::size_t>(state.range(0)) * 1024);
  {
    const zelto::email::BatchAnswer split = zelto::email::split_batch_answer(answer.body, kBatchBenchBoundary);
    if (split.size() != kBatchBenchParts) {
      state.SkipWithError("the generated answer does not split into its parts");
      return;
    }
    for (const auto& [id, part] : split) {
      if (!zelto::email::read_gmail_message(part.body)) {
        state.SkipWithError("a generated part does not read");
        return;
      }
    }
  }
  for (auto _ : state) {
    const zelto::email::BatchAnswer split = zelto::email::split_batch_answer(answer.body, kBatchBenchBoundary);
    for (const auto& [id, part] : split) benchmark::DoNotOptimize(zelto::email::read_gmail_message(part.body));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.body.size()));
}

// The split alone.
void batch_split_bench(benchmark::State& state) {
  const BatchBenchAnswer answer = batch_bench_answer(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelto::email::split_batch_answer(answer.body, kBatchBenchBoundary));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.body.size()));
}

// The strict read alone of the same part bodies.
void batch_read_parts_bench(benchmark::State& state) {
  const BatchBenchAnswer answer = batch_bench_answer(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    for (const std::string& part : answer.parts) benchmark::DoNotOptimize(zelto::email::read_gmail_message(part));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.body.size()));
}

// The plain DOM parse of the same part bodies, without the split and the strict checks.
void batch_plain_json_bench(benchmark::State& state) {
  const BatchBenchAnswer answer = batch_bench_answer(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    for (const std::string& part : answer.parts) benchmark::DoNotOptimize(boost::json::parse(part));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.body.size()));
}

// The whole reduction of each part to its message: split, strict read, headers, and the
// base64 decode of the plain part (the HTML part is not turned into text while a plain
// part is there).
void batch_split_and_reduce_bench(benchmark::State& state) {
  const BatchBenchAnswer answer = batch_bench_answer(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    const zelto::email::BatchAnswer split = zelto::email::split_batch_answer(answer.body, kBatchBenchBoundary);
    for (const auto& [id, part] : split) benchmark::DoNotOptimize(zelto::email::read_message(id, part));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.body.size()));
}

}  // namespace

BENCHMARK(batch_split_and_read_bench)->Name("email_batch_split_and_read_20_parts_kb")->Arg(50)->Arg(200)->Arg(800);
BENCHMARK(batch_plain_json_bench)->Name("email_batch_plain_json_20_parts_kb")->Arg(50)->Arg(200)->Arg(800);
BENCHMARK(batch_split_bench)->Name("email_batch_split_20_parts_kb")->Arg(50)->Arg(200)->Arg(800);
BENCHMARK(batch_read_parts_bench)->Name("email_batch_read_20_parts_kb")->Arg(50)->Arg(200)->Arg(800);
BENCHMARK(batch_split_and_reduce_bench)->Name("email_batch_split_and_reduce_20_parts_kb")->Arg(50)->Arg(200)->Arg(800);
