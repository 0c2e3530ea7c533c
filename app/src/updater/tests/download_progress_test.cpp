/*
 * Checks that each reported percent reaches the sink at once as a full state, carrying the version
 * or minimum text given when the progress handle was made.
 */
#include "app/src/updater/download_progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelto::updater {
namespace {

/// Stands in for the host's publication: keeps every state it is given.
struct RecordingSink {
  std::vector<UpdateStatus> published;
  // The returned sink points back at this object, so the RecordingSink must outlive the progress
  // handles made from it.
  std::shared_ptr<const UpdateStatusSink> handle() {
    return std::make_shared<const UpdateStatusSink>([this](const UpdateStatus& state) { published.push_back(state); });
  }
};

TEST(DownloadProgress, AnOfferedDownloadPublishesDownloadingWithTheCapturedVersion) {
  RecordingSink sink;
  const DownloadProgress progress = download_progress("", sink.handle());
  progress.report_download_progress(0);
  progress(100);
  const DownloadProgress named = download_progress("1.4.0", sink.handle());
  named.report_download_progress(42);
  // The same percent again is published again: four reports give four states, with no merging of
  // equals.
  named.report_download_progress(42);
  EXPECT_EQ(sink.published, (std::vector<UpdateStatus>{
                                UpdateStatus{UpdateStatus::Downloading{"", 0}},
                                UpdateStatus{UpdateStatus::Downloading{"", 100}},
                                UpdateStatus{UpdateStatus::Downloading{"1.4.0", 42}},
                                UpdateStatus{UpdateStatus::Downloading{"1.4.0", 42}},
                            }));
}

TEST(DownloadProgress, ARequiredDownloadPublishesRequiredWithADownloadingStep) {
  RecordingSink sink;
  const RequiredDownloadProgress progress = required_download_progress("2.0.0", sink.handle());
  progress.report_required_progress(37);
  ASSERT_EQ(sink.published.size(), 1u);
  EXPECT_EQ(sink.published[0],
            (UpdateStatus{UpdateStatus::Required{"2.0.0", UpdateStep{UpdateStep::Downloading{37}}}}));
  // Shows that equality looks into the nested percent, so the match above is not met by just any
  // downloading step.
  EXPECT_NE(sink.published[0],
            (UpdateStatus{UpdateStatus::Required{"2.0.0", UpdateStep{UpdateStep::Downloading{38}}}}));
}

}  // namespace
}  // namespace zelto::updater
