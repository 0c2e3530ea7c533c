/*
 * Pins the exact JSON text that the page receives for views, records, command answers and source
 * states. Each test builds records in memory, leaves some optional parts unset, turns them into
 * text and compares it with a literal. Since whole strings are compared, key order, number form
 * and the choice between null and a missing key are all part of the contract. Larger records are
 * mostly copies of a bare one with a few fields changed, so a difference between two expected
 * texts can be traced to those fields.
 */
#include "app/src/kl/page_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "app/src/kl/command_answers.hpp"
#include "app/src/kl/status_records.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/served/served_view.hpp"

namespace zelto::kl {
namespace {

namespace d2 = ovik_kl::d2;

TEST(KlViewText, AnEmptyViewIsTheTwentyKeysThenNoConflicts) {
  // Empty lists are written as [] and the count as 0, so the page can read each key without
  // testing for it. A new key, or one moved to another place, has to be changed here too.
  EXPECT_EQ(kl_view_text(d2::EngineView{}),
            R"({"articles":[],"realm":[],"meetings":[],"notes":[],"prospects":[],"identities":[],)"
            R"("identitySuggestions":[],"claims":[],"tensions":[],"records":[],"subjectArticles":[],"edges":[],)"
            R"("notices":[],"commitments":[],"projects":[],"projectSuggestions":[],"verdicts":[],)"
            R"("backfillRuns":[],"askTypes":[],"articleCount":0,"conflicts":[]})");
}

TEST(KlViewText, OpenConflictsKeepTheirResolversOrderAndTellAStandingResolution) {
  d2::EngineView view;
  // The last field alone decides the status: false gives "open", true gives "pending-correction".
  // The holders keep the order given, so "owner" stays before "a" in the second record instead of
  // being sorted.
  view.conflicts.push_back(d2::ConflictRecord{
      "d2:refine:conflict:n:1", "n", "claim", "key", "quote", "owner", {"llm-agent-1", "owner"}, false});
  view.conflicts.push_back(
      d2::ConflictRecord{"d2:refine:conflict:n:2", "n", "c2", "k2", "q2", "owner", {"owner", "a"}, true});
  const std::string text = kl_view_text(view);
  // The conflicts are the last key, so the tail runs to the brace that closes the view. Were the
  // key missing, substr would throw out_of_range and the test would fail.
  const std::string tail = text.substr(text.find(R"("conflicts":)"));
  EXPECT_EQ(tail,
            R"("conflicts":[{"conflict_ref":"d2:refine:conflict:n:1","neighbor_article":"n","authored_claim":"claim",)"
            R"("authored_claim_key":"key","contradicting_quote":"quote","routed_to":"owner",)"
            R"("holders":["llm-agent-1","owner"],"status":"open"},)"
            R"({"conflict_ref":"d2:refine:conflict:n:2","neighbor_article":"n","authored_claim":"c2",)"
            R"("authored_claim_key":"k2","contradicting_quote":"q2","routed_to":"owner",)"
            R"("holders":["owner","a"],"status":"pending-correction"}]})");
}

TEST(PageRecords, EachRecordIsWrittenInItsTablesFormAndNumberForm) {
  d2::SurfaceClaim bare;
  bare.id = "c";
  // JSON has no form for NaN, so the confidence must come out as null.
  bare.confidence = std::numeric_limits<double>::quiet_NaN();
  bare.terms.push_back(d2::SurfaceClaimTerm{"Acme", "acme", "specific"});

  // Copied after the term was added to bare, hence the clear below. Its own additions are a
  // whole-number confidence and an author.
  d2::SurfaceClaim authored = bare;
  authored.confidence = 2.0;
  authored.terms.clear();
  // The author's second part is unset and its key is left out, giving {"actor":"owner"}. On the
  // bare claim the whole authored_by key is missing, yet the equally unset project is written as
  // null.
  authored.authored_by = d2::AuthoredBy{"owner", std::nullopt};

  d2::SurfaceEdge edge{"e", "a", "b", 1.0, "r"};
  // The trailing unset part leaves no key in the text, while the empty tiers list is still
  // written.
  d2::SurfaceProjectBackfillRun run{"r", "p", "track", "t0", "t1", {}, std::nullopt};

  // Sets just the text and the confidence, so the "name" and "owner" in the expected rows are the
  // record's defaults.
  auto alias = [](double confidence) {
    d2::ProjectAlias a;
    a.text = "x";
    a.confidence = confidence;
    return page_json_text(d2::project_alias_json(a));
  };

  struct Row {
    std::string written;
    std::string expected;
  };
  // Whole numbers take two forms. A claim's 2.0 and an edge's 1.0 keep their fraction, but an
  // alias writes 3 as "3". At 9007199254740992, which is 2 to the 53rd power, the alias keeps ".0"
  // again; up to there a double can hold every whole number exactly. Using one number writer for
  // both records would break one of these rows.
  const std::vector<Row> rows = {
      {page_json_text(d2::surface_json(bare)),
       R"({"id":"c","subject_slug":"","subject_label":"","holder":"","predicate_kind":"","attributes":{},)"
       R"("settledness":"","value":"","object_slug":"","cited_ref":"","cited_quote":"","cited_span":[],)"
       R"("attribution":"","confidence":null,"terms":[{"text":"Acme","normalized":"acme","weight":"specific"}],)"
       R"("project":null})"},
      {page_json_text(d2::surface_json(authored)),
       R"({"id":"c","subject_slug":"","subject_label":"","holder":"","predicate_kind":"","attributes":{},)"
       R"("settledness":"","value":"","object_slug":"","cited_ref":"","cited_quote":"","cited_span":[],)"
       R"("attribution":"","confidence":2.0,"terms":[],"project":null,"authored_by":{"actor":"owner"}})"},
      {page_json_text(d2::surface_json(edge)),
       R"({"id":"e","from_marker":"a","to_marker":"b","weight":1.0,"rationale":"r"})"},
      {page_json_text(d2::surface_json(run)),
       R"({"id":"r","project_slug":"p","trigger":"track","started_at":"t0","ended_at":"t1","tiers":[]})"},
      {alias(3), R"({"text":"x","kind":"name","source":"owner","confidence":3})"},
      {alias(0.25), R"({"text":"x","kind":"name","source":"owner","confidence":0.25})"},
      {alias(9007199254740992.0), R"({"text":"x","kind":"name","source":"owner","confidence":9007199254740992.0})"},
      {page_json_text(d2::surface_json(d2::SurfaceArtifact{"a", "p", "", "L"})),
       R"({"id":"a","prospect_ref":"p","raw_content":"","label":"L"})"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.written, row.expected);
}

TEST(CommandAnswers, OptionalPartsAreLeftOutAndListsAlwaysWritten) {
  // Both optional parts of the follow-up are unset, so the first health row ends at "queued"; the
  // copy below fills them in.
  HealthAnswer health{"runtime-interface-v0", "keyless", 2, HealthFollowUp{"idle", 1, 0, std::nullopt, std::nullopt}};
  HealthAnswer failing = health;
  failing.follow_up.failure = HealthFailure{"map", "boom", "2024-01-15T10:00:00.000Z"};
  failing.follow_up.backfill = ovik_kl::d2::BackfillProgress{"p", "t1", 1, 3};

  ArtifactReply bare{"a", "p", "L", "text", std::nullopt, std::nullopt};
  // The participants are present but empty, which differs from unset: this reply writes
  // "participants":[] where the bare one has no such key.
  ArtifactReply sent{"a", "p", "L", "text", "2024-01-15", std::vector<d2::Participant>{}};
  ArtifactReply addressed = sent;
  addressed.participants->push_back(d2::Participant{"a@x.io", d2::AddressHeader::cc});

  ovik_kl::ai::AgentReport agent;
  agent.agent = "scripted";
  // The report writes the length of this list, 2, and not its entries. The agent's name comes from
  // the second argument of agent_report_json, so "scripted" does not appear in the text.
  agent.resolved = {"x", "y"};

  d2::RefineCycleReport refine;
  refine.candidates = 4;
  // Written twice: as the count 1 inside the coverage and as the list itself at the end.
  refine.reprojected = {"acme"};

  struct Row {
    std::string written;
    std::string expected;
  };
  // The counts by type keep the order given, "note" before "article", and an action's outputs
  // likewise keep theirs.
  const std::vector<Row> rows = {
      {page_json_text(health_page_json(health)),
       R"({"contract":"runtime-interface-v0","mode":"keyless","articleCount":2,)"
       R"("followUp":{"phase":"idle","pendingIdentity":1,"queued":0}})"},
      {page_json_text(health_page_json(failing)),
       R"({"contract":"runtime-interface-v0","mode":"keyless","articleCount":2,)"
       R"("followUp":{"phase":"idle","pendingIdentity":1,"queued":0,)"
       R"("failure":{"phase":"map","message":"boom","at":"2024-01-15T10:00:00.000Z"},)"
       R"("backfill":{"project_slug":"p","tier":"t1","done":1,"total":3}}})"},
      {page_json_text(stats_json(d2::Stats{})), R"({"records":0,"byType":{},"identities":0,"forms":0})"},
      {page_json_text(stats_json(d2::Stats{3, {{"note", 2}, {"article", 1}}, 1, 0})),
       R"({"records":3,"byType":{"note":2,"article":1},"identities":1,"forms":0})"},
      {page_json_text(artifact_reply_json(bare)), R"({"id":"a","prospect_ref":"p","label":"L","raw_content":"text"})"},
      {page_json_text(artifact_reply_json(sent)),
       R"({"id":"a","prospect_ref":"p","label":"L","raw_content":"text","sent_at":"2024-01-15","participants":[]})"},
      {page_json_text(artifact_reply_json(addressed)),
       R"({"id":"a","prospect_ref":"p","label":"L","raw_content":"text","sent_at":"2024-01-15",)"
       R"("participants":[{"handle":"a@x.io","role":"cc"}]})"},
      {page_json_text(agent_report_json(agent, kConflictAgentName)),
       R"({"resolved":2,"abstained":0,"errors":[],"agent":"llm-agent-1"})"},
      {page_json_text(refine_report_json(refine)),
       R"({"coverage":{"candidates":4,"coupled":0,"reprojected":1,"abstained":0,"conflicts":0},)"
       R"("conflicts":0,"reprojected":["acme"]})"},
      {page_json_text(act_reply_json(ovik_kl::engine::ActResult{"i1", {{"slug", "acme"}, {"n", 1.5}}})),
       R"({"intent_id":"i1","outputs":{"slug":"acme","n":1.5}})"},
      {page_json_text(search_hit_json(d2::SearchHit{"note", "n1", "title", "Plan"})),
       R"({"kind":"note","id":"n1","field":"title","snippet":"Plan"})"},
  };
  // Texts are compared instead of parsed values, because parsing would hide a changed key order or
  // 1.0 turning into 1.
  for (const Row& row : rows) EXPECT_EQ(row.written, row.expected);
}

TEST(StatusRecords, SourceAndAgentStatesTakeThePagesForm) {
  // What is not set below shows the starting state: a missing credential, no runs, and null for
  // the account, cursor and watch. Unlike the health answer, this record writes unset parts as
  // null.
  runner::SourceState bare = runner::SourceState::make("gmail");
  bare.kind = "gmail";
  bare.lookback_days = 30;

  // A new run starts at the credential stage, and the one time given fills startedAt, stageSince
  // and progressAt alike. The end, outcome and error stay null.
  runner::RunFact run = runner::RunFact::make("r1", runner::Reason::push, "2024-01-15T10:00:00.000Z");
  // A rate always shows its fraction, so 12 is expected as 12.0 beside 0.5.
  run.rate.read_per_min = 12;
  run.rate.ai_read_per_min = 0.5;
  runner::SourceState busy = bare;
  busy.current = run;

  runner::ConstructionResult summary;
  summary.user_name = "Ann";
  runner::RunFact built = run;
  // The result departs from the null rule: a run without one has no "result" key at all, which is
  // why run_text ends at the rate.
  built.result = summary;

  struct Row {
    std::string written;
    std::string expected;
  };
  // Shared by two rows, so that the run with a result is checked as this same text plus one more
  // key.
  const std::string run_text =
      R"({"runId":"r1","reason":"push","startedAt":"2024-01-15T10:00:00.000Z","endedAt":null,)"
      R"("stage":"credential","stageSince":"2024-01-15T10:00:00.000Z","progressAt":"2024-01-15T10:00:00.000Z",)"
      R"("outcome":null,"error":null,"counts":{"listed":0,"read":0,"accepted":0,"duplicates":0,"left":0,)"
      R"("skipped":0,"aiRead":0,"aiToRead":0,"retries":0},"head":null,"phase":null,"failure":null,)"
      R"("failurePhase":null,"queued":0,"projectsRejected":0,"envelopeRejected":0,"retry":null,)"
      R"("rate":{"readPerMin":12.0,"aiReadPerMin":0.5}})";
  // For the built run, substr drops the final brace of run_text, the result is added after a
  // comma, and the closing "}}" ends first the result and then the run.
  const std::vector<Row> rows = {
      {page_json_text(sources_event_json(std::vector<runner::SourceState>{bare})),
       R"({"sources":[{"id":"gmail","kind":"gmail","account":null,"userName":null,"cursor":null,)"
       R"("lookbackDays":30,"credential":{"state":"missing"},"watch":null,"mailbox":null,"current":null,)"
       R"("last":null,"runs":[]}]})"},
      {page_json_text(runner::serialize_run_fact(run)), run_text},
      {page_json_text(runner::serialize_run_fact(built)),
       run_text.substr(0, run_text.size() - 1) +
           R"(,"result":{"plan":{"rows":[],"skipped":[],"note":""},"userName":"Ann","capabilities":[],)"
           R"("projectsAwaitingFacts":0}})"},
      {page_json_text(agent_status_json(AgentStatus{true, false, true, "/usr/bin/zelto", "/run/a.sock", {}})),
       R"({"enabled":true,"running":false,"signed_in":true,"exe_path":"/usr/bin/zelto",)"
       R"("socket_path":"/run/a.sock","clients":[]})"},
      {page_json_text(agent_status_json(
           AgentStatus{true, true, true, "e", "s", {AgentClient{"claude", "1.0", "2024-01-15T10:00:00.000Z", 3}}})),
       R"({"enabled":true,"running":true,"signed_in":true,"exe_path":"e","socket_path":"s",)"
       R"("clients":[{"name":"claude","version":"1.0","last_call":"2024-01-15T10:00:00.000Z","calls_today":3}]})"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.written, row.expected);
  // Looking for the start of the nested run is enough here, since the rows above already check a
  // run's full text.
  EXPECT_NE(page_json_text(source_state_json(busy)).find(R"("current":{"runId":"r1")"), std::string::npos);
}

TEST(StatusRecords, OnlyTheFiveReasonTextsAreSyncReasons) {
  EXPECT_EQ(sync_reason_from_text("first-build"), runner::Reason::first_build);
  EXPECT_EQ(sync_reason_from_text("schedule"), runner::Reason::schedule);
  // Matching is exact: a capital, an underscore in place of the hyphen, an empty text, a leading
  // space and an unknown word are all refused. The error repeats the text untouched, so " push"
  // keeps its space.
  for (std::string_view refused : {"Push", "first_build", "", " push", "daily"}) {
    EXPECT_EQ(sync_reason_from_text(refused).error(), "unknown sync reason: " + std::string(refused));
  }
  // The way back gives the hyphenated text that sync_reason_from_text accepts, as a quoted JSON
  // string, not the enumerator's spelling with an underscore.
  EXPECT_EQ(page_json_text(reason_json(runner::Reason::first_build)), R"("first-build")");
  EXPECT_EQ(page_json_text(stage_json(runner::Stage::synthesizing)), R"("synthesizing")");
}

}  // namespace
}  // namespace zelto::kl
