#pragma once
// The earlier-run scan as a start runs it, over a data folder whose one earlier run
// crashed and left its dump: the text of the one outbox file the scan writes, for the
// tests that read the crash event it holds.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tellvane/client/src/crash_events.hpp"
#include "tellvane/client/src/crash_scan.hpp"
#include "tellvane/client/src/outbox_files.hpp"
#include "tellvane/client/src/outbox_state.hpp"

namespace tellvane::testing {

/// Scans `data` with the crash probe's own frames and install id "iid"; the outbox file's
/// bytes, or "" with a test failure when the scan wrote other than one file.
inline std::string scan_the_crashed_run(const std::filesystem::path& data) {
  CrashScanState state;
  state.client = {data, {"crash_probe::"}};
  state.current_run_id = "0001800000000000-1";
  state.scrub.install_id = "iid";
  state.scrub.own_image_only = true;
  state.outbox = std::make_shared<OutboxState>();
  state.outbox->outbox_folder = data / "outbox";
  std::filesystem::create_directories(state.outbox->outbox_folder);
  state.stop = std::make_shared<std::atomic<bool>>(false);
  state.earlier_run_envelope = [](const ScanClientValues& client, const EarlierRun& run) {
    return earlier_run_envelope(client, run);
  };
  scan_earlier_runs(state);

  const std::vector<OutboxFile> files = list_outbox(state.outbox->outbox_folder);
  if (files.size() != 1) {
    ADD_FAILURE() << "the scan wrote " << files.size() << " outbox files, not one";
    return {};
  }
  std::ifstream in(files[0].path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace tellvane::testing
