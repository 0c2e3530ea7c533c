#pragma once
// A booted runtime with the d2 surface attached and an ingest door as its follow-up
// hook, as a program opens a ledger for an engine; the created-object handlers the door
// submits to are registered. Its file operations can fail the ledger's n-th write from
// now on, so a test can break any writer of a batch.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/file_ops.hpp"
#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/intake/created_objects.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/js/date.hpp"

namespace ovik_kl::d2::testing {

/// Counts the ledger's writes and fails one chosen write; never syncs.
class CountingOps final : public ovik_kl::testing::ForwardingOps {
 public:
  /// The write `n` writes from now fails (0: the next one); none armed by default.
  void fail_write_after(std::int64_t n) { countdown_ = n; }
  std::uint64_t writes() const { return writes_; }

  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) override {
    ++writes_;
    if (countdown_ >= 0 && countdown_-- == 0) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    return real().write(fd, data, length);
  }
  // Durability is not under test here; skipping the syncs keeps a thousand-mail batch
  // quick. The bytes written are the same.
  std::error_code data_sync(int) override { return {}; }
  std::error_code full_sync(int) override { return {}; }

 private:
  std::int64_t countdown_ = -1;
  std::uint64_t writes_ = 0;
};

class DoorRuntime {
 public:
  /// 2024-05-01T12:00:00.000Z.
  static constexpr js::EpochMs kNow = 1714564800000;

  DoorRuntime() : door_(std::make_shared<IngestDoor>()), ops_(std::make_shared<CountingOps>()) {
    core::BootOptions options;
    options.empty_start = true;
    options.clock = [] { return kNow; };
    options.follow_up_hook = door_;
    options.follow_up_state = door_->shared_status();
    options.attach_surface = surface_attach();
    options.file_ops = ops_;
    auto booted = core::boot(dir_.path().string(), options, false);
    if (!booted) throw std::runtime_error("boot: " + booted.error().display());
    runtime_ = std::move(*booted);
  }

  core::KlRuntime& runtime() { return *runtime_; }
  core::fsl::FslLog& log() { return *runtime_->log; }
  IngestDoor& door() { return *door_; }
  CountingOps& ops() { return *ops_; }

 private:
  ovik_kl::testing::TempDir dir_;
  std::shared_ptr<IngestDoor> door_;
  std::shared_ptr<CountingOps> ops_;
  std::unique_ptr<core::KlRuntime> runtime_;
};

}  // namespace ovik_kl::d2::testing
