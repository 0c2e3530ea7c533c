#pragma once
// Which mail the staged read still owes: an artifact counts as read once its identity
// pass stands at the read's projection version, or once the recognition stage has given
// up on it (its retry counter on "identity:<ref>" settled). Both are single index
// lookups per artifact; nothing scans the ledger.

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

/// The keys of the current artifact rows that the read has not read yet, sorted as above.
std::vector<std::string> unread_mails(const core::KlRuntime& runtime);

}  // namespace ovik_kl::d2
