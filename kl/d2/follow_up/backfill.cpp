/*
 * Searches the live claims for those that belong to one project and links them: first by name or
 * alias, then the claims paired with a linked one, then, if a worker is given, through two tiers
 * judged by a model. backfill_operations offers this as start, run and finish, which share one
 * BackfillRunState: start fixes the run number and the link index, run adds tier reports, and
 * finish writes the run row. Runtime work inside the coroutine goes through run_on_host, with the
 * shared index's mutex held around name matching and candidate gathering. name_sweep uses the same
 * name match for a list of projects.
 */
#include "kl/d2/follow_up/backfill.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "kl/ai/slot.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/trace.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/follow_up/follow_up_readers.hpp"
#include "kl/d2/follow_up/project_link_upkeep.hpp"
#include "kl/d2/projects/claim_project_linking.hpp"
#include "kl/d2/projects/project_grounding.hpp"
#include "kl/d2/projects/project_listing.hpp"
#include "kl/d2/read/batching.hpp"
#include "kl/d2/rows/follow_up_hook.hpp"
#include "kl/d2/text/judge_thread_items.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/date.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

namespace {

std::shared_ptr<spdlog::logger> backfill_log() { return tracing_logger("ovik_kl::d2::backfill"); }

// A missing or null field reads as empty text, and other values go through JavaScript's string
// conversion, so the number 3 reads as "3".
std::string text_of(fsl::RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  if (value == nullptr || value->is_null()) return {};
  return js::js_to_string(*value);
}

std::string string_or_empty(fsl::RowView row, std::string_view field) {
  return std::string(fsl::row_field_string(row, field).value_or(""));
}

std::string newest_raw(const core::KlRuntime& runtime, std::string_view ref) {
  if (ref.empty()) return {};
  std::span<const fsl::SharedRow> rows = runtime.log->index().rows_for_key(ref);
  return rows.empty() ? std::string() : text_of(*rows.back(), "raw_content");
}

/// A whole number as an integer, a value that is not finite as null.
json::value confidence_json(double confidence) {
  if (!std::isfinite(confidence)) return nullptr;
  // Below 2^53 a whole double converts to an integer exactly, so 1.0 is written as 1 while 0.8
  // stays a double.
  if (std::floor(confidence) == confidence && std::abs(confidence) < 9007199254740992.0) {
    return static_cast<std::int64_t>(confidence);
  }
  return confidence;
}

// The pointer goes into the index's own list and holds until that list changes, so a caller that
// goes on to add links has to copy the link first.
const ClaimProjectLink* link_to(const ProjectLinkIndex& links, std::string_view claim, std::string_view slug,
                                std::string_view rule) {
  const std::vector<ClaimProjectLink>* list = links.links.find(claim);
  if (list == nullptr) return nullptr;
  for (const ClaimProjectLink& link : *list) {
    if (link.project_slug == slug && link.rule == rule) return &link;
  }
  return nullptr;
}

bool has_link_to(const ProjectLinkIndex& links, std::string_view claim, std::string_view slug) {
  const std::vector<ClaimProjectLink>* list = links.links.find(claim);
  return list != nullptr &&
         std::ranges::any_of(*list, [&](const ClaimProjectLink& link) { return link.project_slug == slug; });
}

struct SearchedTerm {
  std::string key;
  NameTerm term;
};

// Picks the terms worth searching for. A term is left out if the project excludes it, by its
// normalised words or by its match key, if its key is empty, or if it has no letter. Without a
// record for the slug nothing counts as excluded.
std::vector<SearchedTerm> searched_terms(const core::KlRuntime& runtime, std::string_view slug,
                                         const std::vector<NameTerm>& terms) {
  core::OrderedTextSet excluded;
  const ProjectRecords records = project_markers_by_slug(runtime.log->index());
  if (const ProjectRecord* record = records.find(slug)) {
    for (const std::string& term : record->excluded_terms) excluded.insert(term);
  }
  std::vector<SearchedTerm> out;
  for (const NameTerm& term : terms) {
    std::string key = project_match_key(term.text);
    if (excluded.contains(normalize_words(term.text)) || excluded.contains(key)) continue;
    // Tested before term_has_letter, which would log an empty key as a term without letters.
    if (key.empty()) continue;
    if (!term_has_letter(slug, term.text)) continue;
    out.push_back({std::move(key), term});
  }
  return out;
}

}  // namespace

std::vector<NameTerm> program_name_terms(const ProjectRecord& record) {
  std::vector<NameTerm> terms;
  terms.reserve(record.aliases.size() + 1);
  terms.push_back({record.label, 1, AliasKind::name});
  for (const ProjectAlias& alias : record.aliases) terms.push_back({alias.text, alias.confidence, alias.kind});
  return terms;
}

json::object serialize_tier_report(const TierReport& report) {
  json::object out;
  out.emplace("rule", report.rule);
  out.emplace("candidates", report.candidates);
  out.emplace("linked", report.linked);
  out.emplace("declined", report.declined);
  out.emplace("outranked", report.outranked);
  out.emplace("failed", report.failed);
  out.emplace("model_calls", report.model_calls);
  out.emplace("input_tokens", report.input_tokens);
  if (report.truncated && *report.truncated != 0) out.emplace("truncated", *report.truncated);
  return out;
}

json::array serialize_tier_reports(const std::vector<TierReport>& reports) {
  json::array out;
  for (const TierReport& report : reports) out.emplace_back(serialize_tier_report(report));
  return out;
}

// Pairs are kept in both directions, so a lookup from either claim finds the other. A claim is not
// paired with itself, and a repeated pair changes nothing, as both sides are sets.
void add_pair(ClaimPairs& pairs, std::string_view a, std::string_view b) {
  if (a == b) return;
  pairs.slot(a).insert(b);
  pairs.slot(b).insert(a);
}

// Two claims with equal value, object and source get the same key. The NUL between the parts keeps
// "ab" and "c" apart from "a" and "bc".
std::string pair_key(fsl::RowView claim) {
  std::string key = text_of(claim, "value");
  key += '\0';
  key += text_of(claim, "object_slug");
  key += '\0';
  key += text_of(claim, "cited_ref");
  return key;
}

// Pairs claims in two ways: those that share a table row, and a due claim with the commitment that
// has the same pair_key. With claims null the live claims are read instead; otherwise the caller's
// list is used as it is.
ClaimPairs claim_pairs(const core::KlRuntime& runtime, const std::vector<fsl::SharedRow>* claims) {
  fsl::SharedRowList live;
  if (claims == nullptr) {
    live = live_entity_claims(runtime);
    // live is declared outside the if because claims points into it for the rest of the function.
    claims = &live.rows();
  }
  core::OrderedTextMap<std::vector<std::string>> rows;
  std::vector<std::pair<std::string, std::string>> dues;
  core::TextMap<std::string> commitments;
  for (const fsl::SharedRow& claim : *claims) {
    const std::string key = text_of(*claim, "_key");
    if (js::ValueView attributes = claim->if_contains("attributes"); attributes != nullptr && attributes->is_object()) {
      js::ValueView row = attributes->as_object().if_contains("row");
      if (row != nullptr && row->is_string() && !js::js_trim(std::string_view(row->as_string())).empty()) {
        rows.slot(std::string_view(row->as_string())).push_back(key);
        // A claim with a row is paired by that row alone and takes no part in the due matching.
        continue;
      }
    }
    const std::string kind = text_of(*claim, "predicate_kind");
    if (kind == "due") {
      dues.emplace_back(key, pair_key(*claim));
    } else if (kind == "commits-to") {
      // try_emplace keeps the first commitment for a key; a later one with the same key is not
      // matched to a due.
      commitments.try_emplace(pair_key(*claim), key);
    }
  }
  ClaimPairs pairs;
  for (const auto& [row, members] : rows.entries()) {
    // n claims on one row give n(n-1)/2 pairs: four claims give six.
    for (std::size_t i = 0; i < members.size(); ++i) {
      for (std::size_t j = i + 1; j < members.size(); ++j) add_pair(pairs, members[i], members[j]);
    }
  }
  // The dues wait until the claims have been read, so it does not matter whether a due comes
  // before or after its commitment.
  for (const auto& [due, key] : dues) {
    if (auto found = commitments.find(key); found != commitments.end()) add_pair(pairs, due, found->second);
  }
  return pairs;
}

// Looks for a to z in the match key, not in the term as written. A term such as "2024" has none,
// and searching for it would hit plain numbers; it is logged and left out.
bool term_has_letter(std::string_view slug, std::string_view term) {
  const std::string key = project_match_key(term);
  if (std::ranges::any_of(key, [](char c) { return c >= 'a' && c <= 'z'; })) return true;
  backfill_log()->info("d2 name match: \"{}\" has no letter, so {} is not searched for it", term, slug);
  return false;
}

// Gives the source link's project to the claims paired with its claim, one step and no further:
// the pairs of those claims are not followed. The result counts the links that stood; refused and
// outranked ones are left out of it, and a gate error ends the loop.
std::expected<std::uint64_t, core::GateError> link_claim_pairs(core::KlRuntime& runtime, std::string_view intent_id,
                                                              const ClaimProjectLink& source, const ClaimPairs& pairs,
                                                              ProjectLinkIndex& links) {
  const core::OrderedTextSet* paired = pairs.find(source.claim_ref);
  if (paired == nullptr) return 0;
  std::uint64_t stood = 0;
  for (const std::string& claim : paired->texts()) {
    ClaimProjectLink link;
    link.claim_ref = claim;
    link.project_slug = source.project_slug;
    link.rule = std::string(kPairRule);
    link.evidence_kind = "pair";
    // The citation is the source's, so its words need not occur in the paired claim; the basis
    // holds the source link's key and kind so that the link can be traced back.
    link.cited_ref = source.cited_ref;
    link.cited_quote = source.cited_quote;
    link.cited_span = source.cited_span;
    link.rationale = source.rationale;
    link.basis.emplace("source", source.key);
    link.basis.emplace("source_kind", source.evidence_kind);
    auto applied = apply_claim_project_link(runtime, intent_id, link, &links, false);
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (*applied == LinkOutcome::linked) ++stood;
  }
  return stood;
}

// Links the claims in which one of the terms occurs, then the claims paired with them. links and
// evidence may be null, in which case they are built here for this call; a caller that runs
// several searches passes its own, so that they are built once and new links stay visible from one
// search to the next.
std::expected<NameMatchOutcome, core::GateError> link_by_name_match(core::KlRuntime& runtime,
                                                                    std::string_view intent_id, std::string_view slug,
                                                                    const std::vector<NameTerm>& terms,
                                                                    ProjectLinkIndex* links,
                                                                    const ClaimEvidenceContext* evidence) {
  NameMatchOutcome outcome;
  const std::vector<SearchedTerm> searched = searched_terms(runtime, slug, terms);
  if (searched.empty()) return outcome;
  std::vector<std::string> needles;
  needles.reserve(searched.size());
  // needles and searched have the same order and length, because match->needle is used below as an
  // index into searched.
  for (const SearchedTerm& term : searched) needles.push_back(term.key);

  std::optional<ProjectLinkIndex> own_links;
  if (links == nullptr) links = &own_links.emplace(build_project_link_index(runtime.log->index()));
  std::optional<ClaimEvidenceContext> own_evidence;
  if (evidence == nullptr) evidence = &own_evidence.emplace(claim_evidence_context(runtime));
  // The pairs are made at the first claim linked, from the same claims: most searches
  // link none, and the pairs name every claim that shares a table row with another.
  std::optional<ClaimPairs> pairs;
  auto paired_claims = [&]() -> const ClaimPairs& {
    if (!pairs) pairs = claim_pairs(runtime, &evidence->live_claims.rows());
    return *pairs;
  };

  for (const fsl::SharedRow& claim : evidence->live_claims) {
    const std::string key = text_of(*claim, "_key");
    // A link under any rule is enough to skip the claim, so a repeated search does not count it as
    // a candidate again.
    if (has_link_to(*links, key, slug)) continue;
    const std::string cited_ref = text_of(*claim, "cited_ref");
    const std::string value = text_of(*claim, "value");
    const std::string quote = text_of(*claim, "cited_quote");
    const bool identity = evidence->record_fact_claims.contains(key);

    std::optional<TermMatch> match;
    std::string_view field;
    std::optional<std::string> raw;
    // Loads the source text at the first use and keeps it for this claim; the optional remembers
    // an empty text too.
    auto raw_content = [&]() -> const std::string& {
      if (!raw) raw = newest_raw(runtime, cited_ref);
      return *raw;
    };
    // The first place that names the project wins and becomes the field: value, quote, subject
    // line, then heading. A record-fact claim skips the subject line but may still match by
    // heading.
    if ((match = find_compact_term(value, needles))) {
      field = "value";
    } else if ((match = find_compact_term(quote, needles))) {
      field = "quote";
    } else if (!identity) {
      const std::string* subject = evidence->subject_lines.find(cited_ref);
      if (subject != nullptr && (match = find_compact_term(*subject, needles))) field = "subject_line";
    }
    if (!match && !quote.empty()) {
      // The heading is found by way of the quote's position in the source, so an empty quote or
      // one that is not located gives no heading.
      if (auto located = find_normalized_quote(quote, raw_content())) {
        if (std::optional<std::string> heading = heading_above(raw_content(), located->first)) {
          if ((match = find_compact_term(*heading, needles))) field = "heading";
        }
      }
    }
    if (!match) continue;
    ++outcome.candidates;

    // The span stays 0, 0 unless the match is in the quote and its words are located in the source
    // text.
    std::pair<double, double> span{0, 0};
    if (field == "quote") {
      if (auto located = find_normalized_quote(match->span, raw_content())) {
        span = {static_cast<double>(located->first), static_cast<double>(located->second)};
      }
    }
    const SearchedTerm& term = searched[match->needle];
    // The rationale is prose and the basis is data: "subject_line" becomes "the subject line names
    // ..." in the first and keeps its underscore in the second.
    std::string field_words(field);
    std::ranges::replace(field_words, '_', ' ');

    ClaimProjectLink link;
    link.claim_ref = key;
    link.project_slug = std::string(slug);
    link.rule = std::string(kNameMatchRule);
    link.evidence_kind = "name-match";
    link.cited_ref = cited_ref;
    link.cited_quote = match->span;
    link.cited_span = span;
    link.rationale = "the " + field_words + " names \"" + match->span + "\"";
    link.basis.emplace("matched", match->span);
    link.basis.emplace("field", field);
    link.basis.emplace("kind", term.term.kind == AliasKind::term ? "term" : "name");
    link.basis.emplace("confidence", confidence_json(term.term.confidence));

    auto applied = apply_claim_project_link(runtime, intent_id, link, links, false);
    if (!applied) return std::unexpected(std::move(applied.error()));
    switch (*applied) {
      case LinkOutcome::linked: {
        ++outcome.linked;
        outcome.linked_claims.push_back(key);
        // Counts the paired claims before they are tried, so pair_candidates can be higher than
        // pair_linked.
        if (const core::OrderedTextSet* paired = paired_claims().find(key)) outcome.pair_candidates += paired->size();
        // The link is read back from the index because link_claim_pairs needs the key of the
        // stored link, which the local one was not given.
        const ClaimProjectLink* source = link_to(*links, key, slug, kNameMatchRule);
        if (source == nullptr) break;
        // Copied because link_claim_pairs works on the index while it still reads its source, and
        // the pointer goes into a vector there that may move.
        const ClaimProjectLink copy = *source;
        auto stood = link_claim_pairs(runtime, intent_id, copy, paired_claims(), *links);
        if (!stood) return std::unexpected(std::move(stood.error()));
        outcome.pair_linked += *stood;
        break;
      }
      case LinkOutcome::refused: ++outcome.declined; break;
      case LinkOutcome::outranked: ++outcome.outranked; break;
    }
  }
  return outcome;
}

std::expected<NameSweepCounts, core::GateError> name_sweep(core::KlRuntime& runtime, std::string_view intent_id,
                                                           ProjectLinkIndex& index,
                                                           const ClaimEvidenceContext* evidence) {
  std::optional<ClaimEvidenceContext> own;
  if (evidence == nullptr) evidence = &own.emplace(claim_evidence_context(runtime));
  // The record facts go first and share index and evidence with the name search, so that search
  // works on the index as they left it.
  auto retracted = name_sweep_record_facts(runtime, intent_id, index, evidence);
  if (!retracted) return std::unexpected(std::move(retracted.error()));
  NameSweepCounts counts;
  for (const ProjectRecord& project : sorted_projects(runtime.log->index())) {
    auto matched = link_by_name_match(runtime, intent_id, project.slug, program_name_terms(project), &index, evidence);
    if (!matched) return std::unexpected(std::move(matched.error()));
    counts.facts += matched->linked;
    counts.candidates += matched->candidates;
    counts.pairs += matched->pair_linked;
    ++counts.programs;
  }
  return counts;
}

DerivedWrite write_backfill_run_row(core::KlRuntime& runtime, std::string_view slug, std::string_view trigger,
                                    std::string_view started_at, const std::vector<TierReport>& tiers,
                                    const std::optional<std::string>& error, std::uint64_t run_number,
                                    std::string_view intent_id) {
  json::object fields;
  fields.emplace("project_slug", slug);
  fields.emplace("trigger", trigger);
  fields.emplace("started_at", started_at);
  fields.emplace("ended_at", js::js_iso_string(runtime.clock()).value_or(""));
  fields.emplace("tiers", serialize_tier_reports(tiers));
  if (error) fields.emplace("error", *error);
  // The run number is part of the key, so a later run of the same project with a new number gets a
  // row of its own.
  RowDraft draft(fmt::format("d2:backfill-run:{}:{}", slug, run_number), std::string(kProjectBackfillRunKind),
                 std::string(intent_id), fsl::Epistemic::derived);
  return write_derived_row(runtime, std::move(draft).with_fields(std::move(fields)));
}

// The name-match and pair tiers report 0 failed, so the sum comes from the judge tiers.
std::uint64_t unjudged_claims(const std::vector<TierReport>& tiers) {
  std::uint64_t failed = 0;
  for (const TierReport& tier : tiers) failed += tier.failed;
  return failed;
}

namespace {

/// The judge context of the program from the live claims, under the link-index lock.
JudgeContext judge_context(const ProjectRecord& record, const ClaimEvidenceContext& evidence,
                           std::shared_ptr<SharedLinkIndex> links, std::string intent_id, std::uint64_t run_number) {
  JudgeContext context;
  context.slug = record.slug;
  context.label = record.label;
  context.description = record.description;
  for (const ProjectAlias& alias : record.aliases) context.aliases.push_back(alias.text);
  // Sorting makes the context independent of the order in which the aliases are stored.
  std::ranges::sort(context.aliases, js::js_less);
  context.intent_id = std::move(intent_id);
  context.run_number = run_number;

  struct Linked {
    std::string value;
    std::string asserted_at;
  };
  std::vector<Linked> linked;
  {
    std::lock_guard lock(links->mutex);
    context.claims.reserve(evidence.live_claims.size());
    for (const fsl::SharedRow& claim : evidence.live_claims) {
      const std::string key = text_of(*claim, "_key");
      JudgeClaimText text{string_or_empty(*claim, "value"), string_or_empty(*claim, "cited_quote"),
                          string_or_empty(*claim, "cited_ref")};
      if (has_link_to(links->index, key, record.slug)) linked.push_back({text.value, text_of(*claim, "asserted_at")});
      context.claims.insert_or_assign(key, std::move(text));
    }
  }
  std::ranges::stable_sort(linked, [](const Linked& a, const Linked& b) {
    return js::js_compare_strings(a.asserted_at, b.asserted_at) > 0;
  });
  std::string card;
  // The three newest linked claims are taken before empty values are skipped, so with one empty
  // value among them the card holds two. The card is cut to 300 UTF-16 units below.
  for (std::size_t i = 0; i < linked.size() && i < 3; ++i) {
    if (linked[i].value.empty()) continue;
    if (!card.empty()) card += "; ";
    card += linked[i].value;
  }
  context.card = js::utf16_slice(card, 0, 300);
  context.links = std::move(links);
  return context;
}

}  // namespace

// Runs the search for one project and adds a report to state for each tier that finishes. Reports
// stay in state when a later step fails, so the run row can still show them. The parameters are
// mostly taken by value because a coroutine may outlive its caller's arguments. Without a worker
// just the name and pair tiers run.
boost::asio::awaitable<std::expected<void, std::string>> backfill_run(
    std::shared_ptr<ai::RuntimeHost> host, std::string intent_id, std::optional<ai::WorkerConfig> worker,
    BackfillRequest request, std::shared_ptr<const ClaimEvidenceContext> evidence,
    std::function<void(std::string_view rule, std::uint64_t done, std::uint64_t total)> progress,
    std::shared_ptr<BackfillRunState> state) {
  using Result = std::expected<void, std::string>;
  auto report = [&](std::string_view rule, std::uint64_t done, std::uint64_t total) {
    if (progress) progress(rule, done, total);
  };
  const std::string& slug = request.slug;

  // 1. The program; a missing, merged, dismissed or untracked one is searched no more.
  auto looked_up = ai::run_on_host(*host, [&](core::KlRuntime& runtime) -> std::optional<ProjectRecord> {
    const ProjectRecords records = project_markers_by_slug(runtime.log->index());
    const ProjectRecord* record = records.find(slug);
    if (record == nullptr) return std::nullopt;
    // The record is copied out because records ends with this task.
    return *record;
  });
  if (!looked_up) co_return std::unexpected(looked_up.error());
  if (!*looked_up) co_return Result{};
  const ProjectRecord record = std::move(**looked_up);
  // Ends as a success with no tier reports, not as an error.
  if (record.merged_into || (record.status != ProjectStatus::tracked && record.status != ProjectStatus::proposed)) {
    co_return Result{};
  }

  // 2. The evidence context.
  if (!evidence) {
    auto built = ai::run_on_host(*host, [](core::KlRuntime& runtime) {
      return std::make_shared<const ClaimEvidenceContext>(claim_evidence_context(runtime));
    });
    if (!built) co_return std::unexpected(built.error());
    evidence = std::move(*built);
  }
  if (!state->links) {
    auto built = ai::run_on_host(*host, [](core::KlRuntime& runtime) {
      auto links = std::make_shared<SharedLinkIndex>();
      links->index = build_project_link_index(runtime.log->index());
      return links;
    });
    if (!built) co_return std::unexpected(built.error());
    state->links = std::move(*built);
  }
  std::shared_ptr<SharedLinkIndex> links = state->links;

  // 3. The terms.
  std::vector<NameTerm> terms;
  if (request.alias) {
    // An alias the record does not list is searched with confidence 1 as a name; a listed one
    // brings its own confidence and kind.
    NameTerm term{*request.alias, 1, AliasKind::name};
    for (const ProjectAlias& alias : record.aliases) {
      if (alias.text == *request.alias) {
        term.confidence = alias.confidence;
        term.kind = alias.kind;
        break;
      }
    }
    terms.push_back(std::move(term));
  } else {
    terms = program_name_terms(record);
  }

  // 4-5. Name-match and pair, in one step under the link-index lock.
  report(kNameMatchRule, 0, 1);
  auto matched = ai::run_on_host(*host, [&](core::KlRuntime& runtime) {
    std::lock_guard lock(links->mutex);
    return link_by_name_match(runtime, intent_id, slug, terms, &links->index, evidence.get());
  });
  if (!matched) co_return std::unexpected(matched.error());
  if (!*matched) co_return std::unexpected(matched->error().display());
  const NameMatchOutcome& named = **matched;
  // The three zeros are failed claims, model calls and input tokens, as this tier asks no model.
  state->tiers.push_back({std::string(kNameMatchRule), named.candidates, named.linked, named.declined,
                          named.outranked, 0, 0, 0, std::nullopt});
  state->tiers.push_back({std::string(kPairRule), named.pair_candidates, named.pair_linked, 0, 0, 0, 0, 0,
                          std::nullopt});
  report(kNameMatchRule, 1, 1);

  // 6. Without a model the run ends here.
  if (!worker) co_return Result{};

  // 7. The judge's context and candidates.
  auto prepared = ai::run_on_host(*host, [&](core::KlRuntime& runtime) {
    auto context = std::make_shared<const JudgeContext>(
        judge_context(record, *evidence, links, intent_id, state->run_number));
    // Taken after judge_context has returned, because that function locks the same mutex.
    std::lock_guard lock(links->mutex);
    BackfillCandidates candidates = gather_backfill_candidates(runtime, slug, links->index, *evidence);
    return std::pair{std::move(context), std::move(candidates)};
  });
  if (!prepared) co_return std::unexpected(prepared.error());
  std::shared_ptr<const JudgeContext> context = std::move(prepared->first);
  BackfillCandidates candidates = std::move(prepared->second);
  // For a single alias the units are filtered before judging, by the claims this run has just
  // linked and the hashes of earlier declined verdicts, so the project is not simply judged as a
  // whole again.
  if (request.alias) {
    core::OrderedTextSet fresh;
    for (const std::string& key : named.linked_claims) fresh.insert(key);
    auto declined = ai::run_on_host(
        *host, [&](core::KlRuntime& runtime) { return declined_verdict_hashes(runtime, slug); });
    if (!declined) co_return std::unexpected(declined.error());
    candidates.thread_units = filter_units_to_rejudge(*context, std::move(candidates.thread_units), fresh, *declined);
    candidates.recall_units = filter_units_to_rejudge(*context, std::move(candidates.recall_units), fresh, *declined);
  }

  // 8. The two judge tiers, one after the other.
  struct JudgeTier {
    std::uint32_t number;
    std::string_view rule;
    std::vector<JudgeUnit>* units;
    std::uint64_t truncated;
  };
  const JudgeTier tiers[] = {
      {2, kJudgeThreadRule, &candidates.thread_units, candidates.thread_truncated},
      {3, kJudgeRecallRule, &candidates.recall_units, candidates.recall_truncated},
  };
  for (const JudgeTier& tier : tiers) {
    const std::uint64_t threads = tier.units->size();
    report(tier.rule, 0, threads);
    PlanTally planned;
    auto plan = ai::run_on_host(*host, [&](core::KlRuntime& runtime) {
      return core::gate_batched(*runtime.log,
                                [&] { return backfill_judge_plan(runtime, *tier.units, *context, worker->name, planned); });
    });
    if (!plan) co_return std::unexpected(plan.error());
    if (!*plan) co_return std::unexpected(plan->error().display());
    // Shared by the batch tasks. The batches hold indexes into this vector, so its order has to
    // stay fixed.
    auto entries = std::make_shared<const std::vector<JudgePlanEntry>>(std::move(**plan));
    const std::vector<std::vector<std::size_t>> batches = batch_judge_threads(*entries, *context);

    auto shared_progress = std::make_shared<JudgeProgress>();
    shared_progress->total = threads;
    {
      std::lock_guard lock(shared_progress->mutex);
      // Units without a plan entry count as done from the start: 10 units with 7 entries begin at
      // 3 of 10.
      shared_progress->done = threads - entries->size();
      report(tier.rule, shared_progress->done, threads);
    }
    const std::string rule(tier.rule);
    // The copy of report still refers to progress in this coroutine's frame, so the hook is
    // cleared once the batches have ended.
    shared_progress->hook = [report, rule](std::uint64_t done, std::uint64_t total) { report(rule, done, total); };

    TierReport tier_report{rule, planned.candidates, 0, planned.declined, 0, planned.failed, 0, 0, std::nullopt};
    if (tier.truncated != 0) tier_report.truncated = tier.truncated;
    std::optional<std::string> first_error;
    if (!batches.empty()) {
      auto results = co_await run_batch(batches, [&](std::size_t index, const std::vector<std::size_t>& batch) {
        return judge_backfill_batch(JudgeBatchTask{batch, entries, context, tier.number, rule, index, host, *worker,
                                                   shared_progress});
      });
      for (const std::expected<JudgeTally, std::string>& result : results) {
        if (!result) {
          // The first error is kept and the other results are still read, but the tier is then not
          // added to state: the return comes before push_back.
          if (!first_error) first_error = result.error();
          continue;
        }
        tier_report.linked += result->linked;
        tier_report.declined += result->declined;
        tier_report.outranked += result->outranked;
        tier_report.failed += result->failed;
        tier_report.model_calls += result->model_calls;
        tier_report.input_tokens += result->input_tokens;
      }
    }
    shared_progress->hook = nullptr;
    if (first_error) co_return std::unexpected(std::move(*first_error));
    report(tier.rule, threads, threads);
    state->tiers.push_back(std::move(tier_report));
  }
  co_return Result{};
}

// Bundles the three steps of a run. Start makes the state, run fills it and finish reads it. The
// std::any passed between them must hold exactly a std::shared_ptr<BackfillRunState>, as any_cast
// matches the exact type; with another type, run and finish fall back to an empty state.
BackfillOperations backfill_operations() {
  BackfillOperations operations;
  operations.backfill_run_start_task = [](core::KlRuntime& runtime, const BackfillRequest& request,
                                          std::string_view) -> std::any {
    auto state = std::make_shared<BackfillRunState>();
    state->started_at = js::js_iso_string(runtime.clock()).value_or("");
    state->run_number = next_backfill_run_number(runtime, request.slug);
    state->links = std::make_shared<SharedLinkIndex>();
    state->links->index = build_project_link_index(runtime.log->index());
    return state;
  };
  operations.backfill_run = [](BackfillRunCall call) -> boost::asio::awaitable<std::expected<std::any, std::string>> {
    auto* held = std::any_cast<std::shared_ptr<BackfillRunState>>(&call.started);
    std::shared_ptr<BackfillRunState> state = held != nullptr ? *held : std::make_shared<BackfillRunState>();
    std::shared_ptr<const ClaimEvidenceContext> evidence;
    if (call.evidence) {
      // The const is part of the type: a std::any holding a pointer to non-const evidence would
      // not match, and backfill_run would build its own.
      if (auto* shared = std::any_cast<std::shared_ptr<const ClaimEvidenceContext>>(call.evidence.get())) {
        evidence = *shared;
      }
    }
    auto progress = [hook = call.progress, slug = call.request.slug](std::string_view rule, std::uint64_t done,
                                                                     std::uint64_t total) {
      if (hook) hook(BackfillProgress{slug, std::string(rule), done, total});
    };
    auto ran = co_await backfill_run(call.host, call.intent_id, call.worker, call.request, std::move(evidence),
                                     std::move(progress), state);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    co_return std::any(state);
  };
  operations.backfill_run_finish_task = [](core::KlRuntime& runtime,
                                           const BackfillRunFinish& finish) -> std::expected<void, std::string> {
    const auto* held = std::any_cast<std::shared_ptr<BackfillRunState>>(&finish.started);
    const BackfillRunState empty;
    const BackfillRunState& state = held != nullptr && *held ? **held : empty;
    std::optional<std::string> error;
    if (!finish.run) error = finish.run.error();
    // Written after a failed run as well, with the error and the tiers that finished before it.
    auto written = write_backfill_run_row(runtime, finish.request.slug, backfill_trigger_name(finish.request.trigger),
                                          state.started_at, state.tiers, error, state.run_number, finish.intent_id);
    if (!written) return std::unexpected(written.error().display());
    // A search that left claims unjudged is not finished: the request goes back on the
    // queue and the program still counts as unsearched.
    if (finish.run) {
      // Four tiers with 0, 0, 2 and 1 failed claims give 3, and the task returns an error although
      // the run itself succeeded and its row is written.
      if (const std::uint64_t unjudged = unjudged_claims(state.tiers); unjudged != 0) {
        return std::unexpected(fmt::format("{} claims stay unjudged by the backfill judge", unjudged));
      }
    }
    return {};
  };
  return operations;
}

}  // namespace ovik_kl::d2
