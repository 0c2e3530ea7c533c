#pragma once
// The health answer of an open knowledge layer, as the page's health command and the
// command-line tool's `health` show it: the engine's health with its follow-up phases
// named and its keyless state turned into a mode.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "kl/d2/intake/door_state.hpp"
#include "kl/engine/engine.hpp"

namespace zelto::kl {

namespace json = boost::json;

inline constexpr std::string_view kKeylessMode = "keyless";
inline constexpr std::string_view kLiveMode = "live";

struct HealthFailure {
  /// The name of the phase the failure was charged to.
  std::string phase;
  std::string message;
  std::string at;
  bool operator==(const HealthFailure&) const = default;
};

struct HealthFollowUp {
  std::string phase;
  std::uint64_t pending_identity = 0;
  std::uint64_t queued = 0;
  std::optional<HealthFailure> failure;
  std::optional<ovik_kl::d2::BackfillProgress> backfill;
  bool operator==(const HealthFollowUp&) const = default;
};

struct HealthAnswer {
  std::string contract;
  /// `kKeylessMode` or `kLiveMode`.
  std::string mode;
  std::uint64_t article_count = 0;
  HealthFollowUp follow_up;
  bool operator==(const HealthAnswer&) const = default;
};

/// Cannot fail. An engine that keeps no follow-up state (no surface attached) reports
/// the follow-up of a fresh door: idle, nothing pending, no failure, no backfill.
HealthAnswer kl_mode_summary(const ovik_kl::engine::Health& health);

/// How a follow-up without a failure or a running backfill writes those keys: left out
/// (the page's answer and the tool's), or as null.
enum class MissingFollowUpParts { null, omitted };

/// {"contract", "mode", "articleCount", "followUp": {"phase", "pendingIdentity",
/// "queued", "failure": {"phase", "message", "at"}, "backfill": {"project_slug",
/// "tier", "done", "total"}}}; counts as unsigned integers; a missing failure or
/// backfill as `missing` says.
json::object health_answer_json(const HealthAnswer& answer,
                                MissingFollowUpParts missing = MissingFollowUpParts::null);

}  // namespace zelto::kl
