#pragma once
// A booted knowledge layer for benchmarks, bare or with the ingest door: a fresh temporary folder, an empty start, a
// clock that stands still and a ledger whose writes are only counted. The folder goes
// with the object.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "bench/in_memory_ops.hpp"
#include "kl/core/boot.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/served/surface.hpp"

namespace zelto_bench {

class BenchRuntime {
 public:
  /// `options` may set hooks and the surface; the folder, the empty start, the writes
  /// and (unless it is given) the clock are set here.
  explicit BenchRuntime(ovik_kl::core::BootOptions options = {}, ovik_kl::js::EpochMs now = 1714564800000) {
    folder_ = (std::filesystem::temp_directory_path() / "zelto-bench-XXXXXX").string();
    if (::mkdtemp(folder_.data()) == nullptr) std::abort();
    options.empty_start = true;
    if (!options.clock) options.clock = [now] { return now; };
    options.file_ops = std::make_shared<InMemoryOps>();
    auto booted = ovik_kl::core::boot(folder_, options, false);
    if (!booted) std::abort();
    runtime_ = std::move(*booted);
  }
  ~BenchRuntime() {
    runtime_.reset();
    std::filesystem::remove_all(folder_);
  }
  BenchRuntime(const BenchRuntime&) = delete;
  BenchRuntime& operator=(const BenchRuntime&) = delete;

  ovik_kl::core::KlRuntime& runtime() { return *runtime_; }

 private:
  std::string folder_;
  std::unique_ptr<ovik_kl::core::KlRuntime> runtime_;
};

/// A bench runtime with the d2 surface attached and an ingest door as its follow-up hook.
class BenchDoor {
 public:
  BenchDoor() : door_(std::make_shared<ovik_kl::d2::IngestDoor>()), ledger_(options(door_)) {}

  ovik_kl::core::KlRuntime& runtime() { return ledger_.runtime(); }
  ovik_kl::d2::IngestDoor& door() { return *door_; }

 private:
  static ovik_kl::core::BootOptions options(const std::shared_ptr<ovik_kl::d2::IngestDoor>& door) {
    ovik_kl::core::BootOptions options;
    options.follow_up_hook = door;
    options.follow_up_state = door->shared_status();
    options.attach_surface = ovik_kl::d2::surface_attach();
    return options;
  }

  std::shared_ptr<ovik_kl::d2::IngestDoor> door_;
  BenchRuntime ledger_;
};

}  // namespace zelto_bench
