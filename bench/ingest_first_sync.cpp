#include "bench/first_sync_mails.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include "kl/core/boot.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/served/surface.hpp"

namespace zelto_bench {

int write_first_sync(std::size_t mails, const char* folder) {
  auto door = std::make_shared<ovik_kl::d2::IngestDoor>();
  ovik_kl::core::BootOptions options;
  options.empty_start = true;
  options.clock = [] { return ovik_kl::js::EpochMs{1714564800000}; };
  options.follow_up_hook = door;
  options.follow_up_state = door->shared_status();
  options.attach_surface = ovik_kl::d2::surface_attach();
  auto booted = ovik_kl::core::boot(folder, options, false);
  if (!booted) {
    std::fprintf(stderr, "zelto_bench: the ledger in %s did not boot\n", folder);
    return 1;
  }
  for (std::size_t start = 0; start < mails; start += kBatchSize) {
    auto receipt = ovik_kl::d2::ingest_batch(**booted, *door, first_sync_batch(start, mails));
    if (!receipt) {
      std::fprintf(stderr, "zelto_bench: the sync stopped at mail %zu\n", start);
      return 1;
    }
  }
  return 0;
}

}  // namespace zelto_bench
