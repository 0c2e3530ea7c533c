#pragma once
// Opening a knowledge-layer folder as its one writer: the folder is created, the ledger
// lock file taken, the ledger verified and booted with the d2 surface and the ingest door,
// and the engine built with its first background task (the door's loop) running. The
// desktop program's open and the command-line tool's both go through here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kl/ai/model_client.hpp"
#include "kl/core/fsl/file_ops.hpp"
#include "kl/engine/engine.hpp"

namespace zelto::kl {

/// What may stop `open_knowledge_layer`.
struct KlLayerOpenFailure {
  /// An input/output error; `text` names the path it concerns.
  struct Io {
    std::string text;
    std::error_code error;
  };
  /// Another process holds the ledger's lock file.
  struct Locked {
    std::string lock_path;
    std::optional<std::uint32_t> holder;
  };
  /// The ledger failed its own check while it booted.
  struct Check {
    std::string text;
  };

  std::variant<Io, Locked, Check> failure;
  std::string display() const;
};

/// How the open runs; the defaults are the program's.
struct KlLayerOptions {
  /// Where the engine's background tasks run; none runs them on the calling thread's
  /// runtime (and starts none when the thread drives no runtime).
  std::optional<boost::asio::any_io_executor> tasks;
  std::shared_ptr<ovik_kl::core::fsl::FileOps> file_ops = ovik_kl::core::fsl::posix_file_ops();
};

/// Blocking. Creates the folder (0700), takes its lock file (0600), boots the ledger
/// (0600; an absent or empty ledger starts empty) with `model`, builds the engine and
/// starts its door loop. A failure after the lock was taken gives the lock up.
std::expected<std::shared_ptr<ovik_kl::engine::Engine>, KlLayerOpenFailure> open_knowledge_layer(
    const std::filesystem::path& folder, std::shared_ptr<ovik_kl::ai::ModelClient> model,
    const KlLayerOptions& options = {});

/// A failed attempt of an open: the text for the user, and whether trying again can help.
struct KlAttemptError {
  std::string text;
  bool retry = false;
  bool operator==(const KlAttemptError&) const = default;
};

/// The text a user reads when another copy holds the ledger.
inline constexpr std::string_view kKlLockHeldText =
    "Another copy of Zelto has your knowledge layer open. Quit it, then open this window again.";

/// The text a user reads when the disk had no room for the open's writes.
inline constexpr std::string_view kKlDiskFullText =
    "Zelto could not open your knowledge layer: the disk is full (No space left on device). Nothing was lost; "
    "free some space and start Zelto again.";

/// The lock held: `kKlLockHeldText`, retried. A full disk (ENOSPC, at any write of the
/// open, boot's first rows included): `kKlDiskFullText`, not retried. Another
/// input/output error: "Zelto could not open your knowledge layer: " + error + ". Check
/// that " + folder + " is readable and writable.", retried unless the error is a refused
/// permission. A failed check: "Your knowledge layer did not pass its own check, so
/// Zelto will not serve it: " + text, not retried.
KlAttemptError kl_open_error_text(const KlLayerOpenFailure& failure, const std::filesystem::path& folder);

/// Whether the work an earlier process left runs in this one: the desktop program and the
/// tool's commands that wait for the follow-up resume it; the tool's other commands end
/// before any of it could be done, so for them it is only counted and left on the ledger.
enum class KlBacklogRun { resumed, left_to_readers };

/// What the engine still owes from an earlier process, one sentence each. None without a
/// model client (nothing would run). Resumed: unread mails, tracked programs never
/// searched for, records behind the read, in this order; asks the engine once, and the
/// asking queues that work. Left to readers: only the unread mails, named with the
/// commands that read them ("{} unread mails on the ledger — `zelto ingest`, `build` or
/// `sync` reads them."); nothing is queued, so no model call starts for them.
std::vector<std::string> kl_backlog_notes(ovik_kl::engine::Engine& engine,
                                          KlBacklogRun run = KlBacklogRun::resumed);

}  // namespace zelto::kl
