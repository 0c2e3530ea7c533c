#include "app/src/webui/url_scope.hpp"

#include <optional>
#include <vector>

#include "kl/js/ascii_case.hpp"

namespace zelto::webui {

namespace {

// One character of a pattern component: a literal byte, or the "*" wildcard.
struct PatternUnit {
  bool wildcard = false;
  char ch = 0;
};
using ComponentPattern = std::vector<PatternUnit>;

struct UrlPattern {
  ComponentPattern protocol;
  ComponentPattern hostname;
  ComponentPattern port;
  ComponentPattern pathname;
};

struct PatternToken {
  bool escaped = false;
  char ch = 0;
  bool is(char c) const { return !escaped && ch == c; }
};


std::optional<std::vector<PatternToken>> tokenize_url_pattern(std::string_view pattern) {
  std::vector<PatternToken> tokens;
  tokens.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return std::nullopt;  // a lone escape at the end
      tokens.push_back({true, pattern[++i]});
    } else {
      tokens.push_back({false, pattern[i]});
    }
  }
  return tokens;
}

// The units of one component. Unescaped characters that carry meaning in the full
// syntax (named groups, regular expressions, brace groups, modifiers) are outside the
// subset: the component, and so the whole pattern, is refused rather than read as text.
std::optional<ComponentPattern> pattern_component_of(const std::vector<PatternToken>& tokens, std::size_t begin,
                                             std::size_t end, bool lower_case) {
  ComponentPattern units;
  for (std::size_t i = begin; i < end; ++i) {
    const PatternToken& t = tokens[i];
    if (t.is('*')) {
      units.push_back({true, 0});
      continue;
    }
    if (!t.escaped) {
      switch (t.ch) {
        case ':': case '(': case ')': case '{': case '}': case '+': case '?': case '@': case '#':
          return std::nullopt;
        default: break;
      }
    }
    units.push_back({false, lower_case ? ovik_kl::js::ascii_lower(t.ch) : t.ch});
  }
  return units;
}

std::optional<std::string> pattern_literal_text(const ComponentPattern& component) {
  std::string text;
  for (const PatternUnit& unit : component) {
    if (unit.wildcard) return std::nullopt;
    text.push_back(unit.ch);
  }
  return text;
}

std::optional<UrlPattern> parse_url_pattern(std::string_view text) {
  const auto tokens = tokenize_url_pattern(text);
  if (!tokens) return std::nullopt;
  const std::vector<PatternToken>& t = *tokens;
  const std::size_t n = t.size();

  std::size_t i = 0;
  while (i < n && !t[i].is(':')) ++i;
  if (i == n) return std::nullopt;
  const std::size_t protocol_end = i;
  // Only hierarchical URLs: "<protocol>://".
  if (i + 2 >= n || !t[i + 1].is('/') || !t[i + 2].is('/')) return std::nullopt;
  const std::size_t authority_begin = i + 3;
  std::size_t authority_end = authority_begin;
  while (authority_end < n && !t[authority_end].is('/') && !t[authority_end].is('?') && !t[authority_end].is('#')) {
    ++authority_end;
  }
  std::size_t port_colon = authority_end;
  for (std::size_t k = authority_begin; k < authority_end; ++k) {
    if (t[k].is(':')) {
      port_colon = k;
      break;
    }
  }
  std::size_t path_end = authority_end;
  while (path_end < n && !t[path_end].is('?') && !t[path_end].is('#')) ++path_end;
  // What follows the pathname (a search or a hash) is left out: queries and fragments
  // take no part in the scope.

  UrlPattern pattern;
  auto protocol = pattern_component_of(t, 0, protocol_end, true);
  auto hostname = pattern_component_of(t, authority_begin, port_colon, true);
  auto port = port_colon < authority_end ? pattern_component_of(t, port_colon + 1, authority_end, false)
                                         : std::optional<ComponentPattern>(ComponentPattern{});
  auto pathname = pattern_component_of(t, authority_end, path_end, false);
  if (!protocol || !hostname || !port || !pathname) return std::nullopt;
  pattern.protocol = std::move(*protocol);
  pattern.hostname = std::move(*hostname);
  pattern.port = std::move(*port);
  pattern.pathname = std::move(*pathname);
  // A special URL's path is never empty; a pattern without one stands for "/".
  if (pattern.pathname.empty()) pattern.pathname.push_back({false, '/'});
  // A literal port equal to the protocol's default port is written as none, as the URL
  // parser writes it.
  const auto scheme = pattern_literal_text(pattern.protocol);
  const auto port_text = pattern_literal_text(pattern.port);
  if (scheme && port_text && !port_text->empty()) {
    if (const auto default_port = runner::default_port_of_scheme(*scheme);
        default_port && std::to_string(*default_port) == *port_text) {
      pattern.port.clear();
    }
  }
  return pattern;
}

// Whether `text` is matched by `pattern` as a whole; a wildcard takes any run of bytes.
bool pattern_component_matches(const ComponentPattern& pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t s = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (s < text.size()) {
    if (p < pattern.size() && pattern[p].wildcard) {
      star = p++;
      resume = s;
    } else if (p < pattern.size() && pattern[p].ch == text[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p].wildcard) ++p;
  return p == pattern.size();
}

constexpr std::string_view kUrlNotAllowedText = "url not allowed on the configured scope: ";

}  // namespace

bool url_pattern_matches(std::string_view pattern_text, const runner::Url& url) {
  const auto pattern = parse_url_pattern(pattern_text);
  if (!pattern) return false;
  if (url.has_opaque_path) return false;
  const std::string port = url.port ? std::to_string(*url.port) : std::string();
  return pattern_component_matches(pattern->protocol, url.scheme) &&
         pattern_component_matches(pattern->hostname, url.host.value_or("")) &&
         pattern_component_matches(pattern->port, port) && pattern_component_matches(pattern->pathname, url.pathname());
}

bool url_in_scope(const CommandScope& scope, const runner::Url& url) {
  bool allowed = false;
  for (const ScopeObject& object : scope.allow) {
    if (url_pattern_matches(object.url, url)) {
      allowed = true;
      break;
    }
  }
  if (!allowed) return false;
  for (const ScopeObject& object : scope.deny) {
    if (url_pattern_matches(object.url, url)) return false;
  }
  return true;
}

std::expected<void, std::string> check_url_scope(const CommandScope& scope, std::string_view url) {
  const auto parsed = runner::parse_url(url);
  // A URL that does not parse names no scheme to refuse; it is outside every scope, and
  // the page is told so with the scope's text.
  if (!parsed) return std::unexpected(std::string(kUrlNotAllowedText) + std::string(url));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return std::unexpected("scheme " + parsed->scheme + " not supported");
  }
  if (!url_in_scope(scope, *parsed)) return std::unexpected(std::string(kUrlNotAllowedText) + std::string(url));
  return {};
}

}  // namespace zelto::webui
