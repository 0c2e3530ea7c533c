/*
 * Builds a briefing by running a bundled script under Node.js and prints the result as one JSON
 * document. The command reads a view of the stored records, then hands it with one fixed time to a
 * single blocking job on the pool. That job works out the ready time and the owners, finds node,
 * writes the script to a temporary file, feeds the view to the child and parses what it prints. A
 * shared stop object links cancellation of the waiting coroutine to the child. Failures travel
 * back as strings in std::expected, while a cancelled run ends in an exception instead.
 */
#include "app/src/bin/zelto/briefing/briefing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/system/system_error.hpp>

#include "app/src/bin/zelto/briefing/briefing_bundle.hpp"
#include "app/src/bin/zelto/briefing/briefing_day.hpp"
#include "app/src/bin/zelto/runtime/child_process.hpp"
#include "app/src/bin/zelto/commands/reads.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/store/state_db_store.hpp"
#include "app/src/briefing/briefing_schedule.hpp"
#include "kl/core/trace.hpp"
#include "kl/d2/served/briefing_input_json.hpp"
#include "kl/d2/served/served_parts.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/date.hpp"
#include "kl/js/json.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::cli {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::string_view kNodeNotFoundText =
    "node not found; install Node.js 22+ to run zelto briefing and ensure it is on PATH, or set ZELTO_NODE_BIN "
    "to the full path of the node binary";
constexpr std::string_view kBriefingScriptPrefix = "zelto-briefing-";
constexpr std::string_view kBriefingScriptSuffix = ".mjs";
// How much of the script's input is written before it goes down the pipe.
constexpr std::size_t kBriefingInputPiece = 1 << 20;

// The parts of the view the day stack reads (briefing_input_json.hpp): all but the
// people's Network, and of the claims only those the subject records reach.
constexpr ovik_kl::d2::ServedParts kBriefingViewParts{
    ovik_kl::d2::ServedPart::documents, ovik_kl::d2::ServedPart::people, ovik_kl::d2::ServedPart::reached_claims,
    ovik_kl::d2::ServedPart::commitments, ovik_kl::d2::ServedPart::subjects, ovik_kl::d2::ServedPart::projects};

std::string json_quoted_text(std::string_view text) {
  return ovik_kl::js::compact_json_text(json::value(json::string(text)));
}

std::string normalised_address(std::string_view text) {
  return ovik_kl::js::js_to_lower_case(ovik_kl::js::trim_unicode_white_space(text));
}

// A value that is not valid UTF-8 counts as unset. A variable set to the empty string is still
// returned, as an empty string.
std::optional<std::string> utf8_environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !ovik_kl::js::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  // Execute permission alone is not enough, since a searchable directory named node has it too;
  // S_ISREG rules that out. stat follows symbolic links, so a link to a regular file passes.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The script file, created new (O_EXCL) with mode 0600 and removed when this goes.
class BriefingScriptFile {
 public:
  static std::expected<std::unique_ptr<BriefingScriptFile>, std::string> write(const std::filesystem::path& dir,
                                                                               std::string_view bytes) {
    // mkostemps needs the six X characters directly before the suffix and is told the suffix
    // length, here 4 for ".mjs". It writes the chosen name back into this string, which then
    // becomes the path.
    std::string name = (dir / fmt::format("{}XXXXXX{}", kBriefingScriptPrefix, kBriefingScriptSuffix)).string();
    const int fd = ::mkostemps(name.data(), static_cast<int>(kBriefingScriptSuffix.size()), O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(
          fmt::format("cannot create temp file for bundle: {} (in {})", std::strerror(errno), dir.string()));
    }
    // The file gets its owner before the first byte is written, so each error return below also
    // unlinks the partly written file.
    auto file = std::unique_ptr<BriefingScriptFile>(new BriefingScriptFile(std::move(name)));
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // A write may take fewer bytes than asked. The loop drops what was taken and goes on with
      // the rest, and a call interrupted by a signal is simply repeated.
      const ssize_t written = ::write(fd, rest.data(), rest.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        // Kept aside because close may overwrite errno before the message is built.
        const int error = errno;
        ::close(fd);
        return std::unexpected(
            fmt::format("cannot write bundle to temp file: {} ({})", std::strerror(error), file->path()));
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // The descriptor is closed before the path is handed out, and an error that shows up only at
    // close still counts as a failed write.
    if (::close(fd) != 0) {
      return std::unexpected(
          fmt::format("cannot write bundle to temp file: {} ({})", std::strerror(errno), file->path()));
    }
    return file;
  }

  // Whoever holds the object keeps the file on disk, so it has to outlive the child that is given
  // its path.
  ~BriefingScriptFile() { ::unlink(path_.c_str()); }
  BriefingScriptFile(const BriefingScriptFile&) = delete;
  BriefingScriptFile& operator=(const BriefingScriptFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  explicit BriefingScriptFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// What the job hands back to the command: the script's answer and what went into it.
struct BriefingScriptAnswer {
  json::value output;
  // Empty when the schedule store could not be opened or when the schedule gives no instant for
  // today.
  std::optional<ReadySplit> split;
  std::vector<std::string> owners;
};

using BriefingJobResult = std::expected<BriefingScriptAnswer, std::string>;

struct BriefingJobInput {
  ovik_kl::d2::ServedView view;
  std::optional<std::string> owner_email;
  std::filesystem::path state_db;
  std::int64_t now_ms = 0;
  NodeLookup node;
  std::filesystem::path temp_dir;
};

// Steps after the view read, in order; blocking throughout (the state database, the
// file system and the child), so they run as one job on the blocking pool.
BriefingJobResult run_briefing_script(const BriefingJobInput& input, const std::shared_ptr<ChildStop>& stop) {
  // The schedule and owners come first because they become script arguments, and neither can fail
  // the job by returning an error. From the node lookup on, each failed step returns its own
  // message. The script object stays in scope until the function returns, so the file is still
  // there while the child runs.
  BriefingScriptAnswer answer;
  answer.split = open_briefing_schedule_store(input.state_db, input.now_ms);
  answer.owners = briefing_owner_slugs(input.view, input.owner_email);

  auto node = find_node_binary(input.node);
  if (!node) return std::unexpected(node.error());
  auto script = BriefingScriptFile::write(input.temp_dir, briefing_bundle());
  if (!script) return std::unexpected(script.error());

  const std::string script_path = ovik_kl::js::to_valid_utf8((*script)->path());
  auto child =
      ChildProcess::spawn(*node, briefing_script_args(script_path, input.now_ms, answer.split, answer.owners), stop);
  if (!child) return std::unexpected(node_spawn_error(child.error()));
  // The input goes to the script as it is written, a piece at a time, never held whole;
  // a script that stops reading ends the writing.
  struct InputClosed {};
  auto finished = (*child)->communicate([&view = input.view](ChildInput& in) {
    try {
      // The exception is the way out of the serialiser when the pipe takes no more. It is caught
      // just outside this call, so an early end of reading is not an error by itself; the exit
      // status and the output decide.
      ovik_kl::d2::write_briefing_input_json(view, kBriefingInputPiece, [&in](std::string& piece) {
        if (!in.write(piece)) throw InputClosed{};
      });
    } catch (const InputClosed&) {
    }
  });
  if (!finished) return std::unexpected(node_wait_error(finished.error()));
  // Checked before parsing, so a script that failed is reported with its stderr text rather than
  // as a JSON error about partial output.
  if (!finished->status.success()) {
    return std::unexpected("briefing-headless.mjs exited non-zero: " + ovik_kl::js::to_valid_utf8(finished->err));
  }
  const std::string out = ovik_kl::js::to_valid_utf8(finished->out);
  auto parsed = ovik_kl::js::parse_json(ovik_kl::js::trim_unicode_white_space(out));
  if (!parsed) return std::unexpected(headless_parse_error(parsed.error()));
  answer.output = std::move(*parsed);
  return answer;
}

// Runs `work` on the pool. Cancelling the wait asks `stop`, which ends the child and so
// the job; the wait itself still ends only when the job has, so nothing the job uses
// goes away under it.
asio::awaitable<BriefingJobResult> run_briefing_job(ovik_kl::engine::BlockingPool& pool,
                                                    std::move_only_function<BriefingJobResult()> work,
                                                    std::shared_ptr<ChildStop> stop) {
  // Receives the completion handler and the job from async_initiate. The job is passed as an
  // argument, not captured, because it is move-only and is moved on into the posted task.
  auto initiation = [&pool, stop](auto handler, std::move_only_function<BriefingJobResult()> job) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) { stop->request(); });
    // The caller's executor keeps counting the wait as work while the job runs.
    auto keep_alive = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool.executor(),
               [handler = std::move(handler), job = std::move(job), keep_alive = std::move(keep_alive)]() mutable {
                 BriefingJobResult result = std::unexpected(std::string("the briefing job failed"));
                 try {
                   // An exception leaving here would escape into the pool thread and the handler
                   // would never be called. Turning it into an error string lets the waiting
                   // coroutine resume.
                   result = job();
                 } catch (const std::exception& fault) {
                   result = std::unexpected(fmt::format("the briefing job failed: {}", fault.what()));
                 }
                 // Fetched before the handler is moved into the lambda below, since a moved-from
                 // handler could no longer be asked for its executor. The dispatch takes the
                 // completion from the pool thread back to the caller's executor.
                 auto executor = asio::get_associated_executor(handler);
                 asio::dispatch(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                   auto slot = asio::get_associated_cancellation_slot(handler);
                   // The slot's callback is removed before the handler runs, so a cancellation
                   // arriving after completion no longer reaches this job's stop object.
                   if (slot.is_connected()) slot.clear();
                   std::move(handler)(std::move(result));
                 });
                 // Released only after the completion has been handed to the executor; released
                 // earlier, the executor could run out of work and stop before the coroutine
                 // resumes.
                 keep_alive.reset();
               });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(BriefingJobResult)>(
      initiation, asio::use_awaitable, std::move(work));
}

// Gives JSON null unless the briefing is for today and its time has come. A missing date means
// today, a different date always gives null, and so does an instant that cannot be written as
// text.
json::value ready_at_value(const std::optional<std::string>& date, const std::string& today,
                           const std::optional<ReadySplit>& split) {
  if ((date && *date != today) || !split || !split->ready) return nullptr;
  if (std::optional<std::string> text = instant_rfc3339_text(split->ready_at)) return json::string(*text);
  return nullptr;
}

}  // namespace

std::optional<ReadySplit> open_briefing_schedule_store(const std::filesystem::path& state_db, std::int64_t now_ms) {
  auto opened = store::open_kv_store(state_db);
  // A store that does not open costs only the ready time: it is logged and the briefing goes on
  // without a split.
  if (!opened) {
    ovik_kl::tracing_logger(kBriefingLogTarget)
        ->warn("briefing: schedule store open failed ({}); no briefing-time split", opened.error());
    return std::nullopt;
  }
  store::StateDbStateStore kv(std::shared_ptr<store::StateDb>(std::move(*opened)));
  const briefing::BriefingSchedule schedule = briefing::load_briefing_schedule(kv);
  const std::optional<std::int64_t> instant = briefing::briefing_instant_today(schedule, now_ms);
  if (!instant) return std::nullopt;
  // The instant itself already counts as ready: with an instant of 1000, a now_ms of 1000 gives
  // true and 999 gives false. The instant is kept in both cases, so users must check ready before
  // showing it.
  return ReadySplit{.ready = now_ms >= *instant, .ready_at = *instant};
}

// Only the handles are normalised here; the caller must pass an address already normalised, or
// equal addresses may not match.
bool identity_has_handle(const ovik_kl::d2::SurfaceIdentity& identity, std::string_view address) {
  for (const std::string& handle : identity.handles) {
    if (normalised_address(handle) == address) return true;
  }
  return false;
}

// Identities flagged as the user win, and the email is consulted only when there are none. With
// one flagged identity, an email matching another adds nothing. Slugs keep the order of the view,
// and several identities sharing the address are all returned.
std::vector<std::string> briefing_owner_slugs(const ovik_kl::d2::ServedView& view,
                                              std::optional<std::string_view> owner_email) {
  std::vector<std::string> slugs;
  for (const ovik_kl::d2::SurfaceIdentity& identity : view.identities) {
    if (identity.user) slugs.push_back(identity.slug);
  }
  if (!slugs.empty() || !owner_email) return slugs;
  const std::string address = normalised_address(*owner_email);
  // A blank email must stop here, because a handle that trims to nothing would otherwise equal it
  // and be taken for an owner.
  if (address.empty()) return slugs;
  for (const ovik_kl::d2::SurfaceIdentity& identity : view.identities) {
    if (identity_has_handle(identity, address)) slugs.push_back(identity.slug);
  }
  return slugs;
}

NodeLookup NodeLookup::from_environment() {
  return {.node_bin = utf8_environment_variable("ZELTO_NODE_BIN"),
          .path = utf8_environment_variable("PATH").value_or("")};
}

std::expected<std::filesystem::path, std::string> find_node_binary(const NodeLookup& lookup) {
  // An explicit setting is final: if it is empty or names nothing that exists, the search fails
  // and does not fall back to PATH. The error_code overload keeps a failing file system check from
  // throwing.
  if (lookup.node_bin) {
    std::error_code error;
    if (!lookup.node_bin->empty() && std::filesystem::exists(*lookup.node_bin, error)) return *lookup.node_bin;
    return std::unexpected(fmt::format(
        "ZELTO_NODE_BIN is set to {} but that path does not exist; install Node.js 22+ or correct the variable",
        json_quoted_text(*lookup.node_bin)));
  }
  std::string_view rest = lookup.path;
  while (true) {
    const std::size_t colon = rest.find(':');
    // With no colon left, find gives npos and substr takes the whole remainder, which is the last
    // entry. For "bin::/usr/bin" the entries are "bin", "" and "/usr/bin", and only the last is
    // tried. An empty PATH yields one empty entry and ends in the not-found text.
    const std::string_view entry = rest.substr(0, colon);
    // An empty or relative entry names a folder relative to wherever the tool was
    // started; a node found there could be anyone's, so it is never run.
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(entry) / "node";
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(std::string(kNodeNotFoundText));
}

// Gives the input as one string, whereas the job streams it to the child in pieces.
std::string briefing_view_text(const ovik_kl::d2::ServedView& view) {
  return ovik_kl::d2::briefing_input_json_text(view);
}

std::vector<std::string> briefing_script_args(const std::string& script_path, std::int64_t now_ms,
                                              const std::optional<ReadySplit>& split,
                                              std::span<const std::string> owners) {
  // Optional flags are left out rather than sent empty. With now 1000 and a ready instant of 900
  // the list is the script path, "--now-ms", "1000", "--ready-at", "900"; with an instant of 1100
  // it ends after "1000".
  std::vector<std::string> args{script_path, "--now-ms", std::to_string(now_ms)};
  if (split && split->ready) {
    args.emplace_back("--ready-at");
    args.push_back(std::to_string(split->ready_at));
  }
  if (!owners.empty()) {
    args.emplace_back("--owners");
    args.push_back(owners_argument(owners));
  }
  return args;
}

json::value briefing_days(json::value output, const std::optional<std::string>& date) {
  // Without a date the script's output passes through untouched, whatever its JSON type. With a
  // date the result is always an array, empty if nothing matches.
  if (!date) return output;
  json::array days;
  if (const json::array* entries = output.if_array()) {
    for (const json::value& entry : *entries) {
      const json::object* object = entry.if_object();
      // Each level is tested before the next is read, so an entry that lacks an object "day" with
      // a string "key" is skipped instead of throwing.
      const json::value* day = object != nullptr ? object->if_contains("day") : nullptr;
      const json::object* day_object = day != nullptr ? day->if_object() : nullptr;
      const json::value* key = day_object != nullptr ? day_object->if_contains("key") : nullptr;
      if (key != nullptr && key->is_string() && key->get_string() == *date) days.push_back(entry);
    }
  }
  return days;
}

BriefingSystem BriefingSystem::from_process() {
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  // Used when the system's temporary directory cannot be determined, so the lookup never fails the
  // command.
  if (error) temp = "/tmp";
  return {.node = NodeLookup::from_environment(), .temp_dir = std::move(temp), .clock = [] {
            // Clamped so that a clock reading before the epoch becomes 0 and no negative time is
            // passed on.
            return std::max<std::int64_t>(ovik_kl::js::default_engine_clock(), 0);
          }};
}

asio::awaitable<std::expected<void, std::string>> run_briefing(BriefingRequest request, BriefingViewReader read_view,
                                                               std::filesystem::path state_db, Output& output,
                                                               ovik_kl::engine::BlockingPool& pool,
                                                               BriefingSystem system) {
  // A bad date is refused before the view is read or a child is started.
  if (request.date) {
    if (auto checked = parse_briefing_date(*request.date); !checked) co_return std::unexpected(checked.error());
  }
  auto view = co_await read_view();
  if (!view) co_return std::unexpected(view.error());
  // Taken once and used for the schedule, the script argument and today's date, so a run that
  // crosses midnight still describes a single day.
  const std::int64_t now_ms = request.now_ms ? *request.now_ms : system.clock();

  // Held by shared pointer so that the job keeps its own hold on the view and paths, and running
  // it copies neither.
  auto input = std::make_shared<BriefingJobInput>(BriefingJobInput{.view = std::move(*view),
                                                                   .owner_email = request.owner_email,
                                                                   .state_db = std::move(state_db),
                                                                   .now_ms = now_ms,
                                                                   .node = std::move(system.node),
                                                                   .temp_dir = std::move(system.temp_dir)});
  auto stop = std::make_shared<ChildStop>();
  // Named first: GCC 12 destroys a temporary built inside a co_await expression too early.
  std::move_only_function<BriefingJobResult()> job = [input, stop] { return run_briefing_script(*input, stop); };
  asio::awaitable<BriefingJobResult> pending = run_briefing_job(pool, std::move(job), stop);
  BriefingJobResult answer = co_await std::move(pending);
  // Tested before the answer, because stopping the child normally makes the job return an error
  // that would be reported as a failed briefing. A requested stop wins even if the job had already
  // succeeded.
  if (stop->requested()) throw boost::system::system_error(asio::error::operation_aborted);
  if (!answer) co_return std::unexpected(answer.error());

  const std::string today = briefing_day_text(now_ms);
  json::object document;
  document["date"] = json::string(request.date.value_or(today));
  document["readyAt"] = ready_at_value(request.date, today, answer->split);
  document["ownerSlugs"] = ovik_kl::js::text_array(answer->owners);
  // Only the output is moved out of the answer; the split and owners were read above. The days are
  // filtered here, after the script has run, as the requested date is not among its arguments.
  document["days"] = briefing_days(std::move(answer->output), request.date);
  document["selectionRule"] = json::string(kBriefingSelectionRule);
  std::string text = request.json ? ovik_kl::js::compact_json_text(document) : ovik_kl::js::pretty_json_text(document);
  text += '\n';
  // The document is written in one call after everything has succeeded, so a failed run puts no
  // partial JSON in the output.
  output.out(text);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<RunOutcome> run_briefing_command(const Cli& cli, const Command::Briefing& briefing,
                                                 CommandContext& context) {
  BriefingRequest request{briefing.date, briefing.now_ms, briefing.owner_email, cli.json};
  // This lambda is a coroutine that uses its capture after suspending, so the lambda object must
  // outlive the call. Moving it into run_briefing's by-value parameter keeps it in that
  // coroutine's frame while it is awaited.
  BriefingViewReader read_view = [&context]() -> asio::awaitable<std::expected<ovik_kl::d2::ServedView, std::string>> {
    auto pending = view_job(context, kBriefingViewParts);
    auto view = co_await std::move(pending);
    if (!view) co_return std::unexpected(std::move(view.error()));
    co_return std::move(view->view);
  };
  // Named: the call's default system is a temporary that must not sit in the co_await.
  asio::awaitable<std::expected<void, std::string>> pending = run_briefing(
      std::move(request), std::move(read_view), context.state_db, context.output, context.runtime.blocking_pool());
  auto done = co_await std::move(pending);
  // The error string is passed on as the outcome's error; a finished briefing gives 0.
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return 0;
}

}  // namespace zelto::cli
