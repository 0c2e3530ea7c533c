#pragma once
// The record of the running context: the user's own data, or a simulated world's
// recorded moment. The shell keeps one as shared state; the checks of this layer and
// the availability check above it read it. It sits this low so that they can.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/src/world/mark.hpp"

namespace zelto::world {

/// The number of optional parts a context may switch off (the availability check
/// names them).
inline constexpr std::size_t kOptionalPartCount = 8;

/// Who the simulated mailbox belongs to.
struct ContextOwner {
  std::string name;
  std::string address;

  friend bool operator==(const ContextOwner&, const ContextOwner&) = default;
};

/// What a simulated context holds beyond its name.
struct SimulatedContext {
  WorldId world;
  std::string as_of_iso;
  std::int64_t as_of_ms = 0;
  std::string label;
  std::optional<ContextOwner> owner;
  std::optional<std::int64_t> story_start_ms;
  bool writable_copy = false;
};

struct ContextState {
  /// The context's name; the own context is always named "own data" to the person.
  std::string name;
  /// One flag per optional part, by its index; a part whose flag is off does not run.
  std::array<bool, kOptionalPartCount> available{true, true, true, true, true, true, true, true};
  /// None for the user's own data.
  std::optional<SimulatedContext> simulated;

  bool is_own() const { return !simulated.has_value(); }

  /// The user's own data, every part available.
  static ContextState own() { return ContextState{"own", {true, true, true, true, true, true, true, true}, {}}; }
};

/// The mark the context expects its data to carry: none for the own context; for a
/// simulated one its world and recorded moment, copied unchanged.
std::optional<Mark> context_world_mark(const ContextState& context);

}  // namespace zelto::world
