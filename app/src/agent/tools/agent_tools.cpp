/*
 * Carries out the tool calls of agent clients against the knowledge engine. A call enters through
 * the visit in AgentToolBodies, which picks run_tool for its record type; that checks the
 * arguments, then the prologue tests sign-in, rate limit and engine and waits for a slot. The body
 * then runs on the blocking pool through on_pool: a read builds its JSON from a held view, a
 * search or a source, while a write turns its record into one wire act, submits it and answers
 * from the result. Bodies report engine refusals as KlError, and on_pool turns those into the
 * ToolError the session sends. Calls share the sign-in flag and slots of the server context and
 * the rate bucket and stop signal of the service, so these are consulted in a fixed order.
 */
#include "app/src/agent/tools/agent_tools.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <date/date.h>
#include <fmt/format.h>

#include "app/src/agent/tools/argument_checks.hpp"
#include "app/src/agent/tools/bounded_answer.hpp"
#include "app/src/agent/tools/tool_result.hpp"
#include "app/src/kl/command_answers.hpp"
#include "app/src/kl/kl_act.hpp"
#include "app/src/kl/kl_error.hpp"
#include "kl/core/trace.hpp"
#include "kl/d2/claims/prompt_records.hpp"
#include "kl/d2/commitments/commitment_view.hpp"
#include "kl/engine/engine.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/number.hpp"
#include "kl/js/quoted_literal.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"

namespace zelto::agent {

namespace {

namespace asio = boost::asio;
namespace d2 = ovik_kl::d2;
namespace engine = ovik_kl::engine;
using kl::KlError;

constexpr std::string_view kToolsLogTarget = "app_lib::agent::tools";
/// The actor every act of an agent client is submitted under.
constexpr std::string_view kAgentActor = "agent";
// Used when a search names no limit; effective_search_limit applies both this and the ceiling
// below.
constexpr std::uint64_t kDefaultSearchHits = 20;
constexpr std::uint64_t kMaxSearchHits = 50;
// Counted in Unicode scalar values, not bytes. The refusal text in check_fact_value spells out the
// same 200, so the two have to change together.
constexpr std::size_t kFactValueMaxCharacters = 200;

/// What a body answers: the tool result of its answer, or the error the engine's refusal
/// became.
using BodyOutcome = std::expected<ToolResult, KlError>;
using CallOutcome = std::expected<ToolResult, ToolError>;

// Puts the engine behind the AgentEngine interface the bodies are written against, so that a
// different source can be handed in through the seams. Apart from view(), the methods pass
// straight through.
class EngineOverSeam final : public AgentEngine {
 public:
  explicit EngineOverSeam(std::shared_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}

  // The returned pointer shares ownership with the engine's held view while pointing at a member
  // of it. A body can therefore keep raw pointers into the view for as long as it keeps this
  // handle, and no longer.
  std::expected<std::shared_ptr<const d2::EngineView>, engine::EngineError> view() override {
    auto held = engine_->held_view();
    if (!held) return std::unexpected(std::move(held.error()));
    // The held view's own handle, pointing at its served view.
    return std::shared_ptr<const d2::EngineView>(*held, &(*held)->view);
  }
  std::expected<d2::SearchResult, engine::EngineError> search(std::string_view query,
                                                              std::optional<std::uint64_t> limit) override {
    return engine_->search(query, limit);
  }
  std::expected<d2::ArtifactSource, engine::EngineError> source(std::string_view artifact_ref) override {
    return engine_->source(artifact_ref);
  }
  std::expected<engine::ActResult, engine::EngineError> act_as_agent(const engine::Act& act,
                                                                     std::string_view requester,
                                                                     const ovik_kl::core::AgentInfo& agent) override {
    return engine_->act_as_agent(act, requester, agent);
  }

 private:
  // Shared, because a body whose call was dropped may still be running on the pool and needs the
  // engine until it ends.
  std::shared_ptr<engine::Engine> engine_;
};

// The engine source used when the seams name none. The unavailable state is passed on untouched;
// the prologue decides which tool error it becomes.
std::expected<std::shared_ptr<AgentEngine>, kl::KlAgentUnavailable> program_engine_for(const kl::KlApp& app) {
  auto engine = kl::kl_engine_for_agent(app);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return agent_engine_over(std::move(*engine));
}

/// A client's name as a log line shows it: every control character escaped (\n, \t,
/// \u{hex}), so a name sent at initialize can never start a line of its own. Quotation
/// marks and backslashes are escaped too, which keeps the escapes unambiguous.
std::string loggable_name(std::string_view name) {
  // The literal comes back with its surrounding quotation marks, which the substr drops: a name of
  // a"b is quoted as "a\"b" and logged as a\"b.
  std::string quoted = ovik_kl::js::quoted_literal(name);
  return quoted.substr(1, quoted.size() - 2);
}

ToolError signed_out_error() { return tool_error("signed-out", "Sign in to Zelto"); }
ToolError stopped_error() { return tool_error("stopped", "Agent access is off"); }

// For calls that ended without an answer from the engine, such as a body that threw. It is a plain
// JSON-RPC internal error with no data attached, unlike the refusals made by tool_error, which
// carry a code of their own.
ToolError did_not_finish(std::string_view reason) {
  return ToolError{kl::kJsonRpcInternalError, "the call did not finish: " + std::string(reason), std::nullopt};
}

KlError engine_refusal(engine::EngineError error) { return kl::kl_error_from_engine(std::move(error)); }

// Counts UTF-8 characters by skipping continuation bytes, which have the bit form 10xxxxxx. For
// "é", bytes C3 A9, C3 is counted and A9 masks to 80 and is skipped, giving 1. It does not
// validate the text.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++count;
  }
  return count;
}

// The write tools' own rules beside the byte and item limits.

std::expected<void, ToolError> check_fact_value(std::string_view value) {
  // White space at the ends does not count, so a value of blanks only has a count of 0 and is
  // refused. The trimmed text serves the count alone: write_act sends the value as the client
  // wrote it.
  const std::size_t characters = scalar_count(ovik_kl::js::trim_unicode_white_space(value));
  if (characters >= 1 && characters <= kFactValueMaxCharacters) return {};
  json::object extra;
  extra.emplace("field", "value");
  return std::unexpected(tool_error("malformed", "value must be 1 to 200 characters", std::move(extra)));
}

// Parsing alone is not enough: the day must exist and the text must end there. "2024-02-29"
// passes, "2023-02-29" fails because that year has no such day, and "2024-02-29x" fails at the
// peek.
bool is_calendar_date(const std::string& text) {
  std::istringstream in(text);
  date::year_month_day day{};
  in >> date::parse("%Y-%m-%d", day);
  if (in.fail() || !day.ok()) return false;
  // The whole text is the date: nothing may follow it.
  return in.peek() == std::char_traits<char>::eof();
}

// Only the due action needs a date; for the other actions due_date is neither checked here nor
// sent by write_act. Passing this check is what lets write_act rely on the date being there.
std::expected<void, ToolError> check_due_date(const AnswerCommitment& params) {
  if (params.action != Action::due) return {};
  if (params.due_date && is_calendar_date(*params.due_date)) return {};
  json::object extra;
  extra.emplace("field", "due_date");
  return std::unexpected(tool_error("malformed", "due needs due_date as YYYY-MM-DD", std::move(extra)));
}

// Refuses act refs before the engine is asked, and hands back the id behind the prefix so the
// client can tell which act it named: "act:42" is answered with intent_id "42".
std::expected<void, ToolError> check_source_ref(const GetSource& params) {
  constexpr std::string_view kActPrefix = "act:";
  if (!params.ref.starts_with(kActPrefix)) return {};
  json::object extra;
  extra.emplace("intent_id", std::string_view(params.ref).substr(kActPrefix.size()));
  return std::unexpected(tool_error("not-a-mail", "This ref names an act and no mail", std::move(extra)));
}

// One overload per parameter record, chosen at compile time by run_tool. The shared argument
// checks come first, and a tool with rules of its own adds them only after those pass, so they see
// arguments already within the general limits.
std::expected<void, ToolError> own_checks(const ListProjects& params) { return check_tool_arguments(params); }
std::expected<void, ToolError> own_checks(const GetProject& params) { return check_tool_arguments(params); }
std::expected<void, ToolError> own_checks(const ListCommitments& params) { return check_tool_arguments(params); }
std::expected<void, ToolError> own_checks(const FindContact& params) { return check_tool_arguments(params); }
std::expected<void, ToolError> own_checks(const Search& params) { return check_tool_arguments(params); }
std::expected<void, ToolError> own_checks(const GetSource& params) {
  if (auto checked = check_tool_arguments(params); !checked) return checked;
  return check_source_ref(params);
}
std::expected<void, ToolError> own_checks(const RecordFact& params) {
  if (auto checked = check_tool_arguments(params); !checked) return checked;
  return check_fact_value(params.value);
}
std::expected<void, ToolError> own_checks(const AnswerCommitment& params) {
  if (auto checked = check_tool_arguments(params); !checked) return checked;
  return check_due_date(params);
}
std::expected<void, ToolError> own_checks(const AddNote& params) { return check_tool_arguments(params); }
std::expected<void, ToolError> own_checks(const TrackProject& params) { return check_tool_arguments(params); }
std::expected<void, ToolError> own_checks(const UntrackProject& params) { return check_tool_arguments(params); }
std::expected<void, ToolError> own_checks(const RetractFact& params) { return check_tool_arguments(params); }

// Decides which branch of run_tool a record takes: writes get a further stop and sign-in check and
// go to write_body, the rest go to read_body. A new write record has to be added here, or run_tool
// would look for a read_body overload for it.
template <class Record>
constexpr bool kWrites = std::is_same_v<Record, RecordFact> || std::is_same_v<Record, AnswerCommitment> ||
                         std::is_same_v<Record, AddNote> || std::is_same_v<Record, TrackProject> ||
                         std::is_same_v<Record, UntrackProject> || std::is_same_v<Record, RetractFact>;

// The read bodies: each reads the knowledge layer once.

json::object list_projects_answer(const d2::ServedView& view, bool include_proposed) {
  json::array projects;
  for (const d2::SurfaceProject& project : view.projects) {
    if (project.status == "tracked") projects.emplace_back(project_summary(project));
  }
  if (include_proposed) {
    // Proposals follow the tracked projects in the same array and use the same kind of object,
    // marked by state "proposed". Their description is the suggestion's evidence, and aliases and
    // linked_count are filled with an empty list and 0.
    for (const d2::SurfaceProjectSuggestion& suggestion : view.project_suggestions) {
      if (suggestion.status != "open") continue;
      json::object proposal;
      proposal.emplace("slug", suggestion.project_slug);
      proposal.emplace("label", suggestion.label);
      proposal.emplace("description", suggestion.evidence);
      proposal.emplace("aliases", json::array{});
      proposal.emplace("claim_count", ovik_kl::js::js_number_to_json(suggestion.claim_count));
      proposal.emplace("linked_count", 0);
      proposal.emplace("state", "proposed");
      projects.emplace_back(std::move(proposal));
    }
  }
  json::object answer;
  answer.emplace("projects", std::move(projects));
  return answer;
}

json::object fact_json(const d2::SurfaceClaim& claim) {
  json::object fact;
  fact.emplace("claim_ref", claim.id);
  fact.emplace("predicate_kind", claim.predicate_kind);
  fact.emplace("value", claim.value);
  fact.emplace("holder", claim.holder);
  fact.emplace("cited_ref", claim.cited_ref);
  fact.emplace("cited_quote", claim.cited_quote);
  // The key is left out entirely when the claim has no author record, rather than sent as null.
  if (claim.authored_by) fact.emplace("authored_by", d2::record_json(*claim.authored_by));
  return fact;
}

// Gathers what the view holds on one slug into a size-bounded answer. The record decides whether
// the project exists; the article, claims and commitments are optional and may each come out
// empty. The list callbacks point into the view and the local vectors, so those must outlive the
// write at the end.
BodyOutcome get_project_answer(const d2::ServedView& view, const std::string& slug) {
  const d2::SurfaceRecord* record = nullptr;
  for (const d2::SurfaceRecord& candidate : view.records) {
    if (candidate.slug == slug) {
      record = &candidate;
      break;
    }
  }
  if (!record) return std::unexpected(engine_refusal(engine::EngineError::NoSubject{slug}));
  // A project with a record but no article still gets an answer, with an empty page list in place
  // of an error.
  static const json::array kNoPage;
  const json::array* page = &kNoPage;
  for (const d2::SurfaceSubjectArticle& article : view.subject_articles) {
    if (article.slug == slug) {
      page = &article.elements;
      break;
    }
  }
  std::vector<const d2::SurfaceClaim*> facts;
  for (const d2::SurfaceClaim& claim : view.claims) {
    // A claim belongs here if it is about the project itself or is filed under it. The single test
    // joined by || lists a claim once even when both are true.
    if (claim.subject_slug == slug || (claim.project && claim.project->slug == slug)) facts.push_back(&claim);
  }
  std::vector<const d2::Commitment*> commitments;
  for (const d2::Commitment& commitment : view.commitments) {
    if (commitment.project && commitment.project->slug == slug) commitments.push_back(&commitment);
  }
  const json::value record_slug(record->slug);
  const json::value label(record->label);
  BoundedAnswer answer;
  answer.add_value("slug", record_slug);
  answer.add_value("label", label);
  answer.add_list("page", page->size(),
                  [page](std::size_t i, std::string& out) { ovik_kl::js::append_compact_json(out, (*page)[i]); });
  answer.add_list("facts", facts.size(), [&facts](std::size_t i, std::string& out) {
    ovik_kl::js::append_compact_json(out, fact_json(*facts[i]));
  });
  answer.add_list("commitments", commitments.size(), [&commitments](std::size_t i, std::string& out) {
    ovik_kl::js::append_compact_json(out, d2::commitment_to_json(*commitments[i]));
  });
  answer.add_list("sources", record->sources.size(), [record](std::size_t i, std::string& out) {
    ovik_kl::js::js_quote_string(out, record->sources[i]);
  });
  // These names have to match the ones given to add_list above; they stand in the reverse of the
  // order in which the lists were added.
  answer.cut_lists_in({"sources", "commitments", "facts", "page"});
  answer.set_note(
      "The project is too large for one answer; only the leading items of the lists named under truncated are "
      "shown. Read its commitments with list_commitments and project, narrowed by state, direction or owner.");
  return tool_text_result(answer.write(tool_answer_room()));
}

// A party without a slug matches no owner, so a commitment between unidentified people is dropped
// by an owner filter.
bool party_is(const std::optional<std::string>& party_slug, const std::string& slug) {
  return party_slug && *party_slug == slug;
}

// Applies the filters together: a commitment must pass each one the client gave, and a filter left
// out lets everything through. With state and project both set, a commitment in the right state
// but filed under another project is not kept.
BodyOutcome list_commitments_answer(const d2::ServedView& view, const ListCommitments& params) {
  // The slug of the first identity marked as the user, which owner_filter needs to resolve the
  // requested owner. It stays unset when the view marks nobody.
  std::optional<std::string> owner_slug;
  for (const d2::SurfaceIdentity& identity : view.identities) {
    if (identity.user) {
      owner_slug = identity.slug;
      break;
    }
  }
  const OwnerFilter owner = owner_filter(params.owner, owner_slug);
  std::vector<const d2::Commitment*> kept;
  // When the owner cannot be resolved the list stays empty and the call still succeeds; falling
  // through without this test would skip the owner test and list other people's commitments as
  // well.
  if (owner.kind != OwnerFilter::Kind::owner_unknown) {
    for (const d2::Commitment& commitment : view.commitments) {
      if (params.state && d2::commitment_state_text(commitment.state) != wire_name(*params.state)) continue;
      if (params.direction && commitment.direction != wire_name(*params.direction)) continue;
      // The owner may stand on either side. For owner "ana", a commitment made by "bo" at the
      // request of "ana" is kept, as is one made by "ana" with no requester; one from "bo" with no
      // requester is dropped.
      if (owner.kind == OwnerFilter::Kind::slug && !party_is(commitment.committer.slug, owner.slug) &&
          !(commitment.requester && party_is(commitment.requester->slug, owner.slug))) {
        continue;
      }
      // A commitment filed under no project fails a project filter instead of passing as unknown.
      if (params.project && !(commitment.project && commitment.project->slug == *params.project)) continue;
      kept.push_back(&commitment);
    }
  }
  BoundedAnswer answer;
  answer.add_list("commitments", kept.size(), [&kept](std::size_t i, std::string& out) {
    ovik_kl::js::append_compact_json(out, d2::commitment_to_json(*kept[i]));
  });
  answer.set_note(
      "Only the leading commitments fit in one answer; narrow the list with state, direction, owner or project to "
      "read the others.");
  return tool_text_result(answer.write(tool_answer_room()));
}

json::object contact_json(const d2::SurfaceIdentity& identity) {
  json::array handles;
  handles.reserve(identity.handles.size());
  for (const std::string& handle : identity.handles) handles.emplace_back(handle);
  json::object contact;
  contact.emplace("slug", identity.slug);
  contact.emplace("label", identity.label);
  contact.emplace("entity_kind", identity.entity_kind);
  contact.emplace("handles", std::move(handles));
  contact.emplace("correspondence", d2::surface_json(identity.correspondence));
  contact.emplace("user", identity.user);
  return contact;
}

BodyOutcome find_contact_body(AgentEngine& engine, const std::string& query) {
  // The query is trimmed and lower-cased once, before the loop, and contact_matches is given this
  // prepared form.
  std::string prepared;
  ovik_kl::js::assign_js_lower_case(prepared, ovik_kl::js::trim_unicode_white_space(query));
  // Tested after trimming, so a query of blanks is refused as malformed instead of being compared
  // with the contacts. The view is not fetched for such a query.
  if (prepared.empty()) {
    return std::unexpected(KlError{KlError::Malformed{"query is empty", "query", ""}});
  }
  auto view = engine.view();
  if (!view) return std::unexpected(engine_refusal(std::move(view.error())));
  std::vector<const d2::SurfaceIdentity*> contacts;
  for (const d2::SurfaceIdentity& identity : (*view)->view.identities) {
    // An identity that has been adopted by another is passed over even when the query would match
    // it, which keeps one contact from showing up under several entries.
    if (!identity.adopted_by.empty()) continue;
    if (contact_matches(prepared, identity)) contacts.push_back(&identity);
  }
  BoundedAnswer answer;
  answer.add_list("contacts", contacts.size(), [&contacts](std::size_t i, std::string& out) {
    ovik_kl::js::append_compact_json(out, contact_json(*contacts[i]));
  });
  answer.set_note("Only the leading contacts fit in one answer; narrow the query to read the others.");
  return tool_text_result(answer.write(tool_answer_room()));
}

// Out-of-range limits are pulled into 1 to 50 without an error: no limit gives 20, 0 gives 1, 35
// stays 35 and 200 gives 50.
std::uint64_t effective_search_limit(std::optional<std::uint64_t> limit) {
  return std::clamp<std::uint64_t>(limit.value_or(kDefaultSearchHits), 1, kMaxSearchHits);
}

BodyOutcome search_body(AgentEngine& engine, const Search& params) {
  auto found = engine.search(params.query, effective_search_limit(params.limit));
  if (!found) return std::unexpected(engine_refusal(std::move(found.error())));
  json::array hits;
  hits.reserve(found->hits.size());
  for (const d2::SearchHit& hit : found->hits) hits.emplace_back(kl::search_hit_json(hit));
  json::object answer;
  // Taken from the engine's result and not from the length of hits, which the limit above bounds.
  answer.emplace("total", found->total);
  answer.emplace("hits", std::move(hits));
  return tool_success_result(json::value(std::move(answer)));
}

// Fetches one artifact and answers with its text under a size bound. Here it is the raw content
// that gives way when the answer is too large, as the note tells the client.
BodyOutcome get_source_body(AgentEngine& engine, const std::string& ref) {
  auto source = engine.source(ref);
  if (!source) return std::unexpected(engine_refusal(std::move(source.error())));
  kl::ArtifactReply reply = kl::artifact_reply(*source);
  const json::value id(std::move(reply.id));
  const json::value label(std::move(reply.label));
  // A missing time or participant list is sent as null, so the answer keeps the same keys for each
  // source.
  const json::value sent_at = reply.sent_at ? json::value(*reply.sent_at) : json::value(nullptr);
  const json::value participants =
      reply.participants ? json::value(kl::participants_json(*reply.participants)) : json::value(nullptr);
  BoundedAnswer answer;
  answer.add_value("id", id);
  answer.add_value("label", label);
  answer.add_value("sent_at", sent_at);
  answer.add_value("participants", participants);
  answer.add_text("raw_content", reply.raw_content);
  answer.set_note("The mail is too large for one answer; only the leading bytes of its raw_content are shown.");
  return tool_text_result(answer.write(tool_answer_room()));
}

// The local handle keeps the view alive while the answer is built from references into it, and the
// answer is finished before the handle goes. The same holds for the other overloads that fetch a
// view.
BodyOutcome read_body(AgentEngine& engine, const ListProjects& params) {
  auto view = engine.view();
  if (!view) return std::unexpected(engine_refusal(std::move(view.error())));
  return tool_success_result(json::value(list_projects_answer((*view)->view, params.include_proposed)));
}
BodyOutcome read_body(AgentEngine& engine, const GetProject& params) {
  auto view = engine.view();
  if (!view) return std::unexpected(engine_refusal(std::move(view.error())));
  return get_project_answer((*view)->view, params.slug);
}
BodyOutcome read_body(AgentEngine& engine, const ListCommitments& params) {
  auto view = engine.view();
  if (!view) return std::unexpected(engine_refusal(std::move(view.error())));
  return list_commitments_answer((*view)->view, params);
}
BodyOutcome read_body(AgentEngine& engine, const FindContact& params) { return find_contact_body(engine, params.query); }
BodyOutcome read_body(AgentEngine& engine, const Search& params) { return search_body(engine, params); }
BodyOutcome read_body(AgentEngine& engine, const GetSource& params) { return get_source_body(engine, params.ref); }

// The write bodies: one act each, in the act wire format, submitted as the agent.

json::array texts_json(std::vector<std::string> texts) {
  json::array out;
  out.reserve(texts.size());
  for (std::string& text : texts) out.emplace_back(std::move(text));
  return out;
}

/// What a write submits, and what its answer echoes from the call.
struct WriteAct {
  // The act in the form read_kl_act accepts. Its keys and act names are a contract with that
  // reader; a misspelt one shows up only when the call runs, as a fault from act_of.
  json::object wire;
  /// The subject, claim ref, slug or commitment id the answer names.
  std::string echoed;
};

// The subject is needed twice, so it is copied into the wire object and moved only in the return;
// moving it earlier would leave the answer without its subject. The overloads that echo an id
// follow the same order.
WriteAct write_act(RecordFact params) {
  json::object wire;
  wire.emplace("act", "author-subject-claim");
  wire.emplace("subject", params.subject);
  wire.emplace("kind", "attribute");
  wire.emplace("name", wire_name(params.name));
  wire.emplace("value", std::move(params.value));
  return {std::move(wire), std::move(params.subject)};
}

WriteAct write_act(RetractFact params) {
  json::object wire;
  wire.emplace("act", "supersede-entity-claim");
  wire.emplace("superseded", params.claim_ref);
  wire.emplace("rationale", std::move(params.rationale));
  wire.emplace("void", false);
  return {std::move(wire), std::move(params.claim_ref)};
}

// An absent description is left out, while aliases are sent as an empty array when the client gave
// none. Nothing is echoed, because the slug in the answer comes from the engine's result.
WriteAct write_act(TrackProject params) {
  json::object wire;
  wire.emplace("act", "track-project");
  wire.emplace("label", std::move(params.label));
  if (params.description) wire.emplace("description", std::move(*params.description));
  wire.emplace("aliases", texts_json(params.aliases.value_or(std::vector<std::string>{})));
  return {std::move(wire), {}};
}

WriteAct write_act(UntrackProject params) {
  json::object wire;
  wire.emplace("act", "untrack-project");
  wire.emplace("slug", params.slug);
  return {std::move(wire), std::move(params.slug)};
}

// Each action becomes a different act on the same commitment id, sent as group_id. Decline and
// done differ only in the act's name and may carry a reason; a reason given with accept or due is
// not sent.
WriteAct write_act(AnswerCommitment params) {
  json::object wire;
  switch (params.action) {
    case Action::accept:
      wire.emplace("act", "accept-commitment");
      wire.emplace("group_id", params.id);
      break;
    case Action::decline:
    case Action::done:
      wire.emplace("act", params.action == Action::decline ? "decline-commitment" : "close-commitment");
      wire.emplace("group_id", params.id);
      if (params.reason) wire.emplace("reason", std::move(*params.reason));
      break;
    case Action::due:
      wire.emplace("act", "set-commitment-due-date");
      wire.emplace("group_id", params.id);
      // check_due_date has already refused a due action without a valid date, so the fallback only
      // spares an unchecked dereference.
      wire.emplace("due_date", params.due_date.value_or(std::string{}));
      break;
  }
  return {std::move(wire), std::move(params.id)};
}

// Optional parts are sent only when given, so the act can tell no body from an empty one. The
// note's id is made by the engine, hence no echo.
WriteAct write_act(AddNote params) {
  json::object wire;
  wire.emplace("act", "create-note");
  wire.emplace("title", std::move(params.title));
  if (params.body) wire.emplace("body", std::move(*params.body));
  if (params.refs) wire.emplace("refs", texts_json(std::move(*params.refs)));
  return {std::move(wire), {}};
}

// A field the engine's answer lacks becomes null, so a write that succeeded is still answered as a
// success.
json::value answer_field(const engine::ActResult& result, std::string_view field) {
  const json::value* value = result.answer.if_contains(field);
  return value ? *value : json::value(nullptr);
}

// Declared without a general body: a new write record needs its own specialisation or the program
// does not build. AnswerCommitment has none because write_body answers it from a fresh view.
template <class Record>
json::object write_answer(const engine::ActResult& result, const std::string& echoed);

template <>
json::object write_answer<RecordFact>(const engine::ActResult& result, const std::string& echoed) {
  json::object answer;
  answer.emplace("claim_ref", answer_field(result, "claim"));
  answer.emplace("subject", echoed);
  return answer;
}
template <>
json::object write_answer<RetractFact>(const engine::ActResult&, const std::string& echoed) {
  json::object answer;
  answer.emplace("retracted", echoed);
  return answer;
}
template <>
json::object write_answer<TrackProject>(const engine::ActResult& result, const std::string&) {
  json::object answer;
  answer.emplace("slug", answer_field(result, "slug"));
  return answer;
}
template <>
json::object write_answer<UntrackProject>(const engine::ActResult&, const std::string& echoed) {
  json::object answer;
  answer.emplace("slug", echoed);
  return answer;
}
template <>
json::object write_answer<AddNote>(const engine::ActResult& result, const std::string&) {
  json::object answer;
  answer.emplace("note_id", answer_field(result, "created"));
  return answer;
}

/// The act the wire object names, read by the one act reader. The tools build only
/// shapes the reader takes, so a refusal here is a fault of this program.
std::expected<engine::Act, KlError> act_of(const json::object& wire) {
  auto act = kl::read_kl_act(json::value(wire));
  if (!act) return std::unexpected(KlError::fault("the tool built an act the act reader refused: " + act.error()));
  return std::move(*act);
}

// Runs on a pool thread: reads the wire object into an act, submits it and shapes the answer. The
// actor is the fixed agent name, while the client's own name and version travel beside it as agent
// information.
template <class Record>
BodyOutcome write_body(AgentEngine& engine, const WriteAct& write, const ClientIdentity& client) {
  auto act = act_of(write.wire);
  if (!act) return std::unexpected(std::move(act.error()));
  const ovik_kl::core::AgentInfo agent{client.name, client.version};
  auto result = engine.act_as_agent(*act, kAgentActor, agent);
  if (!result) return std::unexpected(engine_refusal(std::move(result.error())));
  if constexpr (std::is_same_v<Record, AnswerCommitment>) {
    // The act is on the ledger from here on, whatever the read-back finds.
    auto view = engine.view();
    // From this point an error tells the client only that the new state could not be read back;
    // the act itself has been accepted.
    if (!view) return std::unexpected(engine_refusal(std::move(view.error())));
    for (const d2::Commitment& commitment : (*view)->view.commitments) {
      if (commitment.id != write.echoed) continue;
      json::object answer;
      answer.emplace("id", commitment.id);
      // The state is the one the new view holds after the act, not one worked out from the
      // requested action.
      answer.emplace("state", d2::commitment_state_text(commitment.state));
      return tool_success_result(json::value(std::move(answer)));
    }
    return std::unexpected(KlError::fault("commitment " + write.echoed + " vanished after the act"));
  } else {
    return tool_success_result(json::value(write_answer<Record>(*result, write.echoed)));
  }
}

/// What a call holds once the prologue let it through.
struct Admitted {
  // The engine found before the wait for a slot, kept so that the body uses that same one.
  std::shared_ptr<AgentEngine> engine;
  // Has to be moved into on_pool, which ties it to the end of the body. If run_tool returns early
  // instead, it goes away with this object.
  engine::AsyncSemaphore::Permit slot;
  ClientIdentity client;
};

class AgentToolBodies final : public ToolBodies {
 public:
  // A seam left empty falls back to the real thing: the steady clock for rate limiting and the
  // program's own engine. Each can be replaced without the other.
  AgentToolBodies(std::shared_ptr<engine::BlockingPool> pool, AgentToolSeams seams)
      : pool_(std::move(pool)),
        monotonic_now_(seams.monotonic_now ? std::move(seams.monotonic_now)
                                           : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
        engine_for_(seams.engine_for ? std::move(seams.engine_for) : AgentEngineSource(program_engine_for)) {}

  asio::awaitable<CallOutcome> call(ToolService& service, ToolParams params,
                                    std::shared_ptr<const McpPeer> peer) override {
    // This is no coroutine: it returns run_tool's awaitable, and params is gone once it returns.
    // The record is therefore moved into run_tool's by-value parameter, which lives in the
    // coroutine frame. The service is held by reference and must outlive the call.
    return std::visit(
        [&](auto& record) { return run_tool(service, std::move(record), std::move(peer)); }, params);
  }

 private:
  // GCC 12 mishandles temporaries that live across a co_await inside one expression,
  // so every awaited argument below is a named local first.
  template <class Record>
  asio::awaitable<CallOutcome> run_tool(ToolService& service, Record params, std::shared_ptr<const McpPeer> peer) {
    // Comes before the prologue, so a malformed call uses up no rate allowance, waits for no slot
    // and is not recorded as a client call.
    if (auto checked = own_checks(params); !checked) co_return std::unexpected(std::move(checked.error()));
    // A connection without a peer still gets a name and version, which the log lines, the call
    // record and the acts all need.
    ClientIdentity client = peer ? client_identity(*peer) : ClientIdentity{"unknown", "0"};
    auto admitted = co_await prologue(service, std::move(client));
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    // The slot goes back as soon as the body ends, on the pool thread that ran it, or
    // when the call is dropped while its body still runs.
    if constexpr (kWrites<Record>) {
      // Agent access may have gone off, or the user signed out, while the call waited.
      if (service.stop().stopped()) co_return std::unexpected(stopped_error());
      if (auto signed_in = require_signed_in(service, admitted->client.name); !signed_in) {
        co_return std::unexpected(std::move(signed_in.error()));
      }
      // The act is built here, before the pool takes over, and the body captures its own engine
      // handle, wire object and client. It must capture nothing by reference, since it may outlive
      // this coroutine.
      auto body = [engine = admitted->engine, write = write_act(std::move(params)), client = admitted->client]() {
        return write_body<Record>(*engine, write, client);
      };
      auto outcome = co_await on_pool(std::move(body), std::move(admitted->slot));
      co_return std::move(outcome);
    } else {
      auto body = [engine = admitted->engine, params = std::move(params)]() { return read_body(*engine, params); };
      auto outcome = co_await on_pool(std::move(body), std::move(admitted->slot));
      co_return std::move(outcome);
    }
  }

  // A missing flag counts as signed out. The flag is read afresh at each use, because the user can
  // sign out while a call is under way.
  std::expected<void, ToolError> require_signed_in(ToolService& service, std::string_view client_name) const {
    if (service.context().signed_in && service.context().signed_in->load()) return {};
    ovik_kl::tracing_logger(kToolsLogTarget)
        ->info("agent: {} called while signed out", loggable_name(client_name));
    return std::unexpected(signed_out_error());
  }

  // Admits a call in order of cost: the checks that answer at once come first and the wait for a
  // slot last. A refusal at any step returns before the later ones, so a signed-out call leaves
  // the rate bucket alone and a call with no engine never queues.
  asio::awaitable<std::expected<Admitted, ToolError>> prologue(ToolService& service, ClientIdentity client) {
    using namespace asio::experimental::awaitable_operators;
    AgentServerContext& context = service.context();
    if (auto signed_in = require_signed_in(service, client.name); !signed_in) {
      co_return std::unexpected(std::move(signed_in.error()));
    }
    // A returned value is the time still to wait and means refusal; an empty one lets the call go
    // on.
    if (const auto wait = rate_limit_take(service.bucket(), monotonic_now_())) {
      const auto count = static_cast<std::uint64_t>(wait->count());
      // Rounds nanoseconds up to whole seconds, so that a client waiting as told does not come
      // back too early: 1'200'000'000 gives 1 + 1 = 2, and exactly 3'000'000'000 gives 3.
      const std::uint64_t seconds = count / 1'000'000'000 + (count % 1'000'000'000 != 0 ? 1 : 0);
      ovik_kl::tracing_logger(kToolsLogTarget)
          ->info("agent: {} is rate limited for {} s", loggable_name(client.name), seconds);
      json::object extra;
      extra.emplace("retry_after_s", seconds);
      co_return std::unexpected(tool_error("rate-limited", fmt::format("Wait {} s", seconds), std::move(extra)));
    }
    auto engine = engine_for_(context.kl);
    if (!engine) {
      // Tells an engine that is still opening, where trying again later may help, from one that
      // failed to open, whose own text is passed on.
      const KlError error =
          engine.error().still_opening ? KlError::starting() : KlError::did_not_open(std::move(engine.error().text));
      co_return std::unexpected(kl_error_to_tool_error(error));
    }
    auto slot_wait = context.tool_permits.acquire_unless_closed();
    auto stop_wait = service.stop().wait();
    // Waits for a slot and the stop signal at once; whichever completes first cancels the other
    // wait. Without the second, a queued call would keep waiting for a slot after agent access had
    // been turned off. Index 1 is the stop signal, index 0 the slot.
    auto raced = co_await (std::move(slot_wait) || std::move(stop_wait));
    if (raced.index() == 1) co_return std::unexpected(stopped_error());
    auto slot = std::move(std::get<0>(raced));
    // The wait can also end with no permit, when the semaphore has been closed. That is no refusal
    // of this client, so it is reported as an internal error.
    if (!slot) {
      co_return std::unexpected(
          ToolError{kl::kJsonRpcInternalError, "the call queue closed: semaphore closed", std::nullopt});
    }
    // Asked again because the wait for a slot has no upper bound here and the user may have signed
    // out during it.
    if (auto signed_in = require_signed_in(service, client.name); !signed_in) {
      co_return std::unexpected(std::move(signed_in.error()));
    }
    // Reached only once all the checks have passed, so refused calls are not recorded.
    record_client_call(context, client.name, client.version);
    co_return Admitted{std::move(*engine), std::move(*slot), std::move(client)};
  }

  /// The call's slot, given back by whichever comes first: the body's end on its pool
  /// thread, or the call's frame ending (a dropped call, or any way out of the wait).
  struct SharedSlot {
    explicit SharedSlot(engine::AsyncSemaphore::Permit held) : slot(std::move(held)) {}
    // Guards the permit, because the pool thread and the ending call may release at the same
    // moment.
    std::mutex mutex;
    engine::AsyncSemaphore::Permit slot;
    void release() {
      std::lock_guard lock(mutex);
      // On the ordinary path this runs twice, first at the end of the body and then from
      // SlotRelease, so it relies on a second release of the same permit having no effect.
      slot.release();
    }
  };
  struct SlotRelease {
    std::shared_ptr<SharedSlot> shared;
    // Runs however the coroutine frame ends, including by cancellation. A copy of this object
    // would give the slot back when the copy dies, so there should be just the one local in
    // on_pool.
    ~SlotRelease() { shared->release(); }
  };

  /// Runs the body on the blocking pool, holding `slot` until it ends. The body owns all
  /// it uses: a dropped call stops waiting at once and gives the slot back, and the body
  /// runs on, its outcome thrown away. The slot goes back on the pool thread as the body
  /// ends, before the call resumes on its connection: the next waiting call's body starts
  /// while this one's answer is still being written.
  template <class Body>
  asio::awaitable<CallOutcome> on_pool(Body body, engine::AsyncSemaphore::Permit slot) {
    struct Ending {
      std::optional<BodyOutcome> outcome;
      std::string fault;
    };
    // On the heap and shared with the work, because a dropped call destroys this frame while the
    // body may still be writing its outcome.
    auto ending = std::make_shared<Ending>();
    SlotRelease held{std::make_shared<SharedSlot>(std::move(slot))};
    std::move_only_function<void()> work = [ending, body = std::move(body), shared = held.shared]() mutable {
      try {
        // The outcome is set only if the body returns, so an empty one afterwards means it threw.
        // Exceptions stop here and reach the call as text, not as a throw on the pool thread.
        ending->outcome.emplace(body());
      } catch (const std::exception& fault) {
        ending->fault = fault.what();
      } catch (...) {
        ending->fault = "an exception that is no std::exception";
      }
      // Placed after the handlers so that a body that threw gives its slot back too.
      shared->release();
    };
    co_await pool_->run(std::move(work), engine::OnCancel::abandon_work);
    // Three endings are told apart here: no outcome means the body threw, an outcome holding an
    // error is the engine's refusal and is translated for the client, and anything else is the
    // tool result.
    if (!ending->outcome) co_return std::unexpected(did_not_finish("the body threw (" + ending->fault + ")"));
    if (!*ending->outcome) co_return std::unexpected(kl_error_to_tool_error(ending->outcome->error()));
    co_return std::move(**ending->outcome);
  }

  std::shared_ptr<engine::BlockingPool> pool_;
  // Read once per call, in the prologue, to work the rate limit.
  MonotonicClock monotonic_now_;
  AgentEngineSource engine_for_;
};

}  // namespace

std::shared_ptr<AgentEngine> agent_engine_over(std::shared_ptr<ovik_kl::engine::Engine> engine) {
  return std::make_shared<EngineOverSeam>(std::move(engine));
}

// The form without seams: the empty set makes the constructor pick its defaults.
std::shared_ptr<ToolBodies> agent_tool_bodies(std::shared_ptr<ovik_kl::engine::BlockingPool> pool) {
  return agent_tool_bodies(std::move(pool), {});
}

std::shared_ptr<ToolBodies> agent_tool_bodies(std::shared_ptr<ovik_kl::engine::BlockingPool> pool,
                                              AgentToolSeams seams) {
  return std::make_shared<AgentToolBodies>(std::move(pool), std::move(seams));
}

}  // namespace zelto::agent
