/*
 * Attaches the surface to a runtime and keeps its state in step with the ledger. The attach runs
 * in a fixed order: schemas and the genesis delegation, then the state and its subscriber, then
 * the handlers, and last the terminal row. From the subscription on, each appended row is filed
 * into the cell under its write lock. One flag in the cell tells whether it still owns the state;
 * handing over sets it and taking back clears it by rebuilding from the log.
 */
#include "kl/d2/served/surface.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/d2/claims/authored_articles.hpp"
#include "kl/d2/claims/claim_handlers.hpp"
#include "kl/d2/claims/ruling_handlers.hpp"
#include "kl/d2/commitments/commitment_handlers.hpp"
#include "kl/d2/conflicts/conflict_handlers.hpp"
#include "kl/d2/identity/identity_suggestion_handlers.hpp"
#include "kl/d2/identity/served_lookups.hpp"
#include "kl/d2/intake/created_objects.hpp"
#include "kl/d2/projects/project_acts.hpp"
#include "kl/d2/rows/delegations.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

namespace {

std::expected<std::string, std::string> now_text(const core::KlRuntime& runtime) {
  auto text = js::js_iso_string(runtime.clock());
  if (!text) return std::unexpected(std::string("the clock gave an invalid time value"));
  return *text;
}

// Takes the row by value and moves it into the gate; a refusal comes back as the gate's display
// text.
std::expected<void, std::string> append(core::KlRuntime& runtime, fsl::Row row) {
  auto written = core::gate_write(*runtime.log, std::move(row));
  if (!written) return std::unexpected(written.error().display());
  return {};
}

}  // namespace

std::shared_ptr<SurfaceCell> follow_ledger_state(fsl::FslLog& log) {
  return follow_ledger_state(log, surface_state_of_rows(log.rows()));
}

void SurfaceCell::file(const fsl::SharedRow& row) {
  std::unique_lock lock(lock_);
  // A row skipped after the hand-over is not lost to later readers, because take_back rebuilds
  // from the log, which holds it.
  if (!handed_over_) surface_kind_of_row(state_, row);
}

// The flag and the state change under one lock, so of two callers only the first gets the state;
// the second gets none until take_back has run. The exchange leaves a fresh, empty state behind.
std::optional<SurfaceState> SurfaceCell::hand_over() {
  std::unique_lock lock(lock_);
  if (handed_over_) return std::nullopt;
  handed_over_ = true;
  return std::exchange(state_, SurfaceState{});
}

void SurfaceCell::take_back() {
  std::unique_lock lock(lock_);
  // Reads through the handle call this each time, so the usual case ends here. Past this point the
  // whole log is filed again while the write lock is held.
  if (!handed_over_) return;
  state_ = surface_state_of_rows(log_->rows());
  handed_over_ = false;
}

std::shared_ptr<SurfaceCell> follow_ledger_state(fsl::FslLog& log, SurfaceState state_of_rows) {
  auto cell = std::make_shared<SurfaceCell>(log);
  // Filled without the lock, which is sound only because nothing else holds the cell until the
  // subscriber is added below. A row appended between the making of this state and the
  // subscription would be missing from it.
  cell->tables() = std::move(state_of_rows);
  // The subscriber holds the cell weakly, so the state lives exactly as long as its
  // handle: after a second attach the first state is freed instead of being kept
  // current by its subscriber for as long as the log lives.
  log.add_subscriber([weak = std::weak_ptr<SurfaceCell>(cell)](const fsl::SharedRow& row) {
    // The strong reference keeps the cell alive while the row is filed. Once the handle is gone
    // the subscriber stays with the log but does nothing.
    const std::shared_ptr<SurfaceCell> live = weak.lock();
    if (live) live->file(row);
  });
  return cell;
}

std::expected<void, std::string> write_delegation_genesis(core::KlRuntime& runtime) {
  // Any row under the key is enough, whatever it contains, so repeated attaches append the
  // delegation once.
  if (!runtime.log->index().rows_for_key(kGenesisDelegationKey).empty()) return {};
  auto created_at = now_text(runtime);
  if (!created_at) return std::unexpected(created_at.error());
  fsl::Row row = fsl::stamped_row(kGenesisDelegationKey, "delegation", 1, runtime.dispatcher.actor_id(), *created_at,
                                  kGenesisDelegationIntent);
  row["grantor"] = "genesis";
  row["grantee"] = "owner";
  row["operations"] = boost::json::array{"author-override", "create-object", "resolve-conflict"};
  return append(runtime, std::move(row));
}

// An error return undoes nothing: rows appended before it stay on the ledger. An error in the
// schema loop returns before the runtime gets its surface, while one at the terminal row comes
// after the surface and handlers are in place. A null hook is replaced by the one that does no
// follow-up.
std::expected<std::uint64_t, std::string> register_surface(core::KlRuntime& runtime,
                                                            std::optional<std::string_view> intent_id,
                                                            std::shared_ptr<FollowUpHook> hook) {
  fsl::FslLog& log = *runtime.log;
  const std::uint64_t before = log.count();
  // Stamped on the terminal row only; each schema registration carries its own entry's intent id.
  const std::string attach_id = intent_id ? std::string(*intent_id) : core::random_uuid_v4();

  for (const core::schemas::SchemaEntry& entry : core::schemas::load_embedded_schemas().schemas) {
    if (!entry.boot || core::schemas::is_bootstrap_entry(entry)) continue;
    // Checked ahead of the read-only branch, so a missing intent id stops the attach on a
    // read-only ledger as well.
    if (!entry.intent_id) {
      return std::unexpected(
          fmt::format("data/schemas.json: boot entry {}/{} names no intent id", entry.type, entry.version));
    }
    if (log.read_only()) {
      if (!log.registry().contains(entry.definition.type, entry.definition.version)) {
        log.registry().insert(entry.definition);
      }
    } else {
      core::schemas::WriteContext context{runtime.dispatcher.actor_id(), *entry.intent_id, runtime.clock,
                                          fsl::Epistemic::observed};
      auto written = core::write_with_schema(log, entry.definition, context);
      if (!written) return std::unexpected(written.error().display());
    }
    // A read-only ledger registers in memory only: it records neither the genesis
    // delegation nor the terminal row, so a reader opens a ledger that lacks them.
    if (entry.symbol == "DELEGATION_V1" && !log.read_only()) {
      // Placed inside the loop so that the delegation row follows the registration of its own
      // schema.
      if (auto genesis = write_delegation_genesis(runtime); !genesis) return std::unexpected(genesis.error());
    }
  }

  // The state follows the ledger from here on, the registrations above included.
  runtime.surface = std::make_shared<D2Surface>(hook ? std::move(hook) : no_follow_up(), follow_ledger_state(log));
  // The handlers in the surface's fixed order.
  register_project_handlers(runtime.dispatcher, runtime.surface->follow_up_hook());
  register_all_created_object_handlers(runtime.dispatcher);
  register_author_delegation(runtime.dispatcher);
  register_conflict_handlers(runtime.dispatcher);
  register_authored_article_handlers(runtime.dispatcher);
  register_ruling_handlers(runtime.dispatcher);
  register_claim_handlers(runtime.dispatcher);
  register_commitment_handlers(runtime.dispatcher);
  register_identity_handlers(runtime.dispatcher, runtime.surface->follow_up_hook());

  // Written once for a ledger, so the row keeps the id of the attach that first recorded it. The
  // subscriber sees this row too, but its kind is not one the surface state keeps.
  if (!log.read_only() && log.index().rows_for_key(kSurfaceTerminalKey).empty()) {
    auto created_at = now_text(runtime);
    if (!created_at) return std::unexpected(created_at.error());
    fsl::Row row = fsl::stamped_row(kSurfaceTerminalKey, "terminal-registration", 1, runtime.dispatcher.actor_id(),
                                    *created_at, attach_id);
    row["name"] = "d2-surface";
    row["kind"] = "bidirectional";
    if (auto written = append(runtime, std::move(row)); !written) return std::unexpected(written.error());
  }
  // Counts schema, genesis and terminal rows together: 120 rows on entry and 125 now give 5.
  return log.count() - before;
}

// The view always fills the optional intent id, even when it is empty, so no UUID is drawn on this
// path.
core::SurfaceAttach surface_attach() {
  return [](core::KlRuntime& runtime, std::string_view intent_id, const std::shared_ptr<FollowUpHook>& hook) {
    return register_surface(runtime, intent_id, hook);
  };
}

}  // namespace ovik_kl::d2
