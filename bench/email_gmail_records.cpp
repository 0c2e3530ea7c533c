// The strict read of one Gmail messages.get answer into its records, on answers of about
// 10 KB, 200 KB and 2 MB (a MIME tree 20 levels deep with headers and long base64 body
// data), side by side with a plain Boost.JSON DOM parse of the same bytes, which checks
// neither repeated keys nor depth. Throughput must stay flat across the sizes (linear
// time) and within 2x of the plain parse in the same run.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "connectors/email/gmail_records.hpp"
#include "kl/js/strict_json.hpp"

namespace {

constexpr std::size_t kGmailBenchDepth = 20;

// URL-safe base64 text of `bytes` characters, in the alphabet Gmail writes.
std::string base64_text(std::size_t bytes, std::uint32_t seed) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text(bytes, 'A');
  for (char& c : text) {
    seed = seed * 1'664'525u + 1'013'904'223u;
    c = kAlphabet[seed >> 26];
  }
  return text;
}

std::string headers_json(std::size_t level) {
  return R"([{"name":"Content-Type","value":"multipart/mixed; boundary=\"b)" + std::to_string(level) +
         R"(\""},{"name":"X-Level","value":")" + std::to_string(level) + R"("}])";
}

// An answer of about `bytes` bytes: the message fields Gmail sends, a root part with the
// message headers, and a chain of multipart levels each holding a text part whose body
// data carries an equal share of the size.
std::string gmail_answer_of(std::size_t bytes) {
  const std::size_t share = bytes / (kGmailBenchDepth + 1);
  std::string text = R"({"id":"18c7f2a9b3d4e5f6","threadId":"18c7f2a9b3d4e5f6","labelIds":["INBOX","IMPORTANT",)"
                     R"("CATEGORY_PERSONAL"],"snippet":"Here are the numbers for the quarter \u0026 the plan",)"
                     R"("sizeEstimate":)" +
                     std::to_string(bytes) +
                     R"(,"historyId":"4412093","internalDate":"1709164800000","payload":{"partId":"",)"
                     R"("mimeType":"multipart/mixed","filename":"","headers":[)"
                     R"({"name":"From","value":"Mira Castell \u003cmira@example.org\u003e"},)"
                     R"({"name":"To","value":"Dax Orr \u003cdax@example.org\u003e"},)"
                     R"({"name":"Subject","value":"Re: Q3 plan"},)"
                     R"({"name":"Date","value":"Thu, 29 Feb 2024 00:00:00 +0000"}],"body":{"size":0},"parts":[)";
  for (std::size_t level = 1; level < kGmailBenchDepth; ++level) {
    text += R"({"partId":"0","mimeType":"text/plain","filename":"","headers":)" + headers_json(level) +
            R"(,"body":{"size":)" + std::to_string(share) + R"(,"data":")" +
            base64_text(share, static_cast<std::uint32_t>(level)) + R"("}},)";
    text += R"({"partId":"1","mimeType":"multipart/alternative","filename":"","headers":)" + headers_json(level) +
            R"(,"body":{"size":0},"parts":[)";
  }
  text += R"({"partId":"1","mimeType":"text/html","body":{"size":1,"data":")" + base64_text(share, 99) + R"("}})";
  for (std::size_t level = 1; level < kGmailBenchDepth; ++level) text += "]}";
  return text + "]}}";
}

void read_gmail_message_bench(benchmark::State& state) {
  const std::string answer = gmail_answer_of(static_cast<std::size_t>(state.range(0)) * 1024);
  if (!zelto::email::read_gmail_message(answer)) {
    state.SkipWithError("the generated answer does not read");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(zelto::email::read_gmail_message(answer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

// The strict reader alone, without the records built from its values.
void strict_json_parse_bench(benchmark::State& state) {
  const std::string answer = gmail_answer_of(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(ovik_kl::js::parse_strict_json(answer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

void boost_json_parse_bench(benchmark::State& state) {
  const std::string answer = gmail_answer_of(static_cast<std::size_t>(state.range(0)) * 1024);
  boost::json::parse_options options;
  options.max_depth = 256;
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(answer, {}, options));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

}  // namespace

BENCHMARK(read_gmail_message_bench)->Name("email_read_gmail_message")->Arg(10)->Arg(200)->Arg(2048);
BENCHMARK(strict_json_parse_bench)->Name("email_parse_strict_json")->Arg(10)->Arg(200)->Arg(2048);
BENCHMARK(boost_json_parse_bench)->Name("email_boost_json_parse")->Arg(10)->Arg(200)->Arg(2048);
