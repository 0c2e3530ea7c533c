// The bridge between the page and the program: the page scripts that every page of a
// window gets before its own code runs, and the handler of the page's invocations, which
// hands each one to the program's invoke handler with a reply that answers exactly once.

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <exception>
#include <utility>

#include "app/src/webshell/app_core.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::webshell::detail {

namespace {

constexpr const char* kHandlerName = "zelto";

// The page's side of the bridge is the first page script (the shell's global page
// scripts: window.__ZELTO__). It posts each invocation as one JSON text
// {"cmd": name, "args": object} to the message handler "zelto", so the program reads
// exactly what JSON.stringify wrote; answers come back as JSON text too (a rejection
// carries the error value's JSON as its message). Events reach it as
// window.__ZELTO__.__emit(event, payload) and channel messages as
// window.__ZELTO__.__channel(id, message); a Channel in the arguments is written
// {"__zeltoChannel": id}.

std::shared_ptr<spdlog::logger> bridge_log() { return ovik_kl::tracing_logger(kLogTarget); }

struct BridgeLink {
  std::weak_ptr<AppCore> core;
  std::string label;
};

void free_bridge_link(gpointer data, GClosure*) { delete static_cast<BridgeLink*>(data); }

// WebKit's reply of one invocation with the script context its answer is made in. Both
// are GTK objects: released on the main thread, or queued to it when the holder ends
// elsewhere (or with its application gone), so no path leaves them held.
struct WebReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  WebReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  WebReply(const WebReply&) = delete;
  WebReply& operator=(const WebReply&) = delete;
  ~WebReply() {
    if (reply == nullptr) return;
    struct Held {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
    };
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
      auto* held = static_cast<Held*>(data);
      webkit_script_message_reply_unref(held->reply);
      g_object_unref(held->context);
      delete held;
      return G_SOURCE_REMOVE;
    }, new Held{reply, context}, nullptr);
  }

  // Main thread: hands the outcome to the page's promise and lets go of both objects.
  void deliver(const ReplyOutcome& outcome) {
    if (outcome.ok) {
      JSCValue* value = jsc_value_new_string(context, outcome.json.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, outcome.json.c_str());
    }
    webkit_script_message_reply_unref(std::exchange(reply, nullptr));
    g_object_unref(std::exchange(context, nullptr));
  }
};

// The sink of one invocation's reply: carries the answer to the main thread.
ReplySink reply_sink(const std::shared_ptr<AppCore>& core, WebKitScriptMessageReply* reply, JSCContext* context) {
  return [weak = std::weak_ptr<AppCore>(core), held = std::make_unique<WebReply>(reply, context)](ReplyOutcome outcome) mutable {
    auto live = weak.lock();
    if (!live) return;  // the application is gone, and so is the page that waited
    if (live->on_main()) {
      held->deliver(outcome);
      return;
    }
    live->post([held = std::move(held), outcome = std::move(outcome)] { held->deliver(outcome); });
  };
}

void answer_at_once(WebKitScriptMessageReply* reply, std::string_view error) {
  std::string json;
  ovik_kl::js::js_quote_string(json, error);
  webkit_script_message_reply_return_error_message(reply, json.c_str());
}

struct ParsedInvocation {
  std::string command;
  boost::json::object args;
};

std::expected<ParsedInvocation, std::string> parse_invocation(JSCValue* message) {
  if (!jsc_value_is_string(message)) return std::unexpected(std::string("malformed invocation: not a JSON text"));
  gchar* raw = jsc_value_to_string(message);
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  auto object = ovik_kl::js::parse_json_object(text);
  if (!object) return std::unexpected("malformed invocation: " + object.error());
  const auto* cmd = object->if_contains("cmd");
  if (cmd == nullptr || !cmd->is_string()) return std::unexpected(std::string("malformed invocation: no command name"));
  ParsedInvocation parsed;
  parsed.command = std::string(cmd->as_string());
  if (const auto* args = object->if_contains("args")) {
    if (!args->is_object()) return std::unexpected("malformed invocation: the arguments of " + parsed.command + " are no object");
    parsed.args = args->as_object();
  }
  return parsed;
}

gboolean on_invocation(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* link = static_cast<BridgeLink*>(data);
  auto core = link->core.lock();
  if (!core) return FALSE;
  auto parsed = parse_invocation(message);
  if (!parsed) {
    answer_at_once(reply, parsed.error());
    return TRUE;
  }
  auto record = core->find_window(link->label);
  std::string page_url;
  if (record && record->view != nullptr) {
    const char* uri = webkit_web_view_get_uri(record->view);
    page_url = uri != nullptr ? uri : "";
  }
  Invocation invocation{std::move(parsed->command), std::move(parsed->args), core->handle(link->label), page_url,
                        InvokeReply()};
  if (core->page_command_check) {
    std::expected<void, std::string> allowed = std::unexpected(std::string("the command check failed"));
    try {
      allowed = core->page_command_check(PageCommand{invocation.command, invocation.page_url, invocation.window});
    } catch (const std::exception& error) {
      allowed = std::unexpected(std::string(error.what()));
    }
    if (!allowed) {
      answer_at_once(reply, allowed.error());
      return TRUE;
    }
  }
  invocation.reply = InvokeReply(invocation.command, reply_sink(core, reply, jsc_value_get_context(message)));
  const std::string command = invocation.command;
  bool handled = false;
  try {
    handled = core->invoke_handler && core->invoke_handler(invocation);
  } catch (const std::exception& error) {
    bridge_log()->error("command {} failed: {}", command, error.what());
    invocation.reply.reject(boost::json::value(command_threw_text(command, error.what())));
    return TRUE;
  } catch (...) {
    invocation.reply.reject(boost::json::value(command_threw_text(command, "unknown exception")));
    return TRUE;
  }
  if (!handled) invocation.reply.reject(boost::json::value(command_not_found_text(command)));
  // A reply the handler neither answered nor took along answers the internal error as
  // the invocation ends here.
  return TRUE;
}

}  // namespace

WebKitUserContentManager* new_page_bridge(const std::shared_ptr<AppCore>& core, const std::string& label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Added in order, run in that order: the bridge first, then the scripts built on it.
  for (const std::string& text : core->page_scripts) {
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect_data(content, "script-message-with-reply-received::zelto", G_CALLBACK(on_invocation),
                        new BridgeLink{core, label}, free_bridge_link, GConnectFlags{});
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr)) {
    bridge_log()->error("window {}: the page's invoke handler could not be registered", label);
  }
  return content;
}

}  // namespace zelto::webshell::detail
