/*
 * Judges each page the engine was asked to clear by comparing its element count from before the
 * rewrite with the article found afterwards, then prints the result. The caller takes
 * subject_element_counts from the earlier view and hands it to print_rewrite_report together with
 * the later articles. Each page goes through rewrite_outcome_text, whose not_written flag stays
 * beside the page and out of the printed answer. The flags are counted last and decide whether the
 * command fails. Both sides use the first article of a slug, so the counts compare like with like.
 */
#include "app/src/bin/zelto/commands/rewrite_report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/src/bin/zelto/commands/read_answers.hpp"

namespace zelto::cli {
namespace {

using ovik_kl::d2::SurfaceSubjectArticle;

// The width the outcome word is filled to: that of "rewritten".
constexpr std::size_t kRewriteOutcomeWidth = 9;

// Returns a pointer into the caller's span, so it is valid only while those articles live; null
// means that no article has the slug.
const SurfaceSubjectArticle* rewrite_article_of(std::span<const SurfaceSubjectArticle> articles,
                                                std::string_view slug) {
  for (const SurfaceSubjectArticle& article : articles) {
    if (article.slug == slug) return &article;
  }
  return nullptr;
}

// Pads by characters, not bytes, so slugs with multi-byte letters still line up. "empty" filled to
// 9 gets four blanks. Text at or over the width is added whole, and the comparison also keeps the
// unsigned subtraction from wrapping.
void rewrite_fill(std::string& line, std::string_view text, std::size_t width) {
  line += text;
  const std::size_t count = character_count(text);
  if (count < width) line.append(width - count, ' ');
}

}  // namespace

ElementCounts subject_element_counts(const ovik_kl::d2::ServedView& view) {
  ElementCounts counts;
  for (const SurfaceSubjectArticle& article : view.subject_articles) {
    // The first article of a slug wins, as in rewrite_article_of: two articles of one slug with 3
    // and 5 elements count as 3.
    if (!counts.contains(article.slug)) counts.put(article.slug, article.elements.size());
  }
  return counts;
}

ReportedPage rewrite_outcome_text(const ovik_kl::engine::PageClear& clear, const ElementCounts& elements_before,
                                  std::span<const SurfaceSubjectArticle> articles_after) {
  ReportedPage reported;
  RewrittenPage& page = reported.page;
  page.slug = clear.slug;
  if (const SurfaceSubjectArticle* article = rewrite_article_of(articles_after, clear.slug)) {
    page.elements = article->elements.size();
    page.uncovered = article->uncovered.size();
  }
  // Refusal is tested before the counts, because a page that was not cleared can still have its
  // old elements and would otherwise read as rewritten.
  if (!clear.cleared) {
    page.outcome = RewriteOutcome::refused;
    page.reason = clear.reason;
    reported.not_written = true;
  } else if (page.elements > 0) {
    page.outcome = RewriteOutcome::rewritten;
  } else {
    page.outcome = RewriteOutcome::empty;
    // A null result means the slug had no article before, which is treated like a count of 0. A
    // cleared page going from 4 elements to 0 is flagged, while one going from 0 to 0 is reported
    // as empty without the flag.
    const std::uint64_t* before = elements_before.find(clear.slug);
    if (before != nullptr && *before > 0) {
      page.reason = std::string(kPageEmptiedReason);
      reported.not_written = true;
    } else {
      page.reason = std::string(kPageStillEmptyReason);
    }
  }
  return reported;
}

// The widest slug must be known before any line is built, hence two passes. With the slugs "ana"
// and "river" the width is 5, and "ana" is followed by two blanks of fill and two of gap.
std::vector<std::string> rewrite_report_lines(std::span<const RewrittenPage> pages) {
  std::size_t slug_width = 0;
  for (const RewrittenPage& page : pages) slug_width = std::max(slug_width, character_count(page.slug));
  std::vector<std::string> lines;
  lines.reserve(pages.size());
  for (const RewrittenPage& page : pages) {
    std::string line;
    rewrite_fill(line, page.slug, slug_width);
    line += "  ";
    rewrite_fill(line, rewrite_outcome_name(page.outcome), kRewriteOutcomeWidth);
    line += fmt::format("  elements {}  uncovered {}", page.elements, page.uncovered);
    if (page.reason && !page.reason->empty()) {
      line += "  ";
      line += *page.reason;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

const SurfaceSubjectArticle* single_rewritten_page(std::span<const RewrittenPage> pages, bool all,
                                                   std::span<const SurfaceSubjectArticle> articles_after) {
  // The size test must come before front(), which is undefined on an empty span. With `all` set,
  // even a lone page is not shown in full.
  if (all || pages.size() != 1 || pages.front().outcome != RewriteOutcome::rewritten) return nullptr;
  return rewrite_article_of(articles_after, pages.front().slug);
}

std::optional<std::string> rewrite_not_written_summary(std::span<const ReportedPage> pages) {
  const auto not_written = static_cast<std::size_t>(
      std::count_if(pages.begin(), pages.end(), [](const ReportedPage& page) { return page.not_written; }));
  if (not_written == 0) return std::nullopt;
  return fmt::format("rewrite: {} of {} page(s) were not written again", not_written, pages.size());
}

std::expected<void, std::string> print_rewrite_report(Output& output, std::span<const ovik_kl::engine::PageClear> pages,
                                                      const ElementCounts& elements_before,
                                                      std::span<const SurfaceSubjectArticle> articles_after, bool all,
                                                      bool json, std::size_t width) {
  std::vector<ReportedPage> reported;
  Rewrite answer;
  reported.reserve(pages.size());
  answer.articles.reserve(pages.size());
  for (const ovik_kl::engine::PageClear& page : pages) {
    reported.push_back(rewrite_outcome_text(page, elements_before, articles_after));
    // Copies the page, so `reported` keeps its flags for the summary after the answer is printed.
    answer.articles.push_back(reported.back().page);
  }
  if (json) {
    print_json(output, rewrite_json(answer));
  } else {
    std::string text;
    for (const std::string& line : rewrite_report_lines(answer.articles)) {
      text += line;
      text += '\n';
    }
    // No pages means no text, and then nothing at all is written. The lines are otherwise joined
    // and go out in one write.
    if (!text.empty()) output.out(text);
    if (const SurfaceSubjectArticle* article = single_rewritten_page(answer.articles, all, articles_after)) {
      output.out("\n");
      print_subject_article(output, *article, width);
    }
  }
  // Runs after both branches, so a JSON answer can also end in failure, with its document already
  // printed.
  if (auto summary = rewrite_not_written_summary(reported)) return std::unexpected(std::move(*summary));
  return {};
}

}  // namespace zelto::cli
