// The ingest file of the command-line tool, read whole into mail items: generated files
// of 10k and 100k realistic lines (three participants, a source reference, a thread key
// and about 2 KB of content each). The read must grow linearly (100k within about 11x of
// 10k) and stay within 2x of a plain boost::json::parse of the same lines, measured
// beside it in the same run. The read keeps every item (the command sends nothing before
// the last line is checked), so beside the parse that drops each value there is one that
// keeps them: at 100k lines the first touch of the kept memory, not the parse, is most of
// the time.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "app/src/bin/zelto/commands/ingest_file.hpp"

namespace {

namespace fs = std::filesystem;

// About 2 KB of mail text with the escapes a real body brings (line feeds, quotes).
std::string ingest_bench_content(std::size_t line) {
  std::string content = fmt::format("From: Ann Lee <ann@example.com>\\nSubject: Launch plan {}\\n\\n", line);
  while (content.size() < 2048) {
    content += fmt::format(
        "The \\\"Atlas\\\" launch moved to the {}th of May; Bo will confirm the venue and the budget by Friday.\\n",
        line % 28 + 1);
  }
  return content;
}

std::string ingest_bench_line(std::size_t line) {
  return fmt::format(
      R"({{"kind":"email","label":"Launch plan {0}","content":"{1}","sentAt":"2025-03-04T05:06:07.000Z",)"
      R"("participants":[{{"handle":"ann@example.com","role":"from"}},{{"handle":"bo{2}@example.com","role":"to"}},)"
      R"({{"handle":"cy@example.org","role":"cc"}}],"threadKey":"t-{3}","class":"human",)"
      R"("sourceRef":{{"provider":"gmail","id":"m-{0}","threadId":"t-{3}"}}}})"
      "\n",
      line, ingest_bench_content(line), line % 97, line / 4);
}

// One generated file per size, written once and removed when the process ends.
struct IngestBenchFile {
  fs::path path;
  std::string text;
  ~IngestBenchFile() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

const IngestBenchFile& ingest_bench_file(std::size_t lines) {
  static std::map<std::size_t, IngestBenchFile> files;
  auto [found, fresh] = files.try_emplace(lines);
  if (!fresh) return found->second;
  IngestBenchFile& file = found->second;
  for (std::size_t i = 0; i < lines; ++i) file.text += ingest_bench_line(i);
  file.path = fs::temp_directory_path() / fmt::format("zelto-ingest-bench-{}-{}.jsonl", ::getpid(), lines);
  std::FILE* out = std::fopen(file.path.c_str(), "wb");
  if (out != nullptr) {
    std::fwrite(file.text.data(), 1, file.text.size(), out);
    std::fclose(out);
  }
  return file;
}

void read_ingest_file_bench(benchmark::State& state) {
  const IngestBenchFile& file = ingest_bench_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto items = zelto::cli::read_ingest_file(file.path);
    if (!items) {
      state.SkipWithError(items.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(items->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.text.size()));
}
BENCHMARK(read_ingest_file_bench)->Name("cli_read_ingest_file")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The floor: each line parsed into a Boost.JSON DOM, nothing else.
void ingest_lines_boost_parse_bench(benchmark::State& state) {
  const IngestBenchFile& file = ingest_bench_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string_view rest = file.text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      benchmark::DoNotOptimize(boost::json::parse(rest.substr(0, end)));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.text.size()));
}
BENCHMARK(ingest_lines_boost_parse_bench)
    ->Name("cli_ingest_lines_boost_json_parse")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

// The same parse, every value kept until the whole file is read.
void ingest_lines_boost_parse_kept_bench(benchmark::State& state) {
  const IngestBenchFile& file = ingest_bench_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<boost::json::value> kept;
    std::string_view rest = file.text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      kept.push_back(boost::json::parse(rest.substr(0, end)));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    benchmark::DoNotOptimize(kept.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.text.size()));
}
BENCHMARK(ingest_lines_boost_parse_kept_bench)
    ->Name("cli_ingest_lines_boost_json_parse_kept")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
