#pragma once
// One sync run of a mail source inside the tool's process, over the same runner as the
// desktop program's: the source resolved and the state database checked for a run that
// another process is still moving, then the runner built over the tool's knowledge layer
// and state database, the source registered, one run started and every change of its
// run fact printed until it ends, and the knowledge layer's follow-up waited for.
//
// `sources sync` handles Ctrl-C and SIGTERM here (`handle_interrupts`): an interrupt while
// the runner is built or registered, or while the follow-up settles, ends the command at
// once with "zelto: interrupted" and 130 (143 for SIGTERM); while the run is followed the
// first one asks the runner to stop it at its next batch boundary (the command then ends
// with the run, without waiting for the follow-up) and the second ends the command,
// leaving the run where it is. `build` and `sync` leave interrupts to the
// run's command-wide watch, so one Ctrl-C never reaches two listeners.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/src/bin/zelto/args/cli_record.hpp"
#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "app/src/bin/zelto/runtime/interrupt_forwarder.hpp"
#include "connectors/email/keychain_reader.hpp"
#include "connectors/email/mailbox.hpp"
#include "connectors/runner/knowledge_host.hpp"
#include "connectors/runner/run_fact.hpp"

namespace zelto::cli {

/// The runner's settings, the desktop program's: 20 ids a batch, paced 8 s (2 s at
/// least), throttled ids retried from 1 s up to 64 s for 180 s.
email::RunnerSettings tool_runner_settings();

/// The mail connector of `source_id`: the development sources refused first, then the
/// Gmail mailbox over the cloud's address (`CLOUD_AUTH_URL`, or with `production` the
/// built-in one; the "CLOUD_AUTH_URL is not set" refusal otherwise) with `keychain` as
/// its session; any other id refused as one this build has no connector for.
std::expected<std::shared_ptr<email::Mailbox>, std::string> resolve_source(
    std::string_view source_id, const std::optional<std::filesystem::path>& world, bool production,
    std::shared_ptr<email::KeychainReader> keychain);

struct SourceSyncRequest {
  std::string source_id{};
  runner::Reason reason = runner::Reason::schedule;
  /// Handed to the run's first stored batch (only `build` names any).
  std::vector<runner::ProgramEntry> programs{};
  /// Kept as the source's user name (only `build --name` gives one).
  std::optional<std::string> user_name{};
  /// `sources sync` only: listen for Ctrl-C and SIGTERM and race the steps against them.
  bool handle_interrupts = false;
};

struct SourceSyncOutcome {
  /// The last fact of the started run that was printed; none when it never showed.
  std::optional<runner::RunFact> last;
  /// 0 for a run that ended ok or cancelled (or was cancelled before it started), 1 for
  /// one that failed, 130 or 143 for an interrupt that ended the command.
  std::uint8_t exit_code = 0;
};

/// What a test replaces.
struct SourceSyncSeams {
  ForwarderSeams forwarder;
  /// The live-run check's clock, epoch milliseconds; the system clock when empty.
  std::function<std::int64_t()> now_ms;
};

/// The sync run. A failure text of any step fails the command; a failed run does not,
/// it gives exit code 1 once its last line is printed. Runs on a strand of its own.
boost::asio::awaitable<std::expected<SourceSyncOutcome, std::string>> run_source_sync(const Cli& cli,
                                                                                      CommandContext& context,
                                                                                      SourceSyncRequest request,
                                                                                      SourceSyncSeams seams = {});

/// After a synced run: the follow-up wait of the open engine (none open, or read-only:
/// at once) raced against the next interrupt. Gives the interrupt that came first, after
/// printing "zelto: interrupted"; none once the follow-up is idle. A closed channel
/// leaves the follow-up wait alone to end the race. Must run on `interrupts`' executor.
boost::asio::awaitable<std::optional<InterruptKind>> poll_command_or_interrupt(CommandContext& context,
                                                                               InterruptReceiver& interrupts);

}  // namespace zelto::cli
