#include "kl/d2/read/claims_apply.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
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
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/date.hpp"
#include "kl/js/json.hpp"
#include "kl/js/number.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

namespace {

// Whether the stored row holds what the draft would write, its times aside: the same
// kind, version, projection version, class and intent, and the same payload members in
// the same order.
bool holds_draft(core::fsl::RowView stored, const RowDraft& draft) {
  namespace fsl = core::fsl;
  if (fsl::row_schema(stored) != draft.kind || fsl::row_version(stored) != draft.version ||
      fsl::row_intent_id(stored) != draft.intent_id || fsl::row_epistemic(stored) != draft.epistemic)
    return false;
  js::ValueView projection = stored.if_contains("_projection_version");
  if (!projection || !projection->is_number() ||
      js::number_as_double(*projection) != static_cast<double>(draft.projection_version.value_or(1)))
    return false;
  auto next = draft.payload.begin();
  for (const auto& [name, value] : stored) {
    if (name.starts_with('_')) continue;
    if (next == draft.payload.end() || next->key() != name || !(value == js::ValueView(next->value()))) return false;
    ++next;
  }
  return next == draft.payload.end();
}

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

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string or_none(std::string_view part) { return part.empty() ? std::string("(none)") : std::string(part); }

/// A member that is absent or null gives way to the fallback member.
js::ValueView field_or(js::ObjectView item, std::string_view field, std::string_view fallback) {
  js::ValueView value = item.if_contains(field);
  if (value == nullptr || value->is_null()) value = item.if_contains(fallback);
  return value;
}

struct PendingMint {
  std::string slug;
  std::string label;
  EntityKind kind = EntityKind::other;
};

/// Why a claim is dropped: the detail the owner reads and the abstention's reason.
struct Refusal {
  std::string detail;
  AbstentionReason reason = AbstentionReason::malformed_output;
};

/// One claim of the answer while its steps fill it in. `tag` names the claim's abstentions
/// and follows the subject when the claim is filed on its holder instead.
struct ProposedClaim {
  ClaimFields claim;
  /// The subject as the answer wrote it; refusals quote it even after a refile.
  std::string subject;
  std::string tag;
  bool program_subject = false;
  std::optional<PendingMint> subject_mint;
  std::optional<PendingMint> object_mint;
  /// An obligation whose counterparty is no known marker: written, with a note to the owner.
  bool roles_unsettled = false;
  /// The cited mail's text; present once the quote is grounded in it.
  std::optional<std::string_view> mail;
};

/// The checks that need only the claim's kind, settledness and attributes, in the order the
/// owner sees their refusals; fills those fields, the attributes normalised.
std::optional<Refusal> shape_refusal(js::ObjectView item, ClaimFields& claim, bool program_subject) {
  const std::string& predicate = claim.predicate_kind;
  if (program_subject && predicate == "works-on") {
    return Refusal{"works-on subject must be the person or organization doing the work — the program belongs on " +
                   quoted("object")};
  }
  if (!one_of(kPredicates, predicate)) {
    return Refusal{"out-of-plane: claim kind " + quoted(predicate) +
                   " outside the registered enum (the plane enters only as commits-to/due with the floor)"};
  }
  claim.settledness = core::fsl::row_field_trimmed_text(item, "settledness");
  if (!one_of(kSettledness, claim.settledness)) {
    return Refusal{"settledness " + quoted(claim.settledness) + " not one of " + joined(kSettledness)};
  }
  if (js::ValueView attributes = item.if_contains("attributes"); attributes != nullptr && attributes->is_object()) {
    claim.attributes = attributes->get_object().to_json();
  }
  const bool obligation = is_obligation_kind(predicate);
  if (obligation && claim.settledness == "speculative") {
    return Refusal{"obligation-floor: a speculative " + quoted(predicate) +
                   " claim cannot mint — abstain or mint nothing"};
  }
  if (std::optional<std::string> refused = normalise_claim_attributes(claim.attributes, predicate, claim.settledness)) {
    return Refusal{std::move(*refused)};
  }
  if (obligation && program_subject) {
    return Refusal{predicate + ": the subject must be the person or organization promising, never the program"};
  }
  if (predicate == "due" && core::fsl::row_field_trimmed_text(claim.attributes, "raw_temporal").empty()) {
    return Refusal{"a due claim with no attributes.raw_temporal date phrase is not a date claim"};
  }
  if (predicate == "attribute" && core::fsl::row_field_trimmed_text(claim.attributes, "name").empty()) {
    return Refusal{"attribute claim missing attributes.name (the fold key needs it)"};
  }
  return std::nullopt;
}

/// The checks on what the claim states, made once its quote is grounded: a value, a known
/// attribution and a confidence from 0 to 1. Fills the attribution and the confidence.
std::optional<Refusal> statement_refusal(js::ObjectView item, ClaimFields& claim) {
  if (claim.value.empty()) return Refusal{"empty value — a claim is a standalone sentence"};
  claim.attribution = core::fsl::row_field_trimmed_text(item, "attribution");
  if (!one_of(kAttributions, claim.attribution)) {
    return Refusal{"attribution " + quoted(claim.attribution) + " not one of " + joined(kAttributions)};
  }
  js::ValueView confidence = item.if_contains("confidence");
  claim.confidence = js::js_to_number(confidence);
  if (!std::isfinite(claim.confidence) || claim.confidence < 0 || claim.confidence > 1) {
    return Refusal{"confidence " +
                   quoted(confidence == nullptr ? std::string("undefined") : js::js_to_string(*confidence)) +
                   " is not a number 0-1"};
  }
  return std::nullopt;
}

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
    if (js::ValueView claims = answer.if_contains("claims"); claims != nullptr && claims->is_array()) {
      for (js::ValueView claim : claims->get_array()) {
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

  Step refuse(const ProposedClaim& proposal, Refusal refusal) {
    return abstain(proposal.tag, refusal.reason, std::move(refusal.detail), true);
  }

  std::optional<std::string_view> mail_of(const std::string& ref) const { return batch_.mail_texts.text(ref); }

  const MarkerRecord* marker(std::string_view slug) const {
    if (state_.standing != nullptr) {
      if (const MarkerRecord* record = state_.standing->markers.find(slug)) return record;
    }
    return state_.markers.markers.find(slug);
  }

  std::string resolve(std::string_view text) const { return known_slug_for(batch_.known, text); }

  std::vector<std::string> marker_names(const MarkerRecord& record) const {
    std::vector<std::string> names{record.label};
    for (const auto& [label, evidence] : record.aliases.entries()) names.push_back(label);
    for (const std::string& handle : record.handles.texts()) names.push_back(handle);
    return names;
  }

  Step apply_claim(js::ObjectView item);
  ProposedClaim read_subject(js::ObjectView item) const;
  std::optional<Refusal> resolve_parties(js::ObjectView item, ProposedClaim& proposal) const;
  std::optional<Refusal> resolve_object(js::ObjectView item, ProposedClaim& proposal) const;
  std::optional<Refusal> ground_claim_quote(js::ObjectView item, ProposedClaim& proposal);
  std::vector<std::string> subject_names(const ProposedClaim& proposal) const;
  Step refile_on_holder(ProposedClaim& proposal, const MarkerRecord& holder);
  Step note_unsettled_roles(js::ObjectView item, const ProposedClaim& proposal);
  Step mint_pending_markers(const ProposedClaim& proposal);
  void complete_row_fields(js::ObjectView item, ProposedClaim& proposal) const;
  Step write_claim_row(js::ObjectView item, const ProposedClaim& proposal);
  Step link_to_program(js::ObjectView item, const ClaimFields& claim, const std::string& key,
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

ClaimsApply::Step ClaimsApply::apply_claim(js::ObjectView item) {
  ProposedClaim proposal = read_subject(item);
  // A subject with no letter or digit and no program it names gives no slug to file the claim on.
  if (proposal.claim.subject_slug.empty()) return {};
  if (std::optional<Refusal> refused = shape_refusal(item, proposal.claim, proposal.program_subject)) {
    return refuse(proposal, std::move(*refused));
  }
  if (std::optional<Refusal> refused = resolve_parties(item, proposal)) return refuse(proposal, std::move(*refused));
  if (std::optional<Refusal> refused = ground_claim_quote(item, proposal)) return refuse(proposal, std::move(*refused));
  if (std::optional<Refusal> refused = statement_refusal(item, proposal.claim)) {
    return refuse(proposal, std::move(*refused));
  }

  const ClaimFields& claim = proposal.claim;
  if (!subject_in_mail(proposal.subject, subject_names(proposal), *proposal.mail)) {
    const MarkerRecord* holder =
        refile_holder(marker(claim.holder), claim.subject_slug, claim.holder, claim.predicate_kind, claim.attributes);
    if (holder == nullptr) {
      return refuse(proposal, Refusal{"subject " + quoted(proposal.subject) + " is not in the mail",
                                      AbstentionReason::ungrounded});
    }
    if (auto step = refile_on_holder(proposal, *holder); !step) return step;
  }
  if (auto step = note_unsettled_roles(item, proposal); !step) return step;
  if (auto step = mint_pending_markers(proposal); !step) return step;
  complete_row_fields(item, proposal);
  return write_claim_row(item, proposal);
}

/// The subject text resolves to a person or organization; a name that is no such marker
/// (or only a bare one, with no handle) but names a program files the claim on the program.
ProposedClaim ClaimsApply::read_subject(js::ObjectView item) const {
  ProposedClaim proposal;
  ClaimFields& claim = proposal.claim;
  claim.worker_provider = std::string(worker_provider_);
  claim.cited_ref = core::fsl::row_field_text(item, "cited_ref");
  proposal.subject = core::fsl::row_field_trimmed_text(item, "subject");
  const std::string sslug = resolve(proposal.subject);

  const MarkerRecord* standing = marker(sslug);
  if (standing == nullptr || (standing->entity_kind == EntityKind::other && standing->handles.empty())) {
    if (std::optional<ProjectMention> mention = resolve_project_mention(mentions_, proposal.subject)) {
      proposal.program_subject = true;
      claim.subject_slug = mention->slug;
    }
  }
  if (!proposal.program_subject) claim.subject_slug = sslug;
  claim.subject_label = proposal.subject;

  claim.predicate_kind = core::fsl::row_field_trimmed_text(item, "predicate_kind");
  proposal.tag = claim_tag(or_none(claim.subject_slug), or_none(claim.predicate_kind));
  return proposal;
}

/// The holder must resolve; a subject that is no marker yet is minted once the claim is
/// accepted, unless it is a program.
std::optional<Refusal> ClaimsApply::resolve_parties(js::ObjectView item, ProposedClaim& proposal) const {
  ClaimFields& claim = proposal.claim;
  const std::string hslug = resolve(core::fsl::row_field_trimmed_text(item, "holder"));
  if (hslug.empty()) {
    return Refusal{"empty holder — the model read the mail and can always name whose words the quote is"};
  }
  claim.holder = hslug;

  if (!proposal.program_subject && marker(claim.subject_slug) == nullptr) {
    proposal.subject_mint = PendingMint{claim.subject_slug, claim.subject_label, EntityKind::other};
  }
  return resolve_object(item, proposal);
}

/// What the object must be depends on the kind: an organization for a membership, which is
/// minted when unknown; the other party for an obligation; a tracked program for works-on.
std::optional<Refusal> ClaimsApply::resolve_object(js::ObjectView item, ProposedClaim& proposal) const {
  ClaimFields& claim = proposal.claim;
  const std::string& predicate = claim.predicate_kind;
  if (predicate == "member-of" || predicate == "represents") {
    const std::string otext = core::fsl::trimmed_value_text(field_or(item, "object", "value"));
    if (otext.empty()) return Refusal{"a " + predicate + " claim with no object names no organization"};
    claim.object_slug = resolve(otext);
    if (marker(claim.object_slug) == nullptr) {
      if (is_mail_provider_domain(otext)) {
        return Refusal{quoted(otext) + " is a mail provider, not an organization — a mailbox domain is no membership"};
      }
      if (claim.object_slug.empty()) {
        // The resolver answers no slug for a label that several KNOWN identities carry;
        // a name without a letter or digit has no slug to key a marker on at all.
        if (!marker_slug(otext).empty()) {
          return Refusal{"a " + predicate + " claim whose object " + quoted(otext) +
                         " names several known identities — which organization is meant is not clear"};
        }
        return Refusal{"a " + predicate + " claim with no object names no organization"};
      }
      proposal.object_mint = PendingMint{claim.object_slug, otext, EntityKind::org};
    }
  } else if (is_obligation_kind(predicate)) {
    const std::string otext = core::fsl::row_field_trimmed_text(item, "object");
    if (!otext.empty()) {
      const std::string oslug = resolve(otext);
      if (oslug == claim.subject_slug) {
        return Refusal{predicate + ": subject and counterparty are the same identity — a promise needs two parties"};
      }
      if (marker(oslug) != nullptr) {
        claim.object_slug = oslug;
      } else {
        claim.attributes["counterparty_text"] = otext;
        proposal.roles_unsettled = true;
      }
    }
  } else if (predicate == "works-on") {
    const std::string otext = core::fsl::trimmed_value_text(field_or(item, "object", "value"));
    std::optional<ProjectMention> mention = resolve_project_mention(mentions_, otext);
    if (!mention) {
      return Refusal{"works-on object must name a tracked project or a @new handle, got " +
                     quoted(otext.empty() ? std::string("(empty)") : otext)};
    }
    claim.object_slug = mention->slug;
  }
  return std::nullopt;
}

/// The quote must stand in the mail it cites, at least as long as what it carries needs;
/// where it stands becomes the claim's span.
std::optional<Refusal> ClaimsApply::ground_claim_quote(js::ObjectView item, ProposedClaim& proposal) {
  ClaimFields& claim = proposal.claim;
  claim.value = core::fsl::row_field_trimmed_text(item, "value");
  claim.title = core::fsl::row_field_trimmed_text(item, "title");
  claim.cited_quote = core::fsl::row_field_text(item, "quote");

  std::optional<std::string_view> attribute_name;
  if (js::ValueView name = claim.attributes.if_contains("name"); name != nullptr && name->is_string()) {
    attribute_name = std::string_view(name->get_string());
  }
  const std::size_t minimum =
      attribute_quote_min_length(claim.predicate_kind, attribute_name, claim.value, claim.cited_quote);
  proposal.mail = mail_of(claim.cited_ref);
  auto grounded = batch_.mail_texts.ground(claim.cited_ref, claim.cited_quote, minimum);
  if (!grounded) {
    return Refusal{"claim quote ungrounded (" + std::string(ground_failure_word(grounded.error().kind)) +
                       "): " + grounded.error().message,
                   AbstentionReason::ungrounded};
  }
  claim.cited_start = grounded->start;
  claim.cited_end = grounded->end;
  if (grounded->folded) ++state_.folded_quotes;
  return std::nullopt;
}

/// The names under which the mail may name the subject: a program's names, or a marker's
/// label, aliases and handles.
std::vector<std::string> ClaimsApply::subject_names(const ProposedClaim& proposal) const {
  if (proposal.program_subject) return project_names_for(projects_, new_programs_, proposal.claim.subject_slug);
  if (const MarkerRecord* record = marker(proposal.claim.subject_slug)) return marker_names(*record);
  return {};
}

/// The fact moves to the one who said it, so the owner is told; the subject is no longer
/// minted and the claim's abstentions follow the holder.
ClaimsApply::Step ClaimsApply::refile_on_holder(ProposedClaim& proposal, const MarkerRecord& holder) {
  if (auto step = abstain(proposal.tag, AbstentionReason::ungrounded,
                          "subject " + quoted(proposal.subject) + " is not in the mail; the fact is filed on " +
                              holder.label + ", who said it",
                          false);
      !step) {
    return step;
  }
  ClaimFields& claim = proposal.claim;
  claim.subject_slug = claim.holder;
  claim.subject_label = holder.label;
  proposal.program_subject = false;
  proposal.subject_mint.reset();
  proposal.tag = claim_tag(or_none(claim.subject_slug), or_none(claim.predicate_kind));
  return {};
}

ClaimsApply::Step ClaimsApply::note_unsettled_roles(js::ObjectView item, const ProposedClaim& proposal) {
  if (!proposal.roles_unsettled) return {};
  return abstain("commitment-roles:" + proposal.claim.cited_ref + ":" + core::fsl::row_field_text(item, "value"),
                 AbstentionReason::ungrounded,
                 "commitment-roles: the email names the parties, but their distinct identities are not yet "
                 "established.",
                 false);
}

/// Each party the claim needs that has no marker yet gets one, cited by the claim's quote.
ClaimsApply::Step ClaimsApply::mint_pending_markers(const ProposedClaim& proposal) {
  const ClaimFields& claim = proposal.claim;
  for (const std::optional<PendingMint>* pending : {&proposal.subject_mint, &proposal.object_mint}) {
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
  return {};
}

/// The fields the row takes from outside the claim itself: when it was said (the mail's
/// envelope first, then the mail text, then now), its terms and the mail's correspondence type.
void ClaimsApply::complete_row_fields(js::ObjectView item, ProposedClaim& proposal) const {
  ClaimFields& claim = proposal.claim;
  if (is_obligation_kind(claim.predicate_kind)) claim.attributes.erase("row");

  std::optional<std::string> sent_at;
  if (std::optional<ArtifactEnvelopeRow> envelope = artifact_envelope(runtime_.log->index(), claim.cited_ref)) {
    sent_at = envelope->sent_at;
  }
  std::optional<std::string_view> explicit_time;
  if (sent_at) explicit_time = *sent_at;
  claim.asserted_at =
      checked_asserted_at(explicit_time, *proposal.mail, js::js_iso_string(runtime_.clock()).value_or(std::string()));
  claim.terms = checked_claim_terms(item.if_contains("terms"), *proposal.mail);
  if (const std::string* type = correspondence_.find(claim.cited_ref)) claim.correspondence = *type;
}

/// A row the ledger already holds unchanged is no new claim: it is not reported, and its
/// open abstentions and program link stay as they are. Unless the row was written under
/// this very call's intent (the same stage of the same batch at the same read version):
/// then an earlier read of this batch wrote it and did not finish, and this read reports
/// it as that read would have, so its joins are judged and its extraction recorded.
ClaimsApply::Step ClaimsApply::write_claim_row(js::ObjectView item, const ProposedClaim& proposal) {
  const ClaimFields& claim = proposal.claim;
  RowDraft draft = claim_row_draft(claim, std::string(intent_id_));
  const std::string key = draft.key;
  const core::fsl::SharedRow stored = core::fsl::latest_row_by_key(runtime_.log->index(), key);
  const bool own_earlier = stored != nullptr && core::fsl::row_seq(*stored) <= batch_.rows_before_read &&
                           core::fsl::row_intent_id(*stored) == intent_id_;
  // A claim the ledger's writer always writes again (one of many values) is not written
  // a second time by the same batch's reading when it stands unchanged: a copy changes
  // nothing.
  if (!own_earlier || !holds_draft(*stored, draft)) {
    auto written = write_derived_row(runtime_, std::move(draft));
    if (!written) return std::unexpected(written.error());
    if (!written->has_value() && !own_earlier) return {};
  }

  const MarkerRecord* object_marker = claim.object_slug.empty() ? nullptr : marker(claim.object_slug);
  written_.push_back(written_claim(claim, key, object_marker != nullptr ? object_marker->label : std::string()));
  if (auto retracted =
          retract_abstentions(runtime_, intent_id_, AbstentionStage::recognition, proposal.tag, std::nullopt);
      !retracted) {
    return std::unexpected(retracted.error());
  }
  return link_to_program(item, claim, key, proposal.tag);
}

ClaimsApply::Step ClaimsApply::link_to_program(js::ObjectView item, const ClaimFields& claim,
                                               const std::string& key, const std::string& tag) {
  const std::string project = core::fsl::row_field_trimmed_text(item, "project");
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
  // Only a free attribute is the speaker's own fact: "Mira Castell is a member of Olvane",
  // said by Teo, must never become "Teo member-of Olvane". Obligations, memberships,
  // representation and work on a program stay with the subject they name.
  if (holder == nullptr || subject_slug == holder_slug || predicate_kind != "attribute" ||
      is_single_valued_attribute(predicate_kind, attributes)) {
    return nullptr;
  }
  return holder;
}

std::vector<std::string> checked_claim_terms(js::ValueView terms, std::string_view mail_text) {
  std::vector<std::string> kept;
  if (terms == nullptr || !terms->is_array()) return kept;
  const std::string lower_mail = js::js_to_lower_case(mail_text);
  std::vector<std::string> normalised;
  for (js::ValueView term : terms->get_array()) {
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
