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
#include "kl/d2/intake/door_state.hpp"
#include "kl/engine/engine.hpp"
#include "kl/engine/tests/support/still_engine.hpp"

namespace zelto_bench {

class BenchEngine {
 public:
  explicit BenchEngine(std::shared_ptr<ovik_kl::ai::ModelClient> model = nullptr)
      : door_(std::make_shared<ovik_kl::d2::IngestDoor>()) {
    folder_ = (std::filesystem::temp_directory_path() / "zelto-bench-XXXXXX").string();
    if (::mkdtemp(folder_.data()) == nullptr) std::abort();
    engine_ = ovik_kl::engine::testing::open_engine(
        folder_, ovik_kl::engine::testing::still_boot_options(door_, std::make_shared<InMemoryOps>(), std::move(model)));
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
