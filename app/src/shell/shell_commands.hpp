#pragma once
// The shell's own commands of the page ("plugin:<group>|<command>"), answered before the
// program's 54 names are looked at: the page's HTTP through the managed HTTP plug-in,
// under the URL scope of the grants that let the call through; the notification-
// permission query; the error-report plug-in's envelope and breadcrumb, handed to the
// telemetry client once its setup registered the plug-in (`PageReportRelay`), counted
// and the last one kept before that. The shell implements no other key of its groups:
// those are not found, however the capability grants them.

#include <cstddef>
#include <mutex>
#include <optional>

#include <boost/json/value.hpp>

#include "app/src/webshell/invoke.hpp"
#include "app/src/webshell/state_registry.hpp"

namespace zelto::webui {
struct AppContext;
}  // namespace zelto::webui

namespace zelto::shell {

/// What the error-report command keeps of the page's envelopes while no relay to the
/// telemetry client is registered (a managed state): their count and the last one;
/// nothing is sent anywhere.
class ErrorReportEnvelopes {
 public:
  void record(boost::json::value envelope);
  std::size_t count() const;
  std::optional<boost::json::value> last() const;

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::optional<boost::json::value> last_;
};

/// True when `invocation` names a command the shell implements: it has been answered,
/// or will be (an HTTP call, from the plug-in's thread). False for any other key; then
/// nothing was answered. The HTTP plug-in and the envelopes are managed states of
/// `states`; one that is missing answers its "state not managed" error.
bool dispatch_shell_command(const webshell::StateRegistry& states, const webui::AppContext& context,
                            webshell::Invocation& invocation);

}  // namespace zelto::shell
