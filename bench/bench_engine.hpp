#pragma once
// An engine for benchmarks over a fresh temporary folder: an empty start, a clock that
// stands still, a ledger whose writes are only counted, the d2 surface attached, the
// ingest door as its follow-up hook and, when given, a model. The folder goes with the
// object.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "bench/in_memory_ops.hpp"
#include "kl/ai/model_client.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/fsl/lock.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/engine.hpp"

namespace zelto_bench {

class BenchEngine {
 public:
  explicit BenchEngine(std::shared_ptr<ovik_kl::ai::ModelClient> model = nullptr)
      : door_(std::make_shared<ovik_kl::d2::IngestDoor>()) {
    folder_ = (std::filesystem::temp_directory_path() / "zelto-bench-XXXXXX").string();
    if (::mkdtemp(folder_.data()) == nullptr) std::abort();
    ovik_kl::core::BootOptions options;
    options.empty_start = true;
    options.clock = [] { return ovik_kl::js::EpochMs{1714564800000}; };
    options.file_ops = std::make_shared<InMemoryOps>();
    options.follow_up_hook = door_;
    options.follow_up_state = door_->shared_status();
    options.attach_surface = ovik_kl::d2::surface_attach();
    options.model = model;
    auto runtime = ovik_kl::core::boot(folder_, options, false);
    auto lock = ovik_kl::core::fsl::acquire_ledger_lock(folder_ + "/log.jsonl.lock");
    if (!runtime || !lock) std::abort();
    engine_ = ovik_kl::engine::Engine::create(std::move(*runtime), std::move(*lock), folder_ + "/log.jsonl.lock",
                                              std::move(model));
  }
  ~BenchEngine() {
    engine_.reset();
    std::filesystem::remove_all(folder_);
  }
  BenchEngine(const BenchEngine&) = delete;
  BenchEngine& operator=(const BenchEngine&) = delete;

  ovik_kl::engine::Engine& engine() { return *engine_; }
  const std::shared_ptr<ovik_kl::engine::Engine>& shared_engine() const { return engine_; }
  ovik_kl::d2::IngestDoor& door() { return *door_; }

 private:
  std::shared_ptr<ovik_kl::d2::IngestDoor> door_;
  std::string folder_;
  std::shared_ptr<ovik_kl::engine::Engine> engine_;
};

}  // namespace zelto_bench
