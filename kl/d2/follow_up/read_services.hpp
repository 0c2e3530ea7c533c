#pragma once
// The staged read as the program runs it: the read driver's table of services filled
// with the real ones, and the batch maker that turns one thread's mails into the batch
// the three stages read.

#include <memory>

#include "kl/core/boot.hpp"
#include "kl/d2/read/read_driver.hpp"
#include "kl/d2/read/read_preparation.hpp"

namespace ovik_kl::d2 {

/// One thread's mails as a read batch: their refs, the (ref, text) pairs of the prompt's
/// MAILS block, the canonical addresses of their header lines, and the text name tokens
/// are taken from (the mails' texts, one per line). The header marker slugs and the
/// KNOWN set come later, from the driver.
ReadBatch make_read_batch(const core::KlRuntime& runtime, const ThreadBatch& mails);

/// The read driver's services, every one the real service.
std::shared_ptr<const ReadOperations> make_read_operations();

}  // namespace ovik_kl::d2
