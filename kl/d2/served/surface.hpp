#pragma once
// The d2 surface attach: once per boot it registers the d2 record schemas that boot
// needs (writing their registration rows), writes the genesis delegation, builds the
// surface state from the whole ledger and subscribes it to every later append,
// registers the surface's intent handlers and records the surface as a terminal on the
// ledger.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/d2/rows/follow_up_hook.hpp"
#include "kl/d2/served/projection_memo.hpp"
#include "kl/d2/served/surface_state.hpp"

namespace ovik_kl::d2 {

/// The surface state behind its reader-writer lock, shared by the surface handle and
/// the ledger's append subscriber: the subscriber changes it under the write side, one
/// row at a time, inside the append; every reader holds the read side.
///
/// The state may be handed over whole to the one reader that keeps a state of its own
/// from then on (the engine's view replica): the cell then files no more rows, and a read
/// through the handle later files the log's rows afresh first.
class SurfaceCell {
 public:
  explicit SurfaceCell(const core::fsl::FslLog& log) : log_(&log) {}

  std::shared_mutex& tables_lock() { return lock_; }
  /// Only under `tables_lock()`, and only while the state is the cell's.
  SurfaceState& tables() { return state_; }

  /// Files one appended row, unless the state was handed over.
  void file(const core::fsl::SharedRow& row);
  /// The state of every row the log holds, taken out of the cell; none when it was
  /// handed over already. Called where no row is being appended (under the engine lock).
  std::optional<SurfaceState> hand_over();
  /// Files the log's rows afresh when the state was handed over. Called where no row is
  /// being appended.
  void take_back();

 private:
  const core::fsl::FslLog* log_;
  std::shared_mutex lock_;
  SurfaceState state_;
  bool handed_over_ = false;
};

/// The handle attached to the runtime: the follow-up hook and the surface state.
class D2Surface {
 public:
  D2Surface(std::shared_ptr<FollowUpHook> hook, std::shared_ptr<SurfaceCell> cell)
      : hook_(std::move(hook)), cell_(std::move(cell)) {}

  const std::shared_ptr<FollowUpHook>& follow_up_hook() const { return hook_; }

  /// Runs `read` over the state under the read lock and gives its answer. Several reads
  /// run at once; an append waits until they are done. `read` must not append to the
  /// ledger (the append's subscriber would wait for this very lock).
  template <class Read>
  decltype(auto) with_state(Read&& read) const {
    cell_->take_back();
    std::shared_lock lock(cell_->tables_lock());
    return std::forward<Read>(read)(std::as_const(cell_->tables()));
  }

  /// See `SurfaceCell::hand_over`.
  std::optional<SurfaceState> hand_over_state() const { return cell_->hand_over(); }

  /// What the builds of the view over this surface's state keep between them.
  ProjectionMemo& projection_memo() const { return *memo_; }

 private:
  std::shared_ptr<FollowUpHook> hook_;
  std::shared_ptr<SurfaceCell> cell_;
  std::shared_ptr<ProjectionMemo> memo_ = std::make_shared<ProjectionMemo>();
};

/// The surface state of every row the log holds so far, kept current from here on by
/// an append subscriber that files each later row before its writer goes on (until the
/// state is handed over).
std::shared_ptr<SurfaceCell> follow_ledger_state(core::fsl::FslLog& log);
/// The same from the state of the log's rows made beforehand (`surface_state_of_rows`
/// of exactly those rows), so that it can be made beside the log's index.
std::shared_ptr<SurfaceCell> follow_ledger_state(core::fsl::FslLog& log, SurfaceState state_of_rows);

inline constexpr std::string_view kGenesisDelegationKey = "d2:delegation:genesis";
inline constexpr std::string_view kGenesisDelegationIntent = "d2-delegation-genesis-0001";
inline constexpr std::string_view kSurfaceTerminalKey = "meta:terminal:d2-surface";

/// Writes the genesis delegation unless the ledger holds a row under its key.
std::expected<void, std::string> write_delegation_genesis(core::KlRuntime& runtime);

/// Attaches the surface: the number of rows appended, or the error text. Without an
/// intent id a fresh UUID is used; boot passes "d2-surface-attach-0001".
std::expected<std::uint64_t, std::string> register_surface(core::KlRuntime& runtime,
                                                            std::optional<std::string_view> intent_id,
                                                            std::shared_ptr<FollowUpHook> hook);

/// The attach in the form boot takes.
core::SurfaceAttach surface_attach();

}  // namespace ovik_kl::d2
