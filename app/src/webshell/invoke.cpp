/*
 * Makes sure a command's reply reaches its sink at most once. The resolve and reject methods all
 * end in answer(), which empties the sink before calling it, so an empty sink is the one mark of a
 * reply that is answered, moved from or never armed. Destruction and move assignment go the same
 * way to send the unanswered-command error.
 */
#include "app/src/webshell/invoke.hpp"

#include <utility>

#include "kl/js/stringify.hpp"

namespace zelto::webshell {

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string unanswered_command_text(std::string_view command) {
  return "internal error: command " + std::string(command) + " did not answer";
}

std::string command_threw_text(std::string_view command, std::string_view what) {
  return "internal error: command " + std::string(command) + " failed: " + std::string(what);
}

namespace {

std::string json_text(const boost::json::value& value) {
  std::string out;
  // A text comes out as a quoted JSON string, so the page can parse error texts and error records
  // alike.
  ovik_kl::js::js_stringify_value(out, value);
  return out;
}

}  // namespace

InvokeReply::InvokeReply(std::string command, ReplySink sink) : command_(std::move(command)), sink_(std::move(sink)) {}

// A moved-from function object has an unspecified state, so the source is set to null explicitly;
// otherwise its destructor could answer as well.
InvokeReply::InvokeReply(InvokeReply&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}

InvokeReply& InvokeReply::operator=(InvokeReply&& other) noexcept {
  if (this != &other) {
    // The reply being overwritten settles its own command first, while command_ still names it.
    // One without a sink, such as a default-built reply, sends nothing.
    if (sink_) answer({false, json_text(boost::json::value(unanswered_command_text(command_)))});
    command_ = std::move(other.command_);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

InvokeReply::~InvokeReply() {
  if (!sink_) return;
  try {
    answer({false, json_text(boost::json::value(unanswered_command_text(command_)))});
  } catch (...) {
    // A destructor must not throw; the sink could not be reached, so the page's promise
    // stays open, which is all that is left to happen.
  }
}

bool InvokeReply::answer(ReplyOutcome outcome) {
  if (!sink_) return false;
  // Taken out first: whatever the sink does, this reply has answered.
  ReplySink sink = std::exchange(sink_, nullptr);
  sink(std::move(outcome));
  return true;
}

bool InvokeReply::resolve(const boost::json::value& value) {
  // Checked here as well as in answer(), so a late answer does not pay for writing its JSON.
  if (!sink_) return false;
  return answer({true, json_text(value)});
}

bool InvokeReply::resolve_json(std::string json_text) { return answer({true, std::move(json_text)}); }

bool InvokeReply::reject(const boost::json::value& error) {
  if (!sink_) return false;
  return answer({false, json_text(error)});
}

bool InvokeReply::reject_json(std::string json_text) { return answer({false, std::move(json_text)}); }

bool InvokeReply::pending() const { return static_cast<bool>(sink_); }

}  // namespace zelto::webshell
