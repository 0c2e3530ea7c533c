#pragma once
// The two interfaces the desktop program implements for the client: the bearer token
// of uploads and the context values added to every event.

#include <optional>
#include <string>

namespace tellvane {

/// Shared between threads; only the sender calls it.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  /// The current bearer token, or nothing.
  virtual std::optional<std::string> token() = 0;
  /// Forgets a cached token, so that the next `token()` fetches a fresh one.
  virtual void invalidate() = 0;
};

struct ContextSnapshot {
  std::optional<std::string> engine_stage;
  std::optional<std::string> running_job;
  std::optional<std::string> screen;
  bool operator==(const ContextSnapshot&) const = default;
};

/// Answers at once; any of the three values may be absent.
class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  virtual ContextSnapshot snapshot() = 0;
};

}  // namespace tellvane
