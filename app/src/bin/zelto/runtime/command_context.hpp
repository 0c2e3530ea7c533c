#pragma once
// What every command of one run receives besides the parsed command line: whose data
// (the ledger folder and the state database), the run's flags, and the knowledge-layer
// slot that the first command to need the engine fills, once per run.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "app/src/bin/zelto/output/output.hpp"
#include "app/src/bin/zelto/runtime/tool_runtime.hpp"
#include "kl/runtime/async_mutex.hpp"

namespace ovik_kl::ai {
class ModelClient;
}  // namespace ovik_kl::ai
namespace ovik_kl::engine {
class Engine;
}  // namespace ovik_kl::engine
namespace zelto::runner {
class InProcessHost;
}  // namespace zelto::runner
namespace zelto::secrets {
class SecretReader;
}  // namespace zelto::secrets

namespace zelto::cli {

class ModelCallWatch;
struct ReadTallyMark;

/// A model client the open attaches, with the text that says where its key came from.
struct ResolvedModel {
  std::shared_ptr<ovik_kl::ai::ModelClient> client;
  std::string description;
};

/// Chooses the open's model client from the keyless and production flags, the
/// environment and the keychain; prints its own problems on `output`'s standard error and
/// never fails (none: the engine opens keyless). Runs on the blocking pool.
using AiKeyResolver = std::function<std::optional<ResolvedModel>(bool keyless, bool production, Output& output)>;

/// What the open job is asked to open.
struct OpenRequest {
  std::filesystem::path folder;
  bool quiet = false;
  bool keyless = false;
  bool production = false;
  /// The command waits for the follow-up work, so what an earlier process left is queued
  /// at the open and read meanwhile; otherwise it is only counted.
  bool waits_for_follow_up = true;
};

/// A successful open: the engine, the in-process host around it, and whether another
/// process holds the ledger's lock (so this one only reads).
struct EngineOpen {
  std::shared_ptr<ovik_kl::engine::Engine> engine;
  std::shared_ptr<runner::InProcessHost> host;
  bool read_only = false;
  /// The watch in front of the attached model client; none when the open attached none.
  std::shared_ptr<ModelCallWatch> model_calls{};
};

/// The blocking open of the ledger folder: the open, or the text the command fails with.
using OpenEngineJob = std::function<std::expected<EngineOpen, std::string>(const OpenRequest&)>;

struct CommandContext {
  CommandContext(Output& output, ToolRuntime& runtime) : output(output), runtime(runtime) {}
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  Output& output;
  ToolRuntime& runtime;

  std::filesystem::path state_db;
  std::filesystem::path ledger_dir;
  bool keyless = false;
  bool production = false;
  bool quiet = false;
  /// Whether the command of this run waits for the follow-up work (the dispatch sets it);
  /// handed to the open.
  bool waits_for_follow_up = true;

  /// Serialises opens: tasks of one command that ask at once wait for a single open.
  ovik_kl::engine::AsyncMutex engine_open_lock;
  /// Guards `slot`; held only for short copies of handles, never across an await.
  mutable std::shared_mutex slot_mutex;
  /// Empty until the first successful open; a failed open leaves it empty.
  std::optional<EngineOpen> slot;

  /// The open job the slot is filled by; the run sets the real one, tests their own.
  OpenEngineJob open_job;

  /// The secret store the run bound, through which the mail source reads the stored
  /// session; none: the process's.
  std::shared_ptr<secrets::SecretReader> secrets;

  /// Set by a command that hands mail over to the read (`mark_read_start`): the run
  /// closes such a command with the read's tally once the knowledge layer has stopped.
  std::shared_ptr<ReadTallyMark> read_tally;

  /// What a read command printed its answer from (its served view), kept once printed
  /// rather than freed in the command's frame: the run hands it on with the stopped
  /// engine, so the entry may end the process without freeing it (see `cli_main`).
  std::shared_ptr<const void> read_answer;
};

}  // namespace zelto::cli
