#pragma once
// Sorting a large table's keys in UTF-16 order. Each key lies in its own row, wherever the
// ledger put it, so a compare of two keys read in place is two misses in memory. The sort
// reads each key's first bytes past what all its keys share once, into entries of its own,
// and most compares decide on those.

#include <cstdint>
#include <span>

#include "kl/d2/served/surface_state.hpp"

namespace ovik_kl::d2 {

/// Orders `places` (places in the table's entries) by their keys in UTF-16 order
/// (`js::js_less`), equal keys by place: what a stable sort by key of places in ascending
/// order gives. Ranges are sorted side by side (`threads` 0: one per CPU), then merged.
void sort_places_by_key(const SurfaceRows& table, std::span<std::uint32_t> places, unsigned threads);

}  // namespace ovik_kl::d2
