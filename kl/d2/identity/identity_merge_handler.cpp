/*
 * Checks an owner's merge or void ruling and, when it passes, appends it as one row keyed by the
 * synonym slug. The synonym's marker is checked for both sorts of ruling, the master only for an
 * adoption, and a check that fails returns before anything is written. The cycle check resolves
 * the master through the map built in identity_merges, without the rows the new ruling replaces.
 * The hook is kicked after a successful write, and the answer carries the row's key. The handler
 * class only holds the hook; registration puts it behind a guard whose target comes from the same
 * payload.
 */
#include "kl/d2/identity/identity_merge_handler.hpp"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/identity/identity_readers.hpp"
#include "kl/d2/identity/identity_rulings.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/guards.hpp"
#include "kl/d2/text/vocab_fold.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// The current identity row of a slug, or null.
fsl::SharedRow identity_row(const fsl::FslLog& ledger, std::string_view slug) {
  std::string key(kIdentityKeyPrefix);
  key += slug;
  return fsl::latest_row_by_key(ledger.index(), key);
}

// ToString of `entity_kind`, "undefined" when the row has no such field.
std::string entity_kind_text(fsl::RowView row) {
  js::ValueView kind = row.if_contains("entity_kind");
  return kind == nullptr ? std::string("undefined") : js::js_to_string(*kind);
}

core::HandlerOutcome refuse(std::string message) { return core::HandlerOutcome::refused(std::move(message)); }

}  // namespace

bool is_standing_identity_marker(const fsl::FslLog& ledger, std::string_view slug) {
  fsl::SharedRow row = identity_row(ledger, slug);
  return row && fsl::row_schema(*row) == kIdentityMarkerKind;
}

std::string follow_synonym_chain(const core::OrderedTextMap<std::string>& synonyms, std::string_view start) {
  std::string current(start);
  std::unordered_set<std::string> met;
  for (;;) {
    const std::string* next = synonyms.find(current);
    if (next == nullptr || *next == current) return current;
    // Remembers each text the walk leaves. With a: b, b: c, c: b and a start at a, the walk passes
    // a, b and c, meets b again and answers b; without the set it would loop forever.
    if (!met.insert(current).second) return current;
    current = *next;
  }
}

core::HandlerOutcome handle_merge_identity(const core::Intent& intent, core::HandlerContext& context,
                                           FollowUpHook& hook) {
  const std::string_view kind = kMergeIdentityKind;
  const json::object& payload = intent.payload;
  const std::string synonym = fsl::row_field_text(payload, "synonym_slug");
  const std::string master = fsl::row_field_text(payload, "master_slug");
  js::ValueView void_field = payload.if_contains("void");
  // Only a boolean true voids. The text "true" or the number 1 leaves this false, and the payload
  // is then checked as an adoption that needs a master.
  const bool is_void = void_field != nullptr && void_field->is_bool() && void_field->get_bool();
  const std::string rationale = fsl::row_field_trimmed_text(payload, "rationale");

  if (synonym.empty()) return refuse(fmt::format("{} requires synonym_slug (an identity marker slug)", kind));
  if (rationale.empty()) {
    return refuse(fmt::format("{} requires a non-empty rationale \u2014 a merge with no stated reason is refused", kind));
  }
  if (is_void && !master.empty()) {
    return refuse(fmt::format("{}: a void ruling clears an adoption \u2014 it names no master", kind));
  }
  // Looked up for void rulings too. The row is kept because an adoption compares its kind with the
  // master's further down.
  fsl::SharedRow synonym_row = identity_row(context.ledger, synonym);
  if (!synonym_row || fsl::row_schema(*synonym_row) != kIdentityMarkerKind) {
    return refuse(fmt::format("{}: synonym_slug '{}' is not a standing identity marker", kind, synonym));
  }

  std::string key(kIdentityMergeKeyPrefix);
  // An adoption and a void of one synonym share this key. That is how a void clears the adoption:
  // the merge map reads only the newest row under a key.
  key += synonym;
  if (!is_void) {
    if (master.empty()) return refuse(fmt::format("{} requires master_slug (an identity marker slug)", kind));
    if (master == synonym) return refuse(fmt::format("{}: an identity cannot adopt itself", kind));
    fsl::SharedRow master_row = identity_row(context.ledger, master);
    if (!master_row || fsl::row_schema(*master_row) != kIdentityMarkerKind) {
      return refuse(fmt::format("{}: master_slug '{}' is not a standing identity marker", kind, master));
    }
    // Kinds are compared as text, so two markers that both lack entity_kind read "undefined" and
    // match, while a missing kind against "person" is refused.
    const std::string synonym_kind = entity_kind_text(*synonym_row);
    const std::string master_kind = entity_kind_text(*master_row);
    if (synonym_kind != master_kind) {
      return refuse(fmt::format(
          "{}: '{}' ({}) and '{}' ({}) differ in kind \u2014 a cross-kind merge is a category error, refused", kind,
          synonym, synonym_kind, master, master_kind));
    }
    // The new ruling replaces the synonym's standing one, so the master is resolved in
    // the map without it: with it, a chain from the master that runs into the synonym
    // would go on to the synonym's old master and hide the cycle the new ruling closes.
    if (vocab_canonical(load_identity_merges_without(context.ledger, key), master) == synonym) {
      // Example: b is already adopted by a, and the new ruling wants a adopted by b. The synonym
      // is a and the master b; b resolves to a, which is the synonym, so the ruling is refused.
      return refuse(fmt::format("{}: '{}' already resolves to '{}' \u2014 the ruling would close a cycle", kind,
                                master, synonym));
    }
  }

  json::object fields;
  fields.reserve(3);
  fields.emplace("synonym_slug", synonym);
  if (is_void) {
    fields.emplace("voided", true);
  } else {
    fields.emplace("master_slug", master);
  }
  fields.emplace("rationale", rationale);
  auto row = build_observed_row(context, intent.intent_id, key, kIdentityMergeKind, std::move(fields));
  // From here on trouble is reported as failed, not refused: the ruling passed its checks, but its
  // row could not be built or written.
  if (!row) return core::HandlerOutcome::failed(std::move(row.error()));
  if (auto written = core::gate_write(context.ledger, std::move(*row)); !written) {
    return core::HandlerOutcome::failed(js::js_error_text(written.error().display()));
  }
  // Must stay after the write and its error return, so that a rewrite is asked for only when there
  // is a new ruling to apply.
  hook.kick();

  json::object answer;
  answer.emplace("authored", key);
  return core::HandlerOutcome::answered(std::move(answer));
}

// A null hook is replaced here, which lets handle dereference hook_ without a test.
MergeIdentityHandler::MergeIdentityHandler(std::shared_ptr<FollowUpHook> hook)
    : hook_(hook ? std::move(hook) : no_follow_up()) {}

core::HandlerOutcome MergeIdentityHandler::handle(const core::Intent& intent, core::HandlerContext& context) {
  return handle_merge_identity(intent, context, *hook_);
}

void register_merge_identity_handler(core::Dispatcher& dispatcher, std::shared_ptr<FollowUpHook> hook) {
  // The target depends on the payload alone; the ledger argument is ignored.
  TargetResolver target = [](const fsl::FslLog&, const json::object& payload) {
    return merge_identity_target(payload);
  };
  dispatcher.register_intent_handler(
      std::string(kMergeIdentityKind),
      std::make_shared<GuardedHandler>(std::move(target), std::make_shared<MergeIdentityHandler>(std::move(hook)),
                                       core::AuthoringOperation::author_override));
}

}  // namespace ovik_kl::d2
