#include "kl/d2/read/claims_apply.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/claims/project_mentions.hpp"
#include "kl/d2/identity/answer_markers.hpp"
#include "kl/d2/identity/header_markers.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/projects/claim_project_linking.hpp"
#include "kl/d2/projects/project_grounding.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/d2/text/mail_dates.hpp"
#include "kl/d2/text/mail_text.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/date.hpp"
#include "kl/js/number.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 6> kPredicates = {"member-of",  "represents", "attribute",
                                                         "works-on",   "commits-to", "due"};
constexpr std::array<std::string_view, 5> kSettledness = {"speculative", "proposed", "committed", "resolved",
                                                          "contradicted"};
constexpr std::array<std::string_view, 3> kAttributions = {"first-party", "report", "imposed"};
constexpr std::size_t kMaxClaimTerms = 5;
constexpr std::size_t kLinkExcerptUnits = 48;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, std::string_view text) {
  return std::ranges::find(values, text) != values.end();
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& values) {
  std::string out;
  for (std::string_view value : values) {
    if (!out.empty()) out += "/";
    out += value;
  }
  return out;
}

std::string text_of(const json::object& item, std::string_view field) { return core::fsl::row_field_text(item, field); }

std::string trimmed_of(const json::object& item, std::string_view field) {
  return std::string(js::js_trim(text_of(item, field)));
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string or_none(std::string_view part) { return part.empty() ? std::string("(none)") : std::string(part); }

/// A member that is absent or null gives way to the fallback member.
const json::value* field_or(const json::object& item, std::string_view field, std::string_view fallback) {
  const json::value* value = item.if_contains(field);
  if (value == nullptr || value->is_null()) value = item.if_contains(fallback);
  return value;
}

std::string trimmed_value(const json::value* value) {
  if (value == nullptr || value->is_null()) return {};
  return std::string(js::js_trim(js::js_to_string(*value)));
}

struct PendingMint {
  std::string slug;
  std::string label;
  EntityKind kind = EntityKind::other;
};

/// Everything one call works with; built once per call.
class ClaimsApply {
 public:
  ClaimsApply(core::KlRuntime& runtime, std::string_view worker_provider, std::string_view intent_id,
              const ClaimsBatchInputs& batch, ClaimsRunningState& state)
      : runtime_(runtime),
        worker_provider_(worker_provider),
        intent_id_(intent_id),
        batch_(batch),
        state_(state),
        projects_(project_markers_by_slug(runtime.log->index())),
        links_(build_project_link_index(runtime.log->index())),
        writer_{runtime, worker_provider, intent_id, batch.mail_texts, state.folded_quotes} {
    mentions_.projects = &projects_;
  }

  ClaimsApplied run(const json::object& answer) {
    if (auto step = apply_answer_projects(writer_, answer, mentions_, new_programs_); !step) {
      return std::unexpected(step.error());
    }
    if (auto step = apply_answer_correspondence(writer_, answer, correspondence_); !step) {
      return std::unexpected(step.error());
    }
    if (const json::value* claims = answer.if_contains("claims"); claims != nullptr && claims->is_array()) {
      for (const json::value& claim : claims->get_array()) {
        if (!claim.is_object()) continue;
        if (auto step = apply_claim(claim.get_object()); !step) return std::unexpected(step.error());
      }
    }
    if (auto step = apply_answer_project_aliases(writer_, answer, mentions_, new_programs_, batch_.non_naming_texts,
                                                 state_.aliases_added);
        !step) {
      return std::unexpected(step.error());
    }
    return std::move(written_);
  }

 private:
  using Step = std::expected<void, core::GateError>;

  Step abstain(std::string subject, AbstentionReason reason, std::string detail, bool with_retry,
               std::optional<std::uint64_t> count = std::nullopt) {
    Abstention abstention;
    abstention.stage = AbstentionStage::recognition;
    abstention.reason = reason;
    abstention.subject = std::move(subject);
    abstention.detail = std::move(detail);
    abstention.worker_provider = std::string(worker_provider_);
    abstention.count = count;
    auto recorded = record_abstention(runtime_, intent_id_, abstention, with_retry);
    if (!recorded) return std::unexpected(recorded.error());
    return {};
  }

  std::optional<std::string_view> mail_of(const std::string& ref) const {
    auto found = batch_.mail_texts.find(ref);
    if (found == batch_.mail_texts.end()) return std::nullopt;
    return std::string_view(found->second);
  }

  const MarkerRecord* marker(std::string_view slug) const { return state_.markers.markers.find(slug); }

  std::string resolve(std::string_view text) const { return known_slug_for(batch_.known, text); }

  std::vector<std::string> marker_names(const MarkerRecord& record) const {
    std::vector<std::string> names{record.label};
    for (const auto& [label, evidence] : record.aliases.entries()) names.push_back(label);
    for (const std::string& handle : record.handles.texts()) names.push_back(handle);
    return names;
  }

  Step apply_claim(const json::object& item);
  Step link_to_program(const json::object& item, const ClaimFields& claim, const std::string& key,
                       const std::string& tag);

  core::KlRuntime& runtime_;
  std::string_view worker_provider_;
  std::string_view intent_id_;
  const ClaimsBatchInputs& batch_;
  ClaimsRunningState& state_;
  const ProjectRecords projects_;
  ProjectLinkIndex links_;
  MentionsWriter writer_;
  ProjectMentionIndex mentions_;
  NewProgramSlugs new_programs_;
  CorrespondenceMap correspondence_;
  std::vector<WrittenClaim> written_;
};

ClaimsApply::Step ClaimsApply::apply_claim(const json::object& item) {
  ClaimFields claim;
  claim.worker_provider = std::string(worker_provider_);
  claim.cited_ref = text_of(item, "cited_ref");
  const std::string subject = trimmed_of(item, "subject");
  const std::string sslug = resolve(subject);

  bool program_subject = false;
  const MarkerRecord* standing = marker(sslug);
  if (standing == nullptr || (standing->entity_kind == EntityKind::other && standing->handles.empty())) {
    if (std::optional<ProjectMention> mention = resolve_project_mention(mentions_, subject)) {
      program_subject = true;
      claim.subject_slug = mention->slug;
    }
  }
  if (!program_subject) claim.subject_slug = sslug;
  claim.subject_label = subject;

  const std::string predicate = trimmed_of(item, "predicate_kind");
  claim.predicate_kind = predicate;
  std::string tag = claim_tag(or_none(claim.subject_slug), or_none(predicate));
  if (claim.subject_slug.empty()) return {};

  auto refuse = [&](std::string detail, AbstentionReason reason = AbstentionReason::malformed_output) {
    return abstain(tag, reason, std::move(detail), true);
  };

  if (program_subject && predicate == "works-on") {
    return refuse("works-on subject must be the person or organization doing the work — the program belongs on " +
                  quoted("object"));
  }
  if (!one_of(kPredicates, predicate)) {
    return refuse("out-of-plane: claim kind " + quoted(predicate) +
                  " outside the registered enum (the plane enters only as commits-to/due with the floor)");
  }
  claim.settledness = trimmed_of(item, "settledness");
  if (!one_of(kSettledness, claim.settledness)) {
    return refuse("settledness " + quoted(claim.settledness) + " not one of " + joined(kSettledness));
  }
  if (const json::value* attributes = item.if_contains("attributes"); attributes != nullptr && attributes->is_object()) {
    claim.attributes = attributes->get_object();
  }
  const bool obligation = is_obligation_kind(predicate);
  if (obligation && claim.settledness == "speculative") {
    return refuse("obligation-floor: a speculative " + quoted(predicate) +
                  " claim cannot mint — abstain or mint nothing");
  }
  if (std::optional<std::string> refused = normalise_claim_attributes(claim.attributes, predicate, claim.settledness)) {
    return refuse(std::move(*refused));
  }
  if (obligation && program_subject) {
    return refuse(predicate + ": the subject must be the person or organization promising, never the program");
  }
  if (predicate == "due" && js::js_trim(text_of(claim.attributes, "raw_temporal")).empty()) {
    return refuse("a due claim with no attributes.raw_temporal date phrase is not a date claim");
  }
  if (predicate == "attribute" && js::js_trim(text_of(claim.attributes, "name")).empty()) {
    return refuse("attribute claim missing attributes.name (the fold key needs it)");
  }
  const std::string hslug = resolve(trimmed_of(item, "holder"));
  if (hslug.empty()) {
    return refuse("empty holder — the model read the mail and can always name whose words the quote is");
  }
  claim.holder = hslug;

  std::optional<PendingMint> subject_mint;
  if (!program_subject && marker(claim.subject_slug) == nullptr) {
    subject_mint = PendingMint{claim.subject_slug, claim.subject_label, EntityKind::other};
  }

  std::optional<PendingMint> object_mint;
  bool roles_unsettled = false;
  if (predicate == "member-of" || predicate == "represents") {
    const std::string otext = trimmed_value(field_or(item, "object", "value"));
    if (otext.empty()) return refuse("a " + predicate + " claim with no object names no organization");
    claim.object_slug = resolve(otext);
    if (marker(claim.object_slug) == nullptr) {
      if (is_mail_provider_domain(otext)) {
        return refuse(quoted(otext) + " is a mail provider, not an organization — a mailbox domain is no membership");
      }
      // A name without a letter or digit has no slug to key a marker on.
      if (claim.object_slug.empty()) {
        return refuse("a " + predicate + " claim whose object " + quoted(otext) +
                      " has no letter or digit names no organization");
      }
      object_mint = PendingMint{claim.object_slug, otext, EntityKind::org};
    }
  } else if (obligation) {
    const std::string otext = trimmed_of(item, "object");
    if (!otext.empty()) {
      const std::string oslug = resolve(otext);
      if (oslug == claim.subject_slug) {
        return refuse(predicate + ": subject and counterparty are the same identity — a promise needs two parties");
      }
      if (marker(oslug) != nullptr) {
        claim.object_slug = oslug;
      } else {
        claim.attributes["counterparty_text"] = otext;
        roles_unsettled = true;
      }
    }
  } else if (predicate == "works-on") {
    const std::string otext = trimmed_value(field_or(item, "object", "value"));
    std::optional<ProjectMention> mention = resolve_project_mention(mentions_, otext);
    if (!mention) {
      return refuse("works-on object must name a tracked project or a @new handle, got " +
                    quoted(otext.empty() ? std::string("(empty)") : otext));
    }
    claim.object_slug = mention->slug;
  }

  claim.value = trimmed_of(item, "value");
  claim.title = trimmed_of(item, "title");
  claim.cited_quote = text_of(item, "quote");

  std::optional<std::string_view> attribute_name;
  if (const json::value* name = claim.attributes.if_contains("name"); name != nullptr && name->is_string()) {
    attribute_name = std::string_view(name->get_string());
  }
  const std::size_t minimum = attribute_quote_min_length(predicate, attribute_name, claim.value, claim.cited_quote);
  const std::optional<std::string_view> mail = mail_of(claim.cited_ref);
  auto grounded = ground_quote(mail, claim.cited_quote, minimum);
  if (!grounded) {
    return refuse("claim quote ungrounded (" + std::string(ground_failure_word(grounded.error().kind)) +
                      "): " + grounded.error().message,
                  AbstentionReason::ungrounded);
  }
  claim.cited_start = grounded->start;
  claim.cited_end = grounded->end;
  if (grounded->folded) ++state_.folded_quotes;

  if (claim.value.empty()) return refuse("empty value — a claim is a standalone sentence");
  claim.attribution = trimmed_of(item, "attribution");
  if (!one_of(kAttributions, claim.attribution)) {
    return refuse("attribution " + quoted(claim.attribution) + " not one of " + joined(kAttributions));
  }
  const json::value* confidence = item.if_contains("confidence");
  claim.confidence = js::js_to_number(confidence);
  if (!std::isfinite(claim.confidence) || claim.confidence < 0 || claim.confidence > 1) {
    return refuse("confidence " + quoted(confidence == nullptr ? std::string("undefined") : js::js_to_string(*confidence)) +
                  " is not a number 0-1");
  }

  std::vector<std::string> names;
  if (program_subject) {
    names = project_names_for(projects_, new_programs_, claim.subject_slug);
  } else if (const MarkerRecord* record = marker(claim.subject_slug)) {
    names = marker_names(*record);
  }
  if (!subject_in_mail(subject, names, *mail)) {
    const MarkerRecord* holder =
        refile_holder(marker(hslug), claim.subject_slug, hslug, predicate, claim.attributes);
    if (holder == nullptr) {
      return refuse("subject " + quoted(subject) + " is not in the mail", AbstentionReason::ungrounded);
    }
    if (auto step = abstain(tag, AbstentionReason::ungrounded,
                            "subject " + quoted(subject) + " is not in the mail; the fact is filed on " +
                                holder->label + ", who said it",
                            false);
        !step) {
      return step;
    }
    claim.subject_slug = hslug;
    claim.subject_label = holder->label;
    program_subject = false;
    subject_mint.reset();
    tag = claim_tag(or_none(claim.subject_slug), or_none(predicate));
  }

  if (roles_unsettled) {
    if (auto step = abstain("commitment-roles:" + claim.cited_ref + ":" + text_of(item, "value"),
                            AbstentionReason::ungrounded,
                            "commitment-roles: the email names the parties, but their distinct identities are not yet "
                            "established.",
                            false);
        !step) {
      return step;
    }
  }

  for (std::optional<PendingMint>* pending : {&subject_mint, &object_mint}) {
    if (!pending->has_value()) continue;
    const PendingMint& mint = **pending;
    ClaimMarker request{std::string(entity_kind_text(mint.kind)), mint.slug, mint.label, claim.cited_ref,
                        claim.cited_quote,
                        MarkerSpan{static_cast<std::int64_t>(claim.cited_start),
                                   static_cast<std::int64_t>(claim.cited_end)}};
    if (auto minted = mint_claim_markers(runtime_, worker_provider_, request); !minted) {
      return std::unexpected(minted.error());
    }
    // Later claims of the same answer find the marker, so one party is minted once.
    if (marker(mint.slug) == nullptr) {
      MarkerRecord record;
      record.slug = mint.slug;
      record.label = mint.label;
      record.cited_ref = claim.cited_ref;
      record.cited_quote = claim.cited_quote;
      record.refs.insert(claim.cited_ref);
      record.cited_span = request.span;
      record.entity_kind = mint.kind;
      state_.markers.markers.put(mint.slug, std::move(record));
    }
  }

  if (obligation) claim.attributes.erase("row");

  std::optional<std::string> sent_at;
  if (std::optional<ArtifactEnvelopeRow> envelope = artifact_envelope(runtime_.log->index(), claim.cited_ref)) {
    sent_at = envelope->sent_at;
  }
  std::optional<std::string_view> explicit_time;
  if (sent_at) explicit_time = *sent_at;
  claim.asserted_at =
      checked_asserted_at(explicit_time, *mail, js::js_iso_string(runtime_.clock()).value_or(std::string()));
  claim.terms = checked_claim_terms(item.if_contains("terms"), *mail);
  if (const std::string* type = correspondence_.find(claim.cited_ref)) claim.correspondence = *type;

  RowDraft draft = claim_row_draft(claim, std::string(intent_id_));
  const std::string key = draft.key;
  auto written = write_derived_row(runtime_, std::move(draft));
  if (!written) return std::unexpected(written.error());
  if (!written->has_value()) return {};

  const MarkerRecord* object_marker = claim.object_slug.empty() ? nullptr : marker(claim.object_slug);
  written_.push_back(written_claim(claim, key, object_marker != nullptr ? object_marker->label : std::string()));
  if (auto retracted = retract_abstentions(runtime_, intent_id_, AbstentionStage::recognition, tag, std::nullopt);
      !retracted) {
    return std::unexpected(retracted.error());
  }
  return link_to_program(item, claim, key, tag);
}

ClaimsApply::Step ClaimsApply::link_to_program(const json::object& item, const ClaimFields& claim,
                                               const std::string& key, const std::string& tag) {
  const std::string project = trimmed_of(item, "project");
  if (project.empty()) return {};
  std::optional<ProjectMention> mention = resolve_project_mention(mentions_, project);
  if (!mention) {
    return abstain(tag, AbstentionReason::ungrounded, "project " + quoted(project) + " names no tracked project", true);
  }

  const std::string cited_ref = mention->cited_ref.empty() ? claim.cited_ref : mention->cited_ref;
  const bool own_quote = !mention->quote.empty();
  const std::string& quote = own_quote ? mention->quote : claim.cited_quote;
  const std::size_t start = own_quote ? mention->span_start : claim.cited_start;
  const std::size_t end = own_quote ? mention->span_end : claim.cited_end;
  const std::string_view mail = mail_of(cited_ref).value_or(std::string_view{});
  const std::string subject = subject_line(mail);
  const std::optional<std::string> heading = heading_above(mail, start);
  std::optional<std::string_view> heading_view;
  if (heading) heading_view = *heading;

  const std::string program_subject = "project:" + mention->slug;
  if (!mail_names_program(project_names_for(projects_, new_programs_, mention->slug), quote, subject, heading_view,
                          batch_.non_naming_texts)) {
    const std::uint64_t n =
        abstention_open(runtime_, AbstentionStage::recognition, program_subject, AbstentionReason::ungrounded) + 1;
    const std::string count = std::to_string(n);
    std::string detail = count + " fact" + (n == 1 ? "" : "s") + " the read put on this project stay" +
                         (n == 1 ? "s" : "") +
                         " off it: the mail names the program in none of the quote, its subject line and the "
                         "heading above the quote. Latest: " +
                         key + " (" + quoted(utf16_slice_text(claim.value, kLinkExcerptUnits)) + ")";
    return abstain(program_subject, AbstentionReason::ungrounded, std::move(detail), false, n);
  }

  ClaimProjectLink link;
  link.claim_ref = key;
  link.project_slug = mention->slug;
  link.rule = "read/v1";
  link.evidence_kind = "read";
  link.cited_ref = cited_ref;
  link.cited_quote = quote;
  link.cited_span = {static_cast<double>(start), static_cast<double>(end)};
  link.basis["known_slug"] = mention->known_slug;
  link.basis["project_ref"] = project;
  auto outcome = apply_claim_project_link(runtime_, intent_id_, link, &links_, false);
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == LinkOutcome::linked) {
    auto retracted = retract_abstentions(runtime_, intent_id_, AbstentionStage::recognition, program_subject,
                                         AbstentionReason::ungrounded);
    if (!retracted) return std::unexpected(retracted.error());
    return {};
  }
  const core::OrderedTextSet* unlinked = links_.unlinked.find(key);
  if (*outcome == LinkOutcome::refused && unlinked != nullptr && unlinked->contains(mention->slug)) {
    return abstain(program_subject, AbstentionReason::declined_by_owner,
                   key + " stays off this project: the owner unlinked it, so the read's read/v1 link was not written",
                   false);
  }
  return {};
}

}  // namespace

const MarkerRecord* refile_holder(const MarkerRecord* holder, std::string_view subject_slug,
                                  std::string_view holder_slug, std::string_view predicate_kind,
                                  const json::object& attributes) {
  if (holder == nullptr || subject_slug == holder_slug || is_obligation_kind(predicate_kind) ||
      is_single_valued_attribute(predicate_kind, attributes)) {
    return nullptr;
  }
  return holder;
}

std::vector<std::string> checked_claim_terms(const json::value* terms, std::string_view mail_text) {
  std::vector<std::string> kept;
  if (terms == nullptr || !terms->is_array()) return kept;
  const std::string lower_mail = js::js_to_lower_case(mail_text);
  std::vector<std::string> normalised;
  for (const json::value& term : terms->get_array()) {
    if (kept.size() >= kMaxClaimTerms) break;
    if (term.is_null()) continue;
    std::string text(js::js_trim(js::js_to_string(term)));
    if (text.empty() || lower_mail.find(js::js_to_lower_case(text)) == std::string::npos) continue;
    std::string words = normalize_words(text);
    if (words.empty() || std::ranges::find(normalised, words) != normalised.end()) continue;
    normalised.push_back(std::move(words));
    kept.push_back(std::move(text));
  }
  return kept;
}

ClaimsApplied apply_claims(core::KlRuntime& runtime, std::string_view worker_provider, std::string_view intent_id,
                           const json::object& answer, const ClaimsBatchInputs& batch, ClaimsRunningState& state) {
  ClaimsApply apply(runtime, worker_provider, intent_id, batch, state);
  return apply.run(answer);
}

}  // namespace ovik_kl::d2
