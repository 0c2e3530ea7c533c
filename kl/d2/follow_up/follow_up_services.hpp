#pragma once
// The follow-up phase bodies the program runs after an ingest: every body that is built
// is the real one; a phase whose body is not there yet runs as an empty step.

#include <memory>

#include "kl/d2/follow_up/follow_up_pass.hpp"

namespace ovik_kl::d2 {

/// The program's phase bodies: the staged read for the identity phase.
std::shared_ptr<const FollowUpOperations> program_follow_up_operations();

}  // namespace ovik_kl::d2
