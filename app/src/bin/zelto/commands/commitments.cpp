/*
 * Filters the commitments of a served view and writes them out either as streamed JSON or as a
 * table fitted to a width. Both paths start from one list of pointers into the view, so the view
 * must stay alive and unchanged until printing ends. For the table, the flagged identities become
 * a set of owner slugs, each commitment becomes a row of five owned strings, and the titles are
 * cut last, once the other columns have been measured.
 */
#include "app/src/bin/zelto/commands/commitments.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "kl/d2/commitments/commitment_view.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::cli {

namespace d2 = ovik_kl::d2;
namespace js = ovik_kl::js;

namespace {

constexpr std::string_view kNoCommitments = "no commitment is on this ledger yet\n";
constexpr std::string_view kNoAsks = "nobody asks anything of anyone on this ledger yet\n";
constexpr std::string_view kYou = "you";
// Five bytes but three characters, so column widths have to be counted in characters.
constexpr std::string_view kArrow = " \xE2\x86\x92 ";  // U+2192

// Titles keep at least this many characters, however narrow the terminal.
constexpr std::size_t kCommitmentTitleFloor = 24;
// The gutters between the five columns.
constexpr std::size_t kCommitmentGutters = 4 * 2;

// The declared size must match the entries: a larger one would leave empty pairs at the end, and
// an empty class would then match with an empty label.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kCorrespondenceLabels{{
    {"spam", "Spam or phishing"},
    {"personal", "Personal"},
    {"known", "People known to me"},
    {"group", "Group or broadcast"},
    {"automated", "Automated service"},
    {"recruiting", "Recruiting"},
    {"institution", "Institution"},
    {"solicitation", "Solicitation"},
    {"my-organization", "My organization"},
    {"outside-organization", "Outside organization"},
}};

// An absent slug is never the owner, whatever the set holds.
bool commitment_is_owner(const std::optional<std::string>& slug, const OwnerSlugs& owners) {
  return slug && owners.contains(*slug);
}

std::string commitment_phrase(std::string_view subject, std::string_view verb, std::string_view object) {
  std::string out;
  out.reserve(subject.size() + verb.size() + object.size() + 2);
  out.append(subject);
  out.push_back(' ');
  out.append(verb);
  out.push_back(' ');
  out.append(object);
  return out;
}

std::string commitment_arrow(std::string_view left, std::string_view right) {
  std::string out;
  out.reserve(left.size() + kArrow.size() + right.size());
  out.append(left);
  out.append(kArrow);
  out.append(right);
  return out;
}

// `{"commitments":[...]}` and a line feed: the compact text of the object holding the
// array of the commitments' views, written a block at a time as the views' writer hands
// them on: a million-row ledger's answer is never held whole, as a tree or as text.
void print_commitments_json(Output& output, std::span<const d2::Commitment* const> selected) {
  std::string head;
  head.push_back('{');
  js::js_quote_string(head, "commitments");
  head.append(":[");
  output.out(head);
  d2::write_commitments_json(
      selected.size(), [&](std::size_t i) -> const d2::Commitment& { return *selected[i]; },
      [&](std::string_view block) { output.out(block); });
  output.out("]}\n");
}

}  // namespace

// The loop variable must stay a reference, because the set keeps views of the slugs and a copied
// identity would leave them dangling.
OwnerSlugs owner_slugs(const d2::ServedView& view) {
  OwnerSlugs owners;
  for (const d2::SurfaceIdentity& identity : view.identities) {
    if (identity.user) owners.insert(identity.slug);
  }
  return owners;
}

// Matching is exact, so "Spam" with a capital gives "Type unknown". The returned view points at a
// string literal and stays valid after the call.
std::string_view correspondence_label(std::string_view message_class) {
  for (const auto& [name, label] : kCorrespondenceLabels) {
    if (name == message_class) return label;
  }
  return "Type unknown";
}

std::string_view commitment_state_label(const d2::Commitment& commitment) {
  switch (commitment.state) {
    case d2::CommitmentState::open:
      return "Open";
    case d2::CommitmentState::declined:
      return "Declined";
    case d2::CommitmentState::done:
      return "Done";
    case d2::CommitmentState::proposed:
      break;
  }
  // Reached only for a proposal; a done commitment whose kind is offer still reads "Done".
  switch (commitment.proposal_kind.value_or(d2::ProposalKind::ask)) {
    case d2::ProposalKind::conditional:
      return "Conditional";
    case d2::ProposalKind::offer:
      return "Offer";
    case d2::ProposalKind::ask:
      break;
  }
  return "Ask";
}

// The direction settles the sides first, then state and kind choose the wording. An open
// commitment with direction "theirs" and committer Ann gives "Ann → you"; an offer with direction
// "mine" to Bob gives "you offer Bob". Conditional proposals and asks without a requester take the
// arrow form, like commitments that are no longer proposals.
std::string commitment_who(const d2::Commitment& commitment, const OwnerSlugs& owners) {
  const bool mine = commitment.direction == "mine";
  const bool theirs = commitment.direction == "theirs";
  const std::string_view left = mine ? kYou : std::string_view(commitment.committer.label);
  const std::string_view right =
      theirs || commitment_is_owner(commitment.to.slug, owners) ? kYou : std::string_view(commitment.to.label);
  const d2::ProposalKind kind = commitment.proposal_kind.value_or(d2::ProposalKind::ask);
  const bool proposed = commitment.state == d2::CommitmentState::proposed;
  if (proposed && kind == d2::ProposalKind::offer) return commitment_phrase(left, mine ? "offer" : "offers", right);
  if (proposed && kind == d2::ProposalKind::ask && commitment.requester) {
    const d2::CommitmentParty& requester = *commitment.requester;
    // For a commitment owed to the owner, a requester who is the counterpart is the
    // owner asking. An absent slug names nobody, so two absent slugs are no match.
    const bool owner_asks = commitment_is_owner(requester.slug, owners) ||
                            (theirs && requester.slug && commitment.to.slug && *requester.slug == *commitment.to.slug);
    if (owner_asks) return commitment_phrase(kYou, "ask", left);
    return commitment_phrase(requester.label, "asks", left);
  }
  // Uses the label rather than `right`, which is "you" when the recipient is an owner identity and
  // would turn the cell into "you → you".
  if (mine) return commitment_arrow(kYou, commitment.to.label);
  return commitment_arrow(left, right);
}

TableRow commitment_row(const d2::Commitment& commitment, const OwnerSlugs& owners) {
  std::string due;
  if (commitment.due_date) {
    due = *commitment.due_date;
  } else if (commitment.raw_temporal) {
    due = *commitment.raw_temporal;
  }
  std::string type;
  // A missing class leaves the cell empty, while a class outside the table shows "Type unknown".
  if (commitment.correspondence) type = correspondence_label(*commitment.correspondence);
  // The cell order must match the headers in `print_commitments` and the widths in
  // `commitment_title_width`, which expects the title first.
  return {one_line(commitment.title), commitment_who(commitment, owners), std::move(due),
          std::string(commitment_state_label(commitment)), std::move(type)};
}

std::vector<TableRow> commitment_rows(std::span<const d2::Commitment* const> commitments, const OwnerSlugs& owners) {
  std::vector<TableRow> rows;
  rows.reserve(commitments.size());
  for (const d2::Commitment* commitment : commitments) rows.push_back(commitment_row(*commitment, owners));
  return rows;
}

std::size_t commitment_title_width(std::span<const TableRow> rows, std::size_t terminal) {
  // WHO, DUE, STATE, TYPE: never narrower than their headers.
  std::array<std::size_t, 4> widths{3, 3, 5, 4};
  for (const TableRow& row : rows) {
    // Width 0 belongs to cell 1, since the title is skipped; the second bound keeps a short row
    // from being read past its end.
    for (std::size_t column = 0; column < widths.size() && column + 1 < row.size(); ++column) {
      widths[column] = std::max(widths[column], character_count(row[column + 1]));
    }
  }
  std::size_t others = kCommitmentGutters;
  for (std::size_t width : widths) others += width;
  // The subtraction below is unsigned: with 40 columns and 46 taken by the others it would wrap to
  // a huge width that the maximum would keep. With 100 columns the title gets 54, and with 60 the
  // 14 left over are raised to 24.
  if (terminal < others) return kCommitmentTitleFloor;
  return std::max(terminal - others, kCommitmentTitleFloor);
}

void commitments_table(std::vector<TableRow>& rows, std::size_t terminal) {
  // Measured once over all rows, so every title is cut to the same width; cutting titles cannot
  // change the result, as they are not measured.
  const std::size_t title_width = commitment_title_width(rows, terminal);
  for (TableRow& row : rows) {
    if (!row.empty() && character_count(row[0]) > title_width) row[0] = truncate_to_width(row[0], title_width);
  }
}

d2::ServedParts commitments_listing_parts(bool json) {
  // The JSON path returns before the owner slugs are gathered, so it needs no people.
  if (json) return {d2::ServedPart::commitments};
  return {d2::ServedPart::commitments, d2::ServedPart::people};
}

void print_commitments(Output& output, const d2::ServedView& view, bool asks, bool json, std::size_t width) {
  std::vector<const d2::Commitment*> selected;
  selected.reserve(view.commitments.size());
  for (const d2::Commitment& commitment : view.commitments) {
    if (!asks || commitment.state == d2::CommitmentState::proposed) selected.push_back(&commitment);
  }
  // Comes before the empty check, so an empty selection still goes out as JSON and not as a
  // sentence.
  if (json) {
    print_commitments_json(output, selected);
    return;
  }
  if (selected.empty()) {
    output.out(asks ? kNoAsks : kNoCommitments);
    return;
  }
  // The slug set is a temporary that lasts only for this statement, which is enough because the
  // rows hold their own strings.
  std::vector<TableRow> rows = commitment_rows(selected, owner_slugs(view));
  commitments_table(rows, width);
  print_table(output, {"TITLE", "WHO", "DUE", "STATE", "TYPE"}, rows, width);
}

}  // namespace zelto::cli
