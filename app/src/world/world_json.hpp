#pragma once
// The world mark of a knowledge-layer folder, the file `world.json`, and the check that
// keeps a simulated world's records out of the user's own knowledge layer.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/src/world/mark.hpp"

namespace zelto::world {

/// The mark file's name inside a knowledge-layer folder.
inline constexpr std::string_view kWorldJsonFileName = "world.json";

/// Why `world.json` gave no answer, and whether trying again later can help.
struct WorldJsonFailure {
  std::string text;
  bool transient = false;

  friend bool operator==(const WorldJsonFailure&, const WorldJsonFailure&) = default;
};

/// Whether a read that failed with `error` (an errno value) may succeed later: the
/// connection, network, would-block, time-out, busy and interrupted errors.
bool is_transient_read_error(int error);

/// Reads the whole of `folder`/`world.json`: none when it is missing; the mark; or a
/// failure: the file's path + ": " + the system's text (transient by
/// `is_transient_read_error`), or the path + ": " + the reader's text for content that
/// is not one mark followed by nothing but white space (not transient).
std::expected<std::optional<Mark>, WorldJsonFailure> read_world_json(const std::filesystem::path& folder);

/// The answer of `check_ledger_world`.
struct LedgerWorldCheck {
  enum class Outcome {
    allowed,
    /// A world wrote the folder; not transient.
    refused,
    /// It cannot be known whether a world wrote it; `transient` tells whether trying
    /// again later can help.
    failed,
  };
  Outcome outcome = Outcome::allowed;
  std::string text;
  bool transient = false;

  friend bool operator==(const LedgerWorldCheck&, const LedgerWorldCheck&) = default;
};

/// Whether the own context may open the knowledge layer in `folder`: allowed without
/// `world.json`; refused with one; failed when it cannot be read.
LedgerWorldCheck check_ledger_world(const std::filesystem::path& folder);

}  // namespace zelto::world
