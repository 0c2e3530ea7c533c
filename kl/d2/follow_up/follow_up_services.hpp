#pragma once
// The follow-up phase bodies the program runs after an ingest: every body that is built
// is the real one; a phase whose body is not there yet runs as an empty step.

#include <memory>

#include "kl/d2/follow_up/follow_up_pass.hpp"
#include "kl/d2/follow_up/record_fold.hpp"

namespace ovik_kl::d2 {

/// The program's phase bodies: the staged read for the identity phase; the term
/// retirement, the name sweep's record-fact step and the thread fold of the links phase;
/// the record fold, whose records list the conflicts `open_conflicts` gives (none
/// without it).
std::shared_ptr<const FollowUpOperations> program_follow_up_operations();
std::shared_ptr<const FollowUpOperations> program_follow_up_operations(OpenConflictReader open_conflicts);

}  // namespace ovik_kl::d2
