#pragma once
// The progress callbacks the update engine hands to the host's download: each turns a
// whole percentage into the state the web page shows, and publishes it straight through
// the host (not through the engine's change test, so the engine keeps its percent-0
// state and the next state it sets is still seen as a change).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/src/updater/update_status.hpp"

namespace zelto::updater {

/// The host's publication of a state: stores it, sends it to the web page, shows it in
/// the tray.
using UpdateStatusSink = std::function<void(const UpdateStatus&)>;

/// The callback of an update the person was offered: publishes downloading {version,
/// percent}.
class DownloadProgress {
 public:
  DownloadProgress(std::string version, std::shared_ptr<const UpdateStatusSink> sink);

  void report_download_progress(std::uint8_t percent) const;
  void operator()(std::uint8_t percent) const { report_download_progress(percent); }

 private:
  std::string version_;
  std::shared_ptr<const UpdateStatusSink> sink_;
};

/// The callback of the download of a required update: publishes required {minVersion,
/// step downloading {percent}}.
class RequiredDownloadProgress {
 public:
  RequiredDownloadProgress(std::string min_version, std::shared_ptr<const UpdateStatusSink> sink);

  void report_required_progress(std::uint8_t percent) const;
  void operator()(std::uint8_t percent) const { report_required_progress(percent); }

 private:
  std::string min_version_;
  std::shared_ptr<const UpdateStatusSink> sink_;
};

/// The callbacks the engine makes when it starts a download.
DownloadProgress download_progress(std::string version, std::shared_ptr<const UpdateStatusSink> sink);
RequiredDownloadProgress required_download_progress(std::string min_version,
                                                    std::shared_ptr<const UpdateStatusSink> sink);

}  // namespace zelto::updater
