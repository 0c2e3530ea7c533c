#pragma once
// The engine jobs of the tool: `rewrite`, `eject`, `recognize` and `agent`. Each runs its
// engine operation as one blocking job (the engine's refusals come back as "engine:
// <text>") and prints its answer; the passes and `rewrite` then wait for the follow-up
// work they set going.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/src/bin/zelto/args/cli_record.hpp"
#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "app/src/bin/zelto/runtime/exit_code.hpp"
#include "kl/core/fsl/file_ops.hpp"

namespace zelto::cli {

/// Replaces `path` with `text` as a whole, through `ops`: written to a new temp file of
/// mode 0600 in the same folder, synced, then renamed over `path`. On any failure the
/// temp file is removed and the answer is "write <path>: <system error text>"; `path` is
/// left as it was.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view text,
                                                      ovik_kl::core::fsl::FileOps& ops);

/// `rewrite`: with `--all` a first engine call with no pages (its refusals end the
/// command before anything is printed), the view, "rewriting N pages" on standard error
/// (not under `--quiet`), the engine's clearing of the pages, the work wait and the view
/// again; then the rewrite report, and its failure when pages were not written again.
boost::asio::awaitable<RunOutcome> run_rewrite(const Cli& cli, const Command::Rewrite& rewrite,
                                               CommandContext& context);

/// `eject`: the cartridge as one compact line on standard output, or with `--output`
/// written to that file (no final line feed) and "wrote the cartridge (N files) to
/// FILE" on standard error.
boost::asio::awaitable<RunOutcome> run_eject(const Cli& cli, const Command::Eject& eject, CommandContext& context);

/// `recognize`: the staged read of the pending mail, its `Recognition` indented (one
/// line with `--json`), then the idle wait.
boost::asio::awaitable<RunOutcome> run_recognize(const Cli& cli, const Command::Recognize& recognize,
                                                 CommandContext& context);

/// `agent`: the conflict agent as "llm-agent-1" with the owner's grant, its report
/// indented (one line with `--json`), then the idle wait.
boost::asio::awaitable<RunOutcome> run_agent(const Cli& cli, const Command::Agent& agent, CommandContext& context);

}  // namespace zelto::cli
