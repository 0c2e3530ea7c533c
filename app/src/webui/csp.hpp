#pragma once
// The page's content security policy as the configuration holds it, and the hashes the
// build records for the page's scripts and styles.

#include <functional>
#include <map>
#include <string>

namespace zelto::webui {

/// Directive name -> its sources in the inline form (joined by single spaces). Keyed,
/// without an order that means anything: the header may write the directives in any order.
using CspDirectives = std::map<std::string, std::string, std::less<>>;

/// One hash source of the policy: "'sha256-" + padded standard base64 of the SHA-256
/// digest of the hashed bytes + "'" (53 characters).
struct CspHash {
  enum class Kind { script, style };
  Kind kind = Kind::script;
  std::string source;
  friend bool operator==(const CspHash&, const CspHash&) = default;
};

}  // namespace zelto::webui
