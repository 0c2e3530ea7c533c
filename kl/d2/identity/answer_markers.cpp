/*
 * Applies one model answer about identities to the in-memory marker index, then hands the index to
 * mint_identity_markers. Marker items go first and merge items second, each in a sorted order,
 * because every item is judged against the index as earlier items left it. A marker must have its
 * quote grounded in the cited mail before it is resolved, and it then joins a standing marker,
 * becomes a new one or is refused. Merges are queued in the index as pending merges or as
 * suggestions, and those touching the owner's addresses go to the suggestions. A refusal is
 * recorded and the run goes on; a refusal that cannot be recorded ends the run before minting.
 */
#include "kl/d2/identity/answer_markers.hpp"

#include <algorithm>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/identity/marker_lookup.hpp"
#include "kl/d2/identity/marker_resolution.hpp"
#include "kl/d2/projects/key_builders.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/text_ops.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

// A member that is absent and one that holds something other than an array look the same to
// callers: both give no value, so a malformed list is passed over without a refusal.
std::optional<js::ArrayView> member_array(js::ObjectView object, std::string_view key) {
  js::ValueView value = object.if_contains(key);
  if (value == nullptr) return std::nullopt;
  return value->if_array();
}

std::string ground_failure_text(const GroundFailure& failure) {
  // The text starts in the middle of a parenthesis that the caller must open. Appended to
  // "ungrounded (", it gives "ungrounded (word): message".
  return std::string(ground_failure_word(failure.kind)) + "): " + failure.message;
}

/// What every step of one apply writes its refusals with.
struct Refusals {
  // The members refer to the caller's objects, so a Refusals must not outlive the apply call that
  // built it.
  core::KlRuntime& runtime;
  std::string_view intent_id;
  std::string_view worker_provider;
  /// The owner's addresses, canonical: a model merge that touches them is only offered.
  const core::OrderedTextSet& owner_handles;

  // Success here means the refusal was written, not that the item was accepted. A caller that
  // returns this step directly therefore drops its item and lets the loop go on to the next one;
  // only a failed write comes back as an error.
  MarkerStep record(std::string subject, AbstentionReason reason, std::string detail, bool with_retry) const {
    Abstention abstention{AbstentionStage::recognition, reason, std::move(subject), std::move(detail),
                          std::string(worker_provider), std::nullopt};
    if (auto recorded = record_abstention(runtime, intent_id, abstention, with_retry); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    return {};
  }
};

/// A handle or alias passes when its text stands in its quote and that quote, when it is
/// not the marker's own, is itself found in the cited mail.
bool mention_item_grounded(const MentionItem& item, std::string_view marker_quote, GroundingTexts& source_texts,
                           std::string_view cited_ref, MarkerIndex& index) {
  // This cheap check needs no mail text: the item must appear in its own quote before that quote
  // is looked up in the mail.
  if (!ground_in_text(item.quote, item.text)) return false;
  // The marker's own quote was grounded before any handle or alias is examined, so it needs no
  // second lookup, and a folded match of it is not counted again for each item.
  if (item.quote == marker_quote) return true;
  auto grounded = source_texts.ground(cited_ref, item.quote);
  if (!grounded) return false;
  if (grounded->folded) ++index.folded_quotes;
  return true;
}

/// Whether the marker holds one of the owner's addresses (the set holds canonical forms).
bool holds_owner_handle(const MarkerRecord& marker, const core::OrderedTextSet& owner_handles) {
  if (owner_handles.empty()) return false;
  for (const std::string& handle : marker.handles.texts()) {
    std::optional<std::string> address = canonical_address(handle);
    // A handle with no canonical form is compared as it stands, so it can still match an entry of
    // the set that has the same text.
    if (owner_handles.contains(address ? *address : handle)) return true;
  }
  return false;
}

std::string merge_rationale(std::string_view evidence, std::string_view quote) {
  // The excerpt is cut to kMergeExcerptUnits for the rationale only; the pending merge or
  // suggestion carries the full quote separately.
  return "model (" + std::string(evidence) + "): " + quoted_text(utf16_slice_text(quote, kMergeExcerptUnits));
}

/// One answer marker read from its object.
struct AnswerMarker {
  std::string label;
  EntityKind entity_kind = EntityKind::other;
  std::string cited_ref;
  std::string quote;
  std::optional<js::ArrayView> handles;
  std::optional<js::ArrayView> aliases;
  // The slug the answer says this mention belongs to, trimmed. It stays unset when the member is
  // missing, is not a string or is blank, so later code need not test for empty text.
  std::optional<std::string> same_as;
};

AnswerMarker read_answer_marker(js::ObjectView item) {
  AnswerMarker marker;
  marker.label = core::fsl::row_field_trimmed_text(item, "label");
  marker.entity_kind = entity_kind_from_text(core::fsl::row_field_text(item, "entity_kind"));
  // The reference and the quote are read without the trimming the label gets, so grounding sees
  // them as the answer gave them.
  marker.cited_ref = core::fsl::row_field_text(item, "cited_ref");
  marker.quote = core::fsl::row_field_text(item, "quote");
  marker.handles = member_array(item, "handles");
  marker.aliases = member_array(item, "aliases");
  if (js::ValueView same_as = item.if_contains("same_as"); same_as != nullptr && same_as->is_string()) {
    std::string_view trimmed = js::js_trim(same_as->get_string());
    if (!trimmed.empty()) marker.same_as = std::string(trimmed);
  }
  return marker;
}

/// The marker's handles or aliases (`word` says which) that are grounded, in their
/// order; each one that is not leaves a refusal. With `drop_own_label`, an item that
/// repeats the marker's label is no variant and is dropped before it is grounded.
std::expected<std::vector<MentionItem>, core::GateError> grounded_mention_items(
    const Refusals& refusals, std::string_view word, std::optional<js::ArrayView> items, const AnswerMarker& marker,
    GroundingTexts& source_texts, MarkerIndex& index, bool drop_own_label) {
  std::vector<MentionItem> grounded;
  if (!items) return grounded;
  for (js::ValueView element : *items) {
    // An item without a quote of its own takes the marker's quote here, which lets it pass later
    // without another search of the mail.
    std::optional<MentionItem> item = parse_mention_item(element, marker.quote);
    // Elements that hold no usable text are skipped silently; a refusal is kept for items that
    // named something and failed grounding.
    if (!item || (drop_own_label && item->text == marker.label)) continue;
    if (!mention_item_grounded(*item, marker.quote, source_texts, marker.cited_ref, index)) {
      if (auto step = refusals.record(std::string(word) + ":" + marker.label, AbstentionReason::ungrounded,
                                      std::string(word) + " " + quoted_text(item->text) + " for " +
                                          quoted_text(marker.label) + " is not inside a quote from the cited mail",
                                      false);
          !step) {
        return std::unexpected(std::move(step.error()));
      }
      continue;
    }
    grounded.push_back(std::move(*item));
  }
  return grounded;
}

// Takes one mention through grounding, resolution, joining or minting, and last its same_as claim.
// Every refusal that rejects the whole mention returns before a marker in the index is changed, so
// a rejected mention leaves no partial record and does not enter `named`.
MarkerStep apply_answer_marker(const Refusals& refusals, MarkerIndex& index, const IdentityAddressEvidence& evidence,
                               GroundingTexts& source_texts, const core::OrderedTextSet& known,
                               js::ObjectView item, core::OrderedTextSet& named) {
  const AnswerMarker marker = read_answer_marker(item);
  // A label without a letter or digit has no slug; it is skipped like an empty one, as
  // a marker under the empty slug would stand for every such label at once.
  if (marker.label.empty() || marker_slug(marker.label).empty()) return {};

  // This must come before the handles and aliases are read, since mention_item_grounded accepts
  // the marker's quote without checking it.
  auto grounded = source_texts.ground(marker.cited_ref, marker.quote);
  if (!grounded) {
    // This is the one refusal in these functions recorded with the retry flag set; the others pass
    // false.
    return refusals.record(marker.label, AbstentionReason::ungrounded,
                           "identity " + quoted_text(marker.label) + " cited ref=" + marker.cited_ref +
                               " ungrounded (" + ground_failure_text(grounded.error()),
                           true);
  }
  if (grounded->folded) ++index.folded_quotes;

  auto handle_items = grounded_mention_items(refusals, "handle", marker.handles, marker, source_texts, index, false);
  if (!handle_items) return std::unexpected(std::move(handle_items.error()));
  std::vector<std::string> handles;
  for (const MentionItem& handle : *handle_items) {
    // Handles are kept in canonical form so that they compare with addresses from other mails. A
    // grounded handle that has no canonical address is dropped without a refusal.
    if (std::optional<std::string> address = canonical_address(handle.text)) handles.push_back(std::move(*address));
  }

  auto alias_items = grounded_mention_items(refusals, "alias", marker.aliases, marker, source_texts, index, true);
  if (!alias_items) return std::unexpected(std::move(alias_items.error()));
  std::vector<MentionItem> aliases = std::move(*alias_items);

  // The candidate starts without a same_as, which is filled in below only if the claim passes its
  // checks. Its handles are what candidate_handles returns for this label, and these, not the
  // local list, reach the marker.
  MarkerCandidate candidate{marker.label, candidate_handles(evidence, marker.label, handles), std::nullopt,
                            marker.entity_kind};
  std::optional<std::string> same_as_target;
  if (marker.same_as) {
    // The slug is checked against KNOWN as the answer wrote it, and only then followed through
    // standing merges. A slug that was folded into another is thus accepted if KNOWN lists it, and
    // leads to the marker that kept it.
    if (!known.contains(*marker.same_as)) {
      if (auto step = refusals.record("same_as:" + marker.label, AbstentionReason::ungrounded,
                                      "same_as " + quoted_text(*marker.same_as) +
                                          " was not in KNOWN; read as a new name",
                                      false);
          !step) {
        return step;
      }
    } else {
      same_as_target = vocab_canonical(index.merges, *marker.same_as);
      // Joining the owner's marker on the model's word alone would give the mention's
      // addresses (from mail anyone can write) to the owner; the mention then resolves by
      // its own handles and name, and the same_as below is only offered to the owner.
      const MarkerRecord* target = index.markers.find(*same_as_target);
      if (target == nullptr || !holds_owner_handle(*target, refusals.owner_handles)) candidate.same_as = marker.same_as;
    }
  }

  // There are four outcomes: a kind collision or a handle split refuses the mention, an adopt
  // verdict names the marker to join, and anything else falls through to the label's own slug.
  const MarkerResolution resolution = resolve_marker(candidate, index, index.merges, known, &evidence);
  if (const auto* collision = std::get_if<KindCollision>(&resolution)) {
    return refusals.record(collision->slug, AbstentionReason::malformed_output,
                           "kind-collision: " + quoted_text(marker.label) + " arrived as entity_kind " +
                               quoted_text(entity_kind_text(marker.entity_kind)) + " and the standing marker on slug " +
                               quoted_text(collision->slug) + " is " +
                               quoted_text(entity_kind_text(collision->standing_kind)) + "; one slug cannot hold both",
                           false);
  }
  if (const auto* split = std::get_if<HandleSplit>(&resolution)) {
    return refusals.record(marker.label, AbstentionReason::malformed_output,
                           "handle-split: " + quoted_text(marker.label) + " carries addresses held by " +
                               joined_texts(split->slugs, " and ") +
                               "; one mention cannot join two entries, so it joined neither",
                           false);
  }

  std::string slug;
  if (const auto* adopt = std::get_if<AdoptMarker>(&resolution)) {
    slug = adopt->slug;
    MarkerRecord* standing = index.markers.find(slug);
    // An adopt verdict must name a marker that is in the index. A miss is a broken invariant of
    // the program and not bad model output, so it throws where bad output would be recorded as a
    // refusal.
    if (standing == nullptr) throw InternalFault("the verdict named it");
    adopt_into_marker(*standing, candidate, marker.cited_ref, marker.quote, marker_span_of(*grounded));
  } else if (slug = marker_slug(marker.label); MarkerRecord* folded_away = index.markers.find(slug)) {
    // The label's slug is held by a marker merged into one the index lacks: a new record
    // would replace it and lose what it holds, so it takes the mention.
    adopt_into_marker(*folded_away, candidate, marker.cited_ref, marker.quote, marker_span_of(*grounded));
  } else {
    // The slug was already set from the label inside the condition above, and that lookup found no
    // marker, so storing under it replaces nothing.
    MarkerRecord record;
    record.slug = slug;
    record.label = marker.label;
    record.cited_ref = marker.cited_ref;
    record.cited_quote = marker.quote;
    record.refs.insert(marker.cited_ref);
    for (const std::string& handle : candidate.handles) record.handles.insert(handle);
    record.cited_span = marker_span_of(*grounded);
    record.entity_kind = marker.entity_kind;
    // The label is also entered as an alias with its quote. The answer's alias list cannot supply
    // it, because items equal to the label were dropped when that list was grounded.
    add_marker_alias(record, marker.label, marker.cited_ref, marker.quote, marker.cited_ref);
    index.markers.put(slug, std::move(record));
  }

  named.insert(slug);
  // Adopted, folded-away and new markers meet here; the lookup by slug gives the steps below one
  // pointer to the stored record, whichever branch ran.
  MarkerRecord* joined_marker = index.markers.find(slug);
  if (joined_marker == nullptr) throw InternalFault("the marker was just joined or minted");
  for (const MentionItem& alias : aliases) {
    // An alias that the address evidence does not allow beside this label is left out silently.
    // Taking it would put another person's name on this marker.
    if (!shared_names_allow(&evidence, marker.label, alias.text)) continue;
    add_marker_alias(*joined_marker, alias.text, marker.cited_ref, alias.quote, marker.cited_ref);
  }
  // Noted once the aliases are in, and for joined and new markers alike.
  note_marker_changed(index, slug);

  // If resolution already joined the target, the slugs are equal and nothing is left to merge. For
  // an owner's target, same_as was withheld from the candidate but the target is still set, so the
  // claim reaches this point and is offered.
  if (same_as_target && *same_as_target != slug) {
    const MarkerRecord* target = index.markers.find(*same_as_target);
    // A target of another kind, or one whose label the shared-address evidence keeps apart, ends
    // the claim without a refusal; the mention itself stays applied.
    if (target != nullptr && target->entity_kind == marker.entity_kind &&
        shared_names_allow(&evidence, marker.label, target->label)) {
      // The counts include this mention, whose reference is already on the joined marker. The side
      // with more references keeps: 3 against 1 keeps the 3. On a tie the slug that sorts first
      // keeps, so "ann" and "bob" with 2 each keep "ann", whichever of them was the target.
      const std::size_t slug_refs = joined_marker->refs.size();
      const std::size_t target_refs = target->refs.size();
      const bool slug_keeps =
          slug_refs != target_refs ? slug_refs > target_refs : js::js_less(slug, *same_as_target);
      PendingMerge merge;
      merge.keep = slug_keeps ? slug : *same_as_target;
      merge.fold = slug_keeps ? *same_as_target : slug;
      // The handles quoted here are this mention's grounded addresses, not all those the marker
      // holds, and the list may be empty.
      merge.rationale = "model (same_as " + *same_as_target + ") with handle(s) " + joined_texts(handles, ", ") +
                        " held by " + slug;
      merge.cited_ref = marker.cited_ref;
      merge.cited_quote = marker.quote;
      merge.evidence = MergeEvidence::handle;
      merge.rule = MergeRule::model;
      if (holds_owner_handle(*joined_marker, refusals.owner_handles) ||
          holds_owner_handle(*target, refusals.owner_handles)) {
        // The quote comes from mail, which anyone can write: on the model's word alone a
        // sender could fold their marker into the owner's. The owner decides.
        const MarkerRecord& keep = slug_keeps ? *joined_marker : *target;
        const MarkerRecord& fold = slug_keeps ? *target : *joined_marker;
        index.pending_suggestions.push_back(PendingSuggestion{merge.keep, merge.fold, keep.label, fold.label,
                                                              "handle", std::move(merge.rationale),
                                                              merge.cited_ref, merge.cited_quote});
      } else {
        // The merge is only queued. Later items of this answer still look slugs up through
        // index.merges, which this line does not change.
        index.pending_merges.push_back(std::move(merge));
      }
    }
  }
  return {};
}

/// One merge of the answer read from its object.
struct AnswerMerge {
  std::string keep;
  std::string fold;
  std::string evidence;
  std::string cited_ref;
  std::string quote;
};

// Judges one merge the answer asks for. It reads the markers after the marker pass, so labels and
// handles gained from this same answer count in the checks below.
MarkerStep apply_answer_merge(const Refusals& refusals, MarkerIndex& index, const IdentityAddressEvidence& evidence,
                              GroundingTexts& source_texts, const core::OrderedTextSet& known,
                              js::ObjectView item) {
  const AnswerMerge merge{core::fsl::row_field_trimmed_text(item, "keep"), core::fsl::row_field_trimmed_text(item, "fold"),
                          core::fsl::row_field_trimmed_text(item, "evidence"),
                          core::fsl::row_field_text(item, "cited_ref"), core::fsl::row_field_text(item, "quote")};
  // The folded slug comes first: folding "bob" into "ann" gives the subject "merge:bob:ann".
  const std::string subject = "merge:" + merge.fold + ":" + merge.keep;
  // This compares the slugs as written. Two different slugs that already lead to one marker pass
  // here and are caught after the lookup.
  if (merge.keep == merge.fold) {
    return refusals.record(subject, AbstentionReason::ungrounded,
                           "merge names " + quoted_text(merge.keep) + " on both sides", false);
  }
  // Both sides must be in KNOWN, which this apply does not extend, so a slug first minted from
  // this answer's markers cannot be merged by the same answer unless KNOWN already had it.
  if (!known.contains(merge.keep) || !known.contains(merge.fold)) {
    return refusals.record(subject, AbstentionReason::ungrounded,
                           "merge names a slug outside KNOWN: keep=" + quoted_text(merge.keep) +
                               " fold=" + quoted_text(merge.fold),
                           false);
  }
  auto grounded = source_texts.ground(merge.cited_ref, merge.quote);
  if (!grounded) {
    return refusals.record(subject, AbstentionReason::ungrounded,
                           "merge quote ungrounded (" + ground_failure_text(grounded.error()), false);
  }
  if (grounded->folded) ++index.folded_quotes;

  const std::string keep_slug = vocab_canonical(index.merges, merge.keep);
  const std::string fold_slug = vocab_canonical(index.merges, merge.fold);
  const MarkerRecord* keep = index.markers.find(keep_slug);
  const MarkerRecord* fold = index.markers.find(fold_slug);
  // When both sides resolve to the same record the merge already stands, for example when "bob"
  // was folded into "ann" earlier, so there is nothing to do or to refuse. A slug without a marker
  // in the index ends here too.
  if (keep == nullptr || fold == nullptr || keep == fold) return {};

  if (keep->entity_kind != fold->entity_kind) {
    return refusals.record(subject, AbstentionReason::ungrounded,
                           "merge across kinds (" + std::string(entity_kind_text(keep->entity_kind)) + " vs " +
                               std::string(entity_kind_text(fold->entity_kind)) + ") is a category error",
                           false);
  }
  if (!shared_names_allow(&evidence, keep->label, fold->label)) {
    return refusals.record(subject, AbstentionReason::ungrounded,
                           "Different grounded people share a routing address; it is not identity evidence.", false);
  }

  // A merge that touches the owner's marker is never made on the model's word: it is
  // offered like any other suggestion.
  const bool touches_owner =
      holds_owner_handle(*keep, refusals.owner_handles) || holds_owner_handle(*fold, refusals.owner_handles);
  // Only the exact word "handle" queues a merge; any other evidence text, including different
  // letter case, becomes a suggestion.
  if (merge.evidence == "handle" && !touches_owner) {
    // The direction is the answer's own: unlike a same_as claim, reference counts do not decide
    // which side keeps. The canonical slugs are stored, so a merge naming an already folded slug
    // acts on the marker that kept it.
    index.pending_merges.push_back(PendingMerge{keep_slug, fold_slug, merge_rationale(merge.evidence, merge.quote),
                                                merge.cited_ref, merge.quote, MergeEvidence::handle, MergeRule::model});
    return {};
  }
  // An empty evidence text would leave the suggestion without a basis to show, so it is given the
  // word "unstated".
  const std::string stated = merge.evidence.empty() ? std::string("unstated") : merge.evidence;
  index.pending_suggestions.push_back(PendingSuggestion{keep_slug, fold_slug, keep->label, fold->label, stated,
                                                        merge_rationale(stated, merge.quote), merge.cited_ref,
                                                        merge.quote});
  return {};
}

/// The objects in the UTF-16 order of their keys; objects with equal keys keep their order.
std::vector<js::ObjectView> sorted_by_key(std::vector<KeyedAnswerItem> keyed) {
  // The sort makes the outcome independent of the order in which the model listed differently
  // keyed items. Stability matters for equal keys, which would otherwise come out in an
  // unspecified order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return js::js_less(a.first, b.first); });
  std::vector<js::ObjectView> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, item] : keyed) sorted.push_back(item);
  return sorted;
}

/// The merges' object elements, sorted stably by fold, keep and evidence text.
std::vector<js::ObjectView> sorted_answer_merges(js::ArrayView merges) { return sorted_by_key(merge_item_key(merges)); }

}  // namespace

// Accepts a bare string or an object with "text" and an optional "quote"; any other element, or
// one with blank text, gives no value.
std::optional<MentionItem> parse_mention_item(js::ValueView item, std::string_view marker_quote) {
  if (item.is_string()) {
    std::string_view text = js::js_trim(item.get_string());
    if (text.empty()) return std::nullopt;
    return MentionItem{std::string(text), std::string(marker_quote)};
  }
  if (!item.is_object()) return std::nullopt;
  js::ObjectView object = item.get_object();
  std::string text = core::fsl::row_field_trimmed_text(object, "text");
  if (text.empty()) return std::nullopt;
  js::ValueView quote = object.if_contains("quote");
  // Only a missing or null quote falls back to the marker's. An empty string stays empty, and a
  // value that is not a string is turned into text, so the number 42 becomes "42".
  std::string quote_text = quote != nullptr && !quote->is_null() ? js::js_to_string(*quote) : std::string(marker_quote);
  return MentionItem{std::move(text), std::move(quote_text)};
}

std::vector<js::ObjectView> sorted_answer_markers(js::ArrayView markers) {
  return sorted_by_key(identity_item_key(markers));
}

// The limit n counts UTF-16 code units and not bytes: "é" uses one unit although it takes two
// bytes in UTF-8, and an emoji outside the basic plane uses two.
std::string utf16_slice_text(std::string_view text, std::size_t n) { return js::utf16_slice(text, 0, n); }

MarkerStep apply_markers_and_merges(core::KlRuntime& runtime, MarkerIndex& index, std::string_view worker_provider,
                                    const IdentityAddressEvidence& evidence, GroundingTexts& source_texts,
                                    std::string_view intent_id, const core::OrderedTextSet& known,
                                    const core::OrderedTextSet& owner_handles, const json::object& answer,
                                    core::OrderedTextSet& named) {
  const Refusals refusals{runtime, intent_id, worker_provider, owner_handles};
  if (std::optional<js::ArrayView> markers = member_array(answer, "markers")) {
    // Order matters because a mention can join a marker that an earlier mention of the same answer
    // created or extended.
    for (js::ObjectView item : sorted_answer_markers(*markers)) {
      if (auto step = apply_answer_marker(refusals, index, evidence, source_texts, known, item, named); !step) {
        return step;
      }
    }
  }
  if (std::optional<js::ArrayView> merges = member_array(answer, "merges")) {
    // Merges follow all markers so that the owner check sees every address the markers have just
    // gained; run earlier, it could miss one and queue a merge that should only be offered.
    for (js::ObjectView item : sorted_answer_merges(*merges)) {
      if (auto step = apply_answer_merge(refusals, index, evidence, source_texts, known, item); !step) return step;
    }
  }
  // Reached only when every item was applied, skipped or refused with its refusal recorded. After
  // an error above, the index keeps its changes in memory but they are not minted here.
  return mint_identity_markers(runtime, index, worker_provider);
}

}  // namespace ovik_kl::d2
