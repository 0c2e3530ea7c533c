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
//   "claims"           the claims a record names (by a claim's `claim_ref`) with id,
//                      subject_slug, subject_label, predicate_kind, attributes, value,
//                      object_slug, cited_ref, attribution; of the others only those
//                      whose subject label (not empty, not the slug) can title their
//                      subject, with id, subject_slug, subject_label: every one of a
//                      subject whose claims carry different labels, else the first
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

#include <string>

#include "kl/d2/served/served_view.hpp"

namespace ovik_kl::d2 {

/// Appends the briefing input of `view` to `out` (no line feed after it).
void append_briefing_input_json(std::string& out, const ServedView& view);

/// The same text as a new string.
std::string briefing_input_json_text(const ServedView& view);

}  // namespace ovik_kl::d2
