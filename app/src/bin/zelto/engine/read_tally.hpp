#pragma once
// What the read of one command's mail came to, for the commands that hand mail over
// (`ingest`, `build`, `sync`). The command's mail is what the read owed when the command
// opened the knowledge layer and what the command added; once the follow-up is idle each
// of those mails is read (its identity pass stands) or unread, and the first model call
// of the command that failed on its last attempt says why. A read that left mail unread
// because the model refused its calls is the command's failure, not its success: the
// mail stays pending for a later run, and the command ends with exit code 1.
//
// Everything is read from the ledger: the unread list, the identity passes, the
// abstention counters and the model-call and ai-response rows every attempt leaves.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "kl/core/boot.hpp"

namespace zelto::cli {

/// Where the ledger stood when the command opened it.
struct ReadTallyStart {
  /// The `_seq` of the ledger's last row: every row of the command comes after it.
  std::uint64_t head = 0;
  /// The mail the read owed (the ledger's unread list).
  std::vector<std::string> owed;
  bool operator==(const ReadTallyStart&) const = default;
};

/// A model call whose last attempt failed, as its rows recorded it.
struct FailedModelCall {
  /// The failure's display text ("Error: AI backend returned HTTP 404: ...").
  std::string text;
  /// The model the call named.
  std::string model;
  bool operator==(const FailedModelCall&) const = default;
};

struct ReadTally {
  /// The command's mail that the read owes or owed: bulk mail is never read, so it is
  /// not counted.
  std::uint64_t mails = 0;
  std::uint64_t read = 0;
  /// The first model call of the command that failed on its last attempt.
  std::optional<FailedModelCall> failure;

  std::uint64_t unread() const { return mails - read; }
  /// Mail was left unread while a model call failed for good.
  bool failed() const { return unread() > 0 && failure.has_value(); }
  bool operator==(const ReadTally&) const = default;
};

/// The caller holds the engine lock.
ReadTallyStart read_tally_start(const ovik_kl::core::KlRuntime& runtime);

/// The caller holds the engine lock. A mail counts as read once its identity pass stands
/// at the read's version; a mail the read has given up on (its retry counter settled) is
/// unread.
ReadTally read_tally(const ovik_kl::core::KlRuntime& runtime, const ReadTallyStart& start);

/// "read <r> of <n> mails; <u> unread", and for a failed read ": " and the failure's
/// text (on one line, cut to 200 UTF-16 code units), then, for a model name the server
/// does not know (HTTP 404) or a key it refuses (HTTP 401 or 403), "; " and the
/// variable to set.
std::string read_tally_line(const ReadTally& tally);

/// This command's start of the tally; set once the command holds a writable open.
struct ReadTallyMark {
  std::optional<ReadTallyStart> start;
};

/// Marks where the ledger stands before the command hands mail over: at once when the
/// slot already holds a writable open, otherwise at the command's own open, which the
/// context's open job notes right after it opened (before any batch or read of this
/// command could write). A read-only open marks nothing.
boost::asio::awaitable<std::shared_ptr<ReadTallyMark>> mark_read_start(CommandContext& context);

/// After the follow-up wait: the tally since `mark`, printed as the command's closing
/// line on standard error (a read without failure only without --quiet). Gives the exit
/// code it calls for: 1 when the read failed, else 0. Nothing is printed and 0 given
/// when the mark was never set or the tally could not be taken.
boost::asio::awaitable<std::uint8_t> close_read_tally(CommandContext& context, std::shared_ptr<ReadTallyMark> mark);

}  // namespace zelto::cli
