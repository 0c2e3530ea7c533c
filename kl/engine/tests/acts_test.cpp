/*
 * Drives acts through dispatch on a freshly booted runtime and checks both ends: what the handler
 * received and what the caller got back. Most tests put a recording handler in place of the real
 * one for an intent kind, dispatch an act, then compare the recorded intent with the expected
 * payload, requester or agent. Others read the rows the dispatch left in the log, found by intent
 * id. The last group follows the agent's identity, which sits on the runtime while the handler
 * runs and is gone afterwards.
 */
#include "kl/engine/acts.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/rows/guards.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/acts_catalogue.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::engine {
namespace {

// Gives an absent agent a text of its own, so it cannot be mistaken for an agent with an empty
// version, which reads as the name followed by a slash.
std::string agent_text(const std::optional<core::AgentInfo>& agent) {
  return agent ? agent->name + "/" + agent->version : "(none)";
}

// What a handler was handed, as the test compares it.
struct Seen {
  std::string intent_id;
  std::string kind;
  std::string payload;
  // Stays optional so that an act without a requester can be told from one whose requester is an
  // empty text.
  std::optional<std::string> requester;
  // The agent is recorded from two places, the intent and the runtime, because dispatch has to set
  // both.
  std::string intent_agent;
  std::string runtime_agent;
};

// Stands in for a real handler: it notes what it was handed, then gives the outcome the test
// chose. The note is made before the answer is called, so a handler whose answer throws still
// leaves its record.
class RecordingHandler final : public core::IntentHandler {
 public:
  using Answer = std::function<core::HandlerOutcome()>;
  explicit RecordingHandler(Answer answer) : answer_(std::move(answer)) {}

  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    // Payload and agents are turned into text at once. The runtime's current agent is cleared
    // after the act, so reading it later would show nothing, and the payload text keeps the key
    // order that the tests compare.
    seen.push_back({intent.intent_id, intent.intent_kind, js::js_stringify(intent.payload), intent.requester,
                    agent_text(intent.agent), agent_text(context.runtime.current_agent)});
    return answer_();
  }

  std::vector<Seen> seen;

 private:
  Answer answer_;
};

core::HandlerOutcome answered_empty() { return core::HandlerOutcome::answered({}); }

// An act's answer as one line, so that a mismatch shows what came back.
std::string describe(const std::expected<ActResult, EngineError>& answer) {
  // An answered act shows its id and answer object, so two answers match only if both agree.
  if (answer) return fmt::format("answered {} {}", answer->intent_id, js::js_stringify(answer->answer));
  const EngineError& error = answer.error();
  // Stays empty for errors other than Denied and Rejected, which then print an empty pair of
  // brackets.
  std::string_view intent_id;
  if (const auto* denied = std::get_if<EngineError::Denied>(&error.error)) intent_id = denied->intent_id;
  if (const auto* rejected = std::get_if<EngineError::Rejected>(&error.error)) intent_id = rejected->intent_id;
  // The index of the error's alternative is part of the line, so two kinds of error with the same
  // display text still compare as different.
  return fmt::format("error #{} [{}] {}", error.error.index(), intent_id, error.display());
}

// Boots a runtime of its own for each test, in a temporary directory, so rows, handlers and the
// current agent do not carry over from one test to the next. Inside one test they do carry over,
// which the loops below have to allow for.
class ActsTest : public ::testing::Test {
 protected:
  ActsTest() {
    core::BootOptions options;
    options.empty_start = true;
    // A fixed clock keeps the time of the run out of what is written.
    options.clock = [] { return js::EpochMs{1705312800000}; };
    options.attach_surface = d2::surface_attach();
    auto booted = core::boot(dir_.path().string(), options, false);
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed boot is thrown and
    // ends the test with the boot error's text.
    if (!booted) throw std::runtime_error("boot: " + booted.error().display());
    runtime_ = std::move(*booted);
  }

  core::KlRuntime& runtime() { return *runtime_; }

  // Registers a fresh recorder for the kind and returns it for later inspection. Tests call this
  // repeatedly for one kind and then expect exactly one recorded intent, so they rely on the
  // newest registration taking the place of the earlier one.
  std::shared_ptr<RecordingHandler> record(std::string_view kind, RecordingHandler::Answer answer = answered_empty) {
    auto handler = std::make_shared<RecordingHandler>(std::move(answer));
    runtime_->dispatcher.register_intent_handler(std::string(kind), handler);
    return handler;
  }

  // The requester defaults to the owner; passing nullopt explicitly dispatches an act that has no
  // requester at all.
  std::expected<ActResult, EngineError> act(const Act& act, std::optional<std::string_view> requester = "owner") {
    return dispatch_act(runtime_->surface, *runtime_, act, requester);
  }

  std::expected<ActResult, EngineError> agent_act(const Act& act, core::AgentInfo agent) {
    return dispatch_agent_act(runtime_->surface, *runtime_, act, "owner", agent);
  }

  std::size_t row_count() const { return runtime_->log->rows().size(); }

  // Row keys are a prefix followed by the intent id, so the id a handler or an error reports leads
  // straight to its row. The tests read a null result as no such row.
  core::fsl::SharedRow newest_row(std::string_view prefix, std::string_view intent_id) const {
    return core::fsl::latest_row_by_key(runtime_->log->index(), std::string(prefix) + std::string(intent_id));
  }

 private:
  // Declared before the runtime so that it is destroyed after it: members go in reverse order, and
  // the directory must outlast the runtime that was booted in it.
  ovik_kl::testing::TempDir dir_;
  std::unique_ptr<core::KlRuntime> runtime_;
};

std::string_view catalogue_kind(std::string_view act) {
  static const std::vector<ActInfo> catalogue = act_catalogue();
  // The act must be in the catalogue, since the found entry is used without a check. The static
  // vector keeps the entries in place for the views returned.
  return std::ranges::find(catalogue, act, &ActInfo::act)->intent_kind;
}

// Compares payloads as text, so order and presence are checked together. The fields are often set
// in another order than the payload's: value before kind, for example, still comes out as kind,
// then value. A flag set to false leaves no key, just as an empty master_slug does, while an empty
// subject is kept.
TEST_F(ActsTest, PayloadsKeepTheirKeyOrderAndPresenceRules) {
  struct Case {
    Act act;
    std::string_view payload;
  };
  const Case cases[] = {
      // Left out when empty.
      {Act("merge-identity").text("synonym_slug", "acme").text("master_slug", "").text("rationale", "same firm"),
       R"({"synonym_slug":"acme","rationale":"same firm"})"},
      {Act("merge-identity").text("synonym_slug", "acme").text("master_slug", "acme-inc").flag("void")
           .text("rationale", "r"),
       R"({"synonym_slug":"acme","rationale":"r","master_slug":"acme-inc","void":true})"},
      {Act("supersede-entity-claim").text("superseded", "c1").flag("void", false).text("rationale", "r"),
       R"({"superseded":"c1","rationale":"r"})"},
      {Act("accept-identity-suggestion").text("key", "k").text("rationale", ""), R"({"key":"k"})"},
      // Kept when present, even empty.
      {Act("reassign-commitment").text("group_id", "g1").text("side", ""), R"({"group_id":"g1","side":""})"},
      {Act("author-subject-claim").text("value", "CTO").text("kind", "role").text("subject", "").text("object", "x"),
       R"({"kind":"role","value":"CTO","subject":"","object":"x"})"},
      {Act("update-project").text("slug", "apollo"), R"({"slug":"apollo","aliases":[],"excluded_terms":[]})"},
      {Act("update-project").text("slug", "apollo").text("label", "").list("excluded_terms", {"moon", "nasa"}),
       R"({"slug":"apollo","label":"","aliases":[],"excluded_terms":["moon","nasa"]})"},
      {Act("join-network").text("slug", "dana").text("rationale", ""), R"({"slug":"dana","rationale":""})"},
      // Always written.
      {Act("set-commitment-due-date").text("group_id", "g1"), R"({"group_id":"g1","due_date":null})"},
      {Act("set-commitment-due-date").text("group_id", "g1").text("due_date", "2024-02-01"),
       R"({"group_id":"g1","due_date":"2024-02-01"})"},
      {Act("author-article-prose").text("value", "Prose.").text("target_article", "article:apollo"),
       R"({"target_article":"article:apollo","field":"article","value":"Prose."})"},
      {Act("create-meeting").text("title", "Kick-off"), R"({"title":"Kick-off","when":"","attendees":[],"notes":""})"},
      {Act("edit-note").text("target_id", "note:1").text("title", "T").list("refs", {"mail:1"}),
       R"({"target_id":"note:1","title":"T","body":"","refs":["mail:1"]})"},
      {Act("create-prospect").text("name", "Dana").text("role", "CTO"),
       R"({"name":"Dana","org":"","role":"CTO","status":"","handles":[]})"},
      {Act("close-commitment").text("group_id", "g1"), R"({"group_id":"g1","reason":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // Several cases share an act, so each takes a new recorder, and the count of one below refers
    // to that case alone.
    auto recorder = record(catalogue_kind(c.act.name()));
    ASSERT_TRUE(act(c.act).has_value());
    ASSERT_EQ(recorder->seen.size(), 1u);
    EXPECT_EQ(recorder->seen[0].payload, c.payload);
  }
}

// Every act, with every field it takes filled in, reaches its catalogue intent kind with
// all its payload keys in their order.
TEST_F(ActsTest, EveryActReachesItsIntentKindWithItsKeysInOrder) {
  // The expected payload keys, written out separately because they differ from the catalogue's
  // fields. The prose act lists target_article and value, yet its payload has field between them;
  // the subject claim lists subject first, yet its payload starts with kind.
  const std::map<std::string_view, std::string_view> keys = {
      {"author-article-prose", "target_article field value"},
      {"author-article-claim", "target_article value"},
      {"author-subject-claim", "kind value subject handle subject_label name object"},
      {"supersede-entity-claim", "superseded rationale by void"},
      {"merge-identity", "synonym_slug rationale master_slug void"},
      {"accept-identity-suggestion", "key rationale"},
      {"dismiss-identity-suggestion", "key rationale"},
      {"author-delegation", "grantor grantee operations scope"},
      {"resolve-conflict", "conflict_ref disposition value"},
      {"mark-conflict-corrected", "conflict_ref"},
      {"create-article", "title tldr prose slug"},
      {"create-meeting", "title when attendees notes"},
      {"create-note", "title body refs"},
      {"edit-meeting", "target_id title when attendees notes"},
      {"edit-note", "target_id title body refs"},
      {"create-prospect", "name org role status handles"},
      {"edit-prospect", "target_id name org role status handles"},
      {"attach-artifact", "prospect_ref raw_content label"},
      {"edit-artifact", "target_id prospect_ref raw_content label"},
      {"set-commitment-due-date", "group_id due_date"},
      {"close-commitment", "group_id reason"},
      {"reassign-commitment", "group_id side counterparty_slug committer_slug"},
      {"accept-commitment", "group_id"},
      {"decline-commitment", "group_id reason"},
      {"set-ask-types", "types"},
      {"track-project", "label description aliases"},
      {"update-project", "slug label description aliases excluded_terms"},
      {"untrack-project", "slug"},
      {"link-claim", "claim project"},
      {"unlink-claim", "claim project"},
      {"merge-project", "keep fold"},
      {"accept-project-suggestion", "key label into"},
      {"dismiss-project-suggestion", "key"},
      {"join-network", "slug rationale"},
      {"leave-network", "slug rationale"},
  };
  // Fields that must be filled with a list. The remaining ones, apart from the void flag, take
  // text, and a value of the wrong type would have the act refused.
  const std::vector<std::string_view> list_fields = {"operations", "attendees", "refs",          "handles",
                                                     "types",      "aliases",   "excluded_terms"};
  const std::vector<ActInfo> catalogue = act_catalogue();
  // Equal sizes, together with the lookup by act name at the end of the loop, show that the map
  // and the catalogue cover the same acts.
  ASSERT_EQ(keys.size(), catalogue.size());
  for (const ActInfo& info : catalogue) {
    SCOPED_TRACE(info.act);
    Act full{std::string(info.act)};
    for (std::string_view field : info.fields) {
      // Shortens the loop's own view, not the catalogue entry: label? is set on the act as label.
      if (field.ends_with('?')) field.remove_suffix(1);
      if (field == "void") {
        // Set to true, since a false flag would leave its key out of the payload and break the
        // comparison of keys.
        full.flag(field);
      } else if (std::ranges::find(list_fields, field) != list_fields.end()) {
        full.list(field, {"x"});
      } else {
        full.text(field, "x");
      }
    }
    auto recorder = record(info.intent_kind);
    ASSERT_TRUE(act(full).has_value());
    ASSERT_EQ(recorder->seen.size(), 1u);
    EXPECT_EQ(recorder->seen[0].kind, info.intent_kind);
    auto payload = js::parse_json_object(recorder->seen[0].payload);
    ASSERT_TRUE(payload.has_value());
    std::vector<std::string_view> payload_keys;
    // These views point into the parsed payload, which stays in scope until they have been joined.
    for (const auto& member : *payload) payload_keys.push_back(member.key());
    EXPECT_EQ(fmt::format("{}", fmt::join(payload_keys, " ")), keys.at(info.act));
  }
}

// Refusals for a malformed act name the offending part and show its value, and they leave the log
// as it was, without even a trace row.
TEST_F(ActsTest, MalformedActsAreRefusedBeforeAnythingIsWritten) {
  record("d2.create-note");
  struct Case {
    Act act;
    std::string_view message;
  };
  // Five ways to be malformed: an unknown act, a required field left out (shown as an empty
  // value), a field the act does not take, a list where text belongs (shown joined by a comma),
  // and a flag where a list belongs (shown as true).
  const Case cases[] = {
      {Act("publish-everything"), "act: 'publish-everything' cannot be used"},
      {Act("close-commitment").text("reason", "done"), "group_id: '' cannot be used"},
      {Act("create-note").text("title", "T").text("due_date", "soon"), "due_date: 'soon' cannot be used"},
      {Act("create-note").list("title", {"a", "b"}), "title: 'a,b' cannot be used"},
      {Act("create-note").text("title", "T").flag("refs"), "refs: 'true' cannot be used"},
  };
  // Counted once before the loop, so a row written by any of the cases shows up in the comparison
  // at the end.
  const std::size_t before = row_count();
  for (const Case& c : cases) {
    auto answer = act(c.act);
    ASSERT_FALSE(answer.has_value()) << c.message;
    EXPECT_TRUE(std::holds_alternative<EngineError::InvalidArgument>(answer.error().error)) << c.message;
    EXPECT_EQ(answer.error().display(), c.message);
  }
  EXPECT_EQ(row_count(), before);
}

// Shows how the three handler outcomes map to an act's result. An answer becomes an ActResult and
// a refusal a Rejected, both with the intent id; a failure becomes a Fault, which carries the text
// alone. An empty refusal text is still a rejection, not an answer.
TEST_F(ActsTest, HandlerOutcomesBecomeTheActsAnswer) {
  boost::json::object created;
  created["created"] = "note:7";
  struct Case {
    std::string_view name;
    RecordingHandler::Answer answer;
    // Built from the recorded intent id.
    std::function<std::expected<ActResult, EngineError>(const std::string& intent_id)> expected;
  };
  const Case cases[] = {
      {"answer object", [&] { return core::HandlerOutcome::answered(created); },
       [&](const std::string& id) { return ActResult{id, created}; }},
      {"no answer object", answered_empty, [](const std::string& id) { return ActResult{id, {}}; }},
      {"validation message", [] { return core::HandlerOutcome::refused("title must not be empty"); },
       [](const std::string& id) { return std::unexpected(EngineError::Rejected{"title must not be empty", id}); }},
      {"refusal without text", [] { return core::HandlerOutcome::refused(""); },
       [](const std::string& id) { return std::unexpected(EngineError::Rejected{"", id}); }},
      {"failure", [] { return core::HandlerOutcome::failed("Error: FSL write rejected: unregistered schema"); },
       [](const std::string&) {
         return std::unexpected(EngineError::Fault{"Error: FSL write rejected: unregistered schema"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = record("d2.create-note", c.answer);
    auto answer = act(Act("create-note").text("title", "T"));
    ASSERT_EQ(recorder->seen.size(), 1u);
    // The id is known only after the act has run, so the expected result is built from the one the
    // handler recorded, and both sides are compared as text.
    EXPECT_EQ(describe(answer), describe(c.expected(recorder->seen[0].intent_id)));
  }
}

// Checks that a guard's refusal comes back as Denied, with its reason and an intent id under which
// a denial row can be found.
TEST_F(ActsTest, GuardRefusalsAreDeniedWithTheRecordedReason) {
  auto inner = record("d2.create-note");
  // Registered for the same kind after the plain recorder, so the guard now receives the act and
  // the recorder sits behind it, showing whether the guard let anything through.
  runtime().dispatcher.register_intent_handler(
      "d2.create-note",
      std::make_shared<d2::GuardedHandler>(d2::empty_target_resolver(), inner,
                                           core::AuthoringOperation::create_object));
  struct Case {
    std::optional<std::string_view> requester;
    d2::DenialReason reason;
  };
  // No requester and an unknown one are denied for different reasons, so the two must stay
  // distinct on their way to the guard.
  for (const Case& c : {Case{std::nullopt, d2::DenialReason::default_deny_absent_actor},
                        Case{"stranger", d2::DenialReason::unauthorized}}) {
    SCOPED_TRACE(c.requester.value_or("(absent)"));
    auto answer = act(Act("create-note").text("title", "T"), c.requester);
    ASSERT_FALSE(answer.has_value());
    const auto* denied = std::get_if<EngineError::Denied>(&answer.error().error);
    ASSERT_NE(denied, nullptr) << answer.error().display();
    EXPECT_EQ(denied->reason, c.reason);
    EXPECT_TRUE(denied->message.starts_with("authoring refused: ")) << denied->message;
    EXPECT_NE(newest_row("meta:d2-authoring-denial:", denied->intent_id), nullptr);
  }
  // Checked after both cases: neither refusal may reach the inner handler.
  EXPECT_TRUE(inner->seen.empty());
}

TEST_F(ActsTest, AHandlersRefusalComesBackAsARejectionWithItsText) {
  // No recorder is registered here, so the handler set up at boot answers. The new runtime holds
  // no suggestion under this key, which gives the refusal.
  auto answer = act(Act("dismiss-project-suggestion").text("key", "k"));
  ASSERT_FALSE(answer.has_value());
  ASSERT_TRUE(std::holds_alternative<EngineError::Rejected>(answer.error().error));
  EXPECT_EQ(answer.error().display(), "no suggestion k");
}

// Reads back the trace row of an act sent by the owner directly, using the id the recorder saw.
TEST_F(ActsTest, TheTraceRowRecordsTheActsEnvelopeAndRequester) {
  auto recorder = record("d2.accept-commitment");
  ASSERT_TRUE(act(Act("accept-commitment").text("group_id", "g1")).has_value());
  ASSERT_EQ(recorder->seen.size(), 1u);
  EXPECT_EQ(recorder->seen[0].requester, "owner");
  auto trace = newest_row("meta:dispatch-trace:", recorder->seen[0].intent_id);
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(js::js_stringify(trace->at("envelope_snapshot")),
            R"({"consistency":"eventual","trust":"high","latency_tolerance":"medium"})");
  // The key is absent, not null, when no agent took part.
  EXPECT_EQ(trace->if_contains("agent"), nullptr);
}

// Calls the two payload builders directly, so no runtime is needed. Each is given a name from the
// other's table and must refuse it with a plain text error; a name from its own table yields the
// intent kind even with no fields set.
TEST(ProjectAndNetworkPayloads, UnknownNamesAreRefusedByTheirTable) {
  auto project = act_payload_project("join-network", {});
  ASSERT_FALSE(project.has_value());
  EXPECT_EQ(project.error(), "no such project act 'join-network'");
  auto network = act_payload_network("track-project", {});
  ASSERT_FALSE(network.has_value());
  EXPECT_EQ(network.error(), "no such contact act 'track-project'");
  auto known = act_payload_network("leave-network", {});
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->intent_kind, "d2.contact.leave");
}

// Counts pieces, not bytes: 200 copies of a two-byte UTF-8 letter make 400 bytes.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Checks which agent identities are accepted and that a refused one changes nothing. Names must
// hold more than white space, Unicode spaces included, while a version may be empty or blank.
// Control characters are refused in both.
TEST_F(ActsTest, AgentIdentityIsCheckedBeforeTheActRuns) {
  struct Case {
    core::AgentInfo agent;
    std::optional<std::string> refusal;  // none: accepted
  };
  // One over the limit of 200, which counts characters: the accepted case below has 200 of these
  // letters, 400 bytes in UTF-8, and still passes.
  const std::string long_name = repeated("\u00e9", 201);
  const std::string long_version = repeated("a", 201);
  const Case cases[] = {
      {{"   ", "1.0"}, "agent.name: '   ' cannot be used"},
      {{"", "1.0"}, "agent.name: '' cannot be used"},
      {{"\u3000\u2009", "1.0"}, "agent.name: '\u3000\u2009' cannot be used"},
      {{"claude\u0085", "1.0"}, "agent.name: 'claude\u0085' cannot be used"},
      {{"claude\x1f", "1.0"}, "agent.name: 'claude\x1f' cannot be used"},
      {{long_name, "1.0"}, fmt::format("agent.name: '{}' cannot be used", long_name)},
      {{"claude", long_version}, fmt::format("agent.version: '{}' cannot be used", long_version)},
      {{"claude", "1.0\x7f"}, "agent.version: '1.0\x7f' cannot be used"},
      {{"claude", ""}, std::nullopt},
      {{"  claude  ", "   "}, std::nullopt},
      {{repeated("\u00e9", 200), repeated("a", 200)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent.name);
    auto recorder = record("d2.accept-commitment");
    // An agent left from before makes the two outcomes visible. A refused identity must leave it
    // in place, which shows that the check comes before the runtime is touched.
    runtime().current_agent = core::AgentInfo{"earlier", "0"};
    auto answer = agent_act(Act("accept-commitment").text("group_id", "g1"), c.agent);
    if (c.refusal) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_TRUE(std::holds_alternative<EngineError::InvalidArgument>(answer.error().error));
      EXPECT_EQ(answer.error().display(), *c.refusal);
      EXPECT_TRUE(recorder->seen.empty());
      EXPECT_EQ(agent_text(runtime().current_agent), "earlier/0");
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().display();
      ASSERT_EQ(recorder->seen.size(), 1u);
      // Built from the name as given: surrounding spaces are accepted and passed on untrimmed.
      const std::string expected = c.agent.name + "/" + c.agent.version;
      EXPECT_EQ(recorder->seen[0].intent_agent, expected);
      EXPECT_EQ(recorder->seen[0].runtime_agent, expected);
      // Cleared, not put back to the earlier agent, once the act is over.
      EXPECT_EQ(runtime().current_agent, std::nullopt);
    }
  }
}

// The agent must also be cleared when the handler throws; otherwise a later act on this runtime
// would run under the name of an agent that did not send it.
TEST_F(ActsTest, TheAgentIsClearedWhenTheHandlerEndsInAnInternalFault) {
  auto recorder = record("d2.accept-commitment", []() -> core::HandlerOutcome {
    throw InternalFault("a broken invariant");
  });
  // The fault is not turned into an EngineError: it passes through the dispatch to the caller.
  EXPECT_THROW(agent_act(Act("accept-commitment").text("group_id", "g1"), {"claude", "4"}), InternalFault);
  ASSERT_EQ(recorder->seen.size(), 1u);
  // Shows that the agent was set during the call, so the empty value checked next comes from
  // clearing it.
  EXPECT_EQ(recorder->seen[0].runtime_agent, "claude/4");
  EXPECT_EQ(runtime().current_agent, std::nullopt);
}

// The counterpart of the owner's trace row: an act sent by an agent has the agent key, with name
// and version as separate members.
TEST_F(ActsTest, AnAgentActRecordsTheAgentOnItsTraceRow) {
  auto recorder = record("d2.accept-commitment");
  ASSERT_TRUE(agent_act(Act("accept-commitment").text("group_id", "g1"), {"claude", "4"}).has_value());
  auto trace = newest_row("meta:dispatch-trace:", recorder->seen.at(0).intent_id);
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(js::js_stringify(trace->at("agent")), R"({"name":"claude","version":"4"})");
}

}  // namespace
}  // namespace ovik_kl::engine
