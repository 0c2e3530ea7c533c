#pragma once
// Resolving synonym → master rulings into a map where every synonym points straight at
// its final slug. Rulings form chains and, through contradicting decisions, cycles; a
// cycle is cut by a fixed rule that depends only on the pairs and the UTF-16 order of
// their synonyms, never on the order the rows were read in.
//
// `vocab_merges` reads the vocabulary fold's own rulings: "vocab-merge" rows whose
// `status` is "adopted" (pending, refused and split rulings decide nothing).

#include <string>
#include <string_view>

#include "kl/core/fsl/index.hpp"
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

/// The adopted rulings of the current "vocab-merge" rows, resolved. Rows are taken in
/// root-collation order of `_key` (stable), so of two adopted rulings for one synonym
/// the one whose key collates later names the master; the synonym keeps the position
/// of its first ruling. Rulings with an empty slug or naming the synonym its own master
/// are passed over. A row whose `_key` is not text is an internal fault.
VocabFold vocab_merges(const core::fsl::FslIndex& index);

}  // namespace ovik_kl::d2
