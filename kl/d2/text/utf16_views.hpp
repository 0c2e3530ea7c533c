#pragma once
// Texts measured and cut as ECMAScript strings (UTF-16 code units), and the fingerprint
// of a set of refs that the read stages put last in their prompt ids.

#include <span>
#include <string>
#include <string_view>

namespace ovik_kl::d2 {

/// The UTF-16 code units of a text (its ECMAScript `length` is their count).
std::u16string utf16_units(std::string_view text);

/// The first `count` code units (all of them for a shorter text). A cut inside a
/// surrogate pair keeps the high half last; `js::utf16_to_string_lossy` reads it back
/// as U+FFFD.
std::u16string utf16_prefix(std::string_view text, std::size_t count);

/// Eight lower-case hex digits of the 32-bit FNV-1a hash over the refs' code units in
/// UTF-16 order, each ref followed by 0x1F; the input order does not matter.
std::string refs_fingerprint(std::span<const std::string> refs);

}  // namespace ovik_kl::d2
