#pragma once
// The one yes-or-no test of whether two labels can name the same identity. Mails write
// one person as "Teodor Varga", "teodor  varga" or "Teo Varga"; the test accepts those
// and is strict enough that a shared family name alone never joins two people, and it
// reads names in their written order ("Varga Teodor" is someone else).

#include <string_view>

namespace ovik_kl::d2 {

/// True when the labels have equal `marker_slug`s; or are the same person name (one's
/// given names all among the other's); or have equal family names and, position by
/// position, given names of which one is a prefix of the other and the shorter has at
/// least 3 UTF-16 code units ("Teo" and "Teodor", not "Ed" and "Edmund").
bool same_name(std::string_view a, std::string_view b);

/// The text holds no "@" and splits as a person name (two name tokens or more, one
/// given name longer than one character): a mail address is never a name.
bool looks_like_person_name(std::string_view text);

}  // namespace ovik_kl::d2
