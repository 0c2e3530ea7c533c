/*
 * Matches a page call's command against fixed keys and answers it through the invocation's reply.
 * An HTTP call needs the managed plug-in and its grants, and its reply travels into a callback;
 * the other keys are answered before the dispatcher returns. Envelopes go either to the telemetry
 * client or to a record guarded by a mutex, depending on whether the relay is registered at the
 * moment of the call. An unmatched key leaves the reply untouched, so the caller can still answer
 * it.
 */
#include "app/src/shell/shell_commands.hpp"

#include <utility>

#include "app/src/lib/command_arguments.hpp"
#include "app/src/shell/desktop_log.hpp"
#include "app/src/shell/page_context.hpp"
#include "app/src/shell/telemetry_tasks.hpp"
#include "app/src/telemetry/page_reports.hpp"
#include "app/src/webui/app_context.hpp"
#include "app/src/webui/http_plugin.hpp"
#include "kl/core/trace.hpp"

namespace zelto::shell {

namespace {

namespace json = boost::json;

// The report plug-in's breadcrumb command, beside its envelope command.
constexpr std::string_view kErrorReportBreadcrumb = "plugin:error-report|breadcrumb";

// The envelope's bytes: the text as it is, or the numbers as bytes (checked before).
std::string envelope_bytes(const json::value& envelope) {
  if (envelope.is_string()) return std::string(envelope.as_string());
  std::string bytes;
  for (const json::value& byte : envelope.as_array()) {
    // The dereference relies on `is_envelope` having accepted the value first. Going through
    // unsigned char keeps the bit pattern: 200 becomes the byte 0xC8.
    bytes.push_back(static_cast<char>(static_cast<unsigned char>(*lib::json_int64_of(byte))));
  }
  return bytes;
}

// An envelope as the page hands it over: its text, or its bytes as numbers 0 to 255.
bool is_envelope(const json::value& value) {
  if (value.is_string()) return true;
  const auto* bytes = value.if_array();
  if (bytes == nullptr) return false;
  for (const json::value& byte : *bytes) {
    const auto number = lib::json_int64_of(byte);
    // The range is tested on the wide integer because a cast would wrap 256 to 0. An empty array
    // never gets here and counts as a valid envelope.
    if (!number || *number < 0 || *number > 255) return false;
  }
  return true;
}

void envelope_command(const webshell::StateRegistry& states, webshell::Invocation& invocation) {
  // Read once, so the destination cannot change midway if the relay is registered during the call.
  // `kept` is filled just when this is false, which is what makes `kept->record` below valid.
  const bool relayed = states.has<PageReportRelay>();
  std::shared_ptr<ErrorReportEnvelopes> kept;
  if (!relayed) {
    // Looked up before the arguments are checked, so a missing store is the error reported even
    // when the envelope is malformed too.
    auto envelopes = states.get<ErrorReportEnvelopes>();
    if (!envelopes) {
      invocation.reply.reject(json::value(json::string(envelopes.error())));
      return;
    }
    kept = std::move(*envelopes);
  }
  const json::value* envelope = invocation.args.if_contains("envelope");
  if (envelope == nullptr || !is_envelope(*envelope)) {
    invocation.reply.reject(json::value(json::string(
        lib::invalid_args_text(invocation.command, "envelope", "expected a text or an array of bytes"))));
    return;
  }
  if (relayed) {
    // What the client cannot read is dropped like any other report it cannot store.
    (void)telemetry::forward_page_envelope(envelope_bytes(*envelope));
  } else {
    kept->record(*envelope);
  }
  invocation.reply.resolve(json::value(nullptr));
}

void breadcrumb_command(const webshell::StateRegistry& states, webshell::Invocation& invocation) {
  const json::value* breadcrumb = invocation.args.if_contains("breadcrumb");
  if (breadcrumb == nullptr || !breadcrumb->is_object()) {
    invocation.reply.reject(
        json::value(json::string(lib::invalid_args_text(invocation.command, "breadcrumb", "expected an object"))));
    return;
  }
  // Without the relay a well-formed breadcrumb is dropped, neither counted nor kept as an envelope
  // would be, and the page still gets null.
  if (states.has<PageReportRelay>()) telemetry::add_page_breadcrumb(breadcrumb->as_object());
  invocation.reply.resolve(json::value(nullptr));
}

void http_command(const webshell::StateRegistry& states, const webui::AppContext& context,
                  webshell::Invocation& invocation) {
  auto plugin = states.get<webui::HttpPlugin>();
  if (!plugin) {
    invocation.reply.reject(json::value(json::string(plugin.error())));
    return;
  }
  // The call passed the capability already; its grants name the scope it runs under.
  auto grants = page_command_grants(context, invocation.command, invocation.window.label(), invocation.page_url);
  if (!grants) {
    invocation.reply.reject(json::value(json::string(grants.error())));
    return;
  }
  const webui::CommandScope scope = webui::scope_of(context.capability, *grants);
  (*plugin)->handle(invocation.command, invocation.args, scope,
                    [reply = std::move(invocation.reply)](std::expected<json::value, json::value> answer) mutable {
                      // The reply now belongs to this callback, so nothing may answer through
                      // `invocation.reply` once `handle` has been called. The callback is mutable
                      // because answering acts on the captured reply.
                      if (answer) {
                        reply.resolve(*answer);
                      } else {
                        reply.reject(answer.error());
                      }
                    });
}

}  // namespace

void ErrorReportEnvelopes::record(json::value envelope) {
  std::size_t count = 0;
  {
    const std::lock_guard lock(mutex_);
    // Number and value change under one lock, and the number is copied out, so the log line
    // written after the unlock names this envelope even if another thread records one in between.
    count = ++count_;
    last_ = std::move(envelope);
  }
  ovik_kl::tracing_logger(kShellLogTarget)->debug("error report envelope {} kept (no relay in this build)", count);
}

std::size_t ErrorReportEnvelopes::count() const {
  const std::lock_guard lock(mutex_);
  return count_;
}

// Hands out a copy made under the lock, so a later envelope cannot change what the caller holds.
// Empty until the first `record`.
std::optional<json::value> ErrorReportEnvelopes::last() const {
  const std::lock_guard lock(mutex_);
  return last_;
}

bool dispatch_shell_command(const webshell::StateRegistry& states, const webui::AppContext& context,
                            webshell::Invocation& invocation) {
  const std::string_view key = invocation.command;
  if (key == webui::kHttpFetch || key == webui::kHttpFetchCancel || key == webui::kHttpFetchSend ||
      key == webui::kHttpFetchReadBody || key == webui::kHttpFetchCancelBody) {
    // The result is true even when the call was refused, for instance for want of the plug-in: the
    // refusal was already its answer, and the caller must not add another.
    http_command(states, context, invocation);
    return true;
  }
  if (key == webui::kNotificationPermissionQuery) {
    // Answers true without reading the arguments or asking the desktop.
    invocation.reply.resolve(json::value(true));
    return true;
  }
  if (key == webui::kErrorReportEnvelope) {
    envelope_command(states, invocation);
    return true;
  }
  if (key == kErrorReportBreadcrumb) {
    breadcrumb_command(states, invocation);
    return true;
  }
  return false;
}

}  // namespace zelto::shell
