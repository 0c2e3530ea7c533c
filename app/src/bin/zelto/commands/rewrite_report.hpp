#pragma once
// The report of `rewrite`: what came of each page the engine was asked to clear, from
// the engine's answer and the served view read before and after the rewrite. A page
// counts as not written again when the engine refused it, or when it had elements
// before and has none now; the command fails after the report when any page does.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/src/bin/zelto/output/json_answers.hpp"
#include "app/src/bin/zelto/output/output.hpp"
#include "app/src/bin/zelto/output/text_output.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/engine/engine.hpp"

namespace zelto::cli {

/// The reason of an empty page that had elements before the rewrite.
inline constexpr std::string_view kPageEmptiedReason = "The page is empty now, and the next pass tries again.";
/// The reason of an empty page that had none before either.
inline constexpr std::string_view kPageStillEmptyReason = "The page was empty before the rewrite, and it is empty now.";

/// Slug to the element count of every subject article of a view (the first article of
/// a slug counts).
using ElementCounts = ovik_kl::core::OrderedTextMap<std::uint64_t>;

/// The element counts of the view's subject articles.
ElementCounts subject_element_counts(const ovik_kl::d2::ServedView& view);

/// One page of the report and whether it was not written again.
struct ReportedPage {
  RewrittenPage page;
  bool not_written = false;
  bool operator==(const ReportedPage&) const = default;
};

/// The page's outcome: its counts in the view after the rewrite (first article of the
/// slug; 0 and 0 without one); "refused" with the engine's reason when it was not
/// cleared; "rewritten" when it has elements now; else "empty", with the reason that
/// says whether it had elements before.
ReportedPage rewrite_outcome_text(const ovik_kl::engine::PageClear& clear, const ElementCounts& elements_before,
                                  std::span<const ovik_kl::d2::SurfaceSubjectArticle> articles_after);

/// One line per page: the slug filled to the widest slug (in characters), two spaces,
/// the outcome filled to 9, "  elements N  uncovered M", and "  " and the reason when it
/// has one that is not empty.
std::vector<std::string> rewrite_report_lines(std::span<const RewrittenPage> pages);

/// The article to print after the lines: only for exactly one page, without `--all`,
/// when it was rewritten and the view after the rewrite holds it.
const ovik_kl::d2::SurfaceSubjectArticle* single_rewritten_page(
    std::span<const RewrittenPage> pages, bool all, std::span<const ovik_kl::d2::SurfaceSubjectArticle> articles_after);

/// "rewrite: N of M page(s) were not written again" when N pages are flagged; none
/// otherwise.
std::optional<std::string> rewrite_not_written_summary(std::span<const ReportedPage> pages);

/// The report of the engine's pages: with `json` the `Rewrite` answer as one compact
/// line; otherwise the report lines, then for a single rewritten page (not `--all`) an
/// empty line and the page as `subject` prints it, cut to `width`. Then the failure
/// when pages were not written again; the report is printed in full before it.
std::expected<void, std::string> print_rewrite_report(
    Output& output, std::span<const ovik_kl::engine::PageClear> pages, const ElementCounts& elements_before,
    std::span<const ovik_kl::d2::SurfaceSubjectArticle> articles_after, bool all, bool json,
    std::size_t width = terminal_width());

}  // namespace zelto::cli
