#include "kl/core/fsl/derived_views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/js/fault.hpp"

namespace ovik_kl::core::fsl {
namespace {

constexpr DerivedViewTag kCountsView{"counts"};
constexpr DerivedViewTag kNamesView{"names"};

TEST(DerivedViews, AViewIsBuiltOncePerStateAndKeptPerTag) {
  DerivedViews views;
  int built = 0;
  auto counts_at = [&](std::uint64_t state) {
    return views.at<std::vector<int>>(kCountsView, state, [&] {
      ++built;
      return std::vector<int>(state, 7);
    });
  };
  const std::shared_ptr<const std::vector<int>> first = counts_at(2);
  EXPECT_EQ(counts_at(2), first);  // the same list, not an equal copy
  // Another tag beside it evicts nothing.
  EXPECT_EQ(*views.at<std::string>(kNamesView, 2, [] { return std::string("ann"); }), "ann");
  EXPECT_EQ(counts_at(2), first);
  EXPECT_EQ(built, 1);

  // A new state builds afresh; a holder of the old view keeps it whole.
  EXPECT_EQ(counts_at(3)->size(), 3u);
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(built, 2);
  EXPECT_EQ(views.builds(), 3u);
}

TEST(DerivedViews, ABuildForAnOlderStateNeverReplacesANewerView) {
  DerivedViews views;
  const auto newer = views.at<int>(kCountsView, 5, [] { return 5; });
  // A build that started before the rows grew, finishing after the newer one.
  EXPECT_EQ(*views.at<int>(kCountsView, 4, [] { return 4; }), 4);
  EXPECT_EQ(views.at<int>(kCountsView, 5, [] { return -1; }), newer);
}

TEST(DerivedViews, ATagServesOneTypeOnly) {
  DerivedViews views;
  views.at<int>(kCountsView, 1, [] { return 1; });
  EXPECT_THROW(views.at<std::string>(kCountsView, 1, [] { return std::string(); }), InternalFault);
}

TEST(SharedRowList, CopiesShareTheRows) {
  const SharedRowList empty;
  EXPECT_TRUE(empty.empty());
  auto rows = std::make_shared<const std::vector<SharedRow>>(std::vector<SharedRow>{make_stored_row()});
  const SharedRowList list(rows);
  const SharedRowList copy = list;
  EXPECT_EQ(&copy.rows(), rows.get());
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0], rows->front());
  EXPECT_THROW(SharedRowList(nullptr), InternalFault);
}

}  // namespace
}  // namespace ovik_kl::core::fsl
