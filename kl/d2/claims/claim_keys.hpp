#pragma once
// The identity of a claim and the row the read writes for it.
//
// A claim key names one claim across mails and re-reads: the subject, the predicate and
// a short digest of what the claim says. What goes into the digest decides which
// statements count as one claim, so the key text is fixed: the canonical text of the
// attributes (without the two bookkeeping keys), the settledness, the value, the cited
// mail unless the claim is a single-valued attribute, and the counterparty of an
// obligation. `value_text` is that canonical text of a JSON value; it is also the one
// stable text wherever a value is compared or printed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/text/value_text.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

/// "d2:claim:<subject>:<predicate>:" + 16 lower-case hex digits of SHA-256 over the key
/// text. All texts are passed as the row carries them.
std::string claim_key(std::string_view subject_slug, std::string_view predicate_kind, js::ObjectView attributes,
                      std::string_view settledness, std::string_view value, std::string_view cited_ref,
                      std::string_view object_slug);

/// An "attribute" claim whose attribute `name` is one of "role", "title", "phone",
/// "email", "address", "location" (exact, case-sensitive): one current value per subject.
bool is_single_valued_attribute(std::string_view predicate_kind, js::ObjectView attributes);

/// True for "commits-to" and "due" only.
bool is_obligation_kind(std::string_view predicate_kind);

/// "claim:" + subject slug + ":" + predicate kind, joined as given (a caller that wants
/// "(none)" for an empty part passes it).
std::string claim_tag(std::string_view subject_slug, std::string_view predicate_kind);

/// Puts a claim's `attributes` into the shape the read stores, before the key is
/// computed: on a "commits-to" claim with settledness "proposed" the `proposal_kind`
/// (String of it, trimmed) must be empty, "ask", "conditional" or "offer" and is kept as
/// it is; on every other "commits-to" claim and every "due" claim it is removed; every
/// obligation loses `row` (a commitment row is never taken from the model). Other kinds
/// and other keys pass unchanged, in their order. A refused claim's attributes are left
/// untouched; the refusal is the abstention detail:
/// `proposal_kind "<pk>" not one of ask/conditional/offer`.
std::optional<std::string> normalise_claim_attributes(json::object& attributes, std::string_view predicate_kind,
                                                      std::string_view settledness);

/// The fields of one accepted claim, as the row will carry them. A counterparty that is
/// not a known identity is the caller's `attributes["counterparty_text"]`, with an empty
/// `object_slug`.
struct ClaimFields {
  std::string subject_slug;
  std::string subject_label;
  /// The holder's slug.
  std::string holder;
  std::string predicate_kind;
  json::object attributes;
  std::string settledness;
  std::string value;
  /// Stored trimmed, and only when the trim leaves text.
  std::string title;
  /// The correspondence type named for the cited mail, when the answer named one.
  std::optional<std::string> correspondence;
  std::string attribution;
  /// 0 to 1.
  double confidence = 0;
  std::vector<std::string> terms;
  /// Stored only when not empty.
  std::string object_slug;
  /// Stored only when known.
  std::optional<std::string> asserted_at;
  std::string cited_ref;
  std::string cited_quote;
  std::uint64_t cited_start = 0;
  std::uint64_t cited_end = 0;
  std::string worker_provider;
};

/// Every claim is appended again on each read of its mail, except a single-valued
/// attribute, which stands once under its key and is reported unchanged when it is
/// already current.
bool claim_row_forced(std::string_view predicate_kind, js::ObjectView attributes);

/// The draft of the claim's "entity-claim" row (version 6, epistemic "inferred", realm
/// "business-ground", force by `claim_row_forced`): key `claim_key` of the fields,
/// payload in the stored order with the optional fields left out when they do not apply.
RowDraft claim_row_draft(const ClaimFields& claim, std::string intent_id);

/// What the claims apply hands back for every row it appended, in answer order.
struct WrittenClaim {
  std::string key;
  std::string predicate_kind;
  std::string subject_slug;
  std::string subject_label;
  /// May be empty.
  std::string object_slug;
  /// The label of the marker named by `object_slug` when the apply knows it, else empty.
  std::string object_label;
  std::string settledness;
  std::string value;
  std::string cited_quote;
  std::string cited_ref;
  /// The `attributes` member "raw_temporal" when it holds a string.
  std::optional<std::string> raw_temporal;
};

/// The record of a written claim row; `object_label` is the caller's.
WrittenClaim written_claim(const ClaimFields& claim, std::string key, std::string object_label);

}  // namespace ovik_kl::d2
