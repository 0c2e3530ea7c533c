/*
 * Looks up a prospect's marker through the handles the two share, over a table where each case
 * brings its own handles and record list. One loop thus covers shared handles, a case mismatch and
 * empty input on either side. Whether a record was found is settled first, and only then are its
 * fields read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kl/d2/read/read_driver.hpp"

namespace ovik_kl::d2 {
namespace {

MarkerRecord handle_marker(std::string slug, std::vector<std::string> handles) {
  MarkerRecord record;
  record.slug = slug;
  record.label = "Label " + slug;
  // The vector is the function's own copy and the loop variable is a non-const reference, so each
  // string is moved into the record's handles.
  for (std::string& handle : handles) record.handles.insert(std::move(handle));
  return record;
}

TEST(FindMarkerByHandle, TakesTheFirstRecordInListOrderThatSharesAHandle) {
  const std::vector<MarkerRecord> records = {
      handle_marker("ada", {"ada@example.com"}),
      handle_marker("desk-1", {"desk@example.com", "other@example.com"}),
      handle_marker("desk-2", {"desk@example.com"}),
  };
  struct Case {
    std::vector<std::string> handles;
    std::vector<MarkerRecord> records;
    std::optional<std::string> slug;
  };
  const Case cases[] = {
      // The only handle belongs to two records: the first of them.
      {{"desk@example.com"}, records, "desk-1"},
      // List order decides, not the order of the prospect's handles.
      {{"desk@example.com", "ada@example.com"}, records, "ada"},
      {{"DESK@example.com"}, records, std::nullopt},
      {{}, records, std::nullopt},
      {{"ada@example.com"}, {}, std::nullopt},
      {{"nobody@example.com"}, records, std::nullopt},
  };
  for (const Case& c : cases) {
    ProspectRecord prospect;
    prospect.handles = c.handles;
    std::optional<MarkerRecord> found = first_marker_by_handle(prospect, c.records);
    ASSERT_EQ(found.has_value(), c.slug.has_value()) << (c.handles.empty() ? "(no handles)" : c.handles.front());
    if (!found) continue;
    EXPECT_EQ(found->slug, *c.slug);
    EXPECT_EQ(found->label, "Label " + *c.slug);
    // Dereferencing the search result needs the expected slug to be in the case's list, which
    // holds for the two cases that name one. Comparing whole records shows that the handles come
    // back too, not just slug and label.
    EXPECT_EQ(*found, *std::find_if(c.records.begin(), c.records.end(),
                                    [&](const MarkerRecord& r) { return r.slug == *c.slug; }));
  }
}

}  // namespace
}  // namespace ovik_kl::d2
