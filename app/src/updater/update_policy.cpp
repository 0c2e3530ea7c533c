/*
 * Turns an update manifest into checked facts, weighs them against the running version, and keeps
 * what must outlast a restart in a small JSON file. The facts from read_manifest_facts feed both
 * decide_update and policy_from_manifest, and both take the minimum through valid_min_version, so
 * decision and saved policy agree on it. Changes to a policy in memory go through set_policy,
 * which saves before it assigns. Versions and intervals read back from the file are judged again
 * when used, against the version running at that time.
 */
#include "app/src/updater/update_policy.hpp"

#include <fcntl.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <limits>
#include <utility>

#include "app/src/lib/private_folders.hpp"
#include "kl/core/fsl/replace_file.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/strict_json.hpp"

namespace zelto::updater {
namespace json = boost::json;
namespace fsl = ovik_kl::core::fsl;

namespace {

constexpr std::string_view kDecideTarget = "app_lib::updater::decide";
constexpr std::string_view kPolicyTarget = "app_lib::updater::policy";

std::string manifest_value_text(const json::value& value) { return ovik_kl::js::compact_json_text(ovik_kl::js::ValueView(value)); }

// A check interval counts only when the manifest wrote a plain non-negative integer:
// the strict reader keeps 60.0 and 6e1 as doubles, so their text, not their value,
// refuses them.
std::optional<std::uint32_t> manifest_interval(const json::value& value) {
  // Negative numbers, strings and booleans stop here too; get_uint64 may be called only on a value
  // of this kind.
  if (!value.is_uint64()) return std::nullopt;
  std::uint64_t minutes = value.get_uint64();
  // Both bounds are allowed: 5 and 1440 pass, 4 and 1441 are refused rather than moved to the
  // nearest bound. The upper bound also makes the narrowing cast lossless.
  if (minutes < kMinCheckIntervalMinutes || minutes > kMaxCheckIntervalMinutes) return std::nullopt;
  return static_cast<std::uint32_t>(minutes);
}

std::string policy_temp_path(const std::string& path) {
  std::filesystem::path temp(path);
  // Only the last extension is replaced, so "update-policy.json" gives "update-policy.json.tmp" in
  // the same folder, while a name without an extension would gain ".json.tmp".
  temp.replace_extension(".json.tmp");
  return temp.string();
}

// The whole file, or the error of the call that failed (ENOENT when it is missing).
std::expected<std::string, std::error_code> read_policy_bytes(fsl::FileOps& ops, const std::string& path) {
  auto fd = ops.open(path, O_RDONLY, 0);
  if (!fd) return std::unexpected(fd.error());
  std::string text;
  char buffer[8192];
  std::uint64_t offset = 0;
  while (true) {
    // A short read is no error: the offset moves by what arrived, and only a read of zero bytes
    // ends the loop. A file of 10000 bytes may come as 8192 at offset 0, 1808 at offset 8192, then
    // 0.
    auto got = ops.read(*fd, buffer, sizeof buffer, offset);
    if (!got) {
      ops.close(*fd);
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    text.append(buffer, *got);
    offset += *got;
  }
  ops.close(*fd);
  return text;
}

}  // namespace

std::expected<ManifestFacts, std::string> read_manifest_facts(std::string_view body) {
  auto parsed = ovik_kl::js::parse_strict_json(body);
  if (!parsed) return std::unexpected("the manifest is no JSON: " + parsed.error().message);
  const json::object* object = parsed->if_object();
  // A body that is valid JSON but no object, such as an array, leaves both pointers null and ends
  // in the "names no version" error.
  const json::value* version_value = object ? object->if_contains("version") : nullptr;
  std::optional<Version> version;
  if (version_value && version_value->is_string()) version = parse_version_text(version_value->get_string());
  // Past this point `object` can't be null, because a version can come only from it; the lookups
  // below rely on that.
  if (!version) return std::unexpected(std::string("the manifest names no version"));

  ManifestFacts facts{*version, std::nullopt, std::nullopt};
  auto logger = ovik_kl::tracing_logger(kDecideTarget);
  if (const json::value* min = object->if_contains("min_version"); min && !min->is_null()) {
    // A value of another kind leaves the minimum empty and so reaches the same warning as a string
    // that does not parse.
    if (min->is_string()) facts.min_version = parse_version_text(min->get_string());
    if (!facts.min_version)
      logger->warn("update manifest: min_version {} is no version; it is ignored", manifest_value_text(*min));
  }
  if (const json::value* interval = object->if_contains("check_interval_minutes");
      interval && !interval->is_null()) {
    // A refused interval stays absent in the facts; policy_from_manifest later puts in the default
    // that the warning names.
    facts.check_interval_minutes = manifest_interval(*interval);
    if (!facts.check_interval_minutes)
      logger->warn("update manifest: check_interval_minutes {} is not a whole number from {} to {}; using {}",
                   manifest_value_text(*interval), kMinCheckIntervalMinutes, kMaxCheckIntervalMinutes,
                   kDefaultCheckIntervalMinutes);
  }
  return facts;
}

std::optional<Version> valid_min_version(const ManifestFacts& facts) {
  if (!facts.min_version) return std::nullopt;
  // Installing the manifest's own version could never satisfy a minimum above it. An equal minimum
  // is kept: version 1.4.0 with minimum 1.4.0 is valid, with minimum 1.5.0 it is not.
  if (*facts.min_version > facts.version) {
    ovik_kl::tracing_logger(kDecideTarget)
        ->warn("update manifest: min_version {} is above version {}; it is ignored", facts.min_version->text(),
               facts.version.text());
    return std::nullopt;
  }
  return facts.min_version;
}

UpdateDecision decide_update(const Version& running, const ManifestFacts& facts) {
  // The order of the tests matters. A valid minimum is at most the manifest's version, so a
  // running version below it would also pass the offer test. With 1.0.0 running, minimum 1.2.0 and
  // version 1.4.0 the answer is required; with 1.3.0 running it is an offer.
  if (auto min = valid_min_version(facts); min && running < *min) return {UpdateDecision::Required{*min}};
  if (facts.version > running) return {UpdateDecision::Offer{facts.version}};
  return {UpdateDecision::Nothing{}};
}

Policy policy_from_manifest(const Policy& current, const Version& running, const ManifestFacts& facts) {
  // Starts empty, not as a copy of `current`, so a minimum that an earlier manifest set disappears
  // once the new one no longer requires it.
  Policy next;
  if (auto min = valid_min_version(facts); min && running < *min) next.min_version = min->text();
  next.check_interval_minutes = facts.check_interval_minutes.value_or(kDefaultCheckIntervalMinutes);
  next.held = current.held;
  return next;
}

std::optional<HeldVersion> held_still_applies(const Policy& policy, const Version& running) {
  if (!policy.held) return std::nullopt;
  auto version = parse_version_text(policy.held->version);
  // The comparison is strict: an entry for 1.4.0 applies while 1.3.0 runs and lapses once 1.4.0
  // runs. A lapsed entry is ignored here but not removed from the policy.
  if (!version || !(running < *version)) return std::nullopt;
  return HeldVersion{*version, policy.held->reason};
}

std::optional<Version> required_min_version(const Policy& policy, const Version& running) {
  if (!policy.min_version) return std::nullopt;
  auto min = parse_version_text(*policy.min_version);
  if (!min || !(running < *min)) return std::nullopt;
  return min;
}

std::uint32_t check_interval_or_default(const Policy& policy) {
  // parse_policy_text lets any 32-bit number through, so the bounds are applied here. A saved 3 or
  // 2000 gives 360, not the nearest bound.
  if (policy.check_interval_minutes && *policy.check_interval_minutes >= kMinCheckIntervalMinutes &&
      *policy.check_interval_minutes <= kMaxCheckIntervalMinutes)
    return *policy.check_interval_minutes;
  return kDefaultCheckIntervalMinutes;
}

bool set_policy(Policy& current, Policy next, const SavePolicyFn& save) {
  if (next == current) return false;
  // `save` returns nothing, so a failed write can't be seen here. An empty function is skipped,
  // since calling it would throw.
  if (save) save(next);
  current = std::move(next);
  return true;
}

void set_held(Policy& policy, std::optional<HeldVersion>& held, std::optional<HeldVersion> next,
              const SavePolicyFn& save) {
  // The held entry starts out absent, so passing no `next` clears it.
  Policy changed{policy.min_version, policy.check_interval_minutes, std::nullopt};
  // Must come before `next` is moved into `held` on the following line.
  if (next) changed.held = HeldUpdate{next->version.text(), next->reason};
  held = std::move(next);
  set_policy(policy, std::move(changed), save);
}

void apply_manifest_policy(Policy& policy, const Version& running, const ManifestFacts& facts,
                           const SavePolicyFn& save) {
  // The new policy is a separate value, complete before set_policy compares it with the `policy`
  // it was built from.
  set_policy(policy, policy_from_manifest(policy, running, facts), save);
}

std::string policy_json_text(const Policy& policy) {
  json::object object;
  // A Boost.JSON object keeps insertion order, so the order of these assignments is the order of
  // the keys in the file.
  if (policy.min_version) object["min_version"] = *policy.min_version;
  if (policy.check_interval_minutes) object["check_interval_minutes"] = *policy.check_interval_minutes;
  if (policy.held) {
    json::object held;
    held["version"] = policy.held->version;
    held["reason"] = policy.held->reason;
    object["held"] = std::move(held);
  }
  json::value value(std::move(object));
  return ovik_kl::js::pretty_json_text(ovik_kl::js::ValueView(value));
}

std::expected<Policy, std::string> parse_policy_text(std::string_view text) {
  auto parsed = ovik_kl::js::parse_strict_json(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  const json::object* object = parsed->if_object();
  if (!object) return std::unexpected(std::string("the policy is not a JSON object"));
  Policy policy;
  if (const json::value* min = object->if_contains("min_version"); min && !min->is_null()) {
    // A field of the wrong kind refuses the whole text, where read_manifest_facts would drop the
    // field and go on. The string itself isn't parsed as a version until required_min_version uses
    // it.
    if (!min->is_string()) return std::unexpected(std::string("`min_version` is not a string"));
    policy.min_version = std::string(min->get_string());
  }
  if (const json::value* interval = object->if_contains("check_interval_minutes");
      interval && !interval->is_null()) {
    // The kind is tested first because get_uint64 needs it, and the limit keeps the cast below
    // from wrapping: 4294967296 would become 0.
    if (!interval->is_uint64() || interval->get_uint64() > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(std::string("`check_interval_minutes` is not a whole number from 0 to 4294967295"));
    policy.check_interval_minutes = static_cast<std::uint32_t>(interval->get_uint64());
  }
  if (const json::value* held = object->if_contains("held"); held && !held->is_null()) {
    const json::object* entry = held->if_object();
    if (!entry) return std::unexpected(std::string("`held` is not an object"));
    const json::value* version = entry->if_contains("version");
    const json::value* reason = entry->if_contains("reason");
    if (!version) return std::unexpected(std::string("`held` has no `version`"));
    if (!reason) return std::unexpected(std::string("`held` has no `reason`"));
    if (!version->is_string()) return std::unexpected(std::string("`held.version` is not a string"));
    if (!reason->is_string()) return std::unexpected(std::string("`held.reason` is not a string"));
    policy.held = HeldUpdate{std::string(version->get_string()), std::string(reason->get_string())};
  }
  return policy;
}

std::error_code save_policy(fsl::FileOps& ops, const std::string& path, const Policy& policy) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, and then there is no folder to make.
  if (!parent.empty()) {
    if (auto error = lib::create_private_folders(parent, ops)) return error;
  }
  fsl::ReplaceFileOptions options;
  options.temp_path = policy_temp_path(path);
  return fsl::replace_file(ops, path, policy_json_text(policy), options);
}

Policy read_policy(fsl::FileOps& ops, const std::string& path) {
  auto warn = [&](const std::string& why) {
    ovik_kl::tracing_logger(kPolicyTarget)
        ->warn("updater: {} does not read ({}); starting with no saved policy", path, why);
  };
  auto text = read_policy_bytes(ops, path);
  if (!text) {
    // A missing file is the normal state before the first save, so it isn't worth a warning.
    if (text.error() != std::errc::no_such_file_or_directory) warn(text.error().message());
    return {};
  }
  auto policy = parse_policy_text(*text);
  if (!policy) {
    warn(policy.error());
    return {};
  }
  return *std::move(policy);
}

}  // namespace zelto::updater
