/*
 * Turns the lookup tables of one read into short text cards for people, one project and the
 * organisations those people belong to. The thread's mails first settle a focus project, which
 * decides both which of a person's facts are shown and which project card is written. The chosen
 * people then keep their order into the organisation member lists. Person and project cards are
 * built as lists of lines and cut from the end by a shared joiner, so the order in which lines are
 * pushed decides what a long card loses. Lengths are summed along the way and lead to a notice,
 * never to a dropped card.
 */
#include "kl/d2/read/identity_cards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "kl/ai/stderr_line.hpp"
#include "kl/d2/claims/contact_facts.hpp"
#include "kl/d2/commitments/selection_steps.hpp"
#include "kl/d2/read/claims_read_context.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/text_ops.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

/// A card stops taking lines once it is this long.
constexpr std::size_t kCardLineBudget = 400;

using Commitments = std::vector<SharedCommitment>;

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), text) != choices.end();
}

/// Whether a fact of the subject goes on a card drawn for `project` (empty: the thread
/// counts no project). Identity facts always do, commitments never (they have lines of
/// their own); the rest only when the owner acted on them or they are filed under the
/// card's project.
bool card_fact_shown(std::string_view project, const ClaimsReadContext& context, const ClaimEntry& fact) {
  // This test comes first so that a commitment fact stays off the card even when its reference
  // starts with "act:" or it is filed under the focus project; it would otherwise appear twice.
  if (is_one_of(fact.predicate_kind, {"due", "commits-to"})) return false;
  if (is_one_of(fact.predicate_kind, {"represents", "member-of"})) return true;
  if (fact.predicate_kind == "attribute" && fact.attribute_name &&
      is_one_of(*fact.attribute_name, {"owns-and-decides", "title", "email", "phone", "role"}))
    return true;
  if (fact.cited_ref.starts_with("act:")) return true;
  if (project.empty()) return false;
  // A claim with no filing is left out here, the same as one filed under another project.
  const CommitmentProject* filed = context.claim_projects.find(fact.claim_ref);
  return filed != nullptr && filed->slug == project;
}

// The mails' own projects are counted first: mails filed under a, b and b give b. The wider
// threads are looked at only when not one of the given mails has a project.
std::optional<std::string> focus_project(const ClaimsReadContext& context, std::span<const std::string> mail_refs) {
  core::OrderedTextMap<std::uint64_t> counts;
  for (const std::string& ref : mail_refs)
    if (const std::string* project = context.ref_project.find(ref)) ++counts.slot(*project);
  if (counts.empty()) {
    for (const std::string& ref : mail_refs) {
      const std::string* thread = context.ref_thread.find(ref);
      if (thread == nullptr) continue;
      const std::vector<std::string>* refs = context.thread_refs.find(*thread);
      if (refs == nullptr) continue;
      // The whole thread is counted again for each given mail in it, so a thread with two of the
      // given mails weighs twice as much as one with a single mail.
      for (const std::string& thread_ref : *refs)
        if (const std::string* project = context.ref_project.find(thread_ref)) ++counts.slot(*project);
    }
  }
  std::optional<std::string> focus = most_frequent_key(counts);
  if (focus && focus->empty()) return std::nullopt;
  return focus;
}

/// The known identities, owners of the thread's header addresses first.
std::vector<std::string> card_people(const ClaimsReadContext& context, std::span<const std::string> addresses,
                                     std::span<const std::string> known_slugs) {
  // The slugs are resolved before the addresses are walked, because an address owner is admitted
  // by comparing it with the resolved identities. The vector keeps the KNOWN order for the second
  // pass.
  std::vector<std::string> resolved_known;
  resolved_known.reserve(known_slugs.size());
  core::OrderedTextSet known;
  for (const std::string& slug : known_slugs) {
    resolved_known.push_back(context.resolve(slug));
    known.insert(resolved_known.back());
  }
  core::OrderedTextSet seen;
  std::vector<std::string> people;
  for (const std::string& address : addresses) {
    std::optional<std::string> canonical = canonical_address(address);
    if (!canonical) continue;
    if (const std::string* owner = context.address_owner.find(*canonical)) {
      append_allowed_once(known, seen, people, *owner);
    }
  }
  // Adds the known identities that own none of the header addresses, after those that do.
  for (const std::string& slug : resolved_known) append_allowed_once(known, seen, people, slug);
  return people;
}

/// Owner-held facts first, then the latest asserted, then by value.
void sort_facts(std::vector<const ClaimEntry*>& facts, const ClaimsReadContext& context) {
  // The holder is resolved first, so a fact held under a slug since merged into an owner identity
  // still counts as the owner's.
  auto owner_held = [&](const ClaimEntry* fact) {
    return context.owner_identities.contains(context.resolve(fact->holder));
  };
  std::stable_sort(facts.begin(), facts.end(), [&](const ClaimEntry* a, const ClaimEntry* b) {
    const bool owner_a = owner_held(a);
    const bool owner_b = owner_held(b);
    if (owner_a != owner_b) return owner_a;
    const std::string_view asserted_a = a->asserted_at ? std::string_view(*a->asserted_at) : std::string_view();
    const std::string_view asserted_b = b->asserted_at ? std::string_view(*b->asserted_at) : std::string_view();
    // The order is reversed to put the latest first; a fact without an assertion time compares as
    // the empty text and so comes after the dated ones. Facts equal in all three respects keep
    // their earlier order.
    if (const auto order = js::js_compare_strings(asserted_a, asserted_b); order != 0) return order > 0;
    return js::js_less(a->value, b->value);
  });
}

// The temporal text is used as it was written: "Friday" gives ", by Friday", and a missing or
// empty one adds nothing to the line.
std::string by_part(const Commitment& commitment) {
  if (!commitment.raw_temporal || commitment.raw_temporal->empty()) return {};
  return ", by " + *commitment.raw_temporal;
}

/// A party as a project card names it: the first word of its label when it is a known
/// identity, the whole label otherwise.
std::string party_name(const CommitmentParty& party) {
  if (party.slug && !party.slug->empty()) return collect_list(party.label);
  return party.label;
}

/// The first word of the identity's label (its slug when it has none).
std::string identity_first_word(const ClaimsReadContext& context, const std::string& slug) {
  const std::string* label = context.labels.find(slug);
  return collect_list(label != nullptr && !label->empty() ? *label : slug);
}

std::string person_card(const ClaimsReadContext& context, std::string_view focus, const std::string& person) {
  // The groups hold pointers into the context's facts, which stay in place because the context is
  // only read while the card is built.
  std::array<std::vector<const ClaimEntry*>, 4> groups;  // owns, titles, memberships, others
  enum { owns, titles, memberships, others };
  if (const std::vector<ClaimEntry>* facts = context.subject_facts.find(person)) {
    for (const ClaimEntry& fact : *facts) {
      if (!card_fact_shown(focus, context, fact)) continue;
      const bool attribute = fact.predicate_kind == "attribute" && fact.attribute_name.has_value();
      if (attribute && *fact.attribute_name == "owns-and-decides") {
        groups[owns].push_back(&fact);
      } else if (attribute && *fact.attribute_name == "title") {
        groups[titles].push_back(&fact);
      } else if (fact.predicate_kind == "member-of") {
        groups[memberships].push_back(&fact);
      } else {
        groups[others].push_back(&fact);
      }
    }
  }
  // Sorting works within a group, so a recent title never moves ahead of an older ownership fact.
  for (auto& group : groups) sort_facts(group, context);

  // The lines go from ownership, titles and memberships through commitments to the remaining
  // facts. As the joiner cuts from the end, the remaining facts are the first to be lost on a long
  // card.
  std::vector<std::string> lines;
  for (const ClaimEntry* fact : groups[owns]) lines.push_back("owns and decides: " + fact->value);
  for (const ClaimEntry* fact : groups[titles]) lines.push_back("title: " + fact->value);
  for (const ClaimEntry* fact : groups[memberships]) lines.push_back("at " + fact->value);
  if (const Commitments* commitments = context.party_commitments.find(person)) {
    for (const SharedCommitment& commitment : *commitments) {
      // Someone who is both committer and counterpart gets the "owes" wording. A line reads, for
      // example, "owes Ann: send the draft, by Friday", or "is owed by Ann: ..." when the person
      // is the counterpart.
      const bool owes = commitment->committer.slug && *commitment->committer.slug == person;
      std::string line = owes ? "owes " + commitment->to.label : "is owed by " + commitment->committer.label;
      lines.push_back(line + ": " + commitment->title + by_part(*commitment));
    }
  }
  for (const ClaimEntry* fact : groups[others]) {
    // Falls back to the predicate kind, so that a fact without an attribute name, such as a
    // "represents" claim, still gets a heading before its value.
    const std::string& name =
        fact->attribute_name && !fact->attribute_name->empty() ? *fact->attribute_name : fact->predicate_kind;
    lines.push_back(name + ": " + fact->value);
  }
  return join_card_lines(lines);
}

std::string project_card(const ClaimsReadContext& context, const std::string& focus) {
  std::vector<std::string> people;
  if (const std::vector<std::string>* slugs = context.project_people.find(focus)) people = *slugs;
  // Sorted while the entries are still slugs; the names put in their place afterwards follow slug
  // order, which need not be alphabetical by name.
  std::stable_sort(people.begin(), people.end(), js::js_less);
  for (std::string& slug : people) slug = identity_first_word(context, slug);
  const std::string* stored_label = context.project_labels.find(focus);
  const std::string& label = stored_label != nullptr ? *stored_label : focus;

  std::vector<std::string> lines;
  // The label line comes first, and the joiner always takes the first line, so the project's name
  // and people stay on the card however many commitments follow.
  lines.push_back(people.empty() ? label : label + ": " + joined_texts(people, ", "));
  if (const Commitments* commitments = context.project_commitments.find(focus)) {
    for (const SharedCommitment& commitment : *commitments) {
      lines.push_back(party_name(commitment->committer) + " owes " + party_name(commitment->to) + ": " +
                      commitment->title + by_part(*commitment));
    }
  }
  return join_card_lines(lines);
}

/// Organisation slug -> the people (in card order) who are members of it, for every
/// organisation that has a label of its own.
core::OrderedTextMap<std::vector<std::string>> organisation_members(const ClaimsReadContext& context,
                                                                    std::span<const std::string> people) {
  // Reads the subject's full facts, not those filtered for the card, so a membership counts
  // whatever the focus project is.
  core::OrderedTextMap<std::vector<std::string>> members;
  for (const std::string& person : people) {
    const std::vector<ClaimEntry>* facts = context.subject_facts.find(person);
    if (facts == nullptr) continue;
    for (const ClaimEntry& fact : *facts) {
      if (fact.predicate_kind != "member-of") continue;
      // The claim's own object slug is preferred; without one, a slug is made from the value's
      // text.
      const std::string named =
          fact.object_slug && !fact.object_slug->empty() ? *fact.object_slug : marker_slug(fact.value);
      // Resolving brings merged organisations under one key, so their members land in one list.
      const std::string organisation = context.resolve(named);
      if (organisation.empty() || !context.labels.contains(organisation)) continue;
      std::vector<std::string>& list = members.slot(organisation);
      // Two membership claims can lead to the same organisation, and the person is still listed
      // once.
      if (std::find(list.begin(), list.end(), person) == list.end()) list.push_back(person);
    }
  }
  return members;
}

}  // namespace

// The length is tested before a line is added, not after. Lines of 390, 50 and 20 units give 390,
// then 390 + 2 + 50 = 442, and the third is left out because 442 has reached the budget.
std::string join_card_lines(std::span<const std::string> lines) {
  std::string card;
  std::size_t length = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      if (length >= kCardLineBudget) break;
      card += "; ";
      length += 2;
    }
    card += lines[i];
    // Counted apart from the string's own size, which is in bytes and would cut text outside ASCII
    // too early.
    length += js::utf16_length(lines[i]);
  }
  return card;
}

// Sorting by key first makes the result independent of insertion order: with b at 2, a at 2 and c
// at 1, a takes the lead and b's equal count does not displace it.
std::optional<std::string> most_frequent_key(const core::OrderedTextMap<std::uint64_t>& counts) {
  std::vector<const core::OrderedTextMap<std::uint64_t>::Entry*> entries;
  entries.reserve(counts.size());
  for (const auto& entry : counts.entries()) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return js::js_less(a->first, b->first); });
  // A key takes the lead only with a strictly higher count than the best so far, which
  // starts at 0: a map of zero counts has no winner.
  const core::OrderedTextMap<std::uint64_t>::Entry* best = nullptr;
  std::uint64_t best_count = 0;
  for (const auto* entry : entries) {
    if (entry->second > best_count) {
      best = entry;
      best_count = entry->second;
    }
  }
  // An empty key that wins gives no answer at all, and the runner-up is not promoted: 3 for the
  // empty key and 2 for a yields none.
  if (best == nullptr || best->first.empty()) return std::nullopt;
  return best->first;
}

IdentityCards identity_cards(const ClaimsReadContext& context, std::span<const std::string> mail_refs,
                             std::span<const std::string> addresses, std::span<const std::string> known_slugs,
                             const CardNotice& notice) {
  IdentityCards cards;
  const std::optional<std::string> focus = focus_project(context, mail_refs);
  const std::vector<std::string> people = card_people(context, addresses, known_slugs);

  for (const std::string& person : people) {
    // Without a focus project the empty text is passed, which limits the card to identity facts,
    // facts with an "act:" reference and commitments.
    std::string card = person_card(context, focus.value_or(""), person);
    if (card.empty()) continue;
    // The length has to be taken before the card is moved into the map.
    cards.total += js::utf16_length(card);
    cards.people.put(person, std::move(card));
  }

  if (focus) {
    std::string card = project_card(context, *focus);
    if (!card.empty()) {
      cards.total += js::utf16_length(card);
      cards.related.push_back(RelatedCard{*focus, std::move(card), RelatedCardKind::project});
    }
  }

  // Built from all chosen people, including those whose own card came out empty.
  const core::OrderedTextMap<std::vector<std::string>> members = organisation_members(context, people);
  std::vector<std::string> organisations = first_texts(members.entries());
  std::stable_sort(organisations.begin(), organisations.end(), js::js_less);
  for (CardLine& line : card_line(organisations, context.labels, members)) {
    // A single line is always taken whole, so an organisation card can be longer than the line
    // budget.
    std::string card = join_card_lines(std::span<const std::string>(&line.text, 1));
    cards.total += js::utf16_length(card);
    cards.related.push_back(RelatedCard{std::move(line.key), std::move(card), RelatedCardKind::organisation});
  }

  // A total of exactly 3000 stays silent. The notice is sent after all cards are stored and
  // changes none of them.
  if (cards.total > kCardTotalNotice) {
    const std::string line = fmt::format("d2 cards: {} chars over {} \u2014 {} people, {} related; every card goes",
                                         cards.total, kCardTotalNotice, cards.people.size(), cards.related.size());
    if (notice) {
      notice(line);
    } else {
      ai::write_progress_note(line);
    }
  }
  return cards;
}

}  // namespace ovik_kl::d2
