// The owner's acts through the dispatch, against the real engine on a ledger in a temp
// folder (a keyless engine, and one whose model is a loopback server for `track`'s
// search): what each act sends and prints in both forms, what is refused before anything
// is written, the acts of `merge` up to a refused fold, and the track answer.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/src/bin/zelto/output/json_answers.hpp"
#include "app/src/bin/zelto/commands/owner_acts.hpp"
#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "app/src/lib/tests/support/flock_holder.hpp"
#include "app/src/bin/zelto/tests/support/tool_fixture.hpp"
#include "app/src/bin/zelto/commands/track_answer.hpp"
#include "app/src/kl/kl_act.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/js/json.hpp"

namespace zelto::cli {
namespace {

namespace d2 = ovik_kl::d2;
namespace fsl = ovik_kl::core::fsl;
using ovik_kl::engine::Engine;
using zelto::testing::FlockHolder;
using testing::run_on;
using testing::ToolRun;

// The full wording is spelled out here, so a test comparing printed output with it fails as soon
// as the tool's sentence changes by a character. The `{}` takes the slug.
constexpr std::string_view kNoSearchLine =
    "no retroactive search for {} has landed: a program already on file starts none, and one queued behind mail "
    "that is still arriving runs with that pass";

// fmt::runtime hands the pattern over as a run-time string, so its one placeholder is matched with
// the slug when the call runs and not while compiling.
std::string no_search_line(std::string_view slug) { return fmt::format(fmt::runtime(kNoSearchLine), slug); }

// A run of the tool on a keyless engine, with fixture rows written through the real gate
// and the output of each command taken apart from what came before it.
class OwnerActsTest : public ::testing::Test {
 protected:
  // engine() reaches the engine through the run's context and not through command words, so the
  // context must be keyless before any helper opens it. The `--keyless` word that zelto() adds
  // covers the dispatched commands.
  OwnerActsTest() { run.context.keyless = true; }

  // Opens the engine through the run's context, or waits for the one that is open, so fixture rows
  // and commands meet on the same ledger. A failed open is recorded with EXPECT because ASSERT
  // cannot be used in a function that returns a value; the caller then gets null.
  std::shared_ptr<Engine> engine() {
    auto engine = run_on(run.runtime, await_engine_read(run.context));
    EXPECT_TRUE(engine.has_value()) << engine.error();
    return engine ? *engine : nullptr;
  }

  // `zelto --keyless <words>`; `printed` then holds its standard output alone.
  RunOutcome zelto(std::vector<std::string> words) {
    // The flag goes in front of the command word, where the tool's global options stand; a test's
    // own `--json` ends up right behind it.
    words.insert(words.begin(), "--keyless");
    // The captured output grows over the whole run, so its size before the dispatch marks where
    // this command's text starts. A command that prints nothing leaves `printed` empty, even when
    // an earlier one had printed.
    const std::size_t from = run.output.out_text().size();
    RunOutcome outcome = testing::dispatch(run, std::move(words));
    printed = run.output.out_text().substr(from);
    return outcome;
  }

  // Tracks a program by sending the act straight to the engine, so `printed` keeps what the last
  // command left there. The ASSERT returns from this helper alone: the calling test is marked
  // failed but runs on.
  void track(std::string label) {
    auto acted = engine()->act(ovik_kl::engine::Act("track-project").text("label", std::move(label)), "owner");
    ASSERT_TRUE(acted.has_value()) << acted.error().display();
  }

  // One row through the gate, its schema registered first.
  void put_row(std::string_view symbol, std::string_view key, std::string_view kind, std::string_view members,
               std::uint64_t version = 1, fsl::Epistemic epistemic = fsl::Epistemic::derived) {
    // Two layers of failure come back: the outer expected says whether the runtime could be
    // reached, the inner string carries the error of the schema, the member JSON or the gate. An
    // empty string means the row was written.
    auto written = engine()->with_runtime([&](ovik_kl::core::KlRuntime& runtime) -> std::string {
      // The registration runs on each call, also for a schema an earlier put_row brought in, so a
      // test can write rows in any order without preparing the ledger.
      if (auto registered = d2::write_row(runtime, d2::schema_definition_of(symbol), "test-schema-reg");
          !registered) {
        return registered.error().display();
      }
      // The timestamp is fixed and the actor is the runtime's own, so rows from different test
      // runs do not differ by clock. The version has to fit the schema named by `symbol`:
      // put_claim passes 6 for its V6 schema, the other callers keep the default 1.
      fsl::Row row = fsl::stamped_row(key, kind, version, runtime.dispatcher.actor_id(), "2024-01-15T10:00:00.000Z",
                                      "test-fixture", epistemic);
      auto parsed = ovik_kl::js::parse_json_object(members);
      if (!parsed) return parsed.error();
      // The members are laid over the stamped fields one by one, so a member with the name of a
      // stamped field takes its place.
      for (auto& member : *parsed) row[member.key()] = member.value();
      auto appended = ovik_kl::core::gate_write(*runtime.log, std::move(row));
      return appended ? std::string() : appended.error().display();
    });
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(*written, "") << key;
  }

  // The records a ledger that read mail has registered, as the read and its follow-ups
  // expect them.
  void register_read_schemas() {
    // The second registration is tried only when the first succeeded; one bool reports on both.
    auto registered = engine()->with_runtime([](ovik_kl::core::KlRuntime& runtime) {
      return d2::register_recognition_schemas(runtime).has_value() && d2::register_ground_schemas(runtime).has_value();
    });
    // has_value() is tested first, since reading the bool of a failed call would be undefined.
    ASSERT_TRUE(registered.has_value() && *registered);
  }

  // Writes a claim under the bare key, so a test can name it as `c1` on the command line. The
  // value is pasted into the JSON text unescaped and must hold no quote or backslash. Doubled
  // braces are fmt's escape: `{{}}` comes out as an empty object.
  void put_claim(std::string_view key, std::string_view value = "send the deck") {
    register_read_schemas();
    put_row("ENTITY_CLAIM_V6", key, "entity-claim",
            fmt::format(R"({{"subject_slug":"ana","subject_label":"Ana","holder":"","predicate_kind":"commits-to",)"
                        R"("attributes":{{}},"settledness":"proposed","value":"{}","cited_ref":"mail-1",)"
                        R"("cited_quote":"q","cited_span":[0,1],"realm":"work","worker_provider":"p",)"
                        R"("attribution":"first-party","confidence":1,"terms":[]}})",
                        value),
            6, fsl::Epistemic::inferred);
  }

  // The slug is passed twice, once for the `slug` member and once to build the handle, so two
  // markers with different slugs never share a handle. Slug and label go in unescaped, as in
  // put_claim.
  void put_marker(std::string_view slug, std::string_view label) {
    put_row("IDENTITY_MARKER_V1", "d2:identity:" + std::string(slug), "identity-marker",
            fmt::format(R"({{"slug":"{}","label":"{}","kind":"identity","entity_kind":"person","status":"core",)"
                        R"("contains":[],"cited_ref":"d2:artifact:m","cited_quote":"q","cited_span":[0,1],)"
                        R"("refs":[],"worker_provider":"fixture","handles":["{}@x.io"]}})",
                        slug, label, slug));
  }

  // The row is keyed by the synonym, so each alias points at one master: ("ann2", "ann") is
  // written as `d2:identity-merge:ann2` with `ann` as the master.
  void put_identity_merge(std::string_view synonym, std::string_view master) {
    put_row("IDENTITY_MERGE_V1", "d2:identity-merge:" + std::string(synonym), "identity-merge",
            fmt::format(R"({{"synonym_slug":"{}","master_slug":"{}","rationale":"fixture"}})", synonym, master));
  }

  // The ledger's rows once the follow-up work has settled.
  std::size_t ledger_rows() {
    // Follow-up work may still append rows after a command has returned. Counting before it
    // settles would make a before-and-after comparison depend on timing.
    run_on(run.runtime, await_engine_idle(run.context));
    return ledger_lines();
  }
  // Counts the non-empty lines of the ledger file without touching the engine, so it also works
  // once the engine is stopped or another holder has the lock. A file that cannot be opened counts
  // as 0.
  std::size_t ledger_lines() {
    std::ifstream file(run.ledger_path());
    std::size_t rows = 0;
    for (std::string line; std::getline(file, line);) rows += line.empty() ? 0 : 1;
    return rows;
  }

  // Null means the program is not among the served ones. Callers keep the view in a local for as
  // long as they use the pointer, because it refers to a record of that view.
  const d2::SurfaceProject* served(const d2::ServedView& view, std::string_view slug) {
    return find_served_program(view.projects, slug);
  }

  // One run per test: its context, ledger folder and captured output are shared by all helpers and
  // commands of the test.
  ToolRun run;
  // Standard output of the latest command sent through the fixture, replaced on each call, also
  // when the command was refused.
  std::string printed;
};

// The steps run in the order their effects need: the link wants a tracked program, the removal
// wants the contact added before it, and untracking comes last because it takes away the program
// the link named.
TEST_F(OwnerActsTest, EachActConfirmsItsLineOrPrintsItsAnswerOnOneLine) {
  struct Step {
    std::vector<std::string> words;
    std::string line;
    std::string action;
  };
  // The text run acts on alpha, c1 and ann; the JSON run on beta, c2 and bo.
  for (bool json : {false, true}) {
    // Both passes work on the same ledger and share the assertions below, so the trace tells which
    // form a failure belongs to.
    SCOPED_TRACE(json ? "json" : "text");
    const std::string program = json ? "beta" : "alpha";
    const std::string claim = json ? "c2" : "c1";
    const std::string contact = json ? "bo" : "ann";
    track(json ? "Beta" : "Alpha");
    put_claim(claim);
    put_marker(contact, json ? "Bo Ray" : "Ann Lee");
    // The blank rationale of the second step must be accepted: the act still succeeds and prints
    // its usual line.
    const std::vector<Step> steps{
        {{"link", claim, program}, "linked " + claim + " to " + program, "link-claim"},
        {{"contacts", "add", contact, "--rationale", "   "}, "added " + contact + " to your Network", "join-network"},
        {{"contacts", "remove", contact}, "removed " + contact + " from your Network", "leave-network"},
        {{"untrack", program}, "untracked " + program, "untrack-project"},
    };
    // Each step is copied, since the JSON pass puts `--json` in front of its words while `steps`
    // stays const.
    for (Step step : steps) {
      if (json) step.words.insert(step.words.begin(), "--json");
      ASSERT_EQ(zelto(step.words), RunOutcome(0)) << step.line;
      if (!json) {
        EXPECT_EQ(printed, step.line + "\n");
        continue;
      }
      // The first newline has to be the last character, which means the whole answer stands on one
      // line and ends it.
      ASSERT_EQ(printed.find('\n'), printed.size() - 1) << printed;
      const boost::json::object answer = boost::json::parse(printed).as_object();
      EXPECT_EQ(answer.at("action").as_string(), step.action);
      EXPECT_FALSE(answer.at("intent_id").as_string().empty());
    }
  }
  auto view = engine()->view();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(served(view->view, "alpha"), nullptr);
}

// `ann2` is merged into `ann`, so a command given the alias must print the slug from the engine's
// answer. Echoing the typed word would print `ann2` and fail both comparisons.
TEST_F(OwnerActsTest, ContactsNameTheCanonicalSlugThatTheEngineAnswersForAMergedAlias) {
  put_marker("ann", "Ann Lee");
  put_marker("ann2", "Ann L");
  put_identity_merge("ann2", "ann");
  ASSERT_EQ(zelto({"contacts", "add", "ann2", "--rationale", "met at the fair"}), RunOutcome(0));
  EXPECT_EQ(printed, "added ann to your Network\n");
  ASSERT_EQ(zelto({"contacts", "remove", "ann2"}), RunOutcome(0));
  EXPECT_EQ(printed, "removed ann from your Network\n");
  // A refused act prints nothing: the engine's refusal is the command's error.
  const RunOutcome unknown = zelto({"contacts", "add", "nobody"});
  // Without this stop, error() below would be read on an outcome that holds a value.
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().starts_with("engine: ")) << unknown.error();
  EXPECT_EQ(printed, "");
}

TEST_F(OwnerActsTest, WhileAnotherProcessHoldsTheLedgerTheActsEndWithTheReadOnlyRefusal) {
  track("Alpha");
  put_claim("c1");
  put_marker("ann", "Ann Lee");
  // The count is taken while the run's own engine can still settle its work; after the stop only
  // the plain file count is used.
  const std::size_t rows = ledger_rows();
  // The engine has to let go of the ledger's lock first, or the holder below could not take it.
  run_on(run.runtime, stop_engine(run.context));
  FlockHolder holder(run.lock_path(), "4242");
  ASSERT_TRUE(holder.locked());

  const std::string refusal =
      "engine: the knowledge layer is open read-only: writes go through the process that holds " + run.lock_path();
  // The size is remembered because the run's output is cumulative; equality afterwards shows that
  // neither refused act added a character.
  const std::size_t printed_before = run.output.out_text().size();
  testing::LaterRun later(run);
  EXPECT_EQ(later.dispatch({"--keyless", "link", "c1", "alpha"}), RunOutcome(std::unexpected(refusal)));
  EXPECT_EQ(later.dispatch({"--keyless", "contacts", "remove", "ann"}), RunOutcome(std::unexpected(refusal)));
  EXPECT_EQ(run.output.out_text().size(), printed_before);
  // ledger_lines() and not ledger_rows(): the latter waits on the run's engine, which was stopped
  // above.
  EXPECT_EQ(ledger_lines(), rows);
}

TEST_F(OwnerActsTest, AnActPayloadThatIsNoJsonObjectIsRefusedBeforeTheLedgerIsOpened) {
  struct Case {
    std::string payload;
    std::string error_start;
  };
  // The first two payloads fail to parse, the second because text follows a complete object. The
  // others are valid JSON of the wrong type; the last is a string that merely contains braces.
  const std::vector<Case> cases{
      {"{", "payload is not JSON: "},
      {"{\"label\":\"A\"} x", "payload is not JSON: "},
      {"5", "payload is a JSON object"},
      {"[\"track-project\",\"A\"]", "payload is a JSON object"},
      {"\"{}\"", "payload is a JSON object"},
  };
  for (const Case& c : cases) {
    const RunOutcome outcome = zelto({"act", "track-project", c.payload});
    ASSERT_FALSE(outcome.has_value()) << c.payload;
    EXPECT_TRUE(outcome.error().starts_with(c.error_start)) << c.payload << ": " << outcome.error();
    // Parse errors end in the parser's own words, so only their start is compared above. The
    // wrong-type refusal has no such tail and must match in full.
    if (c.error_start == "payload is a JSON object") {
      EXPECT_EQ(outcome.error(), c.error_start);
    }
  }
  // This holds only because the test calls no helper that needs the engine: engine() would itself
  // count as an open and create the folder.
  EXPECT_EQ(run.opens.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(run.folder));
  EXPECT_EQ(run.output.out_text(), "");
}

// Each refusal is compared in full and followed by a row count against the one taken after
// tracking Alpha, so a partly written act would show up as an extra row.
TEST_F(OwnerActsTest, AnActThatTheCatalogueOrTheActReaderRefusesWritesNothing) {
  track("Alpha");
  const std::size_t rows = ledger_rows();

  // The reader's own text for the same object, "act" added last.
  const std::string not_a_text =
      zelto::kl::read_kl_act(boost::json::parse(R"({"label":5,"act":"track-project"})")).error();
  // Taking the text from the reader itself ties the command to the same wording: only the
  // `track-project: ` prefix is fixed by this test.
  const std::string no_label = zelto::kl::read_kl_act(boost::json::parse(R"({"act":"track-project"})")).error();
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // Operation names are case-sensitive, so `Track-Project` is unknown. In the second case the
  // payload names a valid act, which does not rescue the unknown operation on the command line.
  std::vector<Case> cases{
      {{"act", "Track-Project", "{}"}, "engine: unknown operation Track-Project (`zelto actions` lists them)"},
      {{"act", "no-such-op", "{\"act\":\"track-project\",\"label\":\"A\"}"},
       "engine: unknown operation no-such-op (`zelto actions` lists them)"},
      {{"act", "track-project", "{\"label\":5}"}, "track-project: " + not_a_text},
      {{"act", "track-project", "{}"}, "track-project: " + no_label},
  };
  // A key given twice is refused with the page's act reader's words, whichever act it
  // names; the act never goes ahead with the last of the two.
  auto page_refusal = [](std::string_view act_text) { return zelto::kl::read_kl_act_text(act_text).error(); };
  // The repeated key is caught wherever it stands, also with another field between the two. A
  // doubled `act` is refused too, although a single `act` in the payload would simply give way to
  // the operation named in the words.
  const std::vector<Case> repeated{
      {{"act", "untrack-project", R"({"slug":"alpha","slug":"beta"})"},
       "untrack-project: " + page_refusal(R"({"act":"untrack-project","slug":"a","slug":"b"})")},
      {{"act", "link-claim", R"({"claim":"c","project":"alpha","claim":"d"})"}, "link-claim: duplicate field `claim`"},
      {{"act", "track-project", R"({"label":"A","aliases":["x"],"label":"B"})"}, "track-project: duplicate field `label`"},
      {{"act", "track-project", R"({"act":"a","act":"b","label":"A"})"}, "track-project: duplicate field `act`"},
      {{"act", "join-network", R"({"slug":"alpha","rationale":"r","rationale":"s"})"},
       "join-network: duplicate field `rationale`"},
  };
  cases.insert(cases.end(), repeated.begin(), repeated.end());
  for (const Case& c : cases) {
    const RunOutcome outcome = zelto(c.words);
    ASSERT_FALSE(outcome.has_value()) << c.words[1];
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(printed, "");
    // Counted after each case and not once at the end, so the failure names the operation that
    // wrote.
    EXPECT_EQ(ledger_rows(), rows) << c.words[1];
  }
}

TEST_F(OwnerActsTest, AnActIsSentAsTheOperationNamedOnTheCommandLine) {
  // The payload's own "act" names another act; OP wins.
  ASSERT_EQ(zelto({"act", "track-project", R"({"act":"untrack-project","label":"Gamma"})"}), RunOutcome(0));
  const boost::json::object pretty = boost::json::parse(printed).as_object();
  EXPECT_EQ(pretty.at("action").as_string(), "track-project");
  EXPECT_EQ(pretty.at("result").at("slug").as_string(), "gamma");
  // The parsed answer is printed again by the tool's own printer and compared as text, which pins
  // the indented layout and the member order as well as the values.
  testing::CapturedOutput indented;
  print_json_or_pretty(indented, pretty, false);
  EXPECT_EQ(printed, indented.out_text());
  auto view = engine()->view();
  ASSERT_TRUE(view.has_value());
  EXPECT_NE(served(view->view, "gamma"), nullptr);

  ASSERT_EQ(zelto({"--json", "act", "untrack-project", R"({"slug":"gamma"})"}), RunOutcome(0));
  ASSERT_EQ(printed.find('\n'), printed.size() - 1) << printed;
  const boost::json::object compact = boost::json::parse(printed).as_object();
  EXPECT_EQ(compact.at("action").as_string(), "untrack-project");
  // Same comparison for the compact form: parsing alone would also accept an indented answer.
  testing::CapturedOutput one_line;
  print_json(one_line, compact);
  EXPECT_EQ(printed, one_line.out_text());
}

// The kept program among the folds, and a fold listed twice, are both found from the words alone.
// Zero opens prove that the check comes before the engine is needed, so no earlier fold can have
// been sent.
TEST_F(OwnerActsTest, MergeChecksItsFoldsBeforeSendingAnything) {
  EXPECT_EQ(zelto({"merge", "k", "k"}), RunOutcome(std::unexpected(std::string("merge: k is the program to keep"))));
  EXPECT_EQ(zelto({"merge", "k", "a", "b", "a"}), RunOutcome(std::unexpected(std::string("merge: a is listed twice"))));
  EXPECT_EQ(run.opens.load(), 0);
  EXPECT_EQ(run.output.out_text(), "");
}

TEST_F(OwnerActsTest, AFoldThatIsRefusedEndsTheMergeAndTheFoldsBeforeItStayMerged) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    // The two passes share a ledger, and the first one folds its programs away, so each pass
    // tracks labels of its own.
    const std::string keep = json ? "kj" : "kt";
    track(json ? "KJ" : "KT");
    track(json ? "AJ" : "AT");
    track(json ? "BJ" : "BT");
    const std::string a = json ? "aj" : "at";
    const std::string b = json ? "bj" : "bt";
    // `c` was never tracked, so the third fold is the one the engine refuses, after two that
    // succeeded.
    std::vector<std::string> words{"merge", keep, a, b, "c"};
    if (json) words.insert(words.begin(), "--json");
    const RunOutcome outcome = zelto(words);
    ASSERT_FALSE(outcome.has_value());
    const std::string& error = outcome.error();
    EXPECT_TRUE(error.starts_with("engine: ")) << error;
    if (json) {
      ASSERT_EQ(printed.find('\n'), printed.size() - 1) << printed;
      const boost::json::object partial = boost::json::parse(printed).as_object();
      // The partial answer has exactly `keep`, `acts` and `refused`, in that order; the checks on
      // the first and the last member below fix the order.
      ASSERT_EQ(partial.size(), 3u);
      EXPECT_EQ(partial.begin()->key(), "keep");
      EXPECT_EQ(partial.at("keep").as_string(), keep);
      const boost::json::array& acts = partial.at("acts").as_array();
      ASSERT_EQ(acts.size(), 2u);
      for (const auto& act : acts) EXPECT_EQ(act.at("action").as_string(), "merge-project");
      // The refused entry must carry the same text the command ends with, so a reader of the JSON
      // needs no error output to learn which fold failed and why.
      EXPECT_EQ(partial.at("refused"), (boost::json::object{{"fold", "c"}, {"error", error}}));
      EXPECT_EQ(std::prev(partial.end())->key(), "refused");
    } else {
      // In text form the finished folds are printed even though the command fails; the refusal
      // itself is not part of standard output.
      EXPECT_EQ(printed, "merged " + a + " into " + keep + "\nmerged " + b + " into " + keep + "\n");
    }
    // No rollback: both folds are gone from the served programs, the kept one stays.
    auto view = engine()->view();
    ASSERT_TRUE(view.has_value());
    EXPECT_NE(served(view->view, keep), nullptr);
    EXPECT_EQ(served(view->view, a), nullptr);
    EXPECT_EQ(served(view->view, b), nullptr);
  }
}

// Facts are counted through links: c1 comes in with beta, c2 is linked to alpha directly, and c3
// is never linked, so it must not appear in any count.
TEST_F(OwnerActsTest, MergeEndsWithTheKeptProgramsFactCountAgainstTheCountBefore) {
  track("Alpha");
  track("Beta");
  track("Gamma");
  put_claim("c1");
  put_claim("c2");
  put_claim("c3");
  ASSERT_EQ(zelto({"link", "c1", "beta"}), RunOutcome(0));
  ASSERT_EQ(zelto({"merge", "alpha", "beta"}), RunOutcome(0));
  // Alpha had no facts before the merge and takes over c1 from beta, so the line reads 1 with the
  // old count of 0 behind it.
  EXPECT_EQ(printed, "merged beta into alpha\nAlpha: 1 fact (was 0)\n");

  ASSERT_EQ(zelto({"link", "c2", "alpha"}), RunOutcome(0));
  ASSERT_EQ(zelto({"merge", "alpha", "gamma"}), RunOutcome(0));
  // Linking c2 had already brought alpha to 2, and gamma adds nothing. With the count unchanged,
  // the `(was ...)` part is left out.
  EXPECT_EQ(printed, "merged gamma into alpha\nAlpha: 2 facts\n");

  track("Delta");
  ASSERT_EQ(zelto({"--json", "merge", "alpha", "delta"}), RunOutcome(0));
  ASSERT_EQ(printed.find('\n'), printed.size() - 1) << printed;
  const boost::json::object answer = boost::json::parse(printed).as_object();
  std::vector<std::string> keys;
  for (const auto& member : answer) keys.emplace_back(member.key());
  // The keys are collected in the order they were printed, so this comparison fixes the member
  // order too.
  EXPECT_EQ(keys, (std::vector<std::string>{"keep", "acts", "project"}));
  EXPECT_EQ(answer.at("acts").as_array().size(), 1u);
  auto view = engine()->view();
  ASSERT_TRUE(view.has_value());
  const d2::SurfaceProject* alpha = served(view->view, "alpha");
  ASSERT_NE(alpha, nullptr);
  // The answer's `project` must equal the kept program as the view serves it after the merge, not
  // as it stood before.
  EXPECT_EQ(answer.at("project"), boost::json::value(d2::surface_json(*alpha)));
}

TEST_F(OwnerActsTest, AKeptProgramThatIsNotServedAfterTheMergeIsNamedAsSuch) {
  track("Alpha");
  // A program that was offered, not tracked: it takes folds but is not served.
  d2::ProjectRecord proposed;
  proposed.slug = "k";
  proposed.label = "K";
  proposed.status = d2::ProjectStatus::proposed;
  // The record is written straight through the runtime because the fixture's track() would make
  // the program a tracked one, and a tracked program is served.
  auto written = engine()->with_runtime([&](ovik_kl::core::KlRuntime& runtime) {
    return d2::project_marker_draft(runtime, "test-fixture", proposed, fsl::Epistemic::derived).has_value();
  });
  ASSERT_TRUE(written.has_value() && *written);

  // The merge succeeds although the kept program cannot be shown: the missing count is a printed
  // notice, not an error.
  ASSERT_EQ(zelto({"merge", "k", "alpha"}), RunOutcome(0));
  EXPECT_EQ(printed, "merged alpha into k\nk is no longer served; `zelto projects` lists what is\n");
}

TEST_F(OwnerActsTest, TrackingAProgramThatIsTrackedAlreadyAnswersAtOnceThatNoSearchLanded) {
  track("Alpha");
  // The follow-up of track() has to finish before the offset below is taken, or its notes could
  // land in the stretch that is searched for `follow-up: `.
  run_on(run.runtime, await_engine_idle(run.context));
  const std::size_t notes = run.output.err_text().size();
  ASSERT_EQ(zelto({"track", "Alpha"}), RunOutcome(0));
  EXPECT_EQ(printed, "alpha\n" + no_search_line("alpha") + "\n");
  // No work wait ran: it would have shown the follow-up's phase.
  EXPECT_EQ(run.output.err_text().substr(notes).find("follow-up: "), std::string::npos) << run.output.err_text();

  // A new description on a tracked program starts no search either, and the JSON form says so with
  // a `backfillRun` that is present and null.
  ASSERT_EQ(zelto({"--json", "track", "Alpha", "--description", "the launch"}), RunOutcome(0));
  const boost::json::object answer = boost::json::parse(printed).as_object();
  std::vector<std::string> keys;
  for (const auto& member : answer) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"slug", "act", "backfillRun"}));
  EXPECT_EQ(answer.at("slug").as_string(), "alpha");
  EXPECT_EQ(answer.at("act").at("action").as_string(), "track-project");
  EXPECT_TRUE(answer.at("backfillRun").is_null());
}

// A run whose engine has a model: the OpenAI-compatible client over a loopback server.
class TrackSearchTest : public OwnerActsTest {
 protected:
  TrackSearchTest() {
    // The base constructor has already run and set the flag, so it is turned off here, before
    // anything opens the engine.
    run.context.keyless = false;
    run.context.open_job = [this](const OpenRequest& request) {
      // The replaced hook has to keep the open count itself, so `opens` stays meaningful in these
      // tests.
      ++run.opens;
      OpenSeams seams = run.seams();
      // The key lookup is answered with a client for the loopback server whatever its arguments
      // are, so no key from the surroundings decides which model is used.
      seams.resolve_key = [this](bool, bool, Output&) -> std::optional<ResolvedModel> {
        return ResolvedModel{ovik_kl::ai::testing::loopback_openai_client(server.url("")), "loopback"};
      };
      return open_engine_task(request, run.output, seams);
    };
  }

  // Like zelto(), but without the `--keyless` word, which would ask for an engine with no model
  // and so defeat the fixture.
  RunOutcome zelto_live(std::vector<std::string> words) {
    const std::size_t from = run.output.out_text().size();
    RunOutcome outcome = testing::dispatch(run, std::move(words));
    printed = run.output.out_text().substr(from);
    return outcome;
  }

  // The runs the view holds for `slug`.
  std::vector<d2::SurfaceProjectBackfillRun> runs_of(std::string_view slug) {
    auto view = engine()->view();
    EXPECT_TRUE(view.has_value());
    std::vector<d2::SurfaceProjectBackfillRun> runs;
    if (!view) return runs;
    // Inside the loop `run` is a record of the view and hides the fixture's member of the same
    // name.
    for (const auto& run : view->view.backfill_runs) {
      if (run.project_slug == slug) runs.push_back(run);
    }
    return runs;
  }

  // Stands in for the model's endpoint; the client made in the constructor's hook is given its
  // url.
  zelto::testing::FakeHttpServer server;
};

TEST_F(TrackSearchTest, ANewProgramIsAnsweredWithTheSearchItStartedAndNeverAnOlderOne) {
  // An older search of the same slug is on file before the act.
  put_row("PROJECT_BACKFILL_RUN_V1", "d2:backfill-run:alpha:old", "project-backfill-run",
          R"({"project_slug":"alpha","trigger":"track-project","started_at":"2024-01-01T00:00:00.000Z",)"
          R"("ended_at":"2024-01-01T00:00:01.000Z","tiers":[]})");

  // A fact on file that names the program: the name match links it.
  put_claim("c1", "the Alpha deck goes out on Friday");

  ASSERT_EQ(zelto_live({"track", "Alpha"}), RunOutcome(0));
  std::vector<d2::SurfaceProjectBackfillRun> runs = runs_of("alpha");
  // The old run and the one the command started. Erasing the old one by id must leave exactly one,
  // so the act started a single search.
  ASSERT_EQ(runs.size(), 2u);
  std::erase_if(runs, [](const auto& run) { return run.id == "d2:backfill-run:alpha:old"; });
  ASSERT_EQ(runs.size(), 1u);
  const d2::SurfaceProjectBackfillRun& landed = runs.front();
  ASSERT_FALSE(landed.tiers.empty());

  testing::CapturedOutput report;
  // Expected text comes from the tool's own report printer, fed with the run read back from the
  // view. It would differ if the command had reported the older run.
  print_track_search(report, "alpha", &landed);
  EXPECT_EQ(printed, "alpha\n" + report.out_text());
  const std::vector<std::string> lines = testing::lines_of(printed);
  ASSERT_GE(lines.size(), 5u) << printed;
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], landed.id + " (" + landed.trigger + ")");
  EXPECT_TRUE(lines[3].starts_with("rule  ")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with("  candidates  linked  declined  outranked  failed  truncated  calls")) << lines[3];
  // Four lines stand before the tiers: the slug, a blank line, the run with its trigger, and the
  // column heads. Each tier adds one line, so a run with two tiers prints six.
  EXPECT_EQ(lines.size(), 4 + landed.tiers.size());
  // Read against the column heads, the name match found one candidate, c1, and linked it. Nothing
  // was declined, outranked, failed or truncated, and the match made no calls.
  const std::vector<std::string> name_match = {"name-match/v1", "1", "1", "0", "0", "0", "0", "0"};
  EXPECT_EQ(tier_row(landed.tiers.front()), name_match) << lines[4];
  EXPECT_EQ(printed.find("alpha:old"), std::string::npos);
}

TEST_F(TrackSearchTest, WithJsonTheAnswerCarriesTheRunAndNoSlugLine) {
  ASSERT_EQ(zelto_live({"--json", "track", "Beta Launch"}), RunOutcome(0));
  const boost::json::object answer = boost::json::parse(printed).as_object();
  // The slug is taken from the answer and not written out here, then held against the act's own
  // result, so the test does not depend on how a label of two words is turned into a slug.
  const std::string slug(answer.at("slug").as_string());
  EXPECT_EQ(answer.at("act").at("result").at("slug").as_string(), slug);
  const std::vector<d2::SurfaceProjectBackfillRun> runs = runs_of(slug);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(answer.at("act").at("action").as_string(), "track-project");
  // The run in the answer must equal the one the view holds, so the command waited for the search
  // to land before it printed.
  EXPECT_EQ(answer.at("backfillRun"), boost::json::value(d2::surface_json(runs.front())));
  EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
}

}  // namespace
}  // namespace zelto::cli
