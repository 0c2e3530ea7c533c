/*
 * Takes the desktop program from its command line to its exit code. The application context is
 * generated first, on a thread with a large stack, because its identifier is needed by both the
 * agent bridge and the secret store. Then either the bridge runs alone, or the shell is put
 * together from plug-ins, managed states and handlers, and its loop runs until the quit. Failures
 * before the loop end the process with a line on stderr.
 */
#include "app/src/shell/program_entry.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "app/src/auth/pending_auth.hpp"
#include "app/src/bin/zelto/runtime/tool_runtime.hpp"
#include "app/src/shell/app_link.hpp"
#include "app/src/shell/app_setup.hpp"
#include "app/src/shell/desktop_sign_in.hpp"
#include "app/src/shell/dispatch.hpp"
#include "app/src/shell/ending_signals.hpp"
#include "app/src/shell/main_window.hpp"
#include "app/src/shell/page_context.hpp"
#include "app/src/shell/program_args.hpp"
#include "app/src/shell/program_runtime.hpp"
#include "app/src/shell/run_events.hpp"
#include "app/src/shell/shell_commands.hpp"
#include "app/src/tray/tray_app.hpp"
#include "app/src/webui/app_context.hpp"
#include "app/src/webui/http_plugin.hpp"
#include "connectors/runner/platform/signal_stack.hpp"

namespace zelto::shell {

namespace {

// A write may take only part of the text: of 60 bytes with 40 written, the next round sends the
// last 20. An error or a write of nothing ends the attempt, as there is nowhere left to report it.
void write_to_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Lives on the stack of `generate_context_on_thread`, which joins the thread before it returns.
// `result` stays empty until the thread has stored a context or an error.
struct ContextJob {
  const DesktopSteps* steps = nullptr;
  std::optional<std::expected<GeneratedContext, std::string>> result;
};

// The thread's entry. An exception that left it would end the whole process, so each one is turned
// into an error text for the joining thread.
void* build_generated_context(void* argument) {
  auto* job = static_cast<ContextJob*>(argument);
  (void)pthread_setname_np(pthread_self(), "make-context");
  zelto::runner::give_thread_signal_stack();
  try {
    job->result = job->steps->generate_context();
  } catch (const std::exception& error) {
    job->result = std::unexpected(std::string(error.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("it ended by an exception that is not a std::exception"));
  }
  return nullptr;
}

}  // namespace

void fatal_stop(std::string_view message) {
  std::string line(message);
  line += '\n';
  // `_exit` runs no destructors and flushes no stdio buffers, so output still waiting in stdout
  // would be lost without this.
  std::fflush(stdout);
  write_to_stderr(line);
  ::_exit(kFatalStopExitCode);
}

std::expected<GeneratedContext, std::string> generate_context_on_thread(const DesktopSteps& steps) {
  pthread_attr_t attributes;
  if (const int failed = pthread_attr_init(&attributes); failed != 0) {
    return std::unexpected("unable to create thread with 8MiB stack: " + std::string(std::strerror(failed)));
  }
  ContextJob job{&steps, std::nullopt};
  pthread_t thread{};
  // `failed` keeps the first error: the thread is started only when the stack size was accepted.
  // The attributes are destroyed on either path, which does not affect a thread already started.
  int failed = pthread_attr_setstacksize(&attributes, kContextThreadStack);
  if (failed == 0) failed = steps.start_thread(&thread, &attributes, build_generated_context, &job);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    return std::unexpected("unable to create thread with 8MiB stack: " + std::string(std::strerror(failed)));
  }
  pthread_join(thread, nullptr);
  // Two layers are opened in turn: the optional says whether the thread stored anything, the
  // expected inside it whether that is a context or an error.
  if (!job.result) {
    return std::unexpected(std::string("the generated application context failed during its creation"));
  }
  if (!*job.result) {
    return std::unexpected("the generated application context failed during its creation: " + job.result->error());
  }
  return std::move(**job.result);
}

int app_entry(int argc, char** argv, DesktopSteps steps) {
  steps.run_crash_monitor_if_asked();
  // The main thread runs the window's loop; the crash handler reports its overflow too.
  zelto::runner::give_thread_signal_stack();
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return run(std::move(args), std::move(steps));
}

int run(std::vector<std::string> args, DesktopSteps steps) {
  auto context = generate_context_on_thread(steps);
  // `fatal_stop` does not return, so the lines below may use the context without another test.
  if (!context) fatal_stop(context.error());
  if (!context->app) fatal_stop("the generated application context failed during its creation: it holds no context");
  const std::string identifier = context->identifier;

  // The bridge needs neither the secret store nor the shell: it never creates the
  // application, so it adds no plug-in and runs no setup.
  if (asks_for_agent_bridge(args)) return steps.run_mcp_stdio_bridge(identifier);

  // Returns an exit code of its own instead of going through `fatal_stop`, so the caller can tell
  // this failure apart.
  if (auto bound = steps.bind_secret_store(identifier); !bound) {
    write_to_stderr(bound.error() + "\n");
    return kSecretStoreExitCode;
  }

  auto plugins = steps.plugins();
  if (!plugins) fatal_stop("a plug-in of the shell is not valid: " + plugins.error());

  // Declared before the application, so that it ends after every state that holds its
  // executor or pool.
  cli::ToolRuntime runtime;
  // `steps` is moved from here, so the calls above had to come first and later code uses
  // `shared_steps`. The managed state is the same object.
  auto shared_steps = std::make_shared<DesktopSteps>(std::move(steps));
  webshell::AppBuilder builder;
  // Single instance first: a second process ends there, before any setup.
  for (auto& plugin : *plugins) builder.plugin(std::move(plugin));
  builder.manage(shared_steps);
  builder.manage(std::make_shared<ProgramRuntime>(program_runtime(runtime)));
  builder.manage(std::make_shared<auth::PendingAuthState>());
  builder.manage(std::make_shared<ConfiguredPlugins>(configured_plugins(context->app->config.plugins)));
  builder.setup([](const webshell::App& app) -> std::expected<void, std::string> {
    auto done = app_setup(app);
    // The failure is reported here and still returned, so the shell learns of it as well.
    if (!done) report_setup_failure(app, done.error());
    return done;
  });
  // The page: served, checked and given its scripts and icon from the context.
  plug_page_context(builder, context->app, shared_steps->check_page_command);
  plug_page_links(builder);
  builder.manage(std::make_shared<webui::HttpPlugin>());
  builder.manage(std::make_shared<ErrorReportEnvelopes>());
  // The page's commands reach the dispatch once the setup has attached the application.
  auto dispatch_target = std::make_shared<DispatchTarget>();
  // The managed state and the invoke handler share one target, so attaching the link through the
  // state makes the application reachable for a handler that was built before it.
  builder.manage(dispatch_target);
  builder.invoke_handler(command_dispatcher(dispatch_target, context->app));

  webshell::AppConfig config;
  config.identifier = identifier;
  config.product_name = context->product_name;
  config.args = std::move(args);
  auto app = builder.build(std::move(config));
  if (!app) fatal_stop("building the application failed: " + app.error());

  // Set up after the telemetry client's handlers, which the watch hands the signal on to.
  watch_ending_signals([] { tray::tray_remove_frame_files(); });

  // The loop's callback refers to this local, which works because `run` returns only after the
  // loop has ended. It starts false and is passed to `on_run_event` with every event.
  QuitCleanupFlag cleaned_up{false};
  const int code = app->run([&cleaned_up](const webshell::App& running, const webshell::RunEvent& event) {
    // The signals get their earlier actions back before `on_run_event` handles the exit, so a
    // signal that arrives during that work no longer waits for the loop.
    if (std::holds_alternative<webshell::run_event::Exit>(event)) stop_watching_ending_signals();
    on_run_event(running, event, cleaned_up);
  });
  // Let go after the loop and before the locals are destroyed. `app` is declared after `runtime`,
  // so it is destroyed first.
  app_link(*app)->release();
  return code;
}

}  // namespace zelto::shell
