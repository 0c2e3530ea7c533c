#pragma once
// `ingest FILE`: a JSON-lines file of mail items fed to the knowledge layer in batches.
// The whole file is read and checked first (ingest_file.hpp), so a bad line sends
// nothing; then the items go to the in-process host one batch at a time, each awaited
// before the next, and each answer is printed. A failing batch ends the command; the
// batches before it stay ingested.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/src/bin/zelto/args/cli_record.hpp"
#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "app/src/bin/zelto/runtime/exit_code.hpp"

namespace zelto::runner {
class StateStore;
}  // namespace zelto::runner

namespace zelto::cli {

/// The most items handed to the knowledge layer in one batch.
inline constexpr std::size_t kIngestBatchSize = 100;

/// The owner's addresses for `source`: the `handles` when any were given, in their
/// order; otherwise the account of the source's stored state when it names one (one
/// address); otherwise none. A failure to read the stored state is the answer.
std::expected<std::vector<std::string>, std::string> owner_addresses_for(std::string_view source,
                                                                         const std::vector<std::string>& handles,
                                                                         runner::StateStore& store);

/// `ingest`: reads the file, takes the owner addresses from the context's state
/// database, warns on standard error (unless quiet) when there are none, gives them to
/// the host for the source, then hands over the batches with the more-follows flag on
/// every one but the last, printing "batch <i>/<n>: <count> items, accepted <a>,
/// duplicates <d>, head <h>" (or, with --json, the batch's `IngestAck` line) after
/// each, <d> counting the mails seen again and the ones redelivered under another
/// message id alike, and waits for the follow-up work at the end. Then it closes with
/// what the read of its mail came to (read_tally.hpp): exit code 1 when a failed model
/// call left any of it unread, else 0. A failing batch fails with "batch <i>/<n>: <host's text>".
boost::asio::awaitable<RunOutcome> run_ingest(const Cli& cli, const Command::Ingest& ingest, CommandContext& context);

}  // namespace zelto::cli
