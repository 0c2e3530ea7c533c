#pragma once
// Which mail the staged read still owes: an artifact counts as read once its identity
// pass stands at the read's projection version, or once the recognition stage has given
// up on it (its retry counter on "identity:<ref>" settled). Mail that triage marked bulk
// is never owed. Both are single index lookups per artifact; nothing scans the ledger.
//
// `unread_mails` is the one list of owed mail: the read takes its mail from it and the
// backlog check counts it, so the two can never disagree about bulk or settled mail.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kl/core/boot.hpp"

namespace ovik_kl::d2 {

/// The projection version the identity pass rows of the current read carry.
inline constexpr std::uint64_t kIdentityPassVersion = 4;

/// The given artifact keys that still wait for the read, sorted in UTF-16 code-unit
/// order (a key given twice is kept twice).
std::vector<std::string> pending_identity_pass(const core::KlRuntime& runtime,
                                               std::span<const std::string> artifact_keys);

/// The keys of the current artifact rows that triage did not mark bulk and that the read
/// has not read yet, sorted as above.
std::vector<std::string> unread_mails(const core::KlRuntime& runtime);

/// How many artifact rows that triage did not mark bulk have no identity pass at the
/// read's version while their identity reading settled after repeated failures: mail
/// that will not be read again on its own. Refs in `about_to_pass` are not counted.
std::uint64_t settled_unread_count(const core::KlRuntime& runtime, std::span<const std::string> about_to_pass);

}  // namespace ovik_kl::d2
