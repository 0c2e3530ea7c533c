/*
 * Serves the page's resources from inside the program. Registration gives WebKit a callback and a
 * small heap link to the application; each request locks that link, passes a plain request record
 * to the application's asset handler and converts the returned record into a WebKit response. A
 * missing application or handler and a thrown std::exception are turned into responses too, so the
 * load ends with a status.
 */
#include "app/src/webshell/asset_scheme.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <exception>

#include "app/src/webshell/app_core.hpp"
#include "kl/core/trace.hpp"

namespace zelto::webshell {

std::string asset_url(std::string_view path) {
  // An about: address has no "://", so it needs its own test to pass through unchanged.
  if (path.find("://") != std::string_view::npos || path.starts_with("about:")) return std::string(path);
  std::string url(kAssetOrigin);
  // "a.js" and "/a.js" give the same URL, and an empty path gives the origin followed by a slash.
  if (!path.starts_with('/')) url += '/';
  url += path;
  return url;
}

AssetResponse stub_page_asset(const AssetRequest& request) {
  if (request.path == "/" || request.path == "/index.html") {
    AssetResponse page;
    page.body =
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Zelto</title>\n"
        "<style>html,body{height:100%;margin:0}body{display:flex;align-items:center;justify-content:center;"
        "font-family:sans-serif;background:#f4f1ea;color:#23211d}h1{font-weight:600;margin:0 0 .3em}"
        "p{margin:0;color:#6b665c}</style></head>\n"
        "<body><main><h1>Zelto</h1><p>This build carries no page yet.</p></main></body></html>\n";
    return page;
  }
  AssetResponse missing;
  missing.status = 404;
  missing.content_type = "text/plain; charset=utf-8";
  missing.body = "not found: " + request.path;
  return missing;
}

namespace detail {

namespace {

// Weak, because the web context holds this link for as long as the scheme is registered and must
// not keep the application alive.
struct SchemeLink {
  std::weak_ptr<AppCore> core;
};

void free_scheme_link(gpointer data) { delete static_cast<SchemeLink*>(data); }

void answer_asset(WebKitURISchemeRequest* request, gpointer data) {
  // The locked pointer keeps the application alive until the response is finished, even if the
  // handler releases it elsewhere.
  auto core = static_cast<SchemeLink*>(data)->core.lock();
  AssetRequest asked;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A std::string must not be built from a null pointer, so each getter's result gets a fallback;
  // an empty path becomes "/", which the stub answers with its page.
  asked.url = uri != nullptr ? uri : "";
  asked.path = path != nullptr && *path != '\0' ? path : "/";
  asked.method = method != nullptr ? method : "GET";

  AssetResponse answer;
  if (!core || !core->asset_handler) {
    answer.status = 503;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "the application has ended";
  } else {
    try {
      answer = core->asset_handler(asked);
    } catch (const std::exception& error) {
      ovik_kl::tracing_logger(kLogTarget)->error("the page's resource {} failed: {}", asked.path, error.what());
      // The exception text goes to the log only; the page sees a fixed body with status 500.
      answer = AssetResponse{500, "text/plain; charset=utf-8", "internal error", {}};
    }
  }

  // g_bytes_new copies the body, and the stream and response each take their own reference, so the
  // local ones are dropped straight away.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  if (!answer.headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appending keeps repeated names as separate headers, where replacing would leave just the
    // last value.
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_asset_scheme(AppCore& core) {
  const std::string scheme(kAssetScheme);
  // WebKit owns the link from here and releases it through free_scheme_link. The core must already
  // be held by a shared_ptr: otherwise weak_from_this is empty and each request gets the 503
  // answer.
  webkit_web_context_register_uri_scheme(core.web_context, scheme.c_str(), answer_asset,
                                         new SchemeLink{core.weak_from_this()}, free_scheme_link);
  // The page is the program's own: a secure context (so it has the platform's crypto),
  // and able to fetch its own resources across its scheme.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace detail

}  // namespace zelto::webshell
