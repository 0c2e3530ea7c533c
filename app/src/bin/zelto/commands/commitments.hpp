#pragma once
// `commitments`: who owes what to whom, from the served view's commitments in the view's
// order, as the table TITLE, WHO, DUE, STATE, TYPE fitted to the terminal or, with
// `--json`, as {"commitments": [...]} in the commitment view's own form. With `asks`
// only the proposals that still wait for an answer are listed. "you" in WHO stands for
// the owner: any identity of the view whose `user` flag is set.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/src/bin/zelto/output/output.hpp"
#include "app/src/bin/zelto/output/text_output.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/served/served_view.hpp"

namespace zelto::cli {

/// The owner's slugs: views into the identities of the view, which must outlive the set.
using OwnerSlugs = std::unordered_set<std::string_view, ovik_kl::core::TextHash, std::equal_to<>>;

/// The slugs of the identities whose `user` flag is set.
OwnerSlugs owner_slugs(const ovik_kl::d2::ServedView& view);

/// The label of a message class: "Spam or phishing", "Personal", ... ; "Type unknown"
/// for a class outside the table.
std::string_view correspondence_label(std::string_view message_class);

/// "Open", "Declined", "Done"; for a proposal its kind: "Ask" (also when no kind is
/// recorded), "Conditional" or "Offer".
std::string_view commitment_state_label(const ovik_kl::d2::Commitment& commitment);

/// Who owes whom: the arrow form "A → B", "A offer(s) B" for an offer, "you ask A" or
/// "R asks A" for an ask with a requester.
std::string commitment_who(const ovik_kl::d2::Commitment& commitment, const OwnerSlugs& owners);

/// The row TITLE (on one line), WHO, DUE (due date, else the raw phrase, else empty),
/// STATE, TYPE (empty without a class).
TableRow commitment_row(const ovik_kl::d2::Commitment& commitment, const OwnerSlugs& owners);

/// One row per commitment, in the given order.
std::vector<TableRow> commitment_rows(std::span<const ovik_kl::d2::Commitment* const> commitments,
                                      const OwnerSlugs& owners);

/// The width titles are cut to: the terminal width less the WHO, DUE, STATE and TYPE
/// columns (each as wide as its header or widest cell) and their four gutters, but
/// never less than 24, even when the table then runs past the terminal.
std::size_t commitment_title_width(std::span<const TableRow> rows, std::size_t terminal);

/// Cuts every row's title to `commitment_title_width` with "…".
void commitments_table(std::vector<TableRow>& rows, std::size_t terminal);

/// What `commitments` reads of the view: the commitments, and for the table the people
/// (whose `user` flag tells the owner's side).
ovik_kl::d2::ServedParts commitments_listing_parts(bool json);

/// `commitments`: every commitment of the view, or with `asks` those still proposed; the
/// table, its empty-ledger sentence, or the JSON object (written out in pieces).
void print_commitments(Output& output, const ovik_kl::d2::ServedView& view, bool asks, bool json,
                       std::size_t width = terminal_width());

}  // namespace zelto::cli
