#pragma once
// Selections over keyed lists. The joins of commitment claims narrow a batch's claim
// keys to those of one counterparty (by what each key's newest row says) before they
// move them to a standing commitment row; the caller says how a row names its
// counterparty. The backfill judge gathers the people of a program's threads without
// the mailbox owner's own handles.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

/// The counterparty of a stored row as its caller works it out, or none.
using RowCounterparty = std::function<std::optional<std::string>(core::fsl::RowView row)>;

/// The keys, in order, whose newest row has a counterparty equal to `party` byte for
/// byte; a key without rows or without a counterparty drops out.
std::vector<std::string> keys_with_counterparty(std::span<const std::string> keys, const core::fsl::FslIndex& index,
                                                const RowCounterparty& counterparty, std::string_view party);

/// The handles of the given threads, each once: thread by thread in the order of the
/// keys, each thread's handles in their order, leaving out the excluded ones. A thread
/// the map does not hold adds nothing.
core::OrderedTextSet thread_handles_without(std::span<const std::string> thread_keys,
                                            const core::OrderedTextMap<std::vector<std::string>>& handles_by_thread,
                                            const core::OrderedTextSet& excluded);

}  // namespace ovik_kl::d2
