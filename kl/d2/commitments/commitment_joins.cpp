/*
 * Builds the new and standing lines a judge compares for one batch of mails, then turns its answer
 * into ledger rows. joins_inputs gathers the lines and lookup maps, and apply_joins_answer checks
 * each element of the answer against those same maps. Joins go first, in mail order, and each
 * reads the ledger afresh because an earlier one may have moved its claim. Contradictions follow
 * and are handed on as one group of tensions. A refused element is recorded and skipped; a failed
 * write ends the call, and nothing here undoes the rows already appended.
 */
#include "kl/d2/commitments/commitment_joins.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/json/array.hpp>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/commitments/commitment_ids.hpp"
#include "kl/d2/commitments/selection_steps.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/key_selections.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/d2/text/vocab_fold.hpp"
#include "kl/js/json.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;
namespace fsl = core::fsl;

/// The schema version a rewritten claim keeps when its old row names none usable.
constexpr std::uint64_t kFallbackClaimVersion = 5;

// The label is only for display in the judge's lines; the checks on its answer compare committer
// slugs.
std::string committer_label(const MarkerIndex* markers, const std::string& committer) {
  if (markers == nullptr) return committer;
  const MarkerRecord* marker = markers->markers.find(vocab_canonical(markers->merges, committer));
  return marker != nullptr ? marker->label : committer;
}

// An element of the answer that is no object reads every field as empty.
js::ObjectView element_fields(js::ValueView element) {
  // Static because the returned view still refers to this object after the function has ended.
  static const json::object kNoFields;
  return element.is_object() ? element.get_object() : js::ObjectView(kNoFields);
}

std::string or_none(const std::string& text) { return text.empty() ? std::string("(none)") : text; }

// The commitment row a claim's newest ledger row belongs to: its `attributes.row` when
// set, else the row its committer, value and counterparty derive.
std::optional<std::string> current_row_of(const fsl::FslIndex& index, std::string_view claim_key,
                                          const VocabFold& merges) {
  // The last row of a key is its newest. The id is computed from that row each time, so a claim
  // that was just rewritten reports the row it was moved to.
  std::span<const fsl::SharedRow> rows = index.rows_for_key(claim_key);
  if (rows.empty()) return std::nullopt;
  return commitment_group_id(*rows.back(), [&](std::string_view slug) { return vocab_canonical(merges, slug); });
}

struct CheckFailure {
  std::string_view code;
  std::string message;
};

// Returns the first rule the element breaks, or nothing when it may be applied. The order matters:
// the later checks read the claim and the row's committer, which the first two have shown to
// exist. Joins and contradictions both pass through here.
std::optional<CheckFailure> check_element(const JoinsInputs& inputs, const std::string& claim,
                                          const std::string& row) {
  const WrittenClaim* stated = inputs.new_claims.find(claim);
  if (stated == nullptr)
    return CheckFailure{"unknown-claim", "the judge named claim " + or_none(claim) + ", which this thread did not state"};
  const std::string named = "a " + stated->predicate_kind + " on \"" + stated->subject_label + "\" named row " + or_none(row);
  const std::string* committer = inputs.standing_committers.find(row);
  if (committer == nullptr) return CheckFailure{"row-not-offered", named + "; the claim keeps its own row"};
  if (stated->subject_slug != *committer)
    return CheckFailure{"row-committer-differs", named + "; the claim keeps its own row"};
  // Only rows stated by a mail of this batch have a position; a row from outside it skips the
  // order check. With the row at position 1, a claim from mail 1 or 0 is refused and one from mail
  // 2 passes. A claim whose mail has no position cannot be shown to be later, so it is refused
  // too.
  if (const std::size_t* row_position = inputs.row_positions.find(row)) {
    const std::size_t* claim_position = inputs.mail_positions.find(stated->cited_ref);
    if (claim_position == nullptr || *claim_position <= *row_position)
      return CheckFailure{"row-not-earlier", named + " of its own or a later mail; the claim keeps its own row"};
  }
  return std::nullopt;
}

// Success here means the refusal was recorded, so the caller goes on with the next element. An
// error means that recording it failed.
std::expected<void, core::GateError> refuse(core::KlRuntime& runtime, std::string_view worker_provider,
                                            std::string_view intent_id, const std::string& row,
                                            const CheckFailure& failure) {
  Abstention abstention{.stage = AbstentionStage::recognition,
                        .reason = AbstentionReason::malformed_output,
                        .subject = "row:" + or_none(row),
                        .detail = std::string(failure.code) + ": " + failure.message,
                        .worker_provider = std::string(worker_provider),
                        .count = std::nullopt};
  auto recorded = record_abstention(runtime, intent_id, abstention, false);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return {};
}

// Unknown claims and unknown mails give -1 and so sort ahead of position 0. They stay in the list,
// so the checks can still refuse them with a reason.
std::ptrdiff_t claim_mail_position(const JoinsInputs& inputs, js::ValueView element) {
  const WrittenClaim* stated = inputs.new_claims.find(fsl::row_field_trimmed_text(element_fields(element), "claim"));
  if (stated == nullptr) return -1;
  const std::size_t* position = inputs.mail_positions.find(stated->cited_ref);
  return position == nullptr ? -1 : static_cast<std::ptrdiff_t>(*position);
}

std::optional<js::ArrayView> array_field(js::ObjectView answer, std::string_view field) {
  js::ValueView value = answer.if_contains(field);
  if (value != nullptr && value->is_array()) return value->get_array();
  return std::nullopt;
}

}  // namespace

std::expected<bool, core::GateError> write_claim_join_row(core::KlRuntime& runtime, std::string_view intent_id,
                                                          std::string_view claim_key, std::string_view row) {
  std::span<const fsl::SharedRow> rows = runtime.log->index().rows_for_key(claim_key);
  if (rows.empty()) return false;
  fsl::RowView old = *rows.back();
  json::object payload;
  for (const auto& member : old) {
    // Members with a leading underscore are left behind; of these only `_version` is read again
    // below, and it goes on the draft instead of into the payload.
    if (member.key().starts_with("_")) continue;
    payload.emplace(member.key(), member.value().to_json());
  }
  json::object attributes;
  if (js::ValueView held = old.if_contains("attributes"); held != nullptr && held->is_object())
    attributes = held->get_object().to_json();
  attributes["row"] = row;
  // Assigning to a key that was copied above keeps its place in the payload; when the old row had
  // no attributes, the member is added at the end.
  payload["attributes"] = std::move(attributes);

  std::uint64_t version = kFallbackClaimVersion;
  if (js::ValueView held = old.if_contains("_version"); held != nullptr) {
    // Up to 2^53 a double holds each whole number exactly, so a larger stated version is not
    // trusted and the fallback stays.
    if (std::optional<std::uint64_t> stated = js::as_non_negative_integer(*held);
        stated && *stated <= (std::uint64_t{1} << 53))
      version = *stated;
  }
  // Appended even when it carries the same projection version, since the content moved.
  RowDraft draft(std::string(claim_key), "entity-claim", std::string(intent_id), fsl::Epistemic::inferred);
  draft.version = version;
  draft.force = true;
  draft.with_fields(std::move(payload));
  if (auto written = write_derived_row(runtime, std::move(draft)); !written)
    return std::unexpected(std::move(written.error()));
  return true;
}

std::optional<JoinsInputs> joins_inputs(core::KlRuntime& runtime, const JoinsRequest& request) {
  std::vector<const WrittenClaim*> stated =
      commitment_claim_records(request.written_claims);
  if (stated.empty()) return std::nullopt;

  const VocabFold merges = load_identity_merges(*runtime.log);
  JoinsInputs inputs;
  core::OrderedTextSet people;
  for (const WrittenClaim* claim : stated) people.insert(claim->subject_slug);
  // A ref listed twice keeps its first index, so later order checks use the earliest place of the
  // mail.
  for (std::size_t i = 0; i < request.batch_refs.size(); ++i)
    if (!inputs.mail_positions.contains(request.batch_refs[i])) inputs.mail_positions.put(request.batch_refs[i], i);

  // A committer who commits in two or more different mails of the batch may continue,
  // in a later mail, a row of the first of them; every other mail of the batch is left
  // out of the standing view.
  core::OrderedTextMap<std::vector<std::size_t>> positions_by_subject;
  for (const WrittenClaim* claim : stated) {
    if (const std::size_t* position = inputs.mail_positions.find(claim->cited_ref))
      positions_by_subject.slot(vocab_canonical(merges, claim->subject_slug)).push_back(*position);
  }
  core::OrderedTextMap<std::size_t> first_mails;
  std::vector<bool> is_first(request.batch_refs.size(), false);
  // A subject with positions 1 and 3 gets first mail 1, and mail 1 stays visible. A subject with
  // positions 2 and 2 made two commitments in one mail, so there is no later mail to continue from
  // and it is skipped.
  for (const auto& [subject, positions] : positions_by_subject.entries()) {
    const auto [lowest, highest] = std::ranges::minmax(positions);
    if (lowest == highest) continue;
    first_mails.put(subject, lowest);
    is_first[lowest] = true;
  }
  core::OrderedTextSet excluded;
  // The lookup cannot come back null, since the loop above stored a position for each batch ref.
  for (std::size_t i = 0; i < request.batch_refs.size(); ++i)
    if (!is_first[*inputs.mail_positions.find(request.batch_refs[i])]) excluded.insert(request.batch_refs[i]);

  std::vector<StandingCandidate> candidates;
  if (request.standing_view) {
    // The query only refers to these local sets and the request's spans, so the view must not keep
    // it beyond the call. An empty view function leaves the candidates empty, and the build then
    // ends without lines.
    const StandingQuery query{people, request.batch_refs, excluded, request.later_refs};
    candidates = request.standing_view(runtime, query);
  }
  // The listed pointers lead into `candidates`, which must stay alive and unchanged throughout
  // this loop.
  for (const StandingCandidate* listed : commitment_claim_records(std::span<const StandingCandidate>(candidates))) {
    const StandingCandidate& candidate = *listed;
    if (!candidate.row_key || candidate.row_key->empty() || !candidate.committer || candidate.committer->empty())
      continue;
    const std::string committer = vocab_canonical(merges, *candidate.committer);
    if (!people.contains(committer)) continue;
    const std::string& row = *candidate.row_key;
    // Several candidates may share one row key; the first in the view's order supplies its line,
    // mail and committer.
    if (inputs.standing_committers.contains(row)) continue;
    std::optional<std::size_t> row_position;
    // The excluded set works per mail, but the rule is per committer, so it is applied again here.
    // If one person commits in mails 0 and 2 and another only in mail 0, mail 0 is not excluded,
    // yet the second person's row from it must be dropped.
    if (const std::size_t* mail = inputs.mail_positions.find(candidate.mail_ref)) {
      const std::size_t* first = first_mails.find(committer);
      if (first == nullptr || *first != *mail) continue;
      row_position = *mail;
    }
    // A missing entry has a meaning: it marks a row from outside the batch, for which
    // check_element compares no positions.
    if (row_position) inputs.row_positions.put(row, *row_position);
    inputs.standing_committers.put(row, committer);
    inputs.standing_mails.put(row, candidate.mail_ref);
    inputs.standing_lines.push_back(JudgeStandingRow{
        .row = row,
        .subject = committer_label(request.markers, committer),
        .object = candidate.object.value_or(""),
        .sentence = candidate.sentence,
        .state = candidate.state ? std::string(commitment_state_text(*candidate.state)) : std::string(),
        .due = candidate.due,
    });
  }
  if (inputs.standing_lines.empty()) return std::nullopt;

  for (const WrittenClaim* claim : stated) {
    inputs.new_lines.push_back(JudgeNewRow{
        .claim = claim->key,
        .subject = claim->subject_label,
        .object = claim->object_label,
        .sentence = claim->value,
        .settledness = claim->settledness,
        .due = claim->raw_temporal,
        .quote = claim->cited_quote,
    });
    // The map holds a copy of the claim, so the checks do not depend on the request's claims
    // staying alive.
    inputs.new_claims.put(claim->key, *claim);
  }
  return inputs;
}

std::expected<std::uint64_t, core::GateError> apply_joins_answer(core::KlRuntime& runtime,
                                                                 std::string_view worker_provider,
                                                                 std::string_view intent_id,
                                                                 const json::object& answer,
                                                                 const JoinsInputs& inputs,
                                                                 GroundingTexts& mail_texts,
                                                                 std::uint64_t& folded_quotes) {
  const VocabFold merges = load_identity_merges(*runtime.log);
  std::uint64_t rewritten = 0;

  std::vector<js::ValueView> joins;
  if (std::optional<js::ArrayView> given = array_field(answer, "joins"))
    for (js::ValueView element : *given) joins.push_back(element);
  // Earlier mails go first so that their redirects exist when a later mail names a row that has
  // since moved. The sort is stable, so joins from the same mail keep the order of the answer.
  std::ranges::stable_sort(joins, [&](js::ValueView a, js::ValueView b) {
    return claim_mail_position(inputs, a) < claim_mail_position(inputs, b);
  });

  // A claim's counterparty here is the commitment row its newest row belongs to.
  const std::vector<std::string> new_claim_keys = first_texts(inputs.new_claims.entries());
  const RowCounterparty row_of_claim = [&merges](fsl::RowView row) {
    return commitment_group_id(row, [&merges](std::string_view slug) { return vocab_canonical(merges, slug); });
  };

  // Maps a row that claims were moved away from to the row they were moved to, for this answer
  // only.
  core::OrderedTextMap<std::string> redirects;
  for (js::ValueView element : joins) {
    const std::string claim = fsl::row_field_trimmed_text(element_fields(element), "claim");
    const std::string row = fsl::row_field_trimmed_text(element_fields(element), "row");
    const std::optional<std::string> current = current_row_of(runtime.log->index(), claim, merges);
    // Tested before the checks, so a new claim that already sits on the named row is passed over
    // without a write and without a refusal, even if that row was not offered.
    if (inputs.new_claims.contains(claim) && current == row) continue;
    if (std::optional<CheckFailure> failure = check_element(inputs, claim, row)) {
      if (auto done = refuse(runtime, worker_provider, intent_id, row, *failure); !done)
        return std::unexpected(std::move(done.error()));
      continue;
    }
    if (!current) continue;
    std::string resolved = row;
    // Follows moves made earlier in this answer. If the claims on K1 went to R, a later join to K1
    // lands on R and not on the row they left. The step limit, one more than the number of
    // redirects, ends the walk even if the entries formed a loop.
    for (std::size_t step = 0; step <= redirects.size(); ++step) {
      const std::string* next = redirects.find(resolved);
      if (next == nullptr) break;
      resolved = *next;
    }
    if (resolved == *current) continue;
    // All new claims on the current row move together, otherwise one commitment would be split
    // over two rows. The keys are collected before the first write because each write changes the
    // row its claim belongs to.
    const std::vector<std::string> on_current =
        keys_with_counterparty(new_claim_keys, runtime.log->index(), row_of_claim, *current);
    for (const std::string& key : on_current) {
      auto written = write_claim_join_row(runtime, intent_id, key, resolved);
      if (!written) return std::unexpected(std::move(written.error()));
      if (*written) ++rewritten;
    }
    // Stored only after the whole group has been written, and under the row just left, so later
    // joins that name it can follow.
    redirects.put(*current, resolved);
  }

  json::array tensions;
  if (std::optional<js::ArrayView> given = array_field(answer, "contradictions")) {
    for (js::ValueView element : *given) {
      const std::string claim = fsl::row_field_trimmed_text(element_fields(element), "claim");
      const std::string row = fsl::row_field_trimmed_text(element_fields(element), "row");
      // A contradiction must meet the same rules as a join, but its row is looked up as named,
      // without following redirects, because the standing line and mail are stored under the
      // offered key.
      if (std::optional<CheckFailure> failure = check_element(inputs, claim, row)) {
        if (auto done = refuse(runtime, worker_provider, intent_id, row, *failure); !done)
          return std::unexpected(std::move(done.error()));
        continue;
      }
      const std::string why = fsl::row_field_trimmed_text(element_fields(element), "why");
      const auto line = std::ranges::find(inputs.standing_lines, row, &JudgeStandingRow::row);
      const std::string* standing_mail = inputs.standing_mails.find(row);
      if (line == inputs.standing_lines.end() || standing_mail == nullptr) continue;
      // The pointer is not null here: check_element has already refused claims missing from this
      // map.
      const WrittenClaim& stated = *inputs.new_claims.find(claim);
      std::string standing_summary = line->sentence;
      // The judge's reason is added in brackets: "Send the draft" with the reason "date moved"
      // becomes "Send the draft (date moved)". The topic below keeps the plain sentence.
      if (!why.empty()) standing_summary += " (" + why + ")";
      json::array sides;
      sides.push_back(json::object{{"cited_ref", stated.cited_ref}, {"summary", stated.value}});
      sides.push_back(json::object{{"cited_ref", *standing_mail}, {"summary", std::move(standing_summary)}});
      // The quote and the outer cited ref both come from the new claim, so they belong to the same
      // mail; the standing side gives only its own ref and summary.
      tensions.push_back(json::object{{"topic", line->sentence},
                                      {"status", "unresolved"},
                                      {"sides", std::move(sides)},
                                      {"cited_ref", stated.cited_ref},
                                      {"quote", stated.cited_quote}});
    }
  }
  // Handed on in one call once the joins are done; with no tension left, nothing is called. A
  // failure here returns the error in place of the count, although the joins have already been
  // written.
  if (!tensions.empty()) {
    const json::object proposed{{"tensions", std::move(tensions)}};
    if (auto applied = apply_tensions(runtime, worker_provider, intent_id, proposed, mail_texts, folded_quotes);
        !applied)
      return std::unexpected(std::move(applied.error()));
  }
  return rewritten;
}

}  // namespace ovik_kl::d2
