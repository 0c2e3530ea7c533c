// The read commands ask the engine only for the parts of the served view they print: on a
// small ledger of people, their Network, commitments, a tracked program and a subject,
// each command's `--json` answer is what the same printer makes of the whole view.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/bin/zelto/commands/commitments.hpp"
#include "app/src/bin/zelto/commands/people.hpp"
#include "app/src/bin/zelto/commands/read_answers.hpp"
#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/js/json.hpp"

namespace zelto::cli {
namespace {

namespace core = ovik_kl::core;
namespace d2 = ovik_kl::d2;
namespace fsl = ovik_kl::core::fsl;
using testing::dispatch;
using testing::run_on;
using testing::ToolRun;

// Writes one row through the engine's write gate, as the read would.
void put(ovik_kl::engine::Engine& engine, std::string_view key, std::string_view kind, std::uint64_t version,
         std::string_view members, fsl::Epistemic epistemic = fsl::Epistemic::derived) {
  // The assertions inside this callback return from the lambda alone, so after a refused row the
  // caller carries on with the next one. The test stops later, at its check for fatal failures. A
  // member text that is not valid JSON fails before the row is built.
  engine.engine_lock_run([&](core::KlRuntime& runtime) {
    auto payload = ovik_kl::js::parse_json_object(members);
    ASSERT_TRUE(payload.has_value()) << members;
    fsl::Row row = fsl::stamped_row(key, kind, version, runtime.dispatcher.actor_id(), "2024-05-01T10:00:00.000Z",
                                    "test-intent", epistemic, payload->size());
    for (const auto& member : *payload) row.emplace(member.key(), member.value());
    auto written = core::gate_write(*runtime.log, std::move(row));
    ASSERT_TRUE(written.has_value()) << key << ": " << written.error().display();
  });
}

// The steps depend on each other: the tracked program exists before claims are linked to it, the
// extra kinds are registered before their rows are written, and the people are there before they
// are added as contacts. It returns void because the fatal assertions need that, so a caller must
// ask for failures itself.
void write_ledger(ToolRun& run) {
  ASSERT_EQ(dispatch(run, {"track", "Atlas launch"}), RunOutcome(0));
  auto engine = run_on(run.runtime, await_engine_read(run.context));
  ASSERT_TRUE(engine.has_value()) << engine.error();
  // Kinds that later passes of the read register.
  (*engine)->engine_lock_run([](core::KlRuntime& runtime) {
    // The relatedness and subject-article rows further down carry versions 1 and 2, matching the
    // V1 and V2 of these two symbols.
    for (const char* symbol : {"RELATEDNESS_V1", "SUBJECT_ARTICLE_V2"}) {
      const auto* entry = core::schemas::find_schema_entry(symbol);
      ASSERT_NE(entry, nullptr) << symbol;
      runtime.log->registry().insert(entry->definition);
    }
  });
  for (std::string_view slug : {"ana", "bo", "cy", "dee"}) {
    // Doubled braces are literal JSON braces to the formatter, and {0} repeats the slug: for "ana"
    // the key is d2:identity:ana and the label "Person ana".
    put(**engine, "d2:identity:" + std::string(slug), "identity-marker", 1,
        fmt::format(R"({{"slug":"{0}","label":"Person {0}","kind":"identity","entity_kind":"person",)"
                    R"("status":"core","contains":[],"cited_ref":"m","cited_quote":"{0}","cited_span":[0,1],)"
                    R"("refs":["m"],"worker_provider":"p","handles":["{0}@example.com"]}})",
                    slug));
  }
  // dee becomes a synonym of cy, yet the claims below still name dee as subject or object, so the
  // ledger also holds claims about a merged person.
  put(**engine, "d2:identity-merge:dee", "identity-merge", 1,
      R"({"synonym_slug":"dee","master_slug":"cy","rationale":"same"})", fsl::Epistemic::observed);
  // The remainders spread the 30 claims over different cases: ten are resolved (n divisible by 3),
  // twenty proposed, and six get a project link (n divisible by 5). For n = 15 the subject is dee,
  // the object ana, the state resolved, the text ends in 1 and a link follows.
  for (int n = 0; n < 30; ++n) {
    static constexpr std::string_view kPeople[] = {"ana", "bo", "cy", "dee"};
    // Zero padding keeps the keys' text order equal to their number order, as 002 sorts before
    // 010.
    const std::string key = fmt::format("d2:claim:t:{:03}", n);
    put(**engine, key, "entity-claim", 6,
        fmt::format(R"({{"subject_slug":"{}","subject_label":"S","holder":"","predicate_kind":"commits-to",)"
                    R"("attributes":{{}},"settledness":"{}","value":"send the atlas numbers {}","cited_ref":"mail-{}",)"
                    R"("cited_quote":"q","cited_span":[0,1],"realm":"work","worker_provider":"p",)"
                    R"("attribution":"first-party","confidence":1,"terms":["atlas numbers"],"object_slug":"{}"}})",
                    kPeople[n % 4], n % 3 == 0 ? "resolved" : "proposed", n % 7, n, kPeople[(n + 1) % 4]),
        fsl::Epistemic::inferred);
    if (n % 5 == 0) {
      // The link's key is the claim's whole key behind a prefix, so each claim has at most one
      // link here, and claim_ref repeats that key to name the claim.
      put(**engine, "d2:link:" + key, "claim-project-link", 1,
          fmt::format(R"({{"claim_ref":"{}","project_slug":"atlas-launch","rule":"read/v1","evidence":{{)"
                      R"("kind":"read","cited_ref":"m","cited_quote":"q","cited_span":[0,1],"rationale":"why"}},)"
                      R"("basis":{{}},"retracted":false}})",
                      key));
    }
  }
  // Bo and Cy outweigh Ana in the Network only through this edge.
  put(**engine, "d2:relatedness:bo:cy", "relatedness", 1,
      R"({"from_marker":"d2:identity:bo","to_marker":"d2:identity:cy","weight":0.75,"rationale":"r",)"
      R"("worker_provider":"p"})");
  // Only ana has an article, and ana is the subject the test asks for.
  put(**engine, "d2:subject-article:ana", "subject-article", 2,
      R"({"slug":"ana","elements":[{"kind":"paragraph"}],"uncovered":["u"],"basis":"b","worker_provider":"p"})");
  for (std::string_view slug : {"ana", "bo", "cy"}) {
    ASSERT_EQ(dispatch(run, {"contacts", "add", std::string(slug)}), RunOutcome(0)) << run.output.err_text();
  }
}

TEST(ReadParts, EachCommandsJsonAnswerIsWhatItsPrinterMakesOfTheWholeView) {
  ToolRun run;
  write_ledger(run);
  // A fatal assertion in the helper ends only the helper, so without this check the test would go
  // on with a half-written ledger.
  if (HasFatalFailure()) return;
  auto engine = run_on(run.runtime, await_engine_read(run.context));
  ASSERT_TRUE(engine.has_value()) << engine.error();
  auto whole = (*engine)->view();
  ASSERT_TRUE(whole.has_value());
  // The search reads the raw texts the engine's view leaves out: the whole projection.
  std::optional<d2::ServedView> projection;
  ASSERT_TRUE((*engine)->view_replica_run([&](core::KlRuntime& replica) { projection = *d2::served_projection(replica); }));
  // The ledger is what it means to be: every list the commands print has rows.
  ASSERT_GE(whole->view.identities.size(), 4u);
  // Two empty answers would compare equal, so a missing list has to fail here rather than pass the
  // comparison unnoticed.
  ASSERT_FALSE(whole->view.edges.empty());
  ASSERT_FALSE(whole->view.commitments.empty());
  ASSERT_FALSE(whole->view.projects.empty());
  ASSERT_FALSE(whole->view.subject_articles.empty());

  using Print = std::function<void(Output&)>;
  struct Case {
    std::vector<std::string> words;
    Print whole_answer;
  };
  // This refers into the loaded view, and the printers below capture it by reference, so the
  // loaded view must live until the last case has run.
  const d2::ServedView& view = whole->view;
  // The flag before the final true follows the command's option: false for plain people, true with
  // --all, and likewise for --asks and --proposed. The final true asks the printer for JSON.
  const std::vector<Case> cases{
      {{"--json", "people"}, [&](Output& out) { print_people(out, view, false, true); }},
      {{"--json", "people", "--all"}, [&](Output& out) { print_people(out, view, true, true); }},
      {{"--json", "commitments"}, [&](Output& out) { print_commitments(out, view, false, true); }},
      {{"--json", "commitments", "--asks"}, [&](Output& out) { print_commitments(out, view, true, true); }},
      {{"--json", "projects"}, [&](Output& out) { print_projects(out, view, false, true); }},
      {{"--json", "projects", "--proposed"}, [&](Output& out) { print_projects(out, view, true, true); }},
      {{"--json", "subject", "ana"}, [&](Output& out) { ASSERT_TRUE(print_subject(out, view, "ana", true)); }},
      {{"--json", "search", "atlas"},
       [&](Output& out) { print_search(out, d2::search_served_projection(*projection, "atlas", 50), true); }},
      {{"--json", "view"}, [&](Output& out) { print_view(out, *whole, true); }},
  };
  for (const Case& c : cases) {
    // The captured text keeps growing over the whole run, including what building the ledger
    // printed, so the answer is cut out from the length noted before the command.
    const std::size_t before = run.output.out_text().size();
    ASSERT_EQ(dispatch(run, c.words), RunOutcome(0)) << c.words[1] << ": " << run.output.err_text();
    const std::string answered = run.output.out_text().substr(before);
    testing::CapturedOutput expected;
    c.whole_answer(expected);
    // A mismatch is recorded without ending the loop, so one run reports every command that
    // differs, while a command that exits with an error stops the test.
    EXPECT_EQ(answered, expected.out_text()) << c.words[1] << " " << c.words.back();
  }
}

}  // namespace
}  // namespace zelto::cli
