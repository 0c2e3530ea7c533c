/*
 * Rewrites one article that borders on an edited one: the model proposes a new version, facts
 * whose quotes are not found in a primary text are dropped, and contradictions with the standing
 * authored claims are gathered before a new article row is written. Runtime access goes through
 * host_step, and the model calls are awaited between such steps, so the index may change from one
 * step to the next. Volunteered conflicts must be collected before the dedicated check, which asks
 * only about claims not yet flagged. A failed or unreadable first answer, or one with neither a
 * context fact nor a conflict, ends in an abstention record and no article row. A host refusal or
 * a failed write ends the whole operation with an error.
 */
#include "kl/d2/conflicts/reprojection.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kl/ai/extraction.hpp"
#include "kl/ai/request.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/conflicts/refine_inputs.hpp"
#include "kl/d2/projects/key_builders.hpp"
#include "kl/d2/rows/article_tombstones.hpp"
#include "kl/d2/rows/override_readers.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;
namespace fsl = core::fsl;

// A step's result: the host's refusal (a stopped engine) becomes the error the
// operation ends with.
template <class Work>
auto host_step(ai::RuntimeHost& host, Work&& work) -> std::expected<decltype(work(std::declval<core::KlRuntime&>())),
                                                                    core::GateError> {
  auto ran = ai::run_on_host(host, std::forward<Work>(work));
  if (!ran) return std::unexpected(core::GateError::rejected(std::move(ran.error())));
  // The work's own result passes through untouched. When the work itself returns an expected, the
  // caller has two layers to check: first the host's refusal, then the inner error.
  return std::move(*ran);
}

// Folds the two error layers of host_step into one, so callers need a single check. The string a
// successful write returns is dropped.
std::expected<void, core::GateError> record_step(ai::RuntimeHost& host, std::string_view intent_id,
                                                 const OutcomeRecord& record) {
  auto written = host_step(host, [&](core::KlRuntime& runtime) { return write_outcome_record(runtime, intent_id, record); });
  if (!written) return std::unexpected(std::move(written.error()));
  if (!*written) return std::unexpected(std::move(written->error()));
  return {};
}

// `js_to_string` of the member, or the fallback when it is absent or null.
std::string member_text(js::ObjectView object, std::string_view name, std::string_view fallback = {}) {
  js::ValueView value = object.if_contains(name);
  if (value == nullptr || value->is_null()) return std::string(fallback);
  // Only absent and null take the fallback: an empty string stays empty, and a number such as 7
  // becomes "7".
  return js::js_to_string(*value);
}

// Absent, null and non-array members all give nullopt, while an empty array is returned as a list.
// Callers rely on this to tell a missing list from one with no entries.
std::optional<js::ArrayView> member_array(js::ObjectView object, std::string_view name) {
  js::ValueView value = object.if_contains(name);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  return value->get_array();
}

// The text a quote citing the file is grounded in: the context's when the file is a
// context file, else the stored source with its prose override.
std::optional<std::string> primary_text(const fsl::FslIndex& index, const core::OrderedTextMap<std::string>& held,
                                        std::string_view source_file) {
  // A held text wins without a look at the index, so a quote from a context file is checked
  // against the same text the prompt builder was given.
  if (const std::string* text = held.find(source_file)) return *text;
  return source_text_with_override(index, source_file);
}

// False means either that the quote did not ground or that the host refused; only the second sets
// failure. Callers must therefore test failure before they act on the result.
bool quote_grounds(ai::RuntimeHost& host, const core::OrderedTextMap<std::string>& held, std::string_view source_file,
                   std::string_view quote, std::expected<void, core::GateError>& failure) {
  auto grounded = host_step(host, [&](core::KlRuntime& runtime) {
    return !quote_fails_to_ground(held, runtime.log->index(), source_file, quote);
  });
  if (!grounded) {
    failure = std::unexpected(std::move(grounded.error()));
    return false;
  }
  return *grounded;
}

// The set is ECMAScript's white space together with its line terminators, so U+FEFF counts as a
// space and U+0085 does not.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// What the conflict steps share with the operation.
struct ConflictScope {
  // The members are references, so copying the scope into a coroutine copies no data. Whatever
  // they refer to must outlive the awaited check; here it sits in the frame of reproject_article,
  // which waits for it.
  ai::RuntimeHost& host;
  const std::string& stage_id;
  const ai::WorkerConfig& worker;
  const std::string& slug;
  const core::OrderedTextMap<std::string>& held;
  const std::vector<AuthoredClaim>& claims;
  const std::vector<GroundedFact>& grounded;
};

// Turns the conflicts the model added to its rewrite into entries tied to a standing claim. An
// entry that names no claim or whose quote does not ground is recorded and skipped; only a host
// refusal or a failed record stops the loop with an error.
std::expected<void, core::GateError> volunteered_conflicts(const ConflictScope& scope, js::ObjectView answer,
                                                           std::vector<ArticleConflict>& conflicts) {
  std::optional<js::ArrayView> listed = member_array(answer, "conflicts");
  if (!listed) return {};
  // Claims are looked up by collapsed text, so a line break or double space in the model's copy
  // does not spoil the match. Claims that collapse to the same text share one entry.
  core::OrderedTextMap<std::size_t> by_text;
  for (std::size_t i = 0; i < scope.claims.size(); ++i) by_text.put(collapse_white_space(scope.claims[i].value), i);

  const std::string intent_id = reproject_intent_id(scope.slug);
  for (js::ValueView element : *listed) {
    if (!element.is_object()) continue;
    js::ObjectView entry = element.get_object();
    const std::string claim_text = collapse_white_space(member_text(entry, "authored_claim"));
    const std::string quote = member_text(entry, "contradicting_quote");
    const std::string source_file = member_text(entry, "source_file");

    const AuthoredClaim* claim = nullptr;
    if (const std::size_t* at = by_text.find(claim_text)) {
      claim = &scope.claims[*at];
    } else if (!claim_text.empty()) {
      // Falls back to a claim that contains the given text: "opens in May" finds "The shop opens
      // in May 2020", and the first such claim in order wins. The guard against an empty text is
      // needed because every string contains the empty one, so an entry without authored_claim
      // would otherwise match the first claim.
      auto found = std::find_if(scope.claims.begin(), scope.claims.end(), [&](const AuthoredClaim& standing) {
        return standing.value.find(claim_text) != std::string::npos;
      });
      if (found != scope.claims.end()) claim = &*found;
    }
    if (claim == nullptr) {
      auto recorded =
          record_step(scope.host, intent_id, unmatched_volunteered_record(scope.slug, claim_text, scope.worker.name));
      if (!recorded) return recorded;
      continue;
    }
    std::expected<void, core::GateError> failure;
    const bool grounded = quote_grounds(scope.host, scope.held, source_file, quote, failure);
    // A default-constructed expected holds success, so this branch is taken only when the host
    // refused. Testing grounded first would record a stopped engine as a bad quote.
    if (!failure) return failure;
    if (!grounded) {
      auto recorded = record_step(
          scope.host, intent_id,
          ungrounded_volunteered_record(scope.slug, quote, source_file, claim->value, scope.worker.name));
      if (!recorded) return recorded;
      continue;
    }
    // The conflict carries the standing claim's full value and key, not the model's wording. The
    // closing false tells it apart from conflicts of the dedicated check, which carry true.
    conflicts.push_back(ArticleConflict{claim->value, claim->key, claim->actor, quote, source_file,
                                        member_text(entry, "rationale"), false});
  }
  return {};
}

// Asks the model a second time, only about the claims without a volunteered conflict, and appends
// what grounds. The conflicts vector is both read and extended across the await, so the caller
// must keep it alive and leave it alone until the check finishes.
boost::asio::awaitable<std::expected<void, core::GateError>> dedicated_conflicts(
    ConflictScope scope, std::shared_ptr<ai::RuntimeHost> host, std::vector<ArticleConflict>& conflicts) {
  core::OrderedTextSet flagged;
  // Flagging goes by key rather than by text, so two claims with equal wording but different keys
  // are handled separately.
  for (const ArticleConflict& conflict : conflicts) flagged.insert(conflict.authored_claim_key);
  // The model's claim_index counts in this list, not in scope.claims. With claims A, B and C and B
  // already flagged, the list is A, C, and index 1 means C.
  std::vector<const AuthoredClaim*> unflagged;
  for (const AuthoredClaim& claim : scope.claims) {
    if (!flagged.contains(claim.key)) unflagged.push_back(&claim);
  }
  // With no claim left or no grounded fact there is nothing to compare, so the model call is
  // skipped.
  if (unflagged.empty() || scope.grounded.empty()) co_return std::expected<void, core::GateError>{};

  json::object options;
  options.emplace("subject", scope.slug);
  options.emplace("claims", unflagged.size());
  const std::string intent_id = conflict_check_intent_id(scope.slug);
  std::vector<std::string> claim_texts;
  // The texts must keep the order of unflagged, since the answer refers to a claim by its position
  // alone.
  for (const AuthoredClaim* claim : unflagged) claim_texts.push_back(claim->value);
  std::vector<CheckFact> facts;
  for (const GroundedFact& fact : scope.grounded) facts.push_back(CheckFact{fact.text, fact.source_file, fact.quote});
  PromptTexts prompt = contradiction_check_prompt(claim_texts, facts);

  ai::WorkerCall call;
  call.max_tokens = kContradictionCheckTokens;
  call.system = std::move(prompt.system);
  call.user = std::move(prompt.user);
  call.request = ai::build_model_call_request(scope.stage_id, intent_id, "d2.conflict-check", std::move(options));
  auto calling = ai::run_model_call_articles(std::move(call), scope.worker, host);
  ai::WorkerResult answered = co_await std::move(calling);
  // A failed or unreadable check adds nothing and records nothing.
  if (!answered) co_return std::expected<void, core::GateError>{};
  std::optional<json::value> parsed = ai::extract_json_answer(answered->text);
  if (!parsed || !parsed->is_object()) co_return std::expected<void, core::GateError>{};
  std::optional<js::ArrayView> listed = member_array(parsed->get_object(), "conflicts");
  if (!listed) co_return std::expected<void, core::GateError>{};

  for (js::ValueView element : *listed) {
    if (!element.is_object()) continue;
    js::ObjectView entry = element.get_object();
    js::ValueView claim_index = entry.if_contains("claim_index");
    // With two claims listed, 0 and 1 are accepted, while 2, 1.5 or a missing index gives nothing
    // and is recorded as unmatched.
    std::optional<std::size_t> at = listed_claim_index(claim_index, unflagged.size());
    if (!at) {
      auto recorded =
          record_step(scope.host, intent_id, unmatched_dedicated_record(scope.slug, claim_index, scope.worker.name));
      if (!recorded) co_return recorded;
      continue;
    }
    const AuthoredClaim& claim = *unflagged[*at];
    const std::string quote = member_text(entry, "contradicting_quote");
    const std::string source_file = member_text(entry, "source_file");
    std::expected<void, core::GateError> failure;
    const bool grounded = quote_grounds(scope.host, scope.held, source_file, quote, failure);
    if (!failure) co_return failure;
    if (!grounded) {
      auto recorded = record_step(
          scope.host, intent_id, ungrounded_dedicated_record(scope.slug, quote, source_file, claim.value, scope.worker.name));
      if (!recorded) co_return recorded;
      continue;
    }
    // The model may name one claim several times; the first grounded entry wins. The test comes
    // after grounding, so a repeated entry with a bad quote still leaves its record.
    const bool named = std::any_of(conflicts.begin(), conflicts.end(), [&](const ArticleConflict& conflict) {
      return conflict.authored_claim_key == claim.key;
    });
    if (named) continue;
    // Unlike a volunteered conflict, one without a rationale gets a fixed text here.
    conflicts.push_back(ArticleConflict{claim.value, claim.key, claim.actor, quote, source_file,
                                        member_text(entry, "rationale", "dedicated contradiction check"), true});
  }
  co_return std::expected<void, core::GateError>{};
}

// The result for runs that write no article row. Fields not set here keep their defaults; the path
// for an uncoupled article adds its grounded fact count afterwards.
ReprojectOutcome early_outcome(const std::string& slug, std::uint64_t claims) {
  ReprojectOutcome outcome;
  outcome.slug = slug;
  outcome.authored_claim_count = claims;
  outcome.abstained = true;
  return outcome;
}

}  // namespace

// The id depends on the slug alone: "rome" gives "d2-reproject-rome". The first model call, its
// abstention records and the article row all carry it.
std::string reproject_intent_id(std::string_view slug) { return fmt::format("d2-reproject-{}", slug); }

// A separate prefix keeps the second model call and its records apart from those of the rewrite
// for the same slug.
std::string conflict_check_intent_id(std::string_view slug) { return fmt::format("d2-conflict-check-{}", slug); }

// A space is written only once a further visible character follows, which drops white space at
// both ends and shortens inner runs to one space: "  a \n b " becomes "a b". Both sides of a claim
// comparison must go through this.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // Decoding moves pos past the character, which is what advances the loop; the bytes from start
    // to pos are then copied unchanged.
    const char32_t c = js::decode_utf8(text, pos);
    if (is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

// Sorts every proposed fact into exactly one of the two lists, keeping the input order within
// each. Grounded facts gain the span of their quote, the others the reason for the failure.
FactGrounding ground_facts(const fsl::FslIndex& index, std::span<const ProposedFact> facts,
                           const core::OrderedTextMap<std::string>& held) {
  FactGrounding out;
  for (const ProposedFact& fact : facts) {
    std::optional<std::string> text = primary_text(index, held, fact.source_file);
    // A file without a text is passed as nullopt, which keeps it distinct from a file whose text
    // is empty.
    auto grounded = ground_quote(text ? std::optional<std::string_view>(*text) : std::nullopt, fact.quote);
    if (grounded) {
      out.grounded.push_back(GroundedFact{fact.text, fact.source_file, fact.quote, grounded->start, grounded->end});
    } else {
      out.ungrounded.push_back(UngroundedFact{fact.text, fact.source_file, fact.quote, grounded.error().kind,
                                              grounded.error().message});
    }
  }
  return out;
}

// Uses the same text lookup and quote matching as ground_facts, so conflicts and facts are held to
// one standard. A change to the lookup belongs in primary_text, where both pick it up.
bool quote_fails_to_ground(const core::OrderedTextMap<std::string>& held, const fsl::FslIndex& index,
                           std::string_view ref, std::string_view quote) {
  std::optional<std::string> text = primary_text(index, held, ref);
  return !ground_quote(text ? std::optional<std::string_view>(*text) : std::nullopt, quote).has_value();
}

// Reads the group fields of the newest article row so that a rewrite can carry them over. Without
// them the new row would lose its group hash and a tombstoned article would come back; with no
// earlier row the default state is returned.
ArticleGroupState article_group_state(const fsl::FslIndex& index, std::string_view slug) {
  ArticleGroupState state;
  fsl::SharedRow newest = fsl::latest_row_by_key(index, article_key(slug));
  if (!newest) return state;
  state.group_refs_hash = member_text(*newest, "group_refs_hash");
  js::ValueView tombstoned = newest->if_contains("tombstoned");
  state.tombstoned = tombstoned != nullptr && json_value_eq(*tombstoned, json::value(true));
  return state;
}

// Reads the claims and the source from one index within one host step, so both describe the same
// moment.
SourceAndOverrides source_and_overrides(const fsl::FslIndex& index, std::string_view target,
                                        std::string_view source_id) {
  return SourceAndOverrides{authored_overrides_for(index, target), source_content(index, source_id)};
}

// Authored claims come first and go in whatever the model answered. Their source_file holds the
// claim's key and their quote is empty, with no span, so readers should go by the authored member,
// which grounded facts lack.
json::array article_fact_entries(std::span<const AuthoredClaim> claims, std::span<const GroundedFact> grounded) {
  json::array facts;
  for (const AuthoredClaim& claim : claims) {
    json::object entry;
    entry.emplace("text", claim.value);
    entry.emplace("source_file", claim.key);
    entry.emplace("quote", "");
    entry.emplace("authored", true);
    entry.emplace("actor", claim.actor);
    facts.emplace_back(std::move(entry));
  }
  for (const GroundedFact& fact : grounded) {
    json::object entry;
    entry.emplace("text", fact.text);
    entry.emplace("source_file", fact.source_file);
    entry.emplace("quote", fact.quote);
    entry.emplace("span", json::array{fact.span_start, fact.span_end});
    facts.emplace_back(std::move(entry));
  }
  return facts;
}

// Builds the complete row from the answer and the checked parts. Members of the answer with a
// missing or wrong type fall back to plain defaults, so a poor answer still gives a row with every
// field present.
json::object article_row_fields(const ArticleRowInput& input) {
  static const json::object kNoAnswer;
  const json::object& answer = input.answer != nullptr ? *input.answer : kNoAnswer;
  json::object fields;
  fields.emplace("slug", input.slug);
  js::ValueView title = answer.if_contains("title");
  std::string_view trimmed = title != nullptr && title->is_string() ? js::js_trim(title->get_string()) : "";
  // A title that is missing, not a string or blank after trimming is replaced by the source file;
  // "  Rome " is stored as "Rome".
  fields.emplace("title", trimmed.empty() ? std::string_view(input.source_file) : trimmed);
  js::ValueView tldr = answer.if_contains("tldr");
  fields.emplace("tldr", tldr != nullptr && tldr->is_string() ? std::string_view(tldr->get_string()) : "");
  fields.emplace("facts", input.facts);
  json::array tags;
  if (std::optional<js::ArrayView> given = member_array(answer, "tags")) {
    // At most the first 12 tags are kept, and entries that are not strings are turned into text.
    for (std::size_t i = 0; i < given->size() && i < 12; ++i) tags.emplace_back(js::js_to_string((*given)[i]));
  }
  fields.emplace("tags", std::move(tags));
  fields.emplace("article", input.prose);
  fields.emplace("source_files", json::array{json::value(input.source_file)});
  // The counts cover the model's facts only, while the facts array also holds the authored claims.
  // With one claim and five proposed facts of which three ground, the array has 4 entries,
  // fact_count is 5 and grounded_fact_count is 3.
  fields.emplace("fact_count", input.proposed_count);
  fields.emplace("grounded_fact_count", input.grounded_count);
  // Holds the place of the size, which bounded_article_payload fills in once the row has been
  // measured.
  fields.emplace("size_bytes", 0);
  fields.emplace("worker_provider", input.worker_provider);
  fields.emplace("ai_trace_ref", input.ai_trace_ref);
  fields.emplace("group_refs_hash", input.carried.group_refs_hash);
  fields.emplace("tombstoned", input.carried.tombstoned);
  return fields;
}

// Measures the row as JSON text and, when it is over the budget, shortens only the prose; facts,
// claims and tags are left whole.
json::object bounded_article_payload(ArticleRowInput input) {
  auto stringified_size = [](const json::object& payload) {
    std::string text;
    js::js_stringify_object(text, payload);
    return text.size();
  };
  json::object payload = article_row_fields(input);
  std::size_t size = stringified_size(payload);
  if (size > kArticlePayloadBudget) {
    // The cut is made once: the prose's own escaping may still leave the row larger.
    const std::size_t overhead = size - input.prose.size() + 16;
    // The overhead is everything but the raw prose, plus a margin of 16. For a budget of 1000 and
    // a row of 1500 with 1200 bytes of prose it is 316, so keep is 684. When the overhead alone
    // exceeds the budget, the zero stops the unsigned subtraction from wrapping round to a huge
    // length.
    const std::size_t keep = overhead > kArticlePayloadBudget ? 0 : kArticlePayloadBudget - overhead;
    input.prose = js::utf16_slice(input.prose, 0, keep) + "\u2026";
    payload = article_row_fields(input);
    size = stringified_size(payload);
  }
  // The size was measured with 0 in this field, so the digits of the final number are not counted:
  // a measured 5000 makes the stored text three bytes longer. The member already exists, so it
  // keeps its place in the row.
  payload["size_bytes"] = size;
  return payload;
}

// Parameters are taken by value because they must survive the suspensions of the coroutine. An
// abstention is a successful result with abstained set; the error side is kept for host refusals
// and failed writes.
boost::asio::awaitable<ReprojectResult> reproject_article(std::shared_ptr<ai::RuntimeHost> host,
                                                          std::string stage_id, std::vector<ContextSource> contexts,
                                                          ReprojectPromptBuilder prompt, ai::WorkerConfig worker,
                                                          ReprojectNeighbour neighbour) {
  const std::string slug = neighbour.slug;
  const std::string intent_id = reproject_intent_id(slug);
  core::OrderedTextMap<std::string> held;
  for (const ContextSource& context : contexts) held.put(context.source_file, context.text);

  auto read = host_step(*host, [&](core::KlRuntime& runtime) {
    return source_and_overrides(runtime.log->index(), slug, neighbour.source_file);
  });
  if (!read) co_return std::unexpected(std::move(read.error()));
  const std::vector<AuthoredClaim> claims = std::move(read->claims);
  const std::uint64_t claim_count = claims.size();

  std::vector<std::string> context_files = first_texts(held.entries());
  // The names are sorted for the request's options only, so the same set of contexts gives the
  // same list whatever its order. The prompt keeps the order the caller chose.
  std::stable_sort(context_files.begin(), context_files.end(), js::js_less);
  json::array context_list;
  for (const std::string& file : context_files) context_list.emplace_back(file);
  json::object options;
  options.emplace("source_file", neighbour.source_file);
  options.emplace("context", std::move(context_list));

  std::vector<std::string> claim_texts;
  for (const AuthoredClaim& claim : claims) claim_texts.push_back(claim.value);
  // A source without content is shown as an empty text and the call still goes ahead.
  const ContextSource subject{neighbour.source_file, read->content.value_or("")};
  // An empty builder selects the standard prompt; a given one receives the same three inputs.
  PromptTexts texts = prompt ? prompt(subject, contexts, claim_texts)
                             : reproject_article_prompt(subject, contexts, claim_texts);

  ai::WorkerCall call;
  call.max_tokens = kReprojectAnswerTokens;
  call.system = std::move(texts.system);
  call.user = std::move(texts.user);
  call.request = ai::build_model_call_request(stage_id, intent_id, "d2.reproject-article", std::move(options));
  auto calling = ai::run_model_call_articles(std::move(call), worker, host);
  ai::WorkerResult answered = co_await std::move(calling);
  if (!answered) {
    auto recorded = record_step(*host, intent_id, model_failure_record(slug, ai::fmt_ai_error(answered.error()), worker.name));
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    co_return early_outcome(slug, claim_count);
  }

  std::optional<json::value> parsed = ai::extract_json_answer(answered->text);
  // This points into parsed, and the row input later borrows the same pointer, so parsed must stay
  // alive and unchanged until the payload is built.
  const json::object* answer = parsed && parsed->is_object() ? &parsed->get_object() : nullptr;
  // An object without a facts array counts as unreadable, but an empty array passes: conflicts
  // alone can still justify a rewrite.
  std::optional<js::ArrayView> proposed_list = answer != nullptr ? member_array(*answer, "facts") : std::nullopt;
  if (!proposed_list) {
    auto recorded = record_step(*host, intent_id, unparseable_article_record(slug, answered->text, worker.name));
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    co_return early_outcome(slug, claim_count);
  }

  std::vector<ProposedFact> proposed;
  for (js::ValueView element : *proposed_list) {
    if (!element.is_object()) continue;
    js::ObjectView fact = element.get_object();
    // A fact that cites no file is taken to come from the neighbour's own source. Elements that
    // are not objects were skipped above and do not enter the proposed count.
    proposed.push_back(ProposedFact{member_text(fact, "text"), member_text(fact, "source_file", neighbour.source_file),
                                    member_text(fact, "quote")});
  }
  // All facts are grounded in one host step, so they are judged against the same state of the
  // index.
  auto grounding =
      host_step(*host, [&](core::KlRuntime& runtime) { return ground_facts(runtime.log->index(), proposed, held); });
  if (!grounding) co_return std::unexpected(std::move(grounding.error()));
  // Each dropped fact gets its own record, and the rewrite goes on with those that grounded.
  for (const UngroundedFact& fact : grounding->ungrounded) {
    auto recorded = record_step(*host, intent_id,
                                ungrounded_fact_record(slug, fact.text, ground_failure_word(fact.failure_kind),
                                                       fact.failure_message, worker.name));
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  }
  const std::vector<GroundedFact>& grounded = grounding->grounded;
  // Counts the grounded facts that cite a context file, which is the sign that the edited text
  // really reached this article.
  const std::uint64_t context_facts = static_cast<std::uint64_t>(
      std::count_if(grounded.begin(), grounded.end(),
                    [&](const GroundedFact& fact) { return held.find(fact.source_file) != nullptr; }));

  std::vector<ArticleConflict> conflicts;
  const ConflictScope scope{*host, stage_id, worker, slug, held, claims, grounded};
  // The answer cannot be null here, because a proposed list exists only when the answer is an
  // object.
  if (auto found = volunteered_conflicts(scope, *answer, conflicts); !found) {
    co_return std::unexpected(std::move(found.error()));
  }
  auto checking = dedicated_conflicts(scope, host, conflicts);
  std::expected<void, core::GateError> checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  // Both signs must be missing. Four facts from the article's own source and no conflict end here
  // with a grounded count of 4, whereas a single conflict is enough to go on without any context
  // fact.
  if (context_facts == 0 && conflicts.empty()) {
    auto recorded = record_step(*host, intent_id, not_coupled_record(slug, worker.name));
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    ReprojectOutcome outcome = early_outcome(slug, claim_count);
    outcome.grounded_fact_count = grounded.size();
    co_return outcome;
  }

  // Read after the model calls, so prose authored while they were running is still respected.
  auto authored_prose = host_step(*host, [&](core::KlRuntime& runtime) {
    return authored_override_value(runtime.log->index(), slug, false);
  });
  if (!authored_prose) co_return std::unexpected(std::move(authored_prose.error()));
  auto carried =
      host_step(*host, [&](core::KlRuntime& runtime) { return article_group_state(runtime.log->index(), slug); });
  if (!carried) co_return std::unexpected(std::move(carried.error()));

  ArticleRowInput row;
  row.slug = slug;
  row.answer = answer;
  row.source_file = neighbour.source_file;
  // A claim named in a conflict is written like the others; the conflict is reported in the
  // outcome and does not remove it.
  row.facts = article_fact_entries(claims, grounded);
  row.proposed_count = proposed.size();
  row.grounded_count = grounded.size();
  row.worker_provider = worker.name;
  row.ai_trace_ref = answered->response.response_ref;
  row.carried = std::move(*carried);
  js::ValueView prose = answer->if_contains("article");
  row.prose = prose != nullptr && prose->is_string() ? std::string(prose->get_string()) : std::string();
  const bool prose_authored = authored_prose->has_value();
  // Authored prose replaces the model's text entirely, while title, tags and facts still come from
  // the new answer. The first dereference opens the host's result, the second the optional value.
  if (prose_authored) row.prose = **authored_prose;
  json::object payload = bounded_article_payload(std::move(row));

  auto written = host_step(*host, [&](core::KlRuntime& runtime) {
    return write_article_row(runtime, slug, intent_id, std::move(payload));
  });
  if (!written) co_return std::unexpected(std::move(written.error()));
  // The host accepted the step, but the write itself can still fail; without this check the
  // outcome would claim a rewrite that did not happen.
  if (!*written) co_return std::unexpected(std::move(written->error()));

  ReprojectOutcome outcome;
  outcome.slug = slug;
  outcome.conflicts = std::move(conflicts);
  outcome.grounded_fact_count = grounded.size();
  outcome.context_fact_count = context_facts;
  outcome.authored_claim_count = claim_count;
  outcome.rewritten = true;
  outcome.prose_authored = prose_authored;
  co_return outcome;
}

}  // namespace ovik_kl::d2
