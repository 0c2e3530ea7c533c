#pragma once
// The input of the briefing's day stack: the members of the served view that the stack
// reads, and of each record only the fields it reads, written straight from the view as
// compact JSON (no tree of the whole view is built). Names, value shapes and order are
// those of `served_view_json`, so the stack reads this text as it would read the whole
// view's and answers the same; what it never reads is left out.
//
// Kept, in the view's member order:
//   "articles"         slug, title
//   "prospects"        artifacts: id, label
//   "identities"       slug, label, entity_kind, adopted_by, user, automated, list,
//                      correspondence: first_seen
//   "claims"           the claims the records reach (`claims_reached`,
//                      served_claims.hpp): those a record names with id, subject_slug,
//                      subject_label, predicate_kind, attributes, value, object_slug,
//                      cited_ref, attribution; those read for a subject's title with id,
//                      subject_slug, subject_label. A view that holds only the reached
//                      claims (`ServedPart::reached_claims`) gives the same text.
//   "records"          slug, label, subject_kind, claims, sources, adopted_by; of each
//                      of its claims that is an object only claim_ref, asserted_at, via,
//                      value, attribute_name, attributes, predicate_kind, cited_ref, in
//                      the claim's own order (any other element as it is)
//   "subjectArticles"  slug, label, kinds
//   "commitments"      every commitment whole, as the commitment view writes it: the
//                      stack's rows carry all of a commitment's members
//   "projects"         slug, label
//   "askTypes"         as served
// Every other list keeps all of its entries in order, so lookups by slug or id that take
// the first match find the same entry.

#include <cstddef>
#include <functional>
#include <string>

#include "kl/d2/served/served_view.hpp"

namespace ovik_kl::d2 {

/// Appends the briefing input of `view` to `out` (no line feed after it).
void append_briefing_input_json(std::string& out, const ServedView& view);

/// The same text as a new string.
std::string briefing_input_json_text(const ServedView& view);

/// The same text handed on in pieces as it is written, never held whole: `flush` gets
/// the text written since its last call each time that reaches `piece` bytes (after a
/// whole entry of a list, so a piece can be longer), and the rest at the end; it may
/// take the text or leave it, which is cleared after each call.
void write_briefing_input_json(const ServedView& view, std::size_t piece,
                               const std::function<void(std::string&)>& flush);

}  // namespace ovik_kl::d2
