#pragma once
// The URL scope of the page's HTTP commands: allow and deny lists of scope objects, each
// one URL pattern in the URL Pattern syntax ({"url": pattern}).

#include <string>
#include <vector>

namespace zelto::webui {

struct ScopeObject {
  /// A URL pattern, such as "http://127.0.0.1:*/*" or "http://\[\:\:1\]:*/*".
  std::string url;
  friend bool operator==(const ScopeObject&, const ScopeObject&) = default;
};

struct CommandScope {
  std::vector<ScopeObject> allow;
  std::vector<ScopeObject> deny;
  friend bool operator==(const CommandScope&, const CommandScope&) = default;
};

}  // namespace zelto::webui
