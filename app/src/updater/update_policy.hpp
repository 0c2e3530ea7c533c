#pragma once
// The updater's pure rules and the small file that carries them across restarts: what a
// manifest says (`ManifestFacts`, with warnings for bad values), the choice between
// nothing, an offer and a required update, and the `Policy` kept in
// "update-policy.json": what the last manifest required, how often to check, and which
// update is held back because its install step failed.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "app/src/updater/update_version.hpp"
#include "kl/core/fsl/file_ops.hpp"

namespace zelto::updater {

inline constexpr std::uint32_t kMinCheckIntervalMinutes = 5;
inline constexpr std::uint32_t kMaxCheckIntervalMinutes = 1440;
/// The interval used when the manifest or the policy gives none within the bounds.
inline constexpr std::uint32_t kDefaultCheckIntervalMinutes = 360;

inline constexpr std::string_view kPolicyFileName = "update-policy.json";
inline constexpr std::string_view kPolicyTempFileName = "update-policy.json.tmp";

/// An update whose install step failed, with the failure's message, as the file keeps it.
struct HeldUpdate {
  std::string version;
  std::string reason;
  bool operator==(const HeldUpdate&) const = default;
};

/// The same held update in memory, its version read.
struct HeldVersion {
  Version version;
  std::string reason;
  bool operator==(const HeldVersion&) const = default;
};

/// The file record; every field may be absent.
struct Policy {
  /// The lowest version that may keep running, as the last manifest required it; read
  /// when used.
  std::optional<std::string> min_version;
  /// The minutes between two checks as the last manifest gave them; unbounded when read
  /// from the file (`check_interval_or_default` applies the bounds).
  std::optional<std::uint32_t> check_interval_minutes;
  std::optional<HeldUpdate> held;
  bool operator==(const Policy&) const = default;
};

/// What the updater takes from a manifest.
struct ManifestFacts {
  Version version;
  std::optional<Version> min_version;
  /// Always within 5..1440 when present.
  std::optional<std::uint32_t> check_interval_minutes;
  bool operator==(const ManifestFacts&) const = default;
};

struct UpdateDecision {
  struct Nothing {
    bool operator==(const Nothing&) const = default;
  };
  /// The manifest's version is above the running one.
  struct Offer {
    Version version;
    bool operator==(const Offer&) const = default;
  };
  /// The running version is below the manifest's valid minimum.
  struct Required {
    Version min_version;
    bool operator==(const Required&) const = default;
  };
  using Variant = std::variant<Nothing, Offer, Required>;
  Variant decision;
  bool operator==(const UpdateDecision&) const = default;
};

// ---- The manifest and the decision (log target "app_lib::updater::decide") ----

/// Reads the manifest body. Fails only with "the manifest is no JSON: <parse error>" or
/// "the manifest names no version"; a bad "min_version" or "check_interval_minutes" is
/// warned about ("update manifest: ...") and dropped. Other keys are the host's.
std::expected<ManifestFacts, std::string> read_manifest_facts(std::string_view body);

/// The facts' minimum unless it is above their version (then warned about, every call).
std::optional<Version> valid_min_version(const ManifestFacts& facts);

/// Required when the running version is below the valid minimum, else an offer when the
/// manifest's version is above the running one, else nothing.
UpdateDecision decide_update(const Version& running, const ManifestFacts& facts);

// ---- The policy (log target "app_lib::updater::policy") ----

/// The policy after a manifest: the valid minimum when the running version is below it,
/// the facts' interval or 360, the held entry of `current` unchanged.
Policy policy_from_manifest(const Policy& current, const Version& running, const ManifestFacts& facts);

/// The policy's held entry, read, when its version reads and the running version is
/// below it; none otherwise (the held version or a later one runs, or it is no version).
std::optional<HeldVersion> held_still_applies(const Policy& policy, const Version& running);

/// The saved minimum, read, when the running version is below it.
std::optional<Version> required_min_version(const Policy& policy, const Version& running);

/// The policy's interval when within 5..1440, else 360.
std::uint32_t check_interval_or_default(const Policy& policy);

/// The host's write of a policy (its `save_policy_file`).
using SavePolicyFn = std::function<void(const Policy&)>;

/// Replaces `current` with `next`; saves through `save` first unless the two are equal
/// in every field, so setting the same policy twice writes once. Keeps `next` whether
/// or not the save succeeded. Returns whether it saved.
bool set_policy(Policy& current, Policy next, const SavePolicyFn& save);

/// Sets the held update (or none) in memory and in the policy, keeping the policy's
/// other fields, through `set_policy`.
void set_held(Policy& policy, std::optional<HeldVersion>& held, std::optional<HeldVersion> next,
              const SavePolicyFn& save);

/// `policy_from_manifest`, then `set_policy`.
void apply_manifest_policy(Policy& policy, const Version& running, const ManifestFacts& facts,
                           const SavePolicyFn& save);

// ---- The file ----

/// The file's text: two-space pretty JSON, keys "min_version", "check_interval_minutes",
/// "held" {"version","reason"} in that order, absent fields left out, no final newline;
/// the empty policy is "{}".
std::string policy_json_text(const Policy& policy);

/// Parses the file's text. The error is the reader's message ("duplicate field `held`",
/// "trailing characters", "`check_interval_minutes` is not a whole number from 0 to
/// 4294967295", ...).
std::expected<Policy, std::string> parse_policy_text(std::string_view text);

/// Writes the policy at `path`: missing folders made with mode 0700, the text through
/// the one atomic writer with the temporary "<path>.tmp" (the file's "json" extension
/// becomes "json.tmp"), the file synced before the rename and the folder after it.
/// Returns the first failure; the old file stays whole on failure.
std::error_code save_policy(ovik_kl::core::fsl::FileOps& ops, const std::string& path, const Policy& policy);

/// Reads the policy at `path`. A missing file is the empty policy, silently; any other
/// failure logs "updater: <path> does not read (<error>); starting with no saved
/// policy" and gives the empty policy.
Policy read_policy(ovik_kl::core::fsl::FileOps& ops, const std::string& path);

}  // namespace zelto::updater
