#pragma once
// One invocation of the page: a command name with its JSON arguments, the calling
// window, and the reply on which exactly one answer goes back to the page's promise.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/src/webshell/window.hpp"

namespace zelto::webshell {

/// What reaches the page: a success value or an error value, as JSON text.
struct ReplyOutcome {
  bool ok = false;
  std::string json;
  friend bool operator==(const ReplyOutcome&, const ReplyOutcome&) = default;
};

/// Carries an outcome to the page; called once, from any thread.
using ReplySink = std::move_only_function<void(ReplyOutcome)>;

/// "command <name> not found": the shell's answer to a name nobody handled.
std::string command_not_found_text(std::string_view command);
/// "internal error: command <name> did not answer": the answer of a reply dropped
/// unanswered (its body threw or forgot).
std::string unanswered_command_text(std::string_view command);
/// "internal error: command <name> failed: <what>": a body threw on the main thread.
std::string command_threw_text(std::string_view command, std::string_view what);

/// Invariants: at most one answer reaches the sink; a second answer is dropped (and
/// answers false); a reply destroyed while it still holds its sink unanswered sends
/// the internal error `unanswered_command_text`. Move-only: moving hands the duty to
/// answer on; a moved-from reply answers nothing. Any thread may answer.
class InvokeReply {
 public:
  /// A reply with no sink: nothing to answer.
  InvokeReply() = default;
  InvokeReply(std::string command, ReplySink sink);
  InvokeReply(InvokeReply&& other) noexcept;
  InvokeReply& operator=(InvokeReply&& other) noexcept;
  InvokeReply(const InvokeReply&) = delete;
  InvokeReply& operator=(const InvokeReply&) = delete;
  ~InvokeReply();

  /// Answers success with `value` (written by the one JSON writer of kl/js). False when
  /// the reply was already answered or holds no sink: then nothing is sent.
  bool resolve(const boost::json::value& value);
  /// Answers success with a JSON text its caller wrote (the page parses it).
  bool resolve_json(std::string json_text);
  /// Answers an error: a JSON string or one of the program's error records.
  bool reject(const boost::json::value& error);
  bool reject_json(std::string json_text);

  /// Whether an answer is still owed.
  bool pending() const;
  const std::string& command() const { return command_; }

 private:
  bool answer(ReplyOutcome outcome);

  std::string command_;
  ReplySink sink_;
};

/// What the invoke handler is given, on the main thread. A handler that answers later
/// moves `reply` (or the whole invocation) into its task.
struct Invocation {
  std::string command;
  boost::json::object args;
  Window window;
  /// The URL of the page that invoked.
  std::string page_url;
  InvokeReply reply;
};

/// The program's one command handler: true when it knows the command (it has answered
/// or will answer), false when it does not (the shell then answers
/// `command_not_found_text`, unless the handler answered anyway).
using InvokeHandler = std::function<bool(Invocation& invocation)>;

/// What the page-command check sees before the handler runs.
struct PageCommand {
  std::string_view command;
  std::string_view page_url;
  const Window& window;
};
/// Success lets the invocation through; an error text refuses it (the page gets the
/// text as its error and the handler never sees the invocation). The default allows all.
using PageCommandCheck = std::function<std::expected<void, std::string>(const PageCommand& command)>;

}  // namespace zelto::webshell
