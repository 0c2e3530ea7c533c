#pragma once
// The URL scope of the page's HTTP requests: URL patterns (a subset of the URL Pattern
// syntax) matched against URLs as the HTTP platform's one URL parser reads them, and the
// check the HTTP plug-in runs before anything is sent.
//
// The pattern subset: a constructor string "<protocol>://<hostname>[:<port>]<pathname>"
// whose components hold literal characters, backslash escapes ("\[" is a literal "[")
// and "*" wildcards (any run of characters, the empty one too). A search or hash part of
// the pattern is ignored, as are the URL's query and fragment. The URL's user information
// takes no part either, and never changes its host. A pattern outside the subset (named
// groups, regular expressions, groups in braces, modifiers, user information, no "//")
// matches no URL at all: a scope never admits more than it says.

#include <expected>
#include <string>
#include <string_view>

#include "app/src/webui/command_scope.hpp"
#include "connectors/runner/platform/url.hpp"

namespace zelto::webui {

/// Whether the parsed `url` matches `pattern`. Components compare as follows: the
/// protocol with the URL's scheme, the hostname with its serialised host, the port with
/// its port in decimal ("" for none or the scheme's default port: "*" matches it too, a
/// pattern without a port matches only it), the pathname with its path.
bool url_pattern_matches(std::string_view pattern, const runner::Url& url);

/// Whether `url` matches at least one allow pattern of `scope` and no deny pattern.
bool url_in_scope(const CommandScope& scope, const runner::Url& url);

/// Ok, or why the request must not be sent: "scheme <scheme> not supported" for a scheme
/// other than http and https (checked first), else "url not allowed on the configured
/// scope: <url>" with the URL as given.
std::expected<void, std::string> check_url_scope(const CommandScope& scope, std::string_view url);

}  // namespace zelto::webui
