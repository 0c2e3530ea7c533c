#pragma once
// Resolving synonym → master rulings into a map where every synonym points straight at
// its final slug. Rulings form chains and, through contradicting decisions, cycles; a
// cycle is cut by a fixed rule that depends only on the pairs and the UTF-16 order of
// their synonyms, never on the order the rows were read in.

#include <string>
#include <string_view>

#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

/// Synonym slug → master slug as recorded (keys unique, insertion-ordered).
using RawFoldMap = core::OrderedTextMap<std::string>;

/// Synonym slug → final slug. Entries are in UTF-16 order of the synonyms, no entry
/// maps a slug to itself and no value is itself a key.
using VocabFold = core::OrderedTextMap<std::string>;

/// Resolves every chain; the first slug a walk meets a second time loses its own entry
/// and becomes the final slug of its whole cycle.
VocabFold vocab_fold_resolve(RawFoldMap raw);

/// The final slug of `slug`: the mapped value when the map has the key, else the slug.
std::string vocab_canonical(const VocabFold& fold, std::string_view slug);

}  // namespace ovik_kl::d2
