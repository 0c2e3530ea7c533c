#pragma once
// The close of every staged read, and the list of mail the read still owes.
//
// After the stages, the identity pass redraws the ground groups, reports the read's
// counters, derives membership claims from mail-address domains, recomputes which people
// each organisation marker contains, clears the identity notices of the mail it read and
// stamps each such mail with an "identity-pass" row. That row is how the rest of the
// system knows a mail was read. What must hold:
// - A mail whose stage call failed after all its attempts is neither stamped nor cleared:
//   it stays pending and is read again on the next pass.
// - The stamps and the containment rows are idempotent: a second pass over an unchanged
//   ledger writes nothing.
// - The first failed write ends the pass with its error; rows written before it stay.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/read/read_driver.hpp"
#include "kl/d2/read/read_outcome.hpp"
#include "kl/d2/read/read_state.hpp"
#include "kl/d2/rows/abstentions.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::engine {
class EngineLock;
}

namespace ovik_kl::d2 {

/// The intent id of the identity-pass rows and of the containment's marker rows.
inline constexpr std::string_view kIdentityPassIntent = "d2-identity-mint";

/// "d2:identity-pass:" + `slug_keep_case` of the artifact ref.
std::string identity_pass_key(std::string_view artifact_ref);

/// Organisation slug → its member slugs, each in the order first claimed.
using OrgMembers = core::OrderedTextMap<core::OrderedTextSet>;

/// The members the live member-of claims name: every live claim whose `predicate_kind`
/// is "member-of" with a non-empty `object_slug` (the organisation) and `subject_slug`.
OrgMembers organisation_members(const core::KlRuntime& runtime);

/// Gives every organisation marker the members the live claims name (sorted in UTF-16
/// order) and every other marker an empty `contains`, writing only the markers whose
/// stored `contains` differs. The first write error is returned.
std::expected<void, core::GateError> refresh_identity_containment(core::KlRuntime& runtime,
                                                                  std::string_view worker_provider);

/// What the pass stamps, with the read's counters. `refs` are the mails to stamp and
/// clear, as the read covered them (failed mails already left out).
struct IdentityPassRead {
  std::vector<std::string> refs;
  /// The counters the summary lines report; its mutex is taken for them.
  const ReadState* counters = nullptr;
};

/// The summary lines, a line for the mail that settled unread after repeated failed
/// reads (only when there is some), the membership claims, the containment, the retraction of the
/// identity abstentions of the read mail that was retried, then one identity-pass row per
/// ref in UTF-16 order. The caller holds the engine lock.
std::expected<void, core::GateError> identity_pass_rows(core::KlRuntime& runtime, std::string_view worker_provider,
                                                        const IdentityPassRead& read);

/// The current abstention rows that are not retracted.
std::uint64_t standing_abstention_count(const core::KlRuntime& runtime);

/// Under one hold of the engine lock: the ground groups, then `identity_pass_rows` over
/// the refs the read may stamp. The outcome carries the read's failed-call count.
std::expected<ReadOutcome, core::GateError> read_identity_pass(engine::EngineLock& engine, const ai::WorkerConfig& worker,
                                                               const ReadDriverOutcome& read);

/// The refs, in input order then sorted in UTF-16 order, that are not left out and whose
/// identity pass at the version and stage is still pending.
std::vector<std::string> pending_pass_refs(const core::KlRuntime& runtime, std::span<const std::string> refs,
                                           const core::OrderedTextSet& leave_out, std::uint64_t projection_version,
                                           AbstentionStage stage);

/// The mail the read has not finished with: the unread mail that triage did not mark
/// bulk, sorted in UTF-16 order, then the non-bulk mails cited by commitment claims that
/// still wait for their role review. Never fails; the caller holds the engine lock.
std::vector<std::string> pending_read_refs(const core::KlRuntime& runtime);

}  // namespace ovik_kl::d2
