#pragma once
// The members of a claim row that the commitment fold and the group id read, found in
// one walk over the row instead of one lookup each: a million-row ledger's claims are
// read twice over (grouped, then folded), and each lookup by name costs a search of the
// row's members.

#include <string>
#include <string_view>

#include "kl/js/json_view.hpp"

namespace ovik_kl::d2 {

/// Each member as `if_contains` gives it: empty when the row lacks it. The members of
/// `attributes` are read only when it is an object.
struct CommitmentClaimFields {
  js::ValueView key;
  js::ValueView predicate_kind;
  js::ValueView subject_slug;
  js::ValueView subject_label;
  js::ValueView object_slug;
  js::ValueView value;
  js::ValueView asserted_at;
  js::ValueView title;
  js::ValueView settledness;
  js::ValueView holder;
  js::ValueView attribution;
  js::ValueView correspondence;
  js::ValueView cited_ref;
  js::ValueView cited_quote;
  js::ValueView attributes;
  // Of `attributes`.
  js::ValueView counterparty_text;
  js::ValueView row;
  js::ValueView proposal_kind;
  js::ValueView raw_temporal;
};

/// The members above of a claim row; a name given twice is read where it first stands.
CommitmentClaimFields commitment_claim_fields(js::ObjectView claim);

/// A member as `row_field_text` reads it: a text as it is (a view into the row), nothing
/// for an absent or null member, else its JavaScript `String()` text, written into
/// `written`.
std::string_view commitment_field_text_of(js::ValueView value, std::string& written);

/// The member when it is a text, else an empty view.
std::string_view commitment_field_string_of(js::ValueView value);

}  // namespace ovik_kl::d2
