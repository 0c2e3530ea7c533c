#pragma once
// The page's HTTP plug-in: requests the page makes through the shell rather than through
// the web view, each checked against the URL scope its grant carries before anything is
// sent, and sent by an HTTP platform instance whose allow rule is that same scope.
//
// The protocol (arguments and answers are JSON; an error is a JSON string):
//   "plugin:http|fetch" {method (default "GET"), url, headers: [[name, value], ...],
//       body (text, or absent/null)}: checks the URL against the scope and keeps the
//       request; answers {rid} (a number naming the request). Nothing is sent yet.
//   "plugin:http|fetch_send" {rid}: sends the request (redirects are not followed: a 3xx
//       answer comes back as it is) and answers
//       {status, statusText, url, headers: [[name, value], ...], rid}, with header names in
//       lower case, statusText the standard reason phrase ("" for a code without one) and
//       url the request's URL without its fragment.
//       A failure answers its text, a cancelled request "the exchange was cancelled", and
//       the request is forgotten.
//   "plugin:http|fetch_read_body" {rid}: answers the response body as standard padded
//       base64 text (the page decodes it into the bytes of its Response) and forgets the
//       request. The body is the platform's text: decoded by the response's charset and
//       written in UTF-8.
//   "plugin:http|fetch_cancel" {rid}: cancels the request: a send in flight, or one still
//       to come, answers "the exchange was cancelled"; a body not read yet is dropped.
//       Answers null.
//   "plugin:http|fetch_cancel_body" {rid}: drops the body not read yet; answers null.
// An rid the plug-in does not hold answers "request <rid> not found".

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/src/webui/command_scope.hpp"

namespace zelto::webui {

/// Invariants: every request state lives on the plug-in's own io thread, which runs the
/// exchanges and calls every answer; `handle` may be called from any thread. Each
/// accepted call is answered exactly once, also when the plug-in is destroyed with calls
/// in flight (those answer the cancelled error before the destructor returns). The
/// destructor joins that thread, so it must not run inside an answer.
class HttpPlugin {
 public:
  /// Success value, or error value (a JSON string).
  using Answer = std::move_only_function<void(std::expected<boost::json::value, boost::json::value>)>;

  HttpPlugin();
  ~HttpPlugin();
  HttpPlugin(const HttpPlugin&) = delete;
  HttpPlugin& operator=(const HttpPlugin&) = delete;

  /// True for the five HTTP keys: `answer` is then called exactly once, from the
  /// plug-in's thread. False for any other key, and `answer` is left uncalled.
  /// `scope` is the scope of the grants that admitted the call.
  bool handle(std::string_view key, const boost::json::object& args, const CommandScope& scope, Answer answer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::webui
