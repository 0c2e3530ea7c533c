#pragma once
// A booted knowledge layer for benchmarks, bare or with the ingest door: a fresh temporary folder, an empty start, a
// clock that stands still and a ledger whose writes are only counted. The folder goes
// with the object.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include <boost/json/object.hpp>

#include "bench/in_memory_ops.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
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
    ops_ = std::make_shared<InMemoryOps>();
    options.file_ops = ops_;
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
  /// The bytes the ledger holds: what its appends wrote.
  std::uint64_t ledger_bytes() const { return ops_->written(); }

 private:
  std::shared_ptr<InMemoryOps> ops_;
  std::string folder_;
  std::unique_ptr<ovik_kl::core::KlRuntime> runtime_;
};

/// A bench runtime with the d2 surface attached and an ingest door as its follow-up hook.
class BenchDoor {
 public:
  BenchDoor() : door_(std::make_shared<ovik_kl::d2::IngestDoor>()), ledger_(options(door_)) {}

  ovik_kl::core::KlRuntime& runtime() { return ledger_.runtime(); }
  ovik_kl::d2::IngestDoor& door() { return *door_; }
  std::uint64_t ledger_bytes() const { return ledger_.ledger_bytes(); }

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

/// A bare bench runtime whose registry knows the named schemas, with rows written
/// through the gate in one call; a refused write stops the run.
class SchemaLedger {
 public:
  explicit SchemaLedger(std::initializer_list<const char*> schema_symbols) {
    for (const char* symbol : schema_symbols) {
      log().registry().insert(ovik_kl::core::schemas::find_schema_entry(symbol)->definition);
    }
  }

  ovik_kl::core::KlRuntime& runtime() { return bench_.runtime(); }
  ovik_kl::core::fsl::FslLog& log() { return *bench_.runtime().log; }

  void put(const std::string& key, std::string_view kind, const boost::json::object& payload,
           std::uint64_t version = 1) {
    namespace fsl = ovik_kl::core::fsl;
    fsl::Row row = fsl::stamped_row(key, kind, version, "bench", "2025-03-07T14:05:09.000Z", "bench",
                                    fsl::Epistemic::derived, payload.size());
    for (const auto& member : payload) row.emplace(member.key(), member.value());
    if (!ovik_kl::core::gate_write(log(), std::move(row))) std::abort();
  }

 private:
  BenchRuntime bench_;
};

/// Lower-case letters only (0 is "a", 26 is "ba"), so no two generated names are
/// variants of one another.
inline std::string letters(std::size_t n) {
  std::string text;
  do {
    text.insert(text.begin(), static_cast<char>('a' + n % 26));
    n /= 26;
  } while (n != 0);
  return text;
}

/// The text with its first letter in upper case (letters of `letters` only).
inline std::string capitalised(std::string text) {
  text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

}  // namespace zelto_bench

