/*
 * Lets the first process of a session keep the application identifier and receive the command
 * lines of later ones through GApplication. Set-up either finds the name taken, forwards the
 * command line and ends the process, or stores the state registry and connects the signal handler.
 * Each later launch then enters through that static handler, which copies the arguments out of
 * GLib and passes them to the deep links and the window. Set-up reports success when the check is
 * not possible, so the program still starts.
 */
#include "app/src/deep_link/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/src/deep_link/deep_link.hpp"
#include "app/src/lib/window_interface.hpp"
#include "kl/core/trace.hpp"

namespace zelto::deep_link {

namespace {

// _exit does not flush the stdio buffers, so both streams are flushed by hand first; otherwise
// buffered output would be lost.
void end_at_once(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

class SingleInstancePlugin final : public webshell::Plugin {
 public:
  // An empty function is replaced here, so end_ can be called without a check.
  explicit SingleInstancePlugin(ProcessEnd end) : end_(end ? std::move(end) : ProcessEnd(end_at_once)) {}

  ~SingleInstancePlugin() override {
    if (application_ != nullptr) g_object_unref(application_);
  }

  std::string name() const override { return "single-instance"; }

  std::expected<void, std::string> setup(const webshell::App& app) override {
    const auto log = ovik_kl::tracing_logger(kSingleInstanceLogTarget);
    const std::string& identifier = app.config().identifier;
    if (!g_application_id_is_valid(identifier.c_str())) {
      log->warn("single instance: the identifier {} cannot name the program on the session bus; a second launch "
                "starts a second program",
                identifier);
      return {};
    }
    GApplication* application = g_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    GError* error = nullptr;
    if (!g_application_register(application, nullptr, &error)) {
      log->warn("single instance: the session bus is not reachable ({}); a second launch starts a second program",
                error != nullptr && error->message != nullptr ? error->message : "no reason given");
      g_clear_error(&error);
      g_object_unref(application);
      return {};
    }
    // This answer exists only after a successful registration, so the test has to follow it.
    if (g_application_get_is_remote(application)) {
      // Another process holds the name: it gets this command line and decides; this
      // process ends before anything of the program is set up.
      std::vector<char*> argv;
      // g_application_run wants a mutable, null-terminated array. The pointers borrow the
      // configuration's strings, and the count passed on leaves out the closing null: two
      // arguments give three slots and a count of 2.
      for (const std::string& arg : app.config().args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      const int code = g_application_run(application, static_cast<int>(argv.size() - 1), argv.data());
      g_object_unref(application);
      end_(code);
      // Reached only when end_ returns, which the default does not do. The error then stops this
      // process from going on as a second program.
      return std::unexpected(std::string("another copy of the program is running"));
    }
    // Both members are set before the handler is connected, so a delivered launch finds them
    // filled.
    states_ = &app.states();
    application_ = application;
    g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);
    return {};
  }

 private:
  static gint on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* self = static_cast<SingleInstancePlugin*>(data);
    int argc = 0;
    // The array belongs to the caller and is freed once its strings are copied, while the working
    // folder below is borrowed from command_line and must not be freed.
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    // Nothing may unwind through GLib's frames.
    try {
      self->deliver(args, cwd != nullptr ? cwd : "");
    } catch (const std::exception& fault) {
      ovik_kl::tracing_logger(kSingleInstanceLogTarget)->error("a second launch was not handled: {}", fault.what());
    } catch (...) {
      ovik_kl::tracing_logger(kSingleInstanceLogTarget)->error("a second launch was not handled");
    }
    // This value becomes the exit code of the second process. It is 0 even after a caught
    // exception, which shows up in this process's log alone.
    return 0;
  }

  // Either receiver may be absent from the registry. Missing links are skipped, whereas a missing
  // window is passed on as a null pointer.
  void deliver(const std::vector<std::string>& args, std::string_view cwd) const {
    if (states_ == nullptr) return;
    if (auto links = states_->try_get<DeepLinks>()) links->open_from_arguments(args);
    auto window = states_->try_get<lib::WindowInterface>();
    on_second_launch(window.get(), args, cwd);
  }

  ProcessEnd end_;
  // The registry of the application that owns this plug-in, so it outlives every launch
  // delivered to it.
  const webshell::StateRegistry* states_ = nullptr;
  GApplication* application_ = nullptr;
};

}  // namespace

std::unique_ptr<webshell::Plugin> single_instance_plugin(ProcessEnd end) {
  return std::make_unique<SingleInstancePlugin>(std::move(end));
}

}  // namespace zelto::deep_link
