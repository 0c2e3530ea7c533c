/*
 * Turns the owner's join or leave call on a contact into at most one ledger row. Each intent kind
 * gets a thin handler behind a guard, and both end in the same function, told apart only by the
 * membership they were built with. That function reads the ledger afresh on each call, and a
 * refusal or a call that changes nothing returns before a row is built.
 */
#include "kl/d2/identity/contact_handlers.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/identity/contacts.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/identity/network_rulings.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/guards.hpp"
#include "kl/d2/text/vocab_fold.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

class ContactMembershipHandler final : public core::IntentHandler {
 public:
  explicit ContactMembershipHandler(NetworkMembership asked) : asked_(asked) {}

  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    return contact_membership_handler(asked_, intent, context);
  }

 private:
  NetworkMembership asked_;
};

// Any identity-marker row of any version, merged away or not, carries the slug.
bool names_a_contact(const fsl::FslLog& ledger, std::string_view slug) {
  for (std::uint64_t version : fsl::known_schema_versions(kIdentityMarkerKind)) {
    for (const fsl::SharedRow& row : ledger.index().rows_of_schema_version(kIdentityMarkerKind, version)) {
      if (fsl::row_field_text(*row, "slug") == slug) return true;
    }
  }
  return false;
}

void register_membership(core::Dispatcher& dispatcher, std::string_view kind, NetworkMembership asked) {
  dispatcher.register_intent_handler(
      std::string(kind),
      std::make_shared<GuardedHandler>(empty_target_resolver(), std::make_shared<ContactMembershipHandler>(asked),
                                       core::AuthoringOperation::author_override));
}

}  // namespace

core::HandlerOutcome slug_outcome(std::string_view slug) {
  json::object answer;
  answer.emplace("slug", slug);
  return core::HandlerOutcome::answered(std::move(answer));
}

core::HandlerOutcome contact_membership_handler(NetworkMembership asked, const core::Intent& intent,
                                                core::HandlerContext& context) {
  const fsl::FslLog& ledger = context.ledger;
  const std::string slug = fsl::row_field_trimmed_text(intent.payload, "slug");
  if (slug.empty()) return core::HandlerOutcome::refused("slug is required");
  // The slug is tested as the payload gives it, before merging, so a contact already folded into
  // another can still be named.
  if (!names_a_contact(ledger, slug)) return core::HandlerOutcome::refused(fmt::format("no contact {}", slug));

  const VocabFold merges = load_identity_merges(ledger);
  // With b merged into a, a call on b is checked, written and answered as a, so both slugs reach
  // one ruling.
  const std::string master = vocab_canonical(merges, slug);
  // The contacts projection keeps the owner's slugs out of the Network whatever is ruled, so a
  // ruling on one would change nothing there.
  if (build_contact_directory(ledger).owner_slugs.contains(master)) {
    return core::HandlerOutcome::refused(fmt::format("{} is the mailbox owner's own contact", slug));
  }

  const bool member = asked == NetworkMembership::join;
  const NetworkRulings rulings =
      network_rulings(fsl::current_rows_of_schema(ledger.index(), kNetworkMembershipKind), merges);
  const NetworkRuling* standing = rulings.find(master);
  if (standing != nullptr && standing->member == member) return slug_outcome(master);
  // Only asked when the answer can depend on it: a projection of every contact.
  const bool evidence = in_network_by_evidence(ledger, master);
  // The evidence leaves out this contact's own ruling but keeps those on others, so it is the
  // place the contact falls back to once its ruling is cleared.
  if (standing == nullptr && member == evidence) return slug_outcome(master);

  const std::string rationale = fsl::row_field_trimmed_text(intent.payload, "rationale");
  // From here the call either goes against the evidence or reverses a standing ruling. With
  // evidence false, a first join writes member true; a later leave finds that ruling standing and
  // writes member false with voided true.
  json::object fields;
  fields.reserve(4);
  fields.emplace("slug", master);
  fields.emplace("member", member);
  if (!rationale.empty()) fields.emplace("rationale", rationale);
  // A ruling back to the evidence clears the standing one rather than adding a second.
  if (member == evidence) fields.emplace("voided", true);
  // The key holds the master slug alone, so join, leave and voided rows of one contact share it.
  auto row = build_observed_row(context, intent.intent_id, std::string(kNetworkKeyPrefix) + master,
                                kNetworkMembershipKind, std::move(fields));
  if (!row) return core::HandlerOutcome::failed(std::move(row.error()));
  if (auto written = core::gate_write(context.ledger, std::move(*row)); !written) {
    return core::HandlerOutcome::failed(js::js_error_text(written.error().display()));
  }
  return slug_outcome(master);
}

void register_contact_handlers(core::Dispatcher& dispatcher) {
  register_membership(dispatcher, kContactJoinKind, NetworkMembership::join);
  register_membership(dispatcher, kContactLeaveKind, NetworkMembership::leave);
}

}  // namespace ovik_kl::d2
