#include "kl/d2/identity/identity_suggestion_handlers.hpp"

#include <utility>

#include <fmt/format.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/identity/identity_merge_handler.hpp"
#include "kl/d2/identity/identity_rulings.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/guards.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

constexpr std::string_view kOpen = "open";
constexpr std::string_view kAccepted = "accepted";
constexpr std::string_view kDismissed = "dismissed";

core::HandlerOutcome already_decided(std::string_view kind, std::string_view key, std::string_view status) {
  return core::HandlerOutcome::refused(fmt::format(
      "{}: suggestion '{}' is already {} \u2014 void it first to change the decision", kind, key, status));
}

// The i-th element of `slugs` by ToString; empty when missing or `slugs` is no array.
std::string slug_at(fsl::RowView row, std::size_t at) {
  js::ValueView slugs = row.if_contains("slugs");
  if (slugs == nullptr || !slugs->is_array() || at >= slugs->get_array().size()) return {};
  return js::js_to_string(slugs->get_array()[at]);
}

struct MergePair {
  std::string synonym;
  std::string master;
};

// The slug with more refs adopts the other; on equal counts the one first in UTF-16 order.
MergePair choose_master(const fsl::FslLog& ledger, std::string first, std::string second) {
  const std::size_t first_refs = identity_ref_count(ledger, first);
  const std::size_t second_refs = identity_ref_count(ledger, second);
  const bool first_masters = first_refs > second_refs || (first_refs == second_refs && js::js_less(first, second));
  if (first_masters) return {std::move(second), std::move(first)};
  return {std::move(first), std::move(second)};
}

}  // namespace

std::expected<fsl::SharedRow, std::string> load_identity_suggestion(const fsl::FslLog& ledger,
                                                                   std::string_view intent_kind,
                                                                   std::string_view key) {
  fsl::SharedRow row = fsl::latest_row_by_key(ledger.index(), key);
  if (!row || fsl::row_schema(*row) != kIdentitySuggestionKind) {
    return std::unexpected(fmt::format("{}: '{}' is not an identity suggestion", intent_kind, key));
  }
  return row;
}

std::expected<void, std::string> rewrite_identity_suggestion(core::HandlerContext& context,
                                                             const core::Intent& intent, fsl::RowView current,
                                                             const json::object& changes) {
  json::object fields;
  fields.reserve(current.size() + changes.size());
  for (const auto& field : current) {
    if (!field.key().starts_with('_')) fields.emplace(field.key(), field.value().to_json());
  }
  // Assignment keeps a present field where it stands and appends a new one.
  for (const auto& change : changes) fields[change.key()] = change.value();

  auto row = build_observed_row(context, intent.intent_id, fsl::row_key(current), kIdentitySuggestionKind,
                                std::move(fields));
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto written = core::gate_write(context.ledger, std::move(*row)); !written) {
    return std::unexpected(js::js_error_text(written.error().display()));
  }
  return {};
}

std::size_t identity_ref_count(const fsl::FslLog& ledger, std::string_view slug) {
  std::string key(kIdentityKeyPrefix);
  key += slug;
  fsl::SharedRow row = fsl::latest_row_by_key(ledger.index(), key);
  if (!row) return 0;
  js::ValueView refs = row->if_contains("refs");
  return refs != nullptr && refs->is_array() ? refs->get_array().size() : 0;
}

core::HandlerOutcome handle_accept_identity_suggestion(const core::Intent& intent, core::HandlerContext& context,
                                                       core::IntentHandler& merge) {
  const std::string_view kind = kAcceptIdentitySuggestionKind;
  const std::string key = fsl::row_field_text(intent.payload, "key");
  auto loaded = load_identity_suggestion(context.ledger, kind, key);
  if (!loaded) return core::HandlerOutcome::refused(std::move(loaded.error()));
  fsl::RowView suggestion = **loaded;
  const std::string status = fsl::row_field_text(suggestion, "status");

  if (status == kAccepted) {
    json::object answer;
    answer.emplace("accepted", key);
    answer.emplace("authored", fsl::row_field_text(suggestion, "merge_ref"));
    answer.emplace("idempotent", true);
    return core::HandlerOutcome::answered(std::move(answer));
  }
  if (status != kOpen) return already_decided(kind, key, status);

  MergePair pair = choose_master(context.ledger, slug_at(suggestion, 0), slug_at(suggestion, 1));
  std::string rationale = fsl::row_field_trimmed_text(intent.payload, "rationale");
  if (rationale.empty()) rationale = "accepted suggestion: " + fsl::row_field_text(suggestion, "rationale");

  core::Intent merge_intent = intent;
  merge_intent.intent_kind = std::string(kMergeIdentityKind);
  merge_intent.payload = json::object{};
  merge_intent.payload.reserve(3);
  merge_intent.payload.emplace("synonym_slug", pair.synonym);
  merge_intent.payload.emplace("master_slug", pair.master);
  merge_intent.payload.emplace("rationale", std::move(rationale));
  core::HandlerOutcome merged = merge.handle(merge_intent, context);
  if (!merged.is_answered()) return merged;

  std::string merge_key(kIdentityMergeKeyPrefix);
  merge_key += pair.synonym;
  json::object changes;
  changes.reserve(2);
  changes.emplace("status", kAccepted);
  changes.emplace("merge_ref", merge_key);
  if (auto rewritten = rewrite_identity_suggestion(context, intent, suggestion, changes); !rewritten) {
    return core::HandlerOutcome::failed(std::move(rewritten.error()));
  }
  json::object answer;
  answer.emplace("accepted", key);
  answer.emplace("authored", std::move(merge_key));
  return core::HandlerOutcome::answered(std::move(answer));
}

core::HandlerOutcome handle_dismiss_identity_suggestion(const core::Intent& intent, core::HandlerContext& context) {
  const std::string_view kind = kDismissIdentitySuggestionKind;
  const std::string key = fsl::row_field_text(intent.payload, "key");
  auto loaded = load_identity_suggestion(context.ledger, kind, key);
  if (!loaded) return core::HandlerOutcome::refused(std::move(loaded.error()));
  fsl::RowView suggestion = **loaded;
  const std::string status = fsl::row_field_text(suggestion, "status");

  json::object answer;
  answer.emplace("dismissed", key);
  if (status == kDismissed) {
    answer.emplace("idempotent", true);
    return core::HandlerOutcome::answered(std::move(answer));
  }
  if (status != kOpen) return already_decided(kind, key, status);

  std::string rationale = fsl::row_field_trimmed_text(intent.payload, "rationale");
  if (rationale.empty()) rationale = fsl::row_field_text(suggestion, "rationale");
  json::object changes;
  changes.reserve(2);
  changes.emplace("status", kDismissed);
  changes.emplace("rationale", std::move(rationale));
  if (auto rewritten = rewrite_identity_suggestion(context, intent, suggestion, changes); !rewritten) {
    return core::HandlerOutcome::failed(std::move(rewritten.error()));
  }
  return core::HandlerOutcome::answered(std::move(answer));
}

namespace {

class AcceptIdentitySuggestionHandler final : public core::IntentHandler {
 public:
  explicit AcceptIdentitySuggestionHandler(std::shared_ptr<FollowUpHook> hook) : merge_(std::move(hook)) {}
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    return handle_accept_identity_suggestion(intent, context, merge_);
  }

 private:
  MergeIdentityHandler merge_;
};

class DismissIdentitySuggestionHandler final : public core::IntentHandler {
 public:
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    return handle_dismiss_identity_suggestion(intent, context);
  }
};

std::string suggestion_target(const fsl::FslLog&, const json::object& payload) {
  return fsl::row_field_text(payload, "key");
}

}  // namespace

void register_identity_suggestion_handlers(core::Dispatcher& dispatcher, std::shared_ptr<FollowUpHook> hook) {
  dispatcher.register_intent_handler(
      std::string(kAcceptIdentitySuggestionKind),
      std::make_shared<GuardedHandler>(suggestion_target,
                                       std::make_shared<AcceptIdentitySuggestionHandler>(std::move(hook)),
                                       core::AuthoringOperation::author_override));
  dispatcher.register_intent_handler(
      std::string(kDismissIdentitySuggestionKind),
      std::make_shared<GuardedHandler>(suggestion_target, std::make_shared<DismissIdentitySuggestionHandler>(),
                                       core::AuthoringOperation::author_override));
}

void register_identity_handlers(core::Dispatcher& dispatcher, std::shared_ptr<FollowUpHook> hook) {
  register_merge_identity_handler(dispatcher, hook);
  register_identity_suggestion_handlers(dispatcher, std::move(hook));
}

}  // namespace ovik_kl::d2
