#pragma once
// The canonical text of a JSON value: the one text by which values are compared,
// printed, keyed and hashed (claim keys, created-object keys, record hashes). Arrays
// keep their order, object members are sorted by key in UTF-16 code-unit order, and
// every scalar is written exactly as JSON.stringify writes it (strings keep their
// quotes; 1 and 1.0 are both "1"). No white space is added, and the text does not
// depend on the order in which an object's members were inserted.

#include <span>
#include <string>
#include <string_view>

#include "kl/core/fsl/row.hpp"
#include "kl/js/json_view.hpp"

namespace ovik_kl::d2 {

/// The canonical text of a value (an object or array read in place, never copied).
std::string value_text(js::ValueView value);

/// Appends the canonical text of a value.
void append_value_text(std::string& out, js::ValueView value);

/// Appends the canonical text of the object without the members named in `left_out`.
void append_object_text_without(std::string& out, js::ObjectView object,
                                std::span<const std::string_view> left_out);

/// Hands the canonical text of a value to `sink` in pieces of about 64 KiB, in order; a
/// long text inside the value is cut across pieces.
void write_value_text_in_pieces(js::ValueView value, const core::fsl::TextPieceSink& sink);

/// 64 lower-case hex digits of SHA-256 over the canonical text of a value, hashed in
/// pieces as it is written: a value holding a whole mail is not also held as its text.
std::string value_text_sha256_hex(js::ValueView value);

}  // namespace ovik_kl::d2
