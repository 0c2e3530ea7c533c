// The mail connector's two text passes: cleaning a mail body (clean_mail_text) and
// turning an HTML body into text (html_to_text). Both must be linear in their input:
// - clean_mail_text over 10,000 generated mails of 1 KB to 200 KB, with the MB/s of the
//   whole corpus and the slowest single mail; then single-line bodies of 5 MB, whose
//   per-byte cost must stay within 2x that of the corpus (the "ratio" counter). Multi-
//   line and single-line bodies at 1, 5 and 10 MB show the growth directly;
// - html_to_text on 1 MB and 10 MB of HTML with deep blockquotes and many references:
//   the same MB/s at both sizes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/email/html_to_text.hpp"
#include "connectors/email/mail_cleaning.hpp"

namespace {

namespace email = zelto::email;

constexpr std::size_t kMailTextMegabyte = 1024 * 1024;

// Lines of a mail as they come: prose, quoted history, a client signature, links,
// footers with an unsubscribe line, a confidentiality notice, CSS residue, image
// placeholders, non-Latin text and blank lines.
const std::vector<std::string>& mail_text_lines() {
  static const std::vector<std::string> lines = {
      "Thanks for the update, I will send the signed order form by Friday.",
      "Could you  share\tthe\u00a0numbers for the harbor rollout before the review?",
      "> On the earlier call we agreed to move the launch by a week.",
      ">> and the budget stays as it is",
      "Please read the notes at https://example.com/notes/q3?ref=mail before the review.",
      "",
      "Best,",
      "Mira",
      "Sent from my iPhone",
      "You receive this mail because you subscribed. Unsubscribe: https://example.com/u/123",
      "View this in your browser | Manage your email preferences",
      "\u00a9 2025 Example Corp. All rights reserved.",
      "CONFIDENTIALITY NOTICE: this message is intended only for the named recipient.",
      "If you received it in error, delete it.",
      "",
      ".button { color: #fff; background: #06c; }",
      "[image: Example logo]",
      "<div><br></div>",
      "\u65e5\u672c\u8a9e\u306e\u30e1\u30e2\u3002\u6765\u9031\u306e\u4e88\u5b9a\u3092\u78ba\u8a8d\u3057\u307e\u3059\u3002",
      "The order 4711 ships on 12 March; the invoice follows from accounting.",
      "Le point suivant concerne le budget et la date de livraison du projet.",
      "From the meeting notes: risks are low, owners are named, dates are set.",
  };
  return lines;
}

// Mail `index` of the corpus: between 1 KB and 200 KB (log-uniform), CRLF line ends in
// every third mail, and in every fourth a reply header at about four fifths of the way.
std::string corpus_mail(std::size_t index) {
  std::mt19937_64 random(0x6d61696cULL + index);
  std::uniform_real_distribution<double> log_size(std::log(1024.0), std::log(200.0 * 1024.0));
  const auto bytes = static_cast<std::size_t>(std::exp(log_size(random)));
  const std::vector<std::string>& lines = mail_text_lines();
  std::uniform_int_distribution<std::size_t> pick(0, lines.size() - 1);
  const std::string_view line_end = index % 3 == 0 ? "\r\n" : "\n";
  const bool reply = index % 4 == 0;
  std::string mail;
  mail.reserve(bytes + 256);
  bool replied = false;
  while (mail.size() < bytes) {
    if (reply && !replied && mail.size() > bytes * 4 / 5) {
      mail += "On Thu, 6 Mar 2025 at 09:12, Dax Orr <dax@example.org> wrote:";
      mail += line_end;
      replied = true;
    }
    mail += lines[pick(random)];
    mail += line_end;
  }
  return mail;
}

// One line of about `bytes` bytes, no line break.
std::string long_prose_line(std::size_t bytes) {
  const std::string_view words[] = {"the ", "harbor ", "rollout ", "moves ", "on; ", "please ", "confirm ",
                                    "numbers ", "by ", "Friday ", "https://example.com/x ", "\u00e9t\u00e9 "};
  std::string line;
  line.reserve(bytes + 32);
  std::size_t n = 0;
  while (line.size() < bytes) line += words[(n++ * 7) % std::size(words)];
  return line;
}

// A pasted token or dump without spaces: one run of word characters.
std::string long_token_line(std::size_t bytes) {
  std::string line;
  line.reserve(bytes);
  const std::string_view hex = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) line += hex[(i * 2654435761u >> 7) % 16];
  return line;
}

// Markup left on one line: tags, attributes, a little text.
std::string long_tag_line(std::size_t bytes) {
  std::string line;
  line.reserve(bytes + 64);
  while (line.size() < bytes) line += "<td class=\"c\"><span style=\"x:1\">text</span></td> ";
  return line;
}

// A line of nothing but tags: each tag is searched on its own before the line goes.
std::string long_bare_tag_line(std::size_t bytes) {
  std::string line;
  line.reserve(bytes + 64);
  while (line.size() < bytes) line += "<div class=\"x\"><br></div> <p style='a:b'></p>";
  return line;
}

std::string multi_line_mail(std::size_t bytes) {
  const std::vector<std::string>& lines = mail_text_lines();
  std::string mail;
  mail.reserve(bytes + 256);
  std::size_t n = 0;
  while (mail.size() < bytes) {
    mail += lines[(n++ * 5) % lines.size()];
    mail += '\n';
  }
  return mail;
}

double seconds_to_clean(const std::string& body) {
  const auto start = std::chrono::steady_clock::now();
  std::string cleaned = email::clean_mail_text(body, false);
  benchmark::DoNotOptimize(cleaned);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The corpus and the 5 MB single lines in one run, so that the ratio compares rates of
// the same process and machine state. Mails are generated outside the timed part.
void BM_CleanMailCorpus(benchmark::State& state) {
  constexpr std::size_t kMails = 10'000;
  const std::vector<std::string> long_lines = {long_prose_line(5 * kMailTextMegabyte),
                                               long_token_line(5 * kMailTextMegabyte),
                                               long_tag_line(5 * kMailTextMegabyte),
                                               long_bare_tag_line(5 * kMailTextMegabyte)};
  (void)email::clean_mail_text("warm up: compiles the patterns", false);
  double corpus_seconds = 0;
  double corpus_bytes = 0;
  double slowest = 0;
  double slowest_bytes = 0;
  double long_seconds = 0;
  double long_bytes = 0;
  double worst_long_rate = 0;
  for (auto _ : state) {
    double iteration = 0;
    for (std::size_t i = 0; i < kMails; ++i) {
      const std::string mail = corpus_mail(i);
      const double seconds = seconds_to_clean(mail);
      iteration += seconds;
      corpus_seconds += seconds;
      corpus_bytes += static_cast<double>(mail.size());
      if (seconds > slowest) {
        slowest = seconds;
        slowest_bytes = static_cast<double>(mail.size());
      }
    }
    // Each line a few times, as the corpus passes many mails of one size.
    for (const std::string& line : long_lines) {
      constexpr int kRuns = 4;
      double line_seconds = 0;
      for (int run = 0; run < kRuns; ++run) line_seconds += seconds_to_clean(line);
      iteration += line_seconds;
      long_seconds += line_seconds;
      long_bytes += static_cast<double>(kRuns * line.size());
      worst_long_rate = std::max(worst_long_rate, line_seconds / static_cast<double>(kRuns * line.size()));
    }
    state.SetIterationTime(iteration);
  }
  const double corpus_rate = corpus_seconds / corpus_bytes;  // seconds per byte
  state.counters["corpus_MB"] = corpus_bytes / static_cast<double>(state.iterations()) / kMailTextMegabyte;
  state.counters["corpus_MBps"] = 1 / corpus_rate / kMailTextMegabyte;
  state.counters["slowest_mail_ms"] = slowest * 1e3;
  state.counters["slowest_mail_KB"] = slowest_bytes / 1024;
  state.counters["line_5MB_MBps"] = long_bytes / long_seconds / kMailTextMegabyte;
  // The most expensive single line, per byte, against the corpus: at most 2.
  state.counters["ratio"] = worst_long_rate / corpus_rate;
}
BENCHMARK(BM_CleanMailCorpus)
    ->Name("clean_mail_text/corpus_10000_mails_1KB-200KB+4_lines_5MBx4")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void clean_body_loop(benchmark::State& state, std::string (*make)(std::size_t)) {
  const std::string body = make(static_cast<std::size_t>(state.range(0)) * kMailTextMegabyte);
  for (auto _ : state) benchmark::DoNotOptimize(email::clean_mail_text(body, false));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_CleanMultiLineMail(benchmark::State& state) { clean_body_loop(state, multi_line_mail); }
void BM_CleanProseLine(benchmark::State& state) { clean_body_loop(state, long_prose_line); }
void BM_CleanTokenLine(benchmark::State& state) { clean_body_loop(state, long_token_line); }
void BM_CleanTagLine(benchmark::State& state) { clean_body_loop(state, long_tag_line); }
void BM_CleanBareTagLine(benchmark::State& state) { clean_body_loop(state, long_bare_tag_line); }
BENCHMARK(BM_CleanMultiLineMail)->Arg(1)->Arg(5)->Arg(10)->Name("clean_mail_text/lines/MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanProseLine)->Arg(1)->Arg(5)->Arg(10)->Name("clean_mail_text/prose_line/MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanTokenLine)->Arg(1)->Arg(5)->Arg(10)->Name("clean_mail_text/token_line/MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanTagLine)->Arg(1)->Arg(5)->Arg(10)->Name("clean_mail_text/tag_line/MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanBareTagLine)
    ->Arg(1)
    ->Arg(5)
    ->Arg(10)
    ->Name("clean_mail_text/bare_tag_line/MB")
    ->Unit(benchmark::kMillisecond);

// HTML of about `bytes` bytes: a thread of replies, each a blockquote one level deeper
// (down to 24, then back out), paragraphs dense with named and numeric references,
// tables, links with quoted attributes, and now and then a style, a script or a comment.
std::string html_mail(std::size_t bytes) {
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Re: plan</title>"
      "<style>p{margin:0} .q{color:#555}</style></head><body>";
  html.reserve(bytes + 1024);
  std::size_t depth = 0;
  bool deeper = true;
  std::size_t n = 0;
  while (html.size() < bytes) {
    html += "<p>On the &ldquo;harbor&rdquo; plan &mdash; caf&eacute; at 9&nbsp;am &amp; review at &#49;&#48;:&#x33;0; "
            "costs &lt; &euro;5&#8239;000 &copy; Mira&#8217;s team.</p>";
    html += "<div class=\"row\" data-x='1 > 0'><table><tr><td>Q3</td><td>&#x2714; done</td></tr></table>"
            "<a href=\"https://example.com/?a=1&amp;b=2\">link</a><br>Second line<br/></div>";
    if (n % 7 == 0) html += "<!-- tracking pixel --><img src=\"cid:logo\" alt=\"logo\">";
    if (n % 11 == 0) html += "<script>var s = \"<p>\" + '</div>'; if (a < b) {}</script>";
    if (n % 13 == 0) html += "<pre>  code   line one\n    line two &gt; three\n</pre>";
    if (deeper) {
      html += "<blockquote class=\"gmail_quote\" style=\"margin:0 0 0 .8ex\">";
      if (++depth == 24) deeper = false;
    } else {
      html += "</blockquote>";
      if (--depth == 0) deeper = true;
    }
    ++n;
  }
  while (depth-- > 0) html += "</blockquote>";
  return html + "</body></html>";
}

void BM_HtmlToText(benchmark::State& state) {
  const std::string html = html_mail(static_cast<std::size_t>(state.range(0)) * kMailTextMegabyte);
  for (auto _ : state) benchmark::DoNotOptimize(email::html_to_text(html));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HtmlToText)->Arg(1)->Arg(10)->Name("html_to_text/MB")->Unit(benchmark::kMillisecond);

}  // namespace
