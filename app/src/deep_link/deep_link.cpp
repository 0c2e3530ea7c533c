/*
 * Routes URLs of the configured schemes, and second starts without "--hidden", to one effect:
 * showing the main window. The plug-in's set-up stores a `DeepLinks` record, and `deep_link_setup`
 * must run after it, since it returns at once when the record is missing. Arguments pass through
 * `open_from_arguments` as a JSON array to `emit`, and the window's subscriber checks that shape
 * again before it shows anything.
 */
#include "app/src/deep_link/deep_link.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "app/src/deep_link/scheme_handler.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/ascii_case.hpp"
#include "kl/js/strict_json.hpp"

namespace zelto::deep_link {

namespace {

// The size test comes before the index, and the colon keeps a longer scheme from matching:
// "zeltox:a" is not a URL of "zelto".
bool is_url_of(std::string_view arg, std::string_view scheme) {
  return !scheme.empty() && arg.size() > scheme.size() && arg[scheme.size()] == ':' &&
         ovik_kl::js::equals_ignoring_ascii_case(arg.substr(0, scheme.size()), scheme);
}

bool reads_as_url_list(std::string_view payload) {
  auto value = ovik_kl::js::parse_strict_json(payload);
  if (!value || !value->is_array()) return false;
  // An empty array passes too, so a payload of "[]" also shows the window.
  return std::ranges::all_of(value->get_array(), [](const boost::json::value& url) { return url.is_string(); });
}

class DeepLinkPlugin final : public webshell::Plugin {
 public:
  explicit DeepLinkPlugin(SchemeSource schemes) : schemes_(std::move(schemes)) {}
  std::string name() const override { return "deep-link"; }
  std::expected<void, std::string> setup(const webshell::App& app) override {
    std::vector<std::string> schemes;
    // With an empty source the record is still registered, only without schemes, and then no
    // argument counts as a link.
    if (schemes_) schemes = schemes_(app);
    app.manage(std::make_shared<DeepLinks>(std::move(schemes)));
    return {};
  }

 private:
  SchemeSource schemes_;
};

}  // namespace

void on_second_launch(lib::WindowInterface* window, const std::vector<std::string>& args, std::string_view cwd) {
  (void)cwd;
  const auto log = ovik_kl::tracing_logger(kSingleInstanceLogTarget);
  if (std::ranges::find(args, std::string_view("--hidden")) != args.end()) {
    log->info("{}", kHiddenLaunchText);
    return;
  }
  log->info("{}", kWindowLaunchText);
  if (window != nullptr) window->show_main_window();
}

void on_deep_link_opened(lib::WindowInterface* window, std::string_view payload) {
  if (!reads_as_url_list(payload)) return;
  ovik_kl::tracing_logger(kDeepLinkLogTarget)->info("{}", kShowingWindowText);
  if (window != nullptr) window->show_main_window();
}

void DeepLinks::subscribe(Handler handler) {
  // An empty handler is dropped here because calling it in `emit` would throw.
  if (!handler) return;
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::make_shared<const Handler>(std::move(handler)));
}

void DeepLinks::emit(std::string_view payload) const {
  // A copy of the list, so that a handler may subscribe another without a deadlock.
  std::vector<std::shared_ptr<const Handler>> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = handlers_;
  }
  // The lock is already released; a handler added during this loop first hears the next event, and
  // one that throws keeps the rest from running.
  for (const auto& handler : handlers) (*handler)(payload);
}

std::vector<std::string> DeepLinks::scheme_urls(const std::vector<std::string>& args) const {
  std::vector<std::string> urls;
  for (const std::string& arg : args) {
    if (std::ranges::any_of(schemes_, [&arg](const std::string& scheme) { return is_url_of(arg, scheme); })) {
      urls.push_back(arg);
    }
  }
  return urls;
}

bool DeepLinks::open_from_arguments(const std::vector<std::string>& args) const {
  const std::vector<std::string> urls = scheme_urls(args);
  if (urls.empty()) return false;
  boost::json::array payload;
  for (const std::string& url : urls) payload.emplace_back(boost::json::string(url));
  emit(boost::json::serialize(payload));
  return true;
}

std::unique_ptr<webshell::Plugin> deep_link_plugin(SchemeSource schemes) {
  return std::make_unique<DeepLinkPlugin>(std::move(schemes));
}

void deep_link_setup(const webshell::App& app, DeepLinkSeams seams) {
  auto links = app.states().try_get<DeepLinks>();
  if (!links) return;
  // Held weakly: the record lives in the application's registry, and so does the
  // window interface.
  std::weak_ptr<lib::WindowInterface> window = app.states().try_get<lib::WindowInterface>();
  // The temporary shared pointer from `lock()` lives until the call ends, so the window cannot
  // vanish meanwhile; once it is gone, null is passed and the link is only logged.
  links->subscribe([window](std::string_view payload) { on_deep_link_opened(window.lock().get(), payload); });

  const auto image = seams.env ? seams.env("APPIMAGE") : std::nullopt;
  if (!image || image->empty() || !seams.start_task) return;
  SchemeRegistrar registrar = seams.register_schemes;
  if (!registrar) registrar = app_scheme_registrar(app, seams.env);
  // The schemes are copied and the registrar moved into the task, which may run after this
  // function has returned.
  seams.start_task([registrar = std::move(registrar), schemes = links->schemes()] {
    register_url_scheme(registrar, schemes);
  });
}

void register_url_scheme(const SchemeRegistrar& registrar, const std::vector<std::string>& schemes) {
  const auto log = ovik_kl::tracing_logger(kDeepLinkLogTarget);
  // Starts as a failure, so an empty registrar ends in the warning without a branch of its own.
  std::expected<void, std::string> registered = std::unexpected(std::string("nothing registers the scheme"));
  try {
    if (registrar) registered = registrar(schemes);
  } catch (const std::exception& error) {
    registered = std::unexpected(std::string(error.what()));
  }
  if (registered) {
    log->info("{}", kRegisteredText);
  } else {
    log->warn("{}{}", kNotRegisteredPrefix, registered.error());
  }
}

}  // namespace zelto::deep_link
