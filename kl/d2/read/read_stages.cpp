#include "kl/d2/read/read_stages.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kl/ai/extraction.hpp"
#include "kl/ai/stderr_line.hpp"
#include "kl/d2/identity/identity_fold.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/intake/header_addresses.hpp"
#include "kl/d2/read/claims_read_context.hpp"
#include "kl/d2/read/identity_cards.hpp"
#include "kl/d2/read/joins_budget.hpp"
#include "kl/d2/read/joins_standing_view.hpp"
#include "kl/d2/read/known_view_keeper.hpp"
#include "kl/d2/read/marker_fold.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/utf16_views.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

constexpr std::string_view kIdentityTooLarge =
    "prompt-too-large: YOU + KNOWN + observation left less than 4096 tokens for the answer";
constexpr std::string_view kClaimsTooLarge =
    "prompt-too-large: YOU + KNOWN + KNOWN PROJECTS + observation left less than 4096 tokens for the answer";

std::string_view prompt_id_prefix(ReadStageKind stage) {
  switch (stage) {
    case ReadStageKind::identity:
      return "d2-identity";
    case ReadStageKind::claims:
      return "d2-read";
    case ReadStageKind::joins:
      return "d2-joins";
  }
  throw InternalFault("a read stage is identity, claims or joins");
}

const std::string& first_ref(const ReadBatch& batch) {
  if (batch.refs.empty()) throw InternalFault("a read batch holds at least one mail");
  return batch.refs.front();
}

std::vector<std::string> sorted_texts(const core::OrderedTextSet& set) {
  std::vector<std::string> texts = set.texts();
  std::ranges::sort(texts, js::js_less);
  return texts;
}

// The names a marker goes by: its label, then its alias labels.
std::vector<std::string_view> marker_names_of(const MarkerRecord& marker) {
  std::vector<std::string_view> names{marker.label};
  for (const auto& [alias, evidence] : marker.aliases.entries()) names.emplace_back(alias);
  return names;
}

bool name_in_tokens(const MarkerRecord& marker, const core::OrderedTextSet& tokens, MarkerNameForms* forms) {
  if (marker.entity_kind == EntityKind::org) {
    for (std::string_view name : marker_names_of(marker)) {
      for (const std::string& token : domain_labels_without_tld(name)) {
        if (js::utf16_length(token) > 2 && tokens.contains(token)) return true;
      }
    }
    return false;
  }
  if (marker.entity_kind == EntityKind::person) {
    if (forms == nullptr) {
      const std::vector<std::string_view> names = marker_names_of(marker);
      return has_family_name_in(std::nullopt, names, tokens);
    }
    // The same test over the person splits the read keeps per name text.
    auto family_in = [&](std::string_view name) {
      const std::optional<PersonName>& person = forms->person(name);
      return person && tokens.contains(person->family);
    };
    if (family_in(marker.label)) return true;
    for (const auto& [alias, evidence] : marker.aliases.entries())
      if (family_in(alias)) return true;
    return false;
  }
  return false;
}

KnownEntry known_entry(const MarkerRecord& marker) {
  KnownEntry entry;
  entry.slug = marker.slug;
  entry.label = marker.label;
  entry.entity_kind = std::string(entity_kind_text(marker.entity_kind));
  // The alias labels in UTF-16 order, as the marker's sorted aliases list them; their
  // evidence (the owner's holds every mail's ref) is never copied for that.
  for (const auto& [label, evidence] : marker.aliases.entries()) entry.aliases.push_back(label);
  std::ranges::sort(entry.aliases, js::js_less);
  entry.handles = sorted_texts(marker.handles);
  return entry;
}

// Each entry's organisation: the label of the first org among the candidates whose
// `contains` lists the entry's slug (an org never belongs to itself); a first org
// without a label gives none, since an empty org says nothing. One pass over the
// candidates that reads only the orgs' member lists, so the cost follows the candidates
// once, not once per entry.
void give_organisations(std::vector<KnownEntry>& entries, std::span<const MarkerRecord* const> candidates) {
  core::TextMap<std::vector<std::size_t>> unplaced;
  for (std::size_t i = 0; i < entries.size(); ++i) unplaced[entries[i].slug].push_back(i);
  for (const MarkerRecord* other : candidates) {
    if (unplaced.empty()) return;
    if (other->entity_kind != EntityKind::org) continue;
    for (const std::string& member : other->contains.texts()) {
      if (member == other->slug) continue;
      auto found = unplaced.find(member);
      if (found == unplaced.end()) continue;
      if (!other->label.empty()) {
        for (std::size_t i : found->second) entries[i].org = other->label;
      }
      unplaced.erase(found);
    }
  }
}

void lower_remaining(ProspectRead& read, const ReadBatch& batch) {
  std::uint64_t remaining = 0;
  {
    auto held = read.read->state.lock();
    remaining = read.read->state.lower_remaining(batch.refs.size());
  }
  if (read.progress) read.progress(remaining);
}

std::expected<void, core::GateError> record_batch_abstentions(core::KlRuntime& runtime, ProspectRead& read,
                                                              const ReadBatch& batch, std::string_view intent_id,
                                                              AbstentionReason reason, std::string_view detail) {
  {
    // An abstaining batch was not read: stamping its mails would take them off the
    // pending list at once, and the identity pass would retract the abstentions just
    // written, since they carry a retry counter. They stay pending instead, and are read
    // again until the counter settles.
    auto held = read.read->state.lock();
    read.read->state.abstained = true;
    for (const std::string& ref : batch.refs) read.read->unread_refs.insert(ref);
  }
  std::vector<std::string> subjects{"identity:" + read.prospect.key};
  for (const std::string& ref : batch.refs) subjects.push_back("identity:" + ref);
  for (std::string& subject : subjects) {
    // Counted, so that a mail that keeps abstaining settles and stops being read again.
    Abstention abstention{AbstentionStage::recognition, reason, std::move(subject), std::string(detail),
                          read.worker.name, std::nullopt};
    if (auto recorded = record_abstention(runtime, intent_id, abstention, true); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
  }
  return {};
}

bool is_timeout(const ai::AiError& error) {
  std::string name = ai::ai_error_name(error);
  return name == "AbortError" || name == "TimeoutError";
}

// The prospect's handles as given and in canonical form.
std::vector<std::string> owner_handles(const ProspectRecord& prospect) {
  std::vector<std::string> handles;
  for (const std::string& handle : prospect.handles) {
    handles.push_back(handle);
    if (auto canonical = canonical_address(handle)) handles.push_back(std::move(*canonical));
  }
  return handles;
}

// The first of the markers holding one of the prospect's handles. The owner's marker
// holds most of the read's refs, so it is pointed at, never copied.
const MarkerRecord* owner_among(const ProspectRecord& prospect, std::span<const MarkerRecord* const> markers) {
  const std::vector<std::string> handles = owner_handles(prospect);
  for (const MarkerRecord* marker : markers) {
    for (const std::string& handle : handles) {
      if (marker->handles.contains(handle)) return marker;
    }
  }
  return nullptr;
}

StageCall make_stage_call(ReadStageKind stage, const ProspectRead& read, const ReadBatch& batch, PromptTexts prompt) {
  StageCall call;
  call.stage = stage;
  call.system = std::move(prompt.system);
  call.user = std::move(prompt.user);
  call.intent_id = stage_prompt_id(stage, read.prospect.key, batch.refs);
  call.request = ai::build_model_call_request(kRecognizerId, call.intent_id, stage_operation(stage),
                                              stage_call_options(read.prospect.key, batch.refs.size()));
  return call;
}

// A prompt that does not fit abstains; the build then asks for nothing, or fails with
// the write error it met.
std::expected<std::optional<PipelineInput>, std::string> budgeted(core::KlRuntime& runtime, ProspectRead& read,
                                                                  const ReadBatch& batch, StageCall call) {
  call.answer_limit = reading_budget(call.system, call.user);
  if (call.answer_limit) return std::optional<PipelineInput>(std::move(call));
  if (auto abstained = prompt_too_large(runtime, read, batch, call.stage, call.intent_id); !abstained) {
    return std::unexpected(set_stage_outcome(read.read->error_slot, std::move(abstained.error())));
  }
  return std::optional<PipelineInput>();
}

const ReadBatch& batch_at(const ProspectRead& read, std::size_t batch) {
  if (batch >= read.batches.size()) throw InternalFault("a stage is built only for a batch of the read");
  return read.batches[batch];
}

}  // namespace

std::string_view read_stage_name(ReadStageKind stage) {
  switch (stage) {
    case ReadStageKind::identity:
      return "identity";
    case ReadStageKind::claims:
      return "claims";
    case ReadStageKind::joins:
      return "joins";
  }
  throw InternalFault("a read stage is identity, claims or joins");
}

ai::WorkerCall StageCall::worker_call() const {
  ai::WorkerCall call;
  call.max_tokens = answer_limit;
  call.system = system;
  call.user = user;
  call.request = request;
  return call;
}

const StageCall* own_stage_call(const PipelineInput& input, ReadStageKind stage) {
  const StageCall* call = std::any_cast<StageCall>(&input);
  return call && call->stage == stage ? call : nullptr;
}

std::string stage_prompt_id(ReadStageKind stage, std::string_view prospect_ref, std::span<const std::string> refs) {
  if (refs.empty()) throw InternalFault("a read batch holds at least one mail");
  return fmt::format("{}-v{}-{}-{}-{}", prompt_id_prefix(stage), kReadPromptVersion, slug_keep_case(prospect_ref),
                     slug_keep_case(refs.front()), refs_fingerprint(refs));
}

std::string_view stage_operation(ReadStageKind stage) {
  switch (stage) {
    case ReadStageKind::identity:
      return "d2.read-identity";
    case ReadStageKind::claims:
      return "d2.read-mail";
    case ReadStageKind::joins:
      return "d2.read-joins";
  }
  throw InternalFault("a read stage is identity, claims or joins");
}

boost::json::object stage_call_options(std::string_view prospect_ref, std::size_t mail_count) {
  boost::json::object options;
  options["prospect"] = prospect_ref;
  options["batch"] = static_cast<std::uint64_t>(mail_count);
  return options;
}

std::optional<std::uint64_t> reading_budget(std::string_view system, std::string_view user) {
  double units = static_cast<double>(js::utf16_length(system)) + static_cast<double>(js::utf16_length(user));
  double estimate = units * kTokensPerUnit;
  if (estimate + static_cast<double>(kAnswerFloor) > kContextCeiling) return std::nullopt;
  double room = std::floor(kContextCeiling - estimate);
  room = std::min(room, static_cast<double>(kAnswerCeiling));
  room = std::max(room, static_cast<double>(kAnswerFloor));
  return static_cast<std::uint64_t>(room);
}

KnownSelection select_known_entries(std::span<const MarkerRecord> candidates, const AddressSet& addresses,
                                    std::string_view text, const core::OrderedTextSet& slugs) {
  std::vector<const MarkerRecord*> pointers;
  pointers.reserve(candidates.size());
  for (const MarkerRecord& marker : candidates) pointers.push_back(&marker);
  return select_known_entries(std::span<const MarkerRecord* const>(pointers), addresses, text, slugs);
}

KnownSelection select_known_entries(std::span<const MarkerRecord* const> candidates, const AddressSet& addresses,
                                    std::string_view text, const core::OrderedTextSet& slugs, MarkerNameForms* forms,
                                    std::optional<std::span<const MarkerRecord* const>> organisations) {
  core::OrderedTextSet tokens = name_token_set(text);

  struct Ranked {
    const MarkerRecord* marker;
    int rank;
    std::size_t position;  // in the candidates, so that ties keep the candidates' order
  };
  std::vector<Ranked> ranked;
  for (const MarkerRecord* marker : candidates) {
    bool owns_address = std::ranges::any_of(marker->handles.texts(),
                                            [&](const std::string& handle) { return addresses.contains(handle); });
    if (owns_address) {
      ranked.push_back({marker, 0, ranked.size()});
    } else if (slugs.contains(marker->slug) || name_in_tokens(*marker, tokens, forms)) {
      ranked.push_back({marker, 1, ranked.size()});
    }
  }
  // Only the first `kKnownCap` are shown, so only they are put in order; the position
  // makes the order total, so they come out as a stable sort of all would give them.
  const std::size_t kept = std::min(ranked.size(), kKnownCap);
  std::ranges::partial_sort(ranked, ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                            [](const Ranked& a, const Ranked& b) {
                              if (a.rank != b.rank) return a.rank < b.rank;
                              if (a.marker->refs.size() != b.marker->refs.size())
                                return a.marker->refs.size() > b.marker->refs.size();
                              if (js::js_less(a.marker->slug, b.marker->slug)) return true;
                              if (js::js_less(b.marker->slug, a.marker->slug)) return false;
                              return a.position < b.position;
                            });

  KnownSelection selection;
  selection.entries.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) selection.entries.push_back(known_entry(*ranked[i].marker));
  give_organisations(selection.entries, organisations ? *organisations : candidates);
  selection.left_out = ranked.size() - kept;
  return selection;
}

std::string known_cap_line(std::size_t left_out, const ReadBatch& batch) {
  return fmt::format("d2 read: KNOWN capped at {} for batch {} \u2014 {} candidates left out", kKnownCap,
                     slug_keep_case(first_ref(batch)), left_out);
}

void report_known_cap(std::size_t left_out, const ReadBatch& batch) {
  if (left_out > 0) ai::write_progress_note(known_cap_line(left_out, batch));
}

std::vector<MarkerRecord> live_marker_copies(const MarkerIndex& index) {
  std::vector<MarkerRecord> copies;
  for (const MarkerRecord* marker : live_marker_records(index.markers, index.merges)) copies.push_back(*marker);
  return copies;
}

KnownView known_index(const MarkerIndex& index) { return marker_known_view(index); }

std::vector<KnownProject> known_projects(const ProjectRecords& projects) {
  std::vector<KnownProject> known;
  for (const auto& [slug, record] : projects.entries()) {
    if (record.merged_into || record.status != ProjectStatus::tracked) continue;
    KnownProject project{record.slug, record.label, {}, record.description};
    for (const ProjectAlias& alias : record.aliases) project.aliases.push_back(alias.text);
    known.push_back(std::move(project));
  }
  std::ranges::stable_sort(known, [](const KnownProject& a, const KnownProject& b) { return js::js_less(a.slug, b.slug); });
  return known;
}

std::optional<OwnerLine> owner_line(const std::optional<MarkerRecord>& owner) {
  if (!owner) return std::nullopt;
  return OwnerLine{owner->slug, owner->label, sorted_texts(owner->handles)};
}

std::string error_excerpt(const ai::AiError& error, std::size_t units) {
  return js::utf16_slice(ai::fmt_ai_error(error), 0, units);
}

std::string unread_detail(const ai::AiError& error) {
  std::string text = ai::fmt_ai_error(error);
  if (is_timeout(error)) text = "timed out: " + text;
  return js::utf16_slice(text, 0, kErrorExcerptUnits);
}

std::expected<void, core::GateError> write_batch_abstentions(core::KlRuntime& runtime, ProspectRead& read,
                                                             const ReadBatch& batch, std::string_view intent_id,
                                                             std::string_view reason_text) {
  return record_batch_abstentions(runtime, read, batch, intent_id, AbstentionReason::unclassifiable_form, reason_text);
}

std::expected<void, core::GateError> prompt_too_large(core::KlRuntime& runtime, ProspectRead& read,
                                                      const ReadBatch& batch, ReadStageKind stage,
                                                      std::string_view intent_id) {
  if (stage == ReadStageKind::joins) throw InternalFault("the joins stage never abstains for prompt size");
  lower_remaining(read, batch);
  return record_batch_abstentions(runtime, read, batch, intent_id, AbstentionReason::over_size,
                                  stage == ReadStageKind::identity ? kIdentityTooLarge : kClaimsTooLarge);
}

void report_failed_batch(ProspectRead& read, ReadStageKind stage, const ReadBatch& batch, const ai::AiError& error) {
  {
    auto held = read.read->state.lock();
    note_failed_call(*read.read, batch);
  }
  ai::write_stderr_line(fmt::format("d2 read/{}: batch {} failed after retries; {} mails stay pending: {}",
                                    read_stage_name(stage), slug_keep_case(first_ref(batch)), batch.refs.size(),
                                    error_excerpt(error)));
}

std::expected<void, core::GateError> abstain_unread_batch(core::KlRuntime& runtime, ProspectRead& read,
                                                          ReadStageKind stage, const ReadBatch& batch,
                                                          std::string_view intent_id, const ai::AiError& error) {
  std::string detail = unread_detail(error);
  ai::write_stderr_line(fmt::format("d2 read/{}: batch {} unread; {} mails abstain: {}", read_stage_name(stage),
                                    slug_keep_case(first_ref(batch)), batch.refs.size(), detail));
  std::string reason = is_timeout(error) ? "the read " + detail : "model refused the read: " + detail;
  return write_batch_abstentions(runtime, read, batch, intent_id, reason);
}

namespace {

// The claims context is built once per read, on the first claims build that needs it.
const ClaimsReadContext& claims_context_of(core::KlRuntime& runtime, ReadContext& read,
                                           std::span<const KnownProject> projects) {
  std::shared_ptr<const ClaimsReadContext> context;
  {
    auto held = read.state.lock();
    context = read.claims_context;
  }
  if (!context) {
    core::OrderedTextMap<std::string> labels;
    for (const KnownProject& project : projects) labels.put(project.slug, project.label);
    auto built = std::make_shared<const ClaimsReadContext>(
        build_claims_read_context(runtime, project_label_lookup(runtime.log->index(), std::move(labels)),
                                  read.reading));
    auto held = read.state.lock();
    if (!read.claims_context) read.claims_context = std::move(built);
    context = read.claims_context;
  }
  return *context;
}

// The batch's header addresses in the order first met.
std::vector<std::string> batch_header_addresses(const ReadContext& read, const ReadBatch& batch) {
  core::OrderedTextSet addresses;
  for (const std::string& ref : batch.refs) {
    if (const auto* entries = read.address_rows.find(ref)) {
      for (const HeaderAddress& entry : *entries) addresses.insert(entry.address);
    }
  }
  return addresses.texts();
}

}  // namespace

core::OrderedTextMap<std::uint64_t> owner_sent_counts(const ContactMap& contacts, std::span<const KnownEntry> known) {
  core::OrderedTextMap<std::uint64_t> counts;
  for (const KnownEntry& entry : known) {
    const Contact* contact = contacts.find(entry.slug);
    if (contact != nullptr && contact->mails_from_owner > 0) counts.put(entry.slug, contact->mails_from_owner);
  }
  return counts;
}

ReadStageViews read_stage_views() {
  ReadStageViews views;
  views.identity_cards = [](core::KlRuntime& runtime, ProspectRead& read, const ReadBatch& batch,
                            std::span<const KnownEntry> known) {
    const ClaimsReadContext& context = claims_context_of(runtime, *read.read, read.projects);
    std::vector<std::string> slugs;
    for (const KnownEntry& entry : known) slugs.push_back(entry.slug);
    return identity_cards(context, batch.refs, batch_header_addresses(*read.read, batch), slugs).people;
  };
  // The contacts (and with them the owner's mail to each) are projected once per claims
  // stage, on the first build that asks; the views of one stage share the cell.
  auto contacts = std::make_shared<ContactsOnceCell>();
  views.sent_counts = [contacts](core::KlRuntime& runtime, ProspectRead&, const ReadBatch&,
                                 std::span<const KnownEntry> known) {
    return owner_sent_counts(contacts_once(*contacts, *runtime.log), known);
  };
  // The standing view's indexes are kept for the read and caught up batch by batch; each
  // query reads only what a joins prompt within its cap could offer.
  auto standing = std::make_shared<StandingIndexes>();
  // The rows it did not read are left out of the prompt like those past the cap; the
  // joins build asks the view with the read's mutex held, so they are counted there.
  views.standing_view = [standing](core::KlRuntime&, ProspectRead& read, const ReadBatch&,
                                   std::shared_ptr<const std::vector<std::string>> mail_order) {
    StandingView view = standing_view_for_read(standing, std::move(mail_order), kStandingCap);
    return StandingView([view = std::move(view), standing, state = &read.read->state](
                            core::KlRuntime& runtime, const StandingQuery& query) {
      std::vector<StandingCandidate> candidates = view(runtime, query);
      state->standing_left_out += standing->rows_not_taken;
      return candidates;
    });
  };
  return views;
}

namespace {

// The identity build's candidates are the live markers at the prospect's start, which
// stay as they are for the read: filed once, on the first build, when they stand in
// slug order under slugs of their own (as the driver lists them).
struct IdentityCandidates {
  bool filed = false;
  bool usable = false;
  MarkerIndex markers;
  KnownCandidateIndex index;
};

KnownSelection identity_known_entries(const ProspectRead& read, const ReadBatch& batch, IdentityCandidates* kept) {
  if (kept != nullptr && !kept->filed) {
    kept->filed = true;
    const std::vector<MarkerRecord>& known = read.known_markers;
    kept->usable = true;
    for (std::size_t i = 0; kept->usable && i < known.size(); ++i) {
      kept->usable = !kept->markers.markers.contains(known[i].slug) &&
                     (i == 0 || js::js_less(known[i - 1].slug, known[i].slug));
      if (kept->usable) kept->markers.markers.put(known[i].slug, known[i]);
    }
    if (kept->usable) kept->usable = kept->index.update(kept->markers, kept->markers.name_forms);
  }
  if (kept == nullptr || !kept->usable)
    return select_known_entries(read.known_markers, batch.addresses, batch.text, batch.header_marker_slugs);
  core::OrderedTextSet tokens = name_token_set(batch.text);
  const std::vector<const MarkerRecord*> candidates =
      kept->index.candidates(kept->markers, batch.addresses, tokens, batch.header_marker_slugs);
  const std::vector<const MarkerRecord*> organisations = kept->index.organisations(kept->markers);
  return select_known_entries(std::span<const MarkerRecord* const>(candidates), batch.addresses, batch.text,
                              batch.header_marker_slugs, nullptr, std::span<const MarkerRecord* const>(organisations));
}

std::expected<std::optional<PipelineInput>, std::string> identity_build_over(core::KlRuntime& runtime,
                                                                             ProspectRead& read, std::size_t index,
                                                                             IdentityCandidates* kept) {
  const ReadBatch& batch = batch_at(read, index);
  KnownSelection known = identity_known_entries(read, batch, kept);
  report_known_cap(known.left_out, batch);
  StageCall call = make_stage_call(ReadStageKind::identity, read, batch,
                                   identity_prompt(batch.prompt_mails, known.entries, owner_line(read.owner)));
  call.known = std::move(known.entries);
  return budgeted(runtime, read, batch, std::move(call));
}

}  // namespace

std::expected<std::optional<PipelineInput>, std::string> identity_stage_build(core::KlRuntime& runtime,
                                                                              ProspectRead& read, std::size_t index) {
  return identity_build_over(runtime, read, index, nullptr);
}

namespace {

// The claims build; with `filed`, the KNOWN candidates are looked up in the index it
// keeps for the read, else every live marker is tested.
std::expected<std::optional<PipelineInput>, std::string> claims_build_over(core::KlRuntime& runtime,
                                                                           ProspectRead& read, std::size_t index,
                                                                           const ReadStageViews& views,
                                                                           KnownCandidateIndex* filed) {
  const ReadBatch& batch = batch_at(read, index);
  core::OrderedTextSet slugs = batch.header_marker_slugs;
  {
    auto held = batch.lock();
    // A batch whose identity call failed, abstained or did not fit is not read for claims.
    if (!batch.identity_answered) return std::optional<PipelineInput>();
    for (const std::string& slug : batch.named_slugs) slugs.insert(slug);
  }

  // The identity applies of earlier steps have minted and merged markers already: the
  // candidates are the live markers as they stand now.
  KnownSelection known;
  std::optional<OwnerLine> owner;
  {
    auto held = read.read->state.lock();
    const MarkerIndex& index = read.read->start.index;
    const MarkerRecord* found = nullptr;
    if (filed != nullptr && filed->update(index, index.name_forms)) {
      core::OrderedTextSet tokens = name_token_set(batch.text);
      const std::vector<const MarkerRecord*> candidates = filed->candidates(index, batch.addresses, tokens, slugs);
      const std::vector<const MarkerRecord*> organisations = filed->organisations(index);
      known = select_known_entries(std::span<const MarkerRecord* const>(candidates), batch.addresses, batch.text,
                                   slugs, &index.name_forms, std::span<const MarkerRecord* const>(organisations));
      found = owner_among(read.prospect, filed->holders(index, owner_handles(read.prospect)));
    } else {
      std::vector<const MarkerRecord*> live = live_marker_records(index.markers, index.merges);
      known = select_known_entries(std::span<const MarkerRecord* const>(live), batch.addresses, batch.text, slugs,
                                   &index.name_forms);
      found = owner_among(read.prospect, live);
    }
    if (found != nullptr) owner = OwnerLine{found->slug, found->label, sorted_texts(found->handles)};
  }
  report_known_cap(known.left_out, batch);

  if (views.identity_cards) {
    // The cards come from the claims context, which is read from the ledger's marker
    // rows once per read: the markers the read changed so far are written first.
    auto held = read.read->state.lock();
    if (!read.read->claims_context && read.read->start.index.writes_deferred) {
      if (auto flushed = flush_identity_markers(runtime, read.read->start.index, read.worker.name); !flushed)
        return std::unexpected(set_stage_outcome(read.read->error_slot, std::move(flushed.error())));
    }
  }
  if (views.identity_cards) {
    core::OrderedTextMap<std::string> cards = views.identity_cards(runtime, read, batch, known.entries);
    for (KnownEntry& entry : known.entries) {
      if (const std::string* card = cards.find(entry.slug)) entry.card = *card;
    }
  }
  if (views.sent_counts) {
    core::OrderedTextMap<std::uint64_t> sent = views.sent_counts(runtime, read, batch, known.entries);
    for (KnownEntry& entry : known.entries) {
      if (const std::uint64_t* count = sent.find(entry.slug); count && *count > 0) entry.sent = *count;
    }
  }

  StageCall call = make_stage_call(
      ReadStageKind::claims, read, batch,
      claims_prompt(batch.prompt_mails, known.entries, read.projects, std::move(owner)));
  call.known = std::move(known.entries);
  return budgeted(runtime, read, batch, std::move(call));
}

}  // namespace

std::expected<std::optional<PipelineInput>, std::string> claims_stage_build(core::KlRuntime& runtime,
                                                                            ProspectRead& read, std::size_t index,
                                                                            const ReadStageViews& views) {
  return claims_build_over(runtime, read, index, views, nullptr);
}

namespace {

// The refs of every batch of the read, in batch order, and where each batch's begin: the
// refs after a batch are a tail of the one list, not a copy made for every batch.
struct ReadBatchRefs {
  std::vector<std::string> refs;
  std::vector<std::size_t> starts;
};

// Made once per list of batches and never changed after, so the standing view may keep
// it and tell a query's later mails by where they start in it.
std::shared_ptr<const ReadBatchRefs> read_batch_refs(const ProspectRead& read) {
  auto all = std::make_shared<ReadBatchRefs>();
  for (const ReadBatch& batch : read.batches) {
    all->starts.push_back(all->refs.size());
    all->refs.insert(all->refs.end(), batch.refs.begin(), batch.refs.end());
  }
  return all;
}

std::span<const std::string> refs_after(const ReadBatchRefs& all, std::size_t index) {
  if (index + 1 >= all.starts.size()) return {};
  return std::span<const std::string>(all.refs).subspan(all.starts[index + 1]);
}

std::expected<std::optional<PipelineInput>, std::string> joins_build_over(core::KlRuntime& runtime,
                                                                          ProspectRead& read, std::size_t index,
                                                                          const ReadStageViews& views,
                                                                          const std::shared_ptr<const ReadBatchRefs>& all,
                                                                          MailSentTimes& sent_times) {
  const ReadBatchRefs& batch_refs = *all;
  const ReadBatch& batch = batch_at(read, index);
  std::vector<WrittenClaim> written;
  {
    auto held = batch.lock();
    written = batch.written_claims;
  }
  if (written.empty()) return std::optional<PipelineInput>();

  const std::span<const std::string> later_refs = refs_after(batch_refs, index);

  std::optional<JoinsInputs> inputs;
  // Rows the standing view did not read (it counts them into the read's state).
  std::uint64_t not_read = 0;
  {
    auto held = read.read->state.lock();
    const std::uint64_t counted = read.read->state.standing_left_out;
    JoinsRequest request{written, batch.refs, later_refs, &read.read->start.index,
                         views.standing_view ? views.standing_view(runtime, read, batch,
                                                                   std::shared_ptr<const std::vector<std::string>>(
                                                                       all, &all->refs))
                                             : StandingView{}};
    if (!request.standing_view) {
      request.standing_view = [](core::KlRuntime&, const StandingQuery&) { return std::vector<StandingCandidate>{}; };
    }
    inputs = joins_inputs(runtime, request);
    not_read = read.read->state.standing_left_out - counted;
  }
  if (!inputs) return std::optional<PipelineInput>();

  // The prompt offers what fits the budget; the rows left out are counted for the read.
  const core::fsl::FslIndex& ledger = runtime.log->index();
  sent_times.catch_up(ledger);
  BudgetedJoinsPrompt budgeted = budget_joins_prompt(*inputs, [&](std::string_view mail) -> std::optional<std::string> {
    const std::string& sent = sent_times.of(ledger, mail);
    return sent.empty() ? std::nullopt : std::optional<std::string>(sent);
  });
  if (budgeted.left_out + not_read > 0)
    ai::write_progress_note(
        standing_cap_line(inputs->standing_lines.size(), budgeted.left_out + not_read, first_ref(batch)));
  {
    auto held = read.read->state.lock();
    read.read->state.standing_left_out += budgeted.left_out;
    if (budgeted.prompt) ++read.read->state.joins_calls;
  }
  if (!budgeted.prompt) return std::optional<PipelineInput>();

  StageCall call = make_stage_call(ReadStageKind::joins, read, batch, std::move(*budgeted.prompt));
  call.answer_limit = kJoinsAnswerLimit;
  call.joins = std::move(inputs);
  return std::optional<PipelineInput>(std::move(call));
}

}  // namespace

std::expected<std::optional<PipelineInput>, std::string> joins_stage_build(core::KlRuntime& runtime,
                                                                           ProspectRead& read, std::size_t index,
                                                                           const ReadStageViews& views) {
  MailSentTimes sent_times;
  return joins_build_over(runtime, read, index, views, read_batch_refs(read), sent_times);
}

PipelineStage::Build make_identity_build(std::shared_ptr<ProspectRead> read) {
  auto kept = std::make_shared<IdentityCandidates>();
  return [read = std::move(read), kept](core::KlRuntime& runtime, std::size_t batch) {
    return identity_build_over(runtime, *read, batch, kept.get());
  };
}

PipelineStage::Build make_claims_build(std::shared_ptr<ProspectRead> read, ReadStageViews views) {
  auto filed = std::make_shared<KnownCandidateIndex>();
  return [read = std::move(read), views = std::move(views), filed](core::KlRuntime& runtime, std::size_t batch) {
    return claims_build_over(runtime, *read, batch, views, filed.get());
  };
}

PipelineStage::Build make_joins_build(std::shared_ptr<ProspectRead> read, ReadStageViews views) {
  auto batch_refs = std::make_shared<std::shared_ptr<const ReadBatchRefs>>();
  // The send times the budget orders by, kept from batch to batch of the read.
  auto sent_times = std::make_shared<MailSentTimes>();
  return [read = std::move(read), views = std::move(views), batch_refs, sent_times](core::KlRuntime& runtime,
                                                                                    std::size_t batch) {
    if (!*batch_refs || (*batch_refs)->starts.size() != read->batches.size()) *batch_refs = read_batch_refs(*read);
    return joins_build_over(runtime, *read, batch, views, *batch_refs, *sent_times);
  };
}

}  // namespace ovik_kl::d2
