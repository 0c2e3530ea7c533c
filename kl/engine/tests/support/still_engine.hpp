#pragma once
// An engine over a ledger folder opened as the program opens one (the ledger lock
// first, then the boot), with a clock that stands still, the d2 surface attached and an
// ingest door as its follow-up hook; and the real files without their syncs, for a
// ledger that only has to land on disk. Tests and benchmarks share it.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "kl/ai/model_client.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/fsl/lock.hpp"
#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/engine.hpp"

namespace ovik_kl::engine::testing {

/// The real file system without the syncs: what is written lands in the file (a kill of
/// the process keeps it), without a data sync per row.
class UnsyncedOps final : public ovik_kl::testing::ForwardingOps {
 public:
  std::error_code data_sync(int) override { return {}; }
  std::error_code full_sync(int) override { return {}; }
  std::error_code sync_folder(const std::string&) override { return {}; }
};

/// Boot options of a fresh ledger as the program boots one, with a clock that stands
/// still at 1 May 2024 12:00 UTC: an empty start, the d2 surface attached, `door` as the
/// follow-up hook, the ledger's files through `file_ops` and `model` (when given).
inline core::BootOptions still_boot_options(const std::shared_ptr<d2::IngestDoor>& door,
                                            std::shared_ptr<core::fsl::FileOps> file_ops,
                                            std::shared_ptr<ai::ModelClient> model = nullptr) {
  core::BootOptions options;
  options.empty_start = true;
  options.clock = [] { return js::EpochMs{1714564800000}; };
  options.file_ops = std::move(file_ops);
  options.follow_up_hook = door;
  options.follow_up_state = door->shared_status();
  options.attach_surface = d2::surface_attach();
  options.model = std::move(model);
  return options;
}

/// An engine over the ledger in `folder` (made empty when there is none), opened as the
/// program opens it: the ledger lock first, then the boot. Throws std::runtime_error
/// when the lock is taken or the boot fails.
inline std::shared_ptr<Engine> open_engine(const std::filesystem::path& folder, const core::BootOptions& options) {
  const std::string lock_path = (folder / "log.jsonl.lock").string();
  auto lock = core::fsl::acquire_ledger_lock(lock_path);
  if (!lock) throw std::runtime_error("the ledger's lock is taken");
  auto runtime = core::boot(folder.string(), options, false);
  if (!runtime) throw std::runtime_error("boot: " + runtime.error().display());
  return Engine::create(std::move(*runtime), std::move(*lock), lock_path, options.model);
}

}  // namespace ovik_kl::engine::testing
