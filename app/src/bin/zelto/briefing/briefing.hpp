#pragma once
// `zelto briefing`: the Briefing screen as data. The selection is not computed here: the
// run reads the served view, works out the owner's slugs and today's briefing-time
// split, and hands them to the embedded briefing script (briefing_bundle.hpp) running
// under Node.js as a child process; it wraps the script's day stack in one answer
// document and prints it.
//
// Answer, members in this order: "date" (the `--date` text, else today's local day),
// "readyAt" (the ready instant's RFC 3339 text, or null), "ownerSlugs", "days" (the
// script's output; with `--date` only that day's entries), "selectionRule".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app/src/bin/zelto/args/cli_record.hpp"
#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "app/src/bin/zelto/runtime/exit_code.hpp"
#include "app/src/bin/zelto/output/output.hpp"
#include "kl/d2/served/served_view.hpp"

namespace ovik_kl::engine {
class BlockingPool;
}  // namespace ovik_kl::engine

namespace zelto::cli {

/// The answer's "selectionRule".
inline constexpr std::string_view kBriefingSelectionRule = "briefing-days:briefingStack (only=null, TS headless)";
/// The log target of the briefing's warnings.
inline constexpr std::string_view kBriefingLogTarget = "zelto::briefing";

/// Today's briefing instant, and whether now is at or after it.
struct ReadySplit {
  bool ready = false;
  std::int64_t ready_at = 0;

  bool operator==(const ReadySplit&) const = default;
};

/// Opens the state database at `state_db` (creating it and its table when missing),
/// reads the briefing schedule and closes the database again; gives today's split at
/// `now_ms` in the local zone, or none when today has no briefing. A database that does
/// not open is no failure: the warning "briefing: schedule store open failed (<error>);
/// no briefing-time split" under `kBriefingLogTarget`, and no split.
std::optional<ReadySplit> open_briefing_schedule_store(const std::filesystem::path& state_db, std::int64_t now_ms);

/// Whether one of the identity's handles, trimmed and lower-cased, is `address` (which
/// the caller has trimmed and lower-cased).
bool identity_has_handle(const ovik_kl::d2::SurfaceIdentity& identity, std::string_view address);

/// The owner's slugs in the view's order: the identities flagged `user`; when there is
/// none, those with a handle equal to `owner_email` trimmed and lower-cased (none for a
/// blank address); else none.
std::vector<std::string> briefing_owner_slugs(const ovik_kl::d2::ServedView& view,
                                              std::optional<std::string_view> owner_email);

/// Where node is looked for: `ZELTO_NODE_BIN` (when set to UTF-8) and `PATH` (empty when
/// unset or not UTF-8).
struct NodeLookup {
  std::optional<std::string> node_bin{};
  std::string path{};

  static NodeLookup from_environment();
};

/// The node executable. A set `ZELTO_NODE_BIN` is used as it is when that path exists
/// (symbolic links followed; any kind of file), and otherwise fails with
/// "ZELTO_NODE_BIN is set to <the value as a JSON string> but that path does not exist;
/// install Node.js 22+ or correct the variable". Else the first absolute entry of PATH
/// whose "node" is an executable regular file: an empty or relative entry is skipped,
/// so a "node" in the working folder is never run. None: "node not found; install
/// Node.js 22+ to run zelto briefing and ensure it is on PATH, or set ZELTO_NODE_BIN to
/// the full path of the node binary".
std::expected<std::filesystem::path, std::string> find_node_binary(const NodeLookup& lookup);

/// The script's standard input: what the day stack reads of the served view, written
/// straight from it as compact JSON with the served view's names and shapes
/// (briefing_input_json.hpp), no line feed after it. The stack answers it as it answers
/// the whole view's text, which at a large ledger is longer than a string Node can hold.
/// The command sends this text down the pipe a piece at a time as it is written, and
/// never holds it whole.
std::string briefing_view_text(const ovik_kl::d2::ServedView& view);

/// The script's command line after the node executable: the script's path, "--now-ms"
/// and now in digits, "--ready-at" and the instant only when the split is ready, and
/// "--owners" with the slugs as a compact JSON array only when there are any.
std::vector<std::string> briefing_script_args(const std::string& script_path, std::int64_t now_ms,
                                              const std::optional<ReadySplit>& split,
                                              std::span<const std::string> owners);

/// The answer's "days": the script's output unchanged without `date`; with it, the
/// entries of the output array that are objects whose "day" is an object whose "key"
/// is the text `date`, in order ([] when the output is no array).
boost::json::value briefing_days(boost::json::value output, const std::optional<std::string>& date);

/// The command's arguments: `--date`, `--now-ms`, `--owner-email`, and the global
/// `--json` (one compact line; without it the answer is indented by two spaces).
struct BriefingRequest {
  std::optional<std::string> date{};
  std::optional<std::int64_t> now_ms{};
  std::optional<std::string> owner_email{};
  bool json = false;
};

/// What the run reaches outside through, besides the child it starts (which gets this
/// process's environment and working folder unchanged).
struct BriefingSystem {
  NodeLookup node;
  /// Where the script file is written.
  std::filesystem::path temp_dir;
  /// Milliseconds since the epoch, 0 before it.
  std::function<std::int64_t()> clock;

  /// The environment, the system's temporary folder and the system clock.
  static BriefingSystem from_process();
};

/// Reads the served view: the dispatch's engine call, or its failure text.
using BriefingViewReader = std::function<boost::asio::awaitable<std::expected<ovik_kl::d2::ServedView, std::string>>()>;

/// The command, after the knowledge layer is open: checks `--date` before anything is
/// read, reads the view through `read_view`, then on `pool` (one job) takes the split,
/// the owners, writes the script to a new 0600 file "zelto-briefing-XXXXXX.mjs" in the
/// temporary folder, runs it under node and reads its answer; then prints the answer
/// on `output`. The script file is removed on every path once written. Cancelling the
/// wait (an interrupt) kills the child, so the job ends, removes the file, and the wait
/// ends with operation_aborted. The failure is the command's error text.
boost::asio::awaitable<std::expected<void, std::string>> run_briefing(
    BriefingRequest request, BriefingViewReader read_view, std::filesystem::path state_db, Output& output,
    ovik_kl::engine::BlockingPool& pool, BriefingSystem system = BriefingSystem::from_process());

/// `briefing`: the command's arguments with the global `--json`, the view through the
/// view job, the state database of the run and its blocking pool.
boost::asio::awaitable<RunOutcome> run_briefing_command(const Cli& cli, const Command::Briefing& briefing,
                                                       CommandContext& context);

}  // namespace zelto::cli
