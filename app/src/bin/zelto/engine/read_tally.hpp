#pragma once
// What the read came to for the commands that hand mail over (`ingest`, `build`,
// `sync`, `sources sync`). The command's mail is what it added to the ledger; the mail
// the read owed when the command opened the knowledge layer is earlier mail, which the
// read takes up too and which is named apart when it is still unread. Once the
// knowledge layer has stopped each of those mails is read (its identity pass stands) or
// unread, and the command's first failure says why: a model call that failed on its
// last attempt, or an answer that was not the JSON the read asks for. A read that left
// mail unread on such a failure is the command's failure, not its success: the mail
// stays pending for a later run, and the command ends with exit code 1.
//
// Everything is read from the ledger (the unread list, the identity passes, the
// abstentions and their retry counters, the model-call and ai-response rows every
// attempt leaves), but the limit a call ran out at, which only the run's model-call
// watch knows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "kl/core/boot.hpp"

namespace zelto::cli {

class ModelCallWatch;

/// Where the ledger stood when the command opened it.
struct ReadTallyStart {
  /// The `_seq` of the ledger's last row: every row of the command comes after it.
  std::uint64_t head = 0;
  /// The mail the read owed (the ledger's unread list).
  std::vector<std::string> owed;
  bool operator==(const ReadTallyStart&) const = default;
};

/// The command's first failure that leaves mail unread.
struct ReadFailure {
  enum class Kind : std::uint8_t { failed_call, unreadable_answer };
  Kind kind = Kind::failed_call;
  /// A failed call's failure text as its rows recorded it ("Error: AI backend returned
  /// HTTP 404: ..."), or the opening of an unreadable answer as the read quoted it.
  std::string text;
  /// The model the failed call named.
  std::string model;
  /// The limit a failed call ran out at, when the run's watch saw it.
  std::optional<std::uint64_t> limit_ms;
  bool operator==(const ReadFailure&) const = default;
};

struct ReadTally {
  /// The command's own mail that the read owes or owed: bulk mail is never read, so it
  /// is not counted.
  std::uint64_t mails = 0;
  std::uint64_t read = 0;
  /// The earlier mail the read owed at the start and still owes.
  std::uint64_t earlier_unread = 0;
  std::optional<ReadFailure> failure;

  std::uint64_t unread() const { return mails - read; }
  /// Mail, the command's or earlier, was left unread while the command's read failed.
  bool failed() const { return unread() + earlier_unread > 0 && failure.has_value(); }
  bool operator==(const ReadTally&) const = default;
};

/// The caller holds the engine lock.
ReadTallyStart read_tally_start(const ovik_kl::core::KlRuntime& runtime);

/// The caller holds the engine lock. A mail counts as read once its identity pass stands
/// at the read's version; a mail the read has given up on (its retry counter settled) is
/// unread. The first failure is the earlier on the ledger of the first failed model call
/// of the command and the first unread mail whose abstention in this command quotes an
/// unreadable answer.
ReadTally read_tally(const ovik_kl::core::KlRuntime& runtime, const ReadTallyStart& start,
                     const ModelCallWatch* model_calls = nullptr);

/// The failure as a person reads it: a call that ran out "the model did not answer
/// within <s>", one that found no server "could not reach the model at <host>", an
/// answer over the client's size limit "the model's answer was larger than <limit>",
/// an unreadable answer "the model's answer was not the JSON the read asks for:
/// <answer>"; any other failure's text as it was recorded.
std::string read_failure_text(const ReadFailure& failure);

/// "read <r> of <n> mails; <u> unread", then ", and <k> earlier mails still unread"
/// when earlier mail is, and for a failed read ": " and the failure's text for a person
/// (on one line, cut to 200 UTF-16 code units), then, for a model name the server does
/// not know (HTTP 404) or a key it refuses (HTTP 401 or 403), "; " and the variable to
/// set.
std::string read_tally_line(const ReadTally& tally);

/// This command's start of the tally; set once the command holds a writable open.
struct ReadTallyMark {
  std::optional<ReadTallyStart> start;
};

/// Marks where the ledger stands before the command hands mail over, in
/// `context.read_tally`: at once when the slot already holds a writable open, otherwise
/// at the command's own open, which the context's open job notes right after it opened
/// (before any batch or read of this command could write). A read-only open marks
/// nothing.
boost::asio::awaitable<void> mark_read_start(CommandContext& context);

/// After the knowledge layer has stopped, so that nothing the read writes or prints
/// comes after it: the tally since the context's mark, printed as the command's closing
/// line on standard error (a read without failure only without --quiet). Gives the exit
/// code it calls for: 1 when the read failed, else 0. Nothing is printed and 0 given when
/// the mark was never set or the tally could not be taken.
boost::asio::awaitable<std::uint8_t> close_read_tally(CommandContext& context);

}  // namespace zelto::cli
