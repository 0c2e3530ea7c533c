/*
 * Wraps a version text and a shared sink into callables that turn each percentage into a full
 * update state and pass it on at once. They keep no progress of their own, so repeated or falling
 * percentages are published as they come.
 */
#include "app/src/updater/download_progress.hpp"

#include <utility>

namespace zelto::updater {

DownloadProgress::DownloadProgress(std::string version, std::shared_ptr<const UpdateStatusSink> sink)
    : version_(std::move(version)), sink_(std::move(sink)) {}

void DownloadProgress::report_download_progress(std::uint8_t percent) const {
  // Both a null pointer and an empty function drop the report; calling an empty std::function
  // would throw.
  if (!sink_ || !*sink_) return;
  (*sink_)(UpdateStatus{UpdateStatus::Downloading{version_, percent}});
}

RequiredDownloadProgress::RequiredDownloadProgress(std::string min_version,
                                                   std::shared_ptr<const UpdateStatusSink> sink)
    : min_version_(std::move(min_version)), sink_(std::move(sink)) {}

void RequiredDownloadProgress::report_required_progress(std::uint8_t percent) const {
  // For "2.0.0" at 40 percent the sink gets Required with that minimum and the step Downloading
  // 40.
  if (!sink_ || !*sink_) return;
  (*sink_)(UpdateStatus{UpdateStatus::Required{min_version_, UpdateStep{UpdateStep::Downloading{percent}}}});
}

DownloadProgress download_progress(std::string version, std::shared_ptr<const UpdateStatusSink> sink) {
  return DownloadProgress(std::move(version), std::move(sink));
}

RequiredDownloadProgress required_download_progress(std::string min_version,
                                                    std::shared_ptr<const UpdateStatusSink> sink) {
  return RequiredDownloadProgress(std::move(min_version), std::move(sink));
}

}  // namespace zelto::updater
