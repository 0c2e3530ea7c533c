#pragma once
// Small non-cryptographic hashes that row keys and ids are built from. They must give
// exactly what the same arithmetic over ECMAScript strings gives, so they run over a
// text's UTF-16 code units (a character above U+FFFF counts as its two surrogates).

#include <cstdint>
#include <string_view>

namespace ovik_kl::d2 {

/// 32-bit FNV-1a over the UTF-16 code units of the text: offset basis 2166136261, prime
/// 16777619, each unit exclusive-or'ed in, then multiplied modulo 2^32.
std::uint32_t fnv1a_utf16(std::string_view text);

/// The FNV-1a state before any unit.
inline constexpr std::uint32_t kFnv1aOffsetBasis = 2166136261u;

/// Folds one UTF-16 code unit into an FNV-1a state.
inline std::uint32_t fnv1a_mix(std::uint32_t hash, std::uint32_t unit) { return (hash ^ unit) * 16777619u; }

/// Folds the text's UTF-16 code units into an FNV-1a state, without building the
/// UTF-16 text.
std::uint32_t fnv1a_utf16_update(std::uint32_t hash, std::string_view text);

}  // namespace ovik_kl::d2
