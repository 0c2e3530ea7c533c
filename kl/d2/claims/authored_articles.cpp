/*
 * Turns three owner intents about articles into observed ledger rows. Each intent has a target
 * function, which names the key for the guard, and a handler, which checks the payload, works out
 * the key again and appends the row through one shared write step. The two must derive the key
 * alike, or the guard would judge a different key from the one written. Payload faults end as
 * refused before the write step is reached, while clock and gate failures end as failed. Creation
 * also reads the ledger index, to keep a slug from being taken twice.
 */
#include "kl/d2/claims/authored_articles.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/rows/article_tombstones.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/guards.hpp"
#include "kl/d2/rows/source_texts.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

constexpr std::string_view kAuthoredArticlePrefix = "d2:authored-article:";

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The member when it is a JSON text, else "": the title, slug, tldr and prose are read
// this way, never coerced.
std::string text_member(const json::object& payload, std::string_view field) {
  js::ValueView value = payload.if_contains(field);
  if (value == nullptr || !value->is_string()) return std::string();
  return std::string(value->get_string());
}

// Appends the observed row and answers with `answer`; the clock's and the gate's
// failures end the intent as failed.
core::HandlerOutcome write_observed(core::HandlerContext& context, const core::Intent& intent, std::string_view key,
                                    std::string_view kind, json::object body, json::object answer) {
  // The caller builds the answer before the write, but it is handed out only once the gate has
  // accepted the row. The body is complete when it arrives here; nothing is added to it by this
  // function.
  auto row = build_observed_row(context, intent.intent_id, key, kind, std::move(body));
  if (!row) return core::HandlerOutcome::failed(std::move(row.error()));
  if (auto written = core::gate_write(context.ledger, std::move(*row)); !written) {
    return core::HandlerOutcome::failed(js::js_error_text(written.error().display()));
  }
  return core::HandlerOutcome::answered(std::move(answer));
}

// The shape shared by prose and claim overrides; the field value is what tells the two apart in
// the stored body.
json::object override_body(std::string_view target, std::string_view field, std::string_view value) {
  json::object body;
  body.emplace("target_article", target);
  body.emplace("field", field);
  body.emplace("value", value);
  return body;
}

// The handler function is a template argument, so each one gets its own stateless class and needs
// no hand-written wrapper. A function with another signature does not compile here.
template <core::HandlerOutcome (*Handle)(const core::Intent&, core::HandlerContext&)>
class FunctionHandler final : public core::IntentHandler {
 public:
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    return Handle(intent, context);
  }
};

template <core::HandlerOutcome (*Handle)(const core::Intent&, core::HandlerContext&)>
void register_guarded(core::Dispatcher& dispatcher, std::string_view kind, TargetResolver target,
                      core::AuthoringOperation operation) {
  dispatcher.register_intent_handler(
      std::string(kind),
      std::make_shared<GuardedHandler>(std::move(target), std::make_shared<FunctionHandler<Handle>>(), operation));
}

}  // namespace

std::string authored_article_key(std::string_view slug) { return fmt::format("{}{}", kAuthoredArticlePrefix, slug); }

// Lower-casing has to come first, since the slug step keeps case and capitals would otherwise
// survive into it. "Q3 Plan!" becomes "q3-plan"; a title without any Latin letter or digit can end
// as an empty slug.
std::string slugify_title(std::string_view title) { return slug_keep_case(js::js_to_lower_case(title)); }

bool is_canonical_slug(std::string_view slug) {
  // The empty test must stand first, because front and back are undefined on an empty view.
  if (slug.empty() || slug.front() == '-' || slug.back() == '-') return false;
  char previous = 0;
  for (char c : slug) {
    // A hyphen fails only when it follows another hyphen; any other character fails unless it is a
    // lower-case letter or digit. In "a--b" the second hyphen finds previous equal to '-' and ends
    // the check, while "a-1-b" passes.
    if (c == '-' ? previous == '-' : !is_lower_alnum(c)) return false;
    previous = c;
  }
  return true;
}

std::optional<std::string> article_slug_from_payload(const json::object& payload) {
  // A slug that is missing, not a text or only blanks reads as empty here, which lets the title
  // decide.
  std::string slug = fsl::row_field_trimmed_string(payload, "slug").value_or("");
  if (slug.empty()) slug = slugify_title(fsl::row_field_trimmed_string(payload, "title").value_or(""));
  if (slug.empty()) return std::nullopt;
  return slug;
}

// Follows the same slug steps as create_article_handler, so the guard judges the key that would be
// written. The steps are spelled out in both places and must change together. A slug that is not
// canonical still yields a target here; refusing it is left to the handler.
std::string create_article_target(const fsl::FslLog&, const json::object& payload) {
  return authored_article_key(article_slug_from_payload(payload).value_or(std::string()));
}

std::string author_article_prose_target(const fsl::FslLog&, const json::object& payload) {
  return authored_override_key(fsl::row_field_text(payload, "target_article"), kArticleOverrideField);
}

// The value is part of the key, so two different claims on one article get separate keys, where a
// second prose text lands on the same key as the first.
std::string author_article_claim_target(const fsl::FslLog&, const json::object& payload) {
  return hashed_text_key(fsl::row_field_text(payload, "target_article"), fsl::row_field_text(payload, "value"));
}

core::HandlerOutcome create_article_handler(const core::Intent& intent, core::HandlerContext& context) {
  constexpr std::string_view kind = kCreateArticleKind;
  const json::object& payload = intent.payload;
  std::string title = fsl::row_field_trimmed_string(payload, "title").value_or("");
  if (title.empty()) return core::HandlerOutcome::refused(fmt::format("{} requires a non-empty title", kind));
  std::string slug = fsl::row_field_trimmed_string(payload, "slug").value_or("");
  if (slug.empty()) slug = slugify_title(title);
  // A slug given by the payload is checked but not repaired: "My-Page" is refused, not lowered. A
  // slug made from a title gets here too, and an empty one is refused by the same test.
  if (!is_canonical_slug(slug)) {
    return core::HandlerOutcome::refused(
        fmt::format("{}: '{}' is not a canonical slug (lowercase alphanumeric + single hyphens)", kind, slug));
  }
  const fsl::FslIndex& index = context.ledger.index();
  // Any row counts, a tombstoned article included: its slug stays taken.
  if (!index.rows_for_key(article_key(slug)).empty()) {
    return core::HandlerOutcome::refused(
        fmt::format("{}: slug '{}' already names a projected article — no silent supersede", kind, slug));
  }
  // The second of two key families that share the slug space: projected articles were looked up
  // above, born-authored ones are looked up here. Both lookups must come before the write, since
  // the new row would itself occupy this key.
  const std::string key = authored_article_key(slug);
  if (!index.rows_for_key(key).empty()) {
    return core::HandlerOutcome::refused(
        fmt::format("{}: slug '{}' already names a born-authored article — no silent supersede", kind, slug));
  }

  json::object body;
  // Copied, as the answer takes the slug by move further down.
  body.emplace("slug", slug);
  body.emplace("title", std::move(title));
  // Optional texts: one that is missing or not a text is stored as "" and does not refuse the
  // intent.
  body.emplace("tldr", text_member(payload, "tldr"));
  body.emplace("prose", text_member(payload, "prose"));
  body.emplace("facts", json::array());
  json::object answer;
  answer.emplace("created", key);
  answer.emplace("slug", std::move(slug));
  return write_observed(context, intent, key, "authored-article", std::move(body), std::move(answer));
}

core::HandlerOutcome author_article_prose_handler(const core::Intent& intent, core::HandlerContext& context) {
  constexpr std::string_view kind = kAuthorArticleProseKind;
  const json::object& payload = intent.payload;
  const std::string target = fsl::row_field_text(payload, "target_article");
  if (target.empty()) return core::HandlerOutcome::refused(fmt::format("{} requires target_article", kind));
  js::ValueView field = payload.if_contains("field");
  // A field that is absent or null means the article prose, so callers may leave it out. Any other
  // value is compared as text.
  const std::string field_text =
      field == nullptr || field->is_null() ? std::string(kArticleOverrideField) : js::js_to_string(*field);
  if (field_text != kArticleOverrideField) {
    return core::HandlerOutcome::refused(
        fmt::format("{}: only the 'article' prose field is authorable in this slice", kind));
  }
  js::ValueView value = payload.if_contains("value");
  if (value == nullptr || !value->is_string()) {
    return core::HandlerOutcome::refused(fmt::format("{} requires a string value", kind));
  }
  // The key holds no part of the value, so each new prose text for the same article becomes the
  // newest row under one key. An empty text is accepted and written like any other.
  const std::string key = authored_override_key(target, kArticleOverrideField);
  json::object answer;
  answer.emplace("authored", key);
  return write_observed(context, intent, key, "authored-override",
                        override_body(target, kArticleOverrideField, value->get_string()), std::move(answer));
}

core::HandlerOutcome author_article_claim_handler(const core::Intent& intent, core::HandlerContext& context) {
  constexpr std::string_view kind = kAuthorArticleClaimKind;
  const json::object& payload = intent.payload;
  const std::string target = fsl::row_field_text(payload, "target_article");
  if (target.empty()) return core::HandlerOutcome::refused(fmt::format("{} requires target_article", kind));
  js::ValueView value = payload.if_contains("value");
  // Trimming serves only to detect a blank text. The value is hashed and stored untrimmed, so "x"
  // and "x " are two claims under two keys.
  if (value == nullptr || !value->is_string() || js::js_trim(value->get_string()).empty()) {
    return core::HandlerOutcome::refused(fmt::format("{} requires a non-empty string value", kind));
  }
  // Takes the same two inputs as author_article_claim_target, untrimmed value included, which
  // keeps the guarded key and the written key equal.
  const std::string key = hashed_text_key(target, value->get_string());
  json::object answer;
  answer.emplace("authored", key);
  return write_observed(context, intent, key, "authored-override",
                        override_body(target, kClaimOverrideField, value->get_string()), std::move(answer));
}

void register_create_article_handler(core::Dispatcher& dispatcher) {
  register_guarded<create_article_handler>(dispatcher, kCreateArticleKind, create_article_target,
                                           core::AuthoringOperation::create_object);
}

void register_article_handlers(core::Dispatcher& dispatcher) {
  register_guarded<author_article_prose_handler>(dispatcher, kAuthorArticleProseKind, author_article_prose_target,
                                                 core::AuthoringOperation::author_override);
  register_guarded<author_article_claim_handler>(dispatcher, kAuthorArticleClaimKind, author_article_claim_target,
                                                 core::AuthoringOperation::author_override);
}

void register_authored_article_handlers(core::Dispatcher& dispatcher) {
  register_create_article_handler(dispatcher);
  register_article_handlers(dispatcher);
}

}  // namespace ovik_kl::d2
