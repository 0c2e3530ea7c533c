#include "app/src/kl/open_layer.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "app/src/kl/kl_folder.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/fsl/lock.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/follow_up/identity_pass.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::kl {
namespace {

namespace engine = ovik_kl::engine;
namespace core = ovik_kl::core;
namespace fsl = ovik_kl::core::fsl;

bool permission_denied(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

bool disk_full(const std::error_code& error) { return error == std::errc::no_space_on_device; }

KlLayerOpenFailure lock_failure(fsl::LockError error) {
  if (error.kind == fsl::LockError::Kind::locked) {
    return {KlLayerOpenFailure::Locked{std::move(error.path), error.holder}};
  }
  return {KlLayerOpenFailure::Io{error.display(), error.os_error}};
}

// The ledger's own input/output error inside a boot error: the ledger's open, or a row
// that boot's first writes could not append.
const fsl::FslError* boot_io_error(const core::BootError& error) {
  const auto* open = std::get_if<core::BootError::Open>(&error.error);
  if (open == nullptr) return nullptr;
  const fsl::FslError* fsl_error = std::get_if<fsl::FslError>(&open->error);
  if (const auto* bootstrap = std::get_if<core::BootstrapError>(&open->error)) {
    if (const auto* gate = std::get_if<core::GateError>(&bootstrap->error)) {
      fsl_error = std::get_if<fsl::FslError>(&gate->error);
    }
  }
  if (fsl_error == nullptr || fsl_error->kind != fsl::FslError::Kind::io) return nullptr;
  return fsl_error;
}

// The surface's attach hands back only its text: a row it could not append ends in the
// ledger's text of the system's error.
bool surface_found_disk_full(const core::BootError& error) {
  const auto* surface = std::get_if<core::BootError::Surface>(&error.error);
  if (surface == nullptr) return false;
  return surface->text.ends_with(": " + fsl::os_error_text(std::make_error_code(std::errc::no_space_on_device)));
}

KlLayerOpenFailure boot_failure(const core::BootError& error) {
  // Only a ledger that could not be read or written is an input/output error; every
  // other refusal is the ledger's own check. A full disk at the rows boot writes is an
  // input/output error too: the ledger is sound, it only found no room. The failure's
  // display stays the boot's own text, which the command-line tool prints.
  if (const fsl::FslError* io = boot_io_error(error)) {
    const bool opening = std::holds_alternative<fsl::FslError>(std::get<core::BootError::Open>(error.error).error);
    if (opening || disk_full(io->os_error)) return {KlLayerOpenFailure::Io{error.display(), io->os_error}};
  }
  if (surface_found_disk_full(error)) {
    return {KlLayerOpenFailure::Io{error.display(), std::make_error_code(std::errc::no_space_on_device)}};
  }
  return {KlLayerOpenFailure::Check{error.display()}};
}

}  // namespace

std::string KlLayerOpenFailure::display() const {
  if (const auto* io = std::get_if<Io>(&failure)) return io->text;
  if (const auto* locked = std::get_if<Locked>(&failure)) {
    return fsl::LockError{fsl::LockError::Kind::locked, locked->lock_path, locked->holder, {}}.display();
  }
  return std::get<Check>(failure).text;
}

std::expected<std::shared_ptr<engine::Engine>, KlLayerOpenFailure> open_knowledge_layer(
    const std::filesystem::path& folder, std::shared_ptr<ovik_kl::ai::ModelClient> model,
    const KlLayerOptions& options) {
  if (std::error_code made = create_private_folders(folder, *options.file_ops)) {
    return std::unexpected(KlLayerOpenFailure{
        KlLayerOpenFailure::Io{folder.string() + ": " + fsl::os_error_text(made), made}});
  }
  const std::string lock_path = (folder / kLedgerLockFileName).string();
  auto lock = fsl::acquire_ledger_lock(lock_path, options.file_ops);
  if (!lock) return std::unexpected(lock_failure(std::move(lock.error())));

  auto door = std::make_shared<ovik_kl::d2::IngestDoor>();
  core::BootOptions boot;
  boot.model = model;
  boot.empty_start = true;
  boot.follow_up_state = door->shared_status();
  boot.follow_up_hook = door;
  boot.attach_surface = ovik_kl::d2::surface_attach();
  boot.file_ops = options.file_ops;
  // A failed boot drops the lock with it.
  auto runtime = core::boot(folder.string(), boot, false);
  if (!runtime) return std::unexpected(boot_failure(runtime.error()));

  auto opened = engine::Engine::create(std::move(*runtime), std::move(*lock), lock_path, std::move(model));
  if (options.tasks) {
    engine::AsyncThreadScope scope(*options.tasks);
    opened->start_door_loop();
  } else {
    opened->start_door_loop();
  }
  return opened;
}

KlAttemptError kl_open_error_text(const KlLayerOpenFailure& failure, const std::filesystem::path& folder) {
  if (std::holds_alternative<KlLayerOpenFailure::Locked>(failure.failure)) {
    return {std::string(kKlLockHeldText), true};
  }
  if (const auto* io = std::get_if<KlLayerOpenFailure::Io>(&failure.failure)) {
    // Trying again in this run cannot help: the person has to make room first.
    if (disk_full(io->error)) return {std::string(kKlDiskFullText), false};
    return {fmt::format("Zelto could not open your knowledge layer: {}. Check that {} is readable and writable.",
                        io->text, folder.string()),
            !permission_denied(io->error)};
  }
  return {"Your knowledge layer did not pass its own check, so Zelto will not serve it: " +
              std::get<KlLayerOpenFailure::Check>(failure.failure).text,
          false};
}

std::vector<std::string> kl_backlog_notes(engine::Engine& engine, KlBacklogRun run) {
  std::vector<std::string> notes;
  if (!engine.model()) return notes;
  if (run == KlBacklogRun::left_to_readers) {
    // The count the door's backlog check makes, taken without asking the door, which
    // would queue the read.
    std::size_t unread = 0;
    engine.engine_lock_run(
        [&](core::KlRuntime& runtime) { unread = ovik_kl::d2::pending_read_refs(runtime).size(); });
    if (unread > 0) {
      notes.push_back(fmt::format("{} unread mails on the ledger — `zelto ingest`, `build` or `sync` reads them.", unread));
    }
    return notes;
  }
  const auto backlog = engine.pending_follow_ups();
  if (backlog.unread > 0) notes.push_back(fmt::format("{} unread mails on the ledger — the read resumes now.", backlog.unread));
  if (backlog.projects_queued > 0) {
    notes.push_back(
        fmt::format("{} tracked program(s) never searched for — the search runs now.", backlog.projects_queued));
  }
  if (backlog.records_behind) notes.emplace_back("records are behind the read — the fold runs now.");
  return notes;
}

}  // namespace zelto::kl
