/*
 * Turns a served view into the `people` listing. `print_people` has `people_listing` build and
 * order the rows, then either serialises each row's identity as JSON or joins the rows with the
 * organisation labels into a table. Relatedness is worked out in between, and just for the Network
 * rows, because the other rows are ordered by label alone. Rows, weights and organisation labels
 * borrow their texts from the view, so the view has to stay alive and unchanged until printing is
 * done.
 */
#include "app/src/bin/zelto/commands/people.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "app/src/bin/zelto/output/json_answers.hpp"
#include "kl/js/text.hpp"

namespace zelto::cli {

namespace d2 = ovik_kl::d2;

namespace {

constexpr std::string_view kNoNetwork =
    "no contact is in your Network yet: `zelto people --all` lists every contact the mail named, and "
    "`zelto contacts add <slug>` puts one in\n";
constexpr std::string_view kNoContacts = "no contact is on this ledger yet\n";

// The largest of the stored weight and a new one; a NaN never replaces anything.
void people_keep_larger(std::optional<double>& stored, double weight) {
  // The NaN test has to come first: an empty slot would accept a NaN, and since no number compares
  // greater than NaN, the slot could not take a real weight afterwards.
  if (std::isnan(weight)) return;
  if (!stored || weight > *stored) stored = weight;
}

std::string_view people_yes(bool flag) { return flag ? "yes" : ""; }

// Combines two flags: a correspondent reads "added" when `authored` is set and "yes" otherwise;
// someone who is not a correspondent reads "removed" when `authored` is set and stays blank
// otherwise.
std::string_view people_network_cell(const PeopleRow& row) {
  if (row.correspondent) return row.authored ? "added" : "yes";
  return row.authored ? "removed" : "";
}

// Without a 'T', `find` gives npos and `substr` keeps the whole text, so a bare date or an empty
// text passes through unchanged.
std::string_view people_date_part(std::string_view timestamp) { return timestamp.substr(0, timestamp.find('T')); }

// The row keeps a pointer and views into `identity`, so the argument must be the element inside
// the view, not a temporary copy. `weight_key` is left at 0 here; `people_listing` fills it for
// Network rows before sorting them.
PeopleRow people_row(const d2::SurfaceIdentity& identity) {
  const d2::SurfaceCorrespondence& mail = identity.correspondence;
  PeopleRow row;
  row.identity = &identity;
  row.id = identity.id;
  row.slug = identity.slug;
  row.label = identity.label;
  row.kind = identity.entity_kind;
  row.last_seen = mail.last_seen;
  row.threads = mail.threads;
  // Copies do not count towards the ranking: with from 3, to 2 and cc 10, `from_to` is 5 while
  // `mails` shows 15.
  row.from_to = mail.from + mail.to;
  row.mails = mail.from + mail.to + mail.cc;
  row.user = identity.user;
  row.automated = identity.automated;
  row.correspondent = mail.correspondent;
  row.authored = mail.authored;
  ovik_kl::js::assign_js_lower_case(row.lower_label, identity.label);
  return row;
}

}  // namespace

std::int64_t total_order_key(double value) {
  // The bits of a double order like sign-and-magnitude integers; flipping every bit but
  // the sign of a negative one turns that into two's complement order.
  const auto bits = std::bit_cast<std::int64_t>(value);
  // The arithmetic shift gives 0 or all ones; the unsigned shift then clears the top bit, so the
  // mask is 0 for a positive value and every bit but the sign for a negative one. For -0.0 the key
  // becomes -1, directly below the 0 of +0.0.
  const auto flip = static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits ^ flip;
}

RelatednessWeights::RelatednessWeights(const d2::ServedView& view) {
  names_.reserve(view.identities.size() * 2);
  // Every identity under its id and its slug; the first identity in view order to carry
  // a text keeps it. Each distinct id text gets a weight slot.
  for (const d2::SurfaceIdentity& identity : view.identities) {
    if (!identity.id.empty()) {
      // The text may already be here as an earlier identity's slug. It then keeps that earlier
      // identity but still gets an `id_slot`, so the slot belongs to the text, not to the identity
      // stored beside it.
      Name& name = names_.try_emplace(identity.id, Name{&identity}).first->second;
      if (name.id_slot < 0) {
        name.id_slot = static_cast<std::int32_t>(weights_.size());
        weights_.emplace_back();
      }
    }
    // A text that is a slug and nobody's id keeps `id_slot` -1, so `weight_of` gives none for it.
    if (!identity.slug.empty()) names_.try_emplace(identity.slug, Name{&identity});
  }
  // Each text resolves once: follow `adopted_by` while the name is an identity's and
  // that identity is adopted, stopping when a name comes round again (so a cycle ends
  // at the name met twice). Chains are one or two steps long (an alias points at its
  // survivor), so the names met are kept in a list, not a set.
  std::vector<std::string_view> seen;
  // Values are changed during the walk but no name is inserted, so the lookups inside the loop
  // leave the iteration valid.
  for (auto& [text, entry] : names_) {
    seen.clear();
    std::string_view name = text;
    while (std::find(seen.begin(), seen.end(), name) == seen.end()) {
      seen.push_back(name);
      const auto found = names_.find(name);
      if (found == names_.end() || found->second.identity->adopted_by.empty()) break;
      name = found->second.identity->adopted_by;
    }
    const auto last = names_.find(name);
    // A chain that ends at a name no identity carries, or at an identity without an id, leaves
    // `resolved_slot` at -1, and edges naming this text are then skipped.
    if (last == names_.end() || last->second.identity->id.empty()) continue;
    // An identity with an id is always a name under it.
    entry.resolved_slot = names_.find(last->second.identity->id)->second.id_slot;
  }
  for (const d2::SurfaceEdge& edge : view.edges) {
    const auto from = names_.find(edge.from_marker);
    const auto to = names_.find(edge.to_marker);
    if (from == names_.end() || to == names_.end()) continue;
    const std::int32_t a = from->second.resolved_slot;
    const std::int32_t b = to->second.resolved_slot;
    // The sign tests must precede the casts below, where -1 would become a huge index. Equal slots
    // mean an edge between an identity and one it adopted, which says nothing about a second
    // person.
    if (a < 0 || b < 0 || a == b) continue;
    people_keep_larger(weights_[static_cast<std::size_t>(a)], edge.weight);
    people_keep_larger(weights_[static_cast<std::size_t>(b)], edge.weight);
  }
}

std::optional<double> RelatednessWeights::weight_of(std::string_view id) const {
  // Reads the slot of the id itself and does not follow `adopted_by`: the edges of an adopted
  // identity were credited to its survivor, so the survivor's id is the one to ask with.
  const auto found = names_.find(id);
  if (found == names_.end() || found->second.id_slot < 0) return std::nullopt;
  return weights_[static_cast<std::size_t>(found->second.id_slot)];
}

RelatednessWeights relatedness_weights(const d2::ServedView& view) { return RelatednessWeights(view); }

OrganisationLabels organisation_labels(const d2::ServedView& view) {
  OrganisationLabels labels;
  for (const d2::SurfaceIdentity& identity : view.identities) {
    if (identity.entity_kind != "org") continue;
    for (ovik_kl::js::ValueView member : identity.contains) {
      if (member.is_string()) labels.try_emplace(member.get_string(), identity.label);
    }
  }
  return labels;
}

bool lowercase_then_bytes_less(std::string_view lower_a, std::string_view a, std::string_view lower_b,
                               std::string_view b) {
  // std::string_view compares as unsigned bytes.
  if (lower_a != lower_b) return lower_a < lower_b;
  // Reached when the labels differ at most in case: "Ann" comes before "ann" because 'A' is the
  // smaller byte.
  return a < b;
}

bool network_order_less(const PeopleRow& a, const PeopleRow& b) {
  if (a.threads != b.threads) return a.threads > b.threads;
  if (a.from_to != b.from_to) return a.from_to > b.from_to;
  if (a.last_seen != b.last_seen) return a.last_seen > b.last_seen;
  // Integer keys keep this a strict ordering for every double. A row without a weight has the key
  // of 0.0, so it ranks above a row whose weight is -0.5.
  if (a.weight_key != b.weight_key) return a.weight_key > b.weight_key;
  return lowercase_then_bytes_less(a.lower_label, a.label, b.lower_label, b.label);
}

void sort_network_rows(std::span<PeopleRow> rows) { std::stable_sort(rows.begin(), rows.end(), network_order_less); }

void sort_rows_by_label(std::span<PeopleRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const PeopleRow& a, const PeopleRow& b) {
    return lowercase_then_bytes_less(a.lower_label, a.label, b.lower_label, b.label);
  });
}

std::vector<PeopleRow> people_listing(const d2::ServedView& view, bool all) {
  std::vector<PeopleRow> network;
  std::vector<PeopleRow> rest;
  for (const d2::SurfaceIdentity& identity : view.identities) {
    // Tested before the split, so `all` does not bring an adopted identity back.
    if (!identity.adopted_by.empty()) continue;
    // An automated correspondent goes with the rest, so it appears under `all` alone, although its
    // network cell still reads "yes" or "added".
    const bool in_network = identity.correspondence.correspondent && !identity.automated;
    if (in_network) {
      network.push_back(people_row(identity));
    } else if (all) {
      rest.push_back(people_row(identity));
    }
  }
  if (!network.empty()) {
    const RelatednessWeights weights(view);
    // The keys must be in place before the sort, which reads `weight_key` and does not look
    // weights up itself.
    for (PeopleRow& row : network) row.weight_key = total_order_key(weights.weight_of(row.id).value_or(0.0));
    sort_network_rows(network);
  }
  sort_rows_by_label(rest);
  network.reserve(network.size() + rest.size());
  std::move(rest.begin(), rest.end(), std::back_inserter(network));
  return network;
}

std::vector<TableRow> people_table_rows(std::span<const PeopleRow> rows, const OrganisationLabels& organisations,
                                        bool all) {
  std::vector<TableRow> table;
  table.reserve(rows.size());
  for (const PeopleRow& row : rows) {
    TableRow cells;
    cells.reserve(all ? 10 : 9);
    cells.emplace_back(row.slug);
    cells.emplace_back(row.label);
    cells.emplace_back(row.kind);
    cells.emplace_back(people_yes(row.user));
    if (all) cells.emplace_back(people_network_cell(row));
    cells.push_back(std::to_string(row.threads));
    cells.push_back(std::to_string(row.mails));
    cells.emplace_back(people_date_part(row.last_seen));
    cells.emplace_back(people_yes(row.automated));
    // Looked up by slug, so an organisation that lists a member under some other text leaves this
    // cell blank.
    const auto organisation = organisations.find(row.slug);
    cells.emplace_back(organisation == organisations.end() ? std::string_view() : organisation->second);
    table.push_back(std::move(cells));
  }
  return table;
}

d2::ServedParts people_listing_parts() { return {d2::ServedPart::people, d2::ServedPart::network}; }

void print_people(Output& output, const d2::ServedView& view, bool all, bool json, std::size_t width) {
  const std::vector<PeopleRow> rows = people_listing(view, all);
  if (json) {
    boost::json::array listed;
    listed.reserve(rows.size());
    // The records follow the table's order, and an empty listing prints an empty array rather than
    // a sentence.
    for (const PeopleRow& row : rows) listed.emplace_back(d2::surface_json(*row.identity));
    print_json(output, listed);
    return;
  }
  if (rows.empty()) {
    output.out(all ? kNoContacts : kNoNetwork);
    return;
  }
  std::vector<std::string_view> headers{"slug", "label", "kind", "user"};
  // The extra header must sit where `people_table_rows` puts the network cell, between user and
  // threads, or the columns after it shift.
  if (all) headers.emplace_back("network");
  for (std::string_view header : {"threads", "mails", "last seen", "service", "org"}) headers.push_back(header);
  print_table(output, headers, people_table_rows(rows, organisation_labels(view), all), width);
}

}  // namespace zelto::cli
