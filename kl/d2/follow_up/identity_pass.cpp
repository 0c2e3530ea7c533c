/*
 * Closes a staged read and works out what is still pending. read_identity_pass collects the refs
 * and counters, then, under the engine lock and in one gate batch, writes the ground groups and
 * calls identity_pass_rows. The order there matters: membership claims come before the containment
 * that reads them, and the stamps come last, so an error in an earlier step returns before a
 * single mail is stamped. The pending functions look from the other side and list the refs that
 * still need a pass or a read.
 */
#include "kl/d2/follow_up/identity_pass.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "kl/ai/stderr_line.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/follow_up/domain_membership.hpp"
#include "kl/d2/follow_up/role_repair_requests.hpp"
#include "kl/d2/identity/ground_groups.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/identity/pending_identity_pass.hpp"
#include "kl/d2/intake/triage.hpp"
#include "kl/d2/read/read_preparation.hpp"
#include "kl/d2/read/read_view_steps.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/utf16.hpp"
#include "kl/runtime/engine_lock.hpp"

namespace ovik_kl::d2 {
namespace fsl = core::fsl;
namespace json = boost::json;

namespace {

constexpr std::string_view kIdentityPassKind = "identity-pass";
constexpr std::string_view kIdentitySubjectPrefix = "identity:";

std::string identity_subject(std::string_view ref) {
  return std::string(kIdentitySubjectPrefix) + std::string(ref);
}

// One ordering for member lists, retractions, stamps and pending refs, so what is written does not
// depend on the order in which the read delivered its mail.
void sort_refs(std::vector<std::string>& refs) {
  std::stable_sort(refs.begin(), refs.end(), [](const std::string& a, const std::string& b) { return js::js_less(a, b); });
}

// The stored array when the field holds one, else an empty one.
json::array stored_array(fsl::RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  return value && value->is_array() ? value->get_array().to_json() : json::array{};
}

// The marker row the containment writes: the stored fields carried over, `contains`
// replaced, in the order that containment rows have always been written in.
json::object containment_payload(fsl::RowView marker, std::string_view slug, std::string_view entity_kind,
                                 const std::vector<std::string>& contains, std::string_view worker_provider) {
  // The payload starts empty, so a stored field that is not named here is lost when the marker is
  // rewritten; a new marker field has to be added to this list. boost::json keeps members in
  // insertion order, so moving an assignment changes the row's member order.
  json::object payload;
  js::ValueView label = marker.if_contains("label");
  payload["slug"] = slug;
  // A missing or null label falls back to the slug, while a label that is stored as empty text
  // stays empty.
  payload["label"] = label && !label->is_null() ? fsl::row_field_text(marker, "label") : std::string(slug);
  payload["kind"] = "identity";
  payload["entity_kind"] = entity_kind;
  payload["status"] = "core";
  payload["contains"] = js::text_array(contains);
  payload["cited_ref"] = fsl::row_field_text(marker, "cited_ref");
  payload["cited_quote"] = fsl::row_field_text(marker, "cited_quote");
  js::ValueView span = marker.if_contains("cited_span");
  // A marker without a stored span array gets the pair [0, 0], so the field is an array in each
  // row written here.
  payload["cited_span"] = span && span->is_array() ? span->get_array().to_json() : json::array{0, 0};
  payload["refs"] = js::text_array(fsl::row_field_texts(marker, "refs"));
  payload["worker_provider"] = worker_provider;
  payload["handles"] = stored_array(marker, "handles");
  payload["aliases"] = stored_array(marker, "aliases");
  return payload;
}

}  // namespace

std::string identity_pass_key(std::string_view artifact_ref) {
  return "d2:identity-pass:" + slug_keep_case(artifact_ref);
}

// The claim's object is the organisation and its subject the member: subject "p1" with object
// "acme" puts "p1" in the set for "acme". Several claims for the same pair add the member once,
// and claims with either slug empty are skipped.
OrgMembers organisation_members(const core::KlRuntime& runtime) {
  OrgMembers members;
  for (const fsl::SharedRow& claim : live_entity_claims(runtime)) {
    if (fsl::row_field_text(*claim, "predicate_kind") != "member-of") continue;
    std::string organisation = fsl::row_field_text(*claim, "object_slug");
    std::string member = fsl::row_field_text(*claim, "subject_slug");
    if (organisation.empty() || member.empty()) continue;
    members.slot(organisation).insert(member);
  }
  return members;
}

std::expected<void, core::GateError> refresh_identity_containment(core::KlRuntime& runtime,
                                                                  std::string_view worker_provider) {
  const std::vector<fsl::SharedRow> markers = fsl::current_rows_of_schema(runtime.log->index(), "identity-marker");
  // Markers and members are both read once, before the first write, so the whole loop works from
  // one view of the ledger.
  const OrgMembers members = organisation_members(runtime);
  for (const fsl::SharedRow& marker : markers) {
    const std::string slug = fsl::row_field_text(*marker, "slug");
    if (slug.empty()) continue;
    const std::string entity_kind = fsl::row_field_text(*marker, "entity_kind");
    // The stored list is compared element by element with the wanted one, so its order counts as
    // well as its members.
    const std::vector<std::string> current = fsl::row_field_texts(*marker, "contains");
    std::vector<std::string> wanted;
    if (entity_kind == "org") {
      if (const core::OrderedTextSet* found = members.find(slug)) wanted = found->texts();
      // Members come out in the order first claimed. With claims for "b" then "a" and a stored
      // ["a", "b"], an unsorted comparison would differ on each pass and rewrite the marker each
      // time.
      sort_refs(wanted);
      if (wanted == current) continue;
    } else if (current.empty()) {
      continue;
    }
    RowDraft draft = identity_marker_draft(slug, containment_payload(*marker, slug, entity_kind, wanted, worker_provider),
                                           kIdentityPassIntent);
    if (auto written = write_derived_row(runtime, std::move(draft)); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return {};
}

std::expected<void, core::GateError> identity_pass_rows(core::KlRuntime& runtime, std::string_view worker_provider,
                                                        const IdentityPassRead& read) {
  if (read.counters != nullptr) write_read_summary(*read.counters);
  // Mail whose reading failed until its retry counter settled is never read again on its
  // own; the owner is told how much of it there is.
  if (const std::uint64_t settled = settled_unread_count(runtime, read.refs); settled != 0) {
    ai::write_stderr_line(fmt::format("d2 read: {} mail(s) settled unread after repeated failed reads", settled));
  }

  // Has to run before the containment refresh, which builds its member lists from the live
  // member-of claims, so that memberships derived here reach the organisation markers in this same
  // pass.
  auto memberships = domain_membership_pass(runtime);
  if (!memberships) return std::unexpected(std::move(memberships.error()));
  if (*memberships != 0) {
    ai::write_progress_note(fmt::format("d2 read: {} membership claim(s) written from address domains", *memberships));
  }

  if (auto refreshed = refresh_identity_containment(runtime, worker_provider); !refreshed) return refreshed;

  // Only a mail whose identity reading was refused before carries a retry counter; the
  // others have nothing to clear, and asking the abstention reader for them would cost a
  // scan of the abstention rows each.
  std::vector<std::string> retried = refs_with_identity_retry(read.refs, runtime.log->index());
  sort_refs(retried);
  for (const std::string& ref : retried) {
    // The intent id is built from the ref, so each mail's retraction can be told apart in the
    // ledger. No reason is given, so the recognition notices about this mail are not narrowed to
    // one reason.
    auto cleared = retract_abstentions(runtime, "d2-identity-pass-" + slug_keep_case(ref),
                                       AbstentionStage::recognition, identity_subject(ref), std::nullopt);
    if (!cleared) return std::unexpected(std::move(cleared.error()));
  }

  // `read` is const, so the refs are copied before sorting.
  std::vector<std::string> stamped = read.refs;
  sort_refs(stamped);
  for (const std::string& ref : stamped) {
    RowDraft draft(identity_pass_key(ref), std::string(kIdentityPassKind), std::string(kIdentityPassIntent),
                   fsl::Epistemic::derived);
    // The stamp records the version of the pass that made it; pending_pass_refs asks about a ref
    // at a given version.
    draft.projection_version = kIdentityPassVersion;
    draft.payload["artifact_ref"] = ref;
    draft.payload["worker_provider"] = worker_provider;
    if (auto written = write_derived_row(runtime, std::move(draft)); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return {};
}

std::uint64_t standing_abstention_count(const core::KlRuntime& runtime) {
  return fsl::drop_retracted_rows(fsl::current_rows_of_schema(runtime.log->index(), "abstention")).size();
}

std::expected<ReadOutcome, core::GateError> read_identity_pass(engine::EngineLock& engine, const ai::WorkerConfig& worker,
                                                               const ReadDriverOutcome& read) {
  // The read's own mutex is taken for the refs and counters before the engine lock, and
  // again (for the summary lines) only inside it: never the other way round.
  IdentityPassRead pass;
  pass.refs = refs_to_stamp(read);
  // Stands in when the outcome holds no read, so the summary has a default state to report from.
  // It is declared at function level because `pass` keeps a pointer to it, or to the read's state,
  // until the closure below has finished.
  const ReadState no_counters;
  pass.counters = read.read ? &read.read->state : &no_counters;
  ReadOutcome outcome;
  if (read.read) {
    // The inner block releases this mutex before the engine lock is requested; widening its scope
    // would reverse the lock order stated above.
    auto held = read.read->state.lock();
    outcome.failed_calls = read.read->state.failed_calls;
    outcome.backfill_requests = read.read->aliases_added;
  }

  // The two layers answer different questions: an empty optional means the closure did not run,
  // while an expected holding an error means it ran and a write failed.
  std::optional<std::expected<void, core::GateError>> passed;
  // The pass's rows (ground groups, memberships, containment, the stamp of every mail
  // read) reach the ledger as one gate batch: one write and one data sync, and the read
  // is reported done only after it.
  engine.engine_lock_run([&](core::KlRuntime& runtime) {
    passed.emplace(core::gate_batched(*runtime.log, [&]() -> std::expected<void, core::GateError> {
      // Planned and written under the same hold of the lock, so the groups are written against the
      // ledger they were planned from.
      const GroundGroupPlan groups = plan_ground_groups(*runtime.log);
      if (auto written = ground_groups(runtime, kRecognitionIntent, groups); !written)
        return std::unexpected(std::move(written.error()));
      return identity_pass_rows(runtime, worker.name, pass);
    }));
    // Counted after the batch, so notices the pass has just retracted are no longer included, and
    // still inside the lock, because the count reads the runtime's log. A failed pass skips it,
    // since its outcome is not returned.
    if (*passed) outcome.standing_abstentions = standing_abstention_count(runtime);
  });
  if (!passed) throw InternalFault("the engine lock runs its closure exactly once");
  if (!*passed) return std::unexpected(std::move(passed->error()));
  return outcome;
}

// Filters without removing duplicates: a ref given twice in `refs` comes back twice if it is
// pending.
std::vector<std::string> pending_pass_refs(const core::KlRuntime& runtime, std::span<const std::string> refs,
                                           const core::OrderedTextSet& leave_out, std::uint64_t projection_version,
                                           AbstentionStage stage) {
  std::vector<std::string> pending;
  for (const std::string& ref : refs) {
    if (leave_out.contains(ref)) continue;
    if (identity_pass_pending(runtime, ref, projection_version, stage)) pending.push_back(ref);
  }
  sort_refs(pending);
  return pending;
}

std::vector<std::string> pending_read_refs(const core::KlRuntime& runtime) {
  // Bulk refs are gathered first because both sources below are checked against them.
  core::OrderedTextSet bulk;
  const core::OrderedTextMap<TriageSummary> triage_map = triage_by_artifact(runtime.log->index());
  for (const auto& [ref, triage] : triage_map.entries()) {
    if (triage.bulk) bulk.insert(ref);
  }
  // A set, so a mail that is both unread and cited is listed once, at its first position, and the
  // size of the result counts mails. With m1 and m2 unread, m2 bulk, and claims citing m1 and m3,
  // the result is m1, m3.
  core::OrderedTextSet pending;
  for (std::string& ref : unread_mails(runtime)) {
    if (!bulk.contains(ref)) pending.insert(ref);
  }
  // These mails may have been read already; they are listed again because a claim citing them
  // still waits. A claim without a `cited_ref` names no mail and adds nothing.
  for (const fsl::SharedRow& claim : load_supersessions(runtime)) {
    std::string cited = fsl::row_field_text(*claim, "cited_ref");
    if (!cited.empty() && !bulk.contains(cited)) pending.insert(cited);
  }
  return pending.texts();
}

}  // namespace ovik_kl::d2
