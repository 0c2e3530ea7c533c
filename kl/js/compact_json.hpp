#pragma once
// Compact JSON text of stored records, of the records sent to the web page and of the
// command-line tool's answers: no white space, object members in their order, integers
// as their digits, and floats in the shortest digits that read back as the same double,
// a whole float keeping ".0" so that it reads back as a float. NaN and the infinities,
// which JSON cannot hold, are written as null. Strings escape only what JSON requires:
// the quotation mark and the backslash, \b \t \n \f \r, every other byte below 0x20 as
// \u00xx in lower-case hex; everything else (DEL and non-ASCII text included) is written
// as its UTF-8 bytes.
//
// The pretty form is the same text laid out for reading: each member or element of a
// non-empty container on its own line, two spaces of indent per level, ": " after a key,
// the closing bracket on a line of its own at the opening line's indent; an empty
// container stays "{}" or "[]" on its key's line.
//
// Ledger lines do not use this: they are JSON.stringify's text (stringify.hpp), which
// writes 7.0 as 7 and puts array-index keys first.

#include <string>

#include "kl/js/json_view.hpp"

namespace ovik_kl::js {

/// Appends the text of a finite double: "7.0", "0.5", "-0.0", "1e16", "1.5e-7",
/// "0.0001". Up to sixteen digits before the point are written out; smaller than 1e-5
/// or from 1e16 on the exponent form is used ("e", a minus sign for a negative exponent,
/// no plus sign). Not finite: "null".
void append_compact_number(std::string& out, double value);

/// The same text as a new string.
std::string compact_number_text(double value);

/// Appends the compact JSON text of a value.
void append_compact_json(std::string& out, ValueView value);

/// The compact JSON text of a value as a new string.
std::string compact_json_text(ValueView value);

/// Appends the pretty JSON text of a value (no line feed after it).
void append_pretty_json(std::string& out, ValueView value);

/// The pretty JSON text of a value as a new string.
std::string pretty_json_text(ValueView value);

}  // namespace ovik_kl::js
