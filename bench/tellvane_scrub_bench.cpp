// scrub_event on a native event, a web event, an oversized event and adversarial texts
// of 1 MB and 2 MB (the 2 MB time should stay within 2.5x of the 1 MB time), and the
// breadcrumb scrub on 200 long breadcrumbs.

#include <benchmark/benchmark.h>

#include <string>

#include "tellvane/client/src/event_scrub.hpp"

namespace {

namespace json = boost::json;

// Builds JSON events in memory and times tellvane::scrub_event over them. The builders nest:
// base_event gives the fields every event starts with, while frames and breadcrumbs supply the
// bulk that the larger events hang on it. Each benchmark makes its context and its event, held as
// a const json::value, before the timed loop, so neither counts towards the time. The paths in the
// test data begin with the home_dir and source_root set here, so a change to one side has to be
// made on the other too.
tellvane::ScrubContext bench_context() {
  tellvane::ScrubContext context;
  context.install_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  context.release = "1.0";
  context.environment = "production";
  context.home_dir = "/home/ana";
  context.source_root = "/build/zelto";
  context.own_image_only = false;
  return context;
}

json::object base_event(std::string_view platform) {
  return {{"event_id", "0123456789abcdef0123456789abcdef"}, {"platform", platform}, {"level", "error"}};
}

json::array frames(int count) {
  json::array out;
  for (int i = 0; i < count; ++i) {
    out.push_back(json::object{{"function", "tellvane_client::module::function_" + std::to_string(i)},
                               {"abs_path", "/build/zelto/tellvane/client/src/file_" + std::to_string(i) + ".cpp"},
                               {"lineno", i}});
  }
  return out;
}

json::array breadcrumbs(int count, std::size_t message_chars) {
  json::array out;
  for (int i = 0; i < count; ++i) {
    std::string message(message_chars, 'm');
    // The address with its trailing space is 16 characters and overwrites 16 of the filler, so the
    // message keeps its length from 32 characters up: with 200, positions 100 to 115. A shorter
    // message grows, as fewer than 16 characters follow its middle.
    message.replace(message.size() / 2, 16, "ana@example.com ");
    out.push_back(json::object{{"type", "log"}, {"timestamp", 1700000000.5}, {"category", "app_lib::x"},
                               {"level", "info"}, {"message", message}});
  }
  return out;
}

json::object native_event() {
  json::object event = base_event("native");
  std::string message(500, 'x');
  // Filler stays on both sides, 100 characters before and 360 after, so the path, the quoted name
  // and the address sit inside a longer text.
  message.replace(100, 40, "open /home/ana/notes.txt for \"Bob\" a@b.io");
  event["message"] = message;
  event["exception"] = json::object{
      {"values", json::array{json::object{{"type", "Error"}, {"value", "boom"},
                                          {"stacktrace", json::object{{"frames", frames(30)}}}}}}};
  event["breadcrumbs"] = json::object{{"values", breadcrumbs(50, 200)}};
  return event;
}

void BM_ScrubNativeEvent(benchmark::State& state) {
  const auto context = bench_context();
  const json::value event = native_event();
  for (auto _ : state) benchmark::DoNotOptimize(tellvane::scrub_event(context, event));
}
BENCHMARK(BM_ScrubNativeEvent);

void BM_ScrubWebEvent(benchmark::State& state) {
  const auto context = bench_context();
  json::object event = base_event("javascript");
  // Mixes an apostrophe inside a word with single-quoted and double-quoted spans, so a quote
  // character does not always open a quotation.
  event["message"] = "don't 'two words' 'ok' \"quoted\" ana@example.com";
  event["exception"] = json::object{{"values", json::array{json::object{{"value", "TypeError: x is 'not defined'"}}}}};
  const json::value value = event;
  for (auto _ : state) benchmark::DoNotOptimize(tellvane::scrub_event(context, value));
}
BENCHMARK(BM_ScrubWebEvent);

void BM_ScrubEvent300KB(benchmark::State& state) {
  const auto context = bench_context();
  json::object event = base_event("native");
  json::array values;
  for (int i = 0; i < 4; ++i) {
    values.push_back(json::object{{"type", "E"}, {"stacktrace", json::object{{"frames", frames(1000)}}}});
  }
  event["exception"] = json::object{{"values", values}};
  event["breadcrumbs"] = breadcrumbs(50, 300);
  const json::value value = event;
  // Reports the event's measured JSON size beside the time, so a change to the frame or breadcrumb
  // counts shows in the output.
  state.counters["input_bytes"] = static_cast<double>(tellvane::json_text_size(value));
  for (auto _ : state) benchmark::DoNotOptimize(tellvane::scrub_event(context, value));
}
BENCHMARK(BM_ScrubEvent300KB);

// 10k unmatched double quotes and 10k bare at-signs spread over the text.
std::string adversarial(std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  // The divisor fixes the number of marks, not their spacing: 1 MB gives a step of 52 and 2 MB a
  // step of 104, and both end with 20165 marks. Only the filler between them doubles, so the two
  // times compare text length alone.
  const std::size_t step = bytes / 20000;
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    // Below 40000 bytes the step is 1 or 0 and the text is marks only; without the test, a step of
    // 0 would wrap to a huge unsigned count.
    text.append(step > 1 ? step - 1 : 0, 'a');
    text.push_back(i % 2 == 0 ? '"' : '@');
  }
  return text;
}

void BM_ScrubAdversarialText(benchmark::State& state) {
  const auto context = bench_context();
  json::object event = base_event("native");
  event["message"] = adversarial(static_cast<std::size_t>(state.range(0)));
  const json::value value = event;
  for (auto _ : state) benchmark::DoNotOptimize(tellvane::scrub_event(context, value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ScrubAdversarialText)->Arg(1 << 20)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

void BM_ScrubBreadcrumbs200x400(benchmark::State& state) {
  const auto context = bench_context();
  json::object event = base_event("native");
  // The argument is the number of breadcrumbs, 200 or 400, while each message stays at 400
  // characters.
  event["breadcrumbs"] = breadcrumbs(static_cast<int>(state.range(0)), 400);
  const json::value value = event;
  for (auto _ : state) benchmark::DoNotOptimize(tellvane::scrub_event(context, value));
}
BENCHMARK(BM_ScrubBreadcrumbs200x400)->Arg(200)->Arg(400);

}  // namespace
