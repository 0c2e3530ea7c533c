#pragma once
// Runs the dispatch without a display: a registry of the test's own, the program's
// runtime record over an io_context that the test turns on its own thread, and a
// recording reply sink that keeps every answer the page would receive.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/src/shell/dispatch.hpp"
#include "app/src/shell/program_runtime.hpp"
#include "app/src/webshell/invoke.hpp"
#include "app/src/webshell/state_registry.hpp"
#include "kl/js/json.hpp"

namespace zelto::shell::testing {

/// What one invocation came to: whether the dispatch handled it, and every answer sent.
struct Dispatched {
  bool handled = false;
  std::vector<webshell::ReplyOutcome> answers;
};

class DispatchHarness {
 public:
  DispatchHarness() {
    host.states = states;
    host.identifier = "works.quenth.zelto.dev";
    host.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    states->manage(std::make_shared<ProgramRuntime>(ProgramRuntime{io.get_executor(), nullptr}));
  }

  /// Dispatches `command` with the arguments `args_json` (a JSON object), lets the
  /// invocation go as the shell does, then runs the tasks it started to their end.
  Dispatched run(std::string_view command, std::string_view args_json = "{}") {
    auto args = ovik_kl::js::parse_json_object(args_json);
    if (!args) throw std::runtime_error("the test's arguments are not a JSON object: " + args.error());
    auto answers = std::make_shared<std::vector<webshell::ReplyOutcome>>();
    Dispatched dispatched;
    {
      webshell::Invocation invocation{
          std::string(command), std::move(*args), webshell::Window(), "zelto-app://localhost/index.html",
          webshell::InvokeReply(std::string(command),
                                [answers](webshell::ReplyOutcome outcome) { answers->push_back(std::move(outcome)); })};
      dispatched.handled = dispatch_command(host, invocation);
      if (!dispatched.handled) {
        // The shell answers a name nobody handled itself; what counts is that we did not.
        dispatched.answers = *answers;
        invocation.reply.reject(boost::json::value(webshell::command_not_found_text(command)));
        return dispatched;
      }
    }
    io.restart();
    io.run();
    dispatched.answers = *answers;
    return dispatched;
  }

  /// The one answer's JSON, prefixed "ok " or "error "; "no answer" or "answers: <n>"
  /// when there was not exactly one.
  std::string answer(std::string_view command, std::string_view args_json = "{}") {
    const Dispatched dispatched = run(command, args_json);
    if (dispatched.answers.empty()) return "no answer";
    if (dispatched.answers.size() != 1) return "answers: " + std::to_string(dispatched.answers.size());
    const auto& only = dispatched.answers.front();
    return (only.ok ? "ok " : "error ") + only.json;
  }

  boost::asio::io_context io;
  std::shared_ptr<webshell::StateRegistry> states = std::make_shared<webshell::StateRegistry>();
  CommandHost host;
};

}  // namespace zelto::shell::testing
