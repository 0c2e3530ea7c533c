/*
 * Checks the ledger steps of the follow-up pass that take the engine lock for themselves, against
 * a real engine instead of a mock. A fixture registers the row definitions first, then writes rows
 * through the gate; claims, project markers and links are built as JSON and share one writing
 * helper. A test then calls a step without holding the lock and compares its answer, or the rows
 * it left, with literal text. Later tests cover how the steps behave once the engine has stopped
 * or an earlier piece of locked work has thrown.
 */
#include "kl/d2/follow_up/engine_locked_steps.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/d2/identity/identity_schemas.hpp"
#include "kl/d2/read/marker_fold.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using Texts = std::vector<std::string>;

// An engine over a fresh ledger whose fixture rows go through the real gate, each under
// one hold of the engine lock.
class LockedSteps : public ::testing::Test {
 protected:
  // Definitions go in before any fixture row, because the gate has to know a row's kind to accept
  // it. The two register calls cover their own groups and the loop adds the four symbols named
  // here; the header marker test registers two more for itself.
  void SetUp() override {
    run([](core::KlRuntime& runtime) {
      ASSERT_TRUE(register_recognition_schemas(runtime).has_value());
      ASSERT_TRUE(register_project_schemas(runtime).has_value());
      for (std::string_view symbol : {"ABSTENTION_V1", "ABSTENTION_RETRY_V1", "PROJECT_MARKER_V2",
                                      "CLAIM_PROJECT_LINK_V1"}) {
        const core::schemas::SchemaEntry* entry = core::schemas::find_schema_entry(symbol);
        ASSERT_NE(entry, nullptr) << symbol;
        // An entry that carries no intent id of its own is registered under "test".
        core::schemas::WriteContext context{runtime.dispatcher.actor_id(), entry->intent_id.value_or("test"),
                                            runtime.clock, fsl::Epistemic::observed};
        auto written = core::write_with_schema(*runtime.log, entry->definition, context);
        ASSERT_TRUE(written) << written.error().display();
      }
    });
  }

  // One call is one hold of the lock. Callers copy what they need into locals, as row_count does
  // with its number, so nothing from the runtime is used after the hold ends.
  void run(const std::function<void(core::KlRuntime&)>& work) { te.engine->engine_lock_run(work); }

  void put(std::string_view key, std::string_view kind, std::string_view members_json, std::uint64_t version = 1,
           fsl::Epistemic epistemic = fsl::Epistemic::derived) {
    // A failed ASSERT inside this lambda returns from the lambda alone, so the test carries on
    // after a refused row and may report follow-on failures too.
    run([&](core::KlRuntime& runtime) {
      fsl::Row row = fsl::stamped_row(key, kind, version, runtime.dispatcher.actor_id(), testing::kTestNowText,
                                      "test-intent", epistemic);
      // Members are laid over the stamped row, so a member with the same name as a stamped field
      // would replace the stamp.
      for (auto& member : testing::object_of(members_json)) row[member.key()] = member.value();
      auto written = core::gate_write(*runtime.log, std::move(row));
      ASSERT_TRUE(written) << key << ": " << written.error().display();
    });
  }

  // Starts from a complete claim by "ana" and lets the given members replace or extend it. Passing
  // "retracted":true adds that field, while "subject_slug":"" replaces "ana" with an empty slug.
  // The defaults hold no object_slug or asserted_at, so a claim lacks them unless the test
  // supplies them.
  void claim(std::string_view key, std::string_view members_json) {
    boost::json::object members = testing::object_of(
        R"({"subject_slug":"ana","subject_label":"Ana","holder":"","predicate_kind":"commits-to","attributes":{},)"
        R"("settledness":"proposed","value":"v","cited_ref":"mail-1","cited_quote":"q","cited_span":[0,1],)"
        R"("realm":"work","worker_provider":"p","attribution":"first-party","confidence":1,"terms":[]})");
    for (auto& member : testing::object_of(members_json)) members[member.key()] = member.value();
    put(key, "entity-claim", js::js_stringify(members), 6, fsl::Epistemic::inferred);
  }

  // The slug is part of the key, so project("alpha", "tracked") writes "d2:project:alpha", and a
  // second call for the same slug would add a newer row under that key.
  void project(std::string_view slug, std::string_view status) {
    put("d2:project:" + std::string(slug), "project-marker",
        fmt::format(R"({{"slug":"{}","label":"L","aliases":[],"source":"owner","status":"{}"}})", slug, status), 2,
        fsl::Epistemic::observed);
  }

  // The key joins claim and project: link("c1", "beta") writes "d2:link:c1:beta". One claim can
  // thus be linked to several projects without one link replacing another.
  void link(std::string_view claim_key, std::string_view slug) {
    put(fmt::format("d2:link:{}:{}", claim_key, slug), "claim-project-link",
        fmt::format(R"({{"claim_ref":"{}","project_slug":"{}","rule":"read/v1","evidence":{{}},"basis":{{}},)"
                    R"("retracted":false}})",
                    claim_key, slug));
  }

  // Counts rows in the log and not what is live, so a retraction, which is itself an appended row,
  // shows up as a change.
  std::size_t row_count() {
    std::size_t count = 0;
    run([&](core::KlRuntime& runtime) { count = runtime.log->rows().size(); });
    return count;
  }

  // GoogleTest builds a new fixture object for each test, so no rows carry over from one test to
  // the next.
  engine::testing::TestEngine te;
};

// Flattens each organisation to a line such as "acme: alice Zed", keeping the order the step
// answered in, so that the comparison also covers ordering.
Texts members_text(const OrgMembers& members) {
  Texts lines;
  for (const auto& [organisation, people] : members.entries()) {
    std::string line = organisation + ":";
    for (const std::string& person : people.texts()) line += " " + person;
    lines.push_back(line);
  }
  return lines;
}

// Of the seven keys, c1, c2 and c7 survive. c3 is retracted, c4 has an empty subject slug, c5 has
// no object slug and c6 has another predicate. The expected "alice Zed" is not plain byte order,
// which would put the capital Z first.
TEST_F(LockedSteps, OrgMembersComeFromLiveMemberClaimsWithBothSlugs) {
  claim("c1", R"({"predicate_kind":"member-of","subject_slug":"alice","object_slug":"acme"})");
  claim("c2", R"({"predicate_kind":"member-of","subject_slug":"bo","object_slug":"beta"})");
  claim("c3", R"({"predicate_kind":"member-of","subject_slug":"cy","object_slug":"acme","retracted":true})");
  claim("c4", R"({"predicate_kind":"member-of","subject_slug":"","object_slug":"acme"})");
  claim("c5", R"({"predicate_kind":"member-of","subject_slug":"dan"})");
  claim("c6", R"({"predicate_kind":"represents","subject_slug":"eve","object_slug":"acme"})");
  claim("c7", R"({"predicate_kind":"member-of","subject_slug":"Zed","object_slug":"acme"})");
  // A second row under c1 replaces the first as the current claim, so alice must still be listed
  // once.
  claim("c1", R"({"predicate_kind":"member-of","subject_slug":"alice","object_slug":"acme","value":"again"})");

  EXPECT_EQ(members_text(read_org_members(*te.engine)), (Texts{"acme: alice Zed", "beta: bo"}));
}

TEST_F(LockedSteps, ProjectValuesListTheLinkedLiveClaimsOfEachTrackedProject) {
  claim("c1", R"({"value":"ship v1","asserted_at":"2026-04-01T00:00:00.000Z"})");
  link("c1", "alpha");
  // The claim and its link are in place but alpha has no project marker yet, and a link alone does
  // not make a project appear.
  EXPECT_TRUE(read_project_values(*te.engine).empty());

  // Beta is written before alpha, yet the answer lists alpha first, so the result does not follow
  // the order in which the markers were written.
  project("beta", "tracked");
  project("alpha", "tracked");
  project("gone", "dismissed");
  claim("c2", R"({"value":"ship v2"})");
  claim("c3", R"({"value":"withdrawn","retracted":true})");
  // c1 now counts for both alpha and beta. The link to gone yields no line because that project is
  // dismissed, and the link from c3 yields no value because the claim is retracted.
  link("c1", "beta");
  link("c2", "alpha");
  link("c2", "gone");
  link("c3", "alpha");

  Texts lines;
  for (const ProjectValues& project : read_project_values(*te.engine)) {
    std::string line = project.project.slug + ":";
    // A claim without asserted_at gives an empty second half, which is why c2 reads "(ship v2|)".
    for (const auto& [value, asserted_at] : project.values) line += " (" + value + "|" + asserted_at + ")";
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (Texts{"alpha: (ship v1|2026-04-01T00:00:00.000Z) (ship v2|)", "beta: (ship v1|2026-04-01T00:00:00.000Z)"}));
}

TEST_F(LockedSteps, ClearingIdentityAbstentionsRetractsOnlyWhatStands) {
  const std::size_t before = row_count();
  // With no abstention standing, the step answers zero and must not append an empty retraction;
  // the unchanged row count proves the second part.
  auto nothing = engine_locked_clear_identity_abstentions(*te.engine, "d2:artifact:r1");
  ASSERT_TRUE(nothing.has_value()) << nothing.error().display();
  EXPECT_EQ(*nothing, 0u);
  EXPECT_EQ(row_count(), before);

  run([](core::KlRuntime& runtime) {
    // The subject is "identity:" followed by the artifact key. The clearing step is given the bare
    // key "d2:artifact:r1" and has to find the abstention by that longer subject.
    Abstention refused{AbstentionStage::recognition, AbstentionReason::ungrounded, "identity:d2:artifact:r1",
                       "quote not found", "openai", std::nullopt};
    ASSERT_TRUE(record_abstention(runtime, "d2-test", refused, true).has_value());
  });
  auto cleared = engine_locked_clear_identity_abstentions(*te.engine, "d2:artifact:r1");
  ASSERT_TRUE(cleared.has_value()) << cleared.error().display();
  EXPECT_EQ(*cleared, 1u);
  Texts intents;
  run([&](core::KlRuntime& runtime) {
    // This walks every row of the schema, superseded ones included, so both the original and its
    // retraction appear. The retraction's intent carries the artifact key with its colons turned
    // to dashes: "d2:artifact:r1" becomes "d2-artifact-r1".
    for (const fsl::SharedRow& row : fsl::rows_of_schema(runtime.log->index(), "abstention")) {
      intents.push_back(std::string(fsl::row_intent_id(*row)) + (fsl::row_field_is_true(*row, "retracted") ? " retracted" : ""));
    }
  });
  EXPECT_EQ(intents, (Texts{"d2-test", "d2-identity-d2-artifact-r1 retracted"}));
}

// Once the engine stops, a locked step still runs (it does not ask the stop flag), and the
// ledger refuses what it writes: the step answers the gate's refusal and nothing is added.
TEST_F(LockedSteps, AfterTheEngineStopsAWritingStepAnswersTheGatesRefusal) {
  // The abstention has to be written before the stop. With nothing to clear, the step would answer
  // zero without writing and the gate's refusal would not be reached.
  run([](core::KlRuntime& runtime) {
    Abstention refused{AbstentionStage::recognition, AbstentionReason::ungrounded, "identity:d2:artifact:r1",
                       "quote not found", "openai", std::nullopt};
    ASSERT_TRUE(record_abstention(runtime, "d2-test", refused, true).has_value());
  });
  boost::asio::io_context io;
  // The stop is a coroutine, so it makes progress only while io runs; run returns once it has
  // finished.
  boost::asio::co_spawn(io, te.engine->stop(), boost::asio::detached);
  io.run();
  ASSERT_TRUE(te.engine->stopped());
  const std::size_t before = row_count();

  auto cleared = engine_locked_clear_identity_abstentions(*te.engine, "d2:artifact:r1");
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().display(), "FSL write rejected: the engine is stopped");
  EXPECT_EQ(row_count(), before);
}

TEST_F(LockedSteps, AStepAfterAFaultInAnEarlierOneStillRuns) {
  put("d2:addresses:a1", "artifact-addresses",
      R"({"artifact_ref":"d2:artifact:a1","addresses":[{"header":"from","name":"Jane","address":"jane@x.io"}]})");
  // The exception travels out through engine_lock_run to the caller. The read after it takes its
  // own hold and must still find the address row written earlier.
  EXPECT_THROW(run([](core::KlRuntime&) { throw InternalFault("a broken step"); }), InternalFault);

  const AddressesByArtifact addresses = read_address_rows(*te.engine);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses.entries().front().first, "d2:artifact:a1");
  EXPECT_EQ(addresses.entries().front().second,
            (std::vector<HeaderAddress>{{AddressHeader::from, std::string("Jane"), "jane@x.io"}}));
}

TEST_F(LockedSteps, HeaderMarkersPlaceTheBatchPeopleAndNameTheHoldersOfItsAddresses) {
  // SetUp does not register these two identity definitions, and the fold and marker steps below
  // work with identity rows.
  run([](core::KlRuntime& runtime) {
    ASSERT_TRUE(ensure_identity_merge_schema(runtime).has_value());
    ASSERT_TRUE(ensure_identity_suggestion_schema(runtime).has_value());
  });
  // The owner's own address is too short to ground as a header pair: only the owner's
  // marker holding it names the owner for the batch.
  const std::vector<ProspectRecord> prospects = {{"prospect:1", "Owner Person", "Example Org", "", "", {"me@ex.io"}}};
  const std::vector<ArtifactRecord> artifacts = {
      {"artifact:1", "prospect:1", "From: Jane Roe <jane@example.com>\nTo: me@ex.io\nSubject: Plan\n\nHello.\n"}};
  // The order matters: the fold produces the starting state, which is moved into the read context,
  // and the header step is then given that context together with the batch.
  auto start = engine_locked_identity_marker_fold(*te.engine, "openai", prospects, artifacts);
  ASSERT_TRUE(start.has_value()) << start.error().display();
  ReadContext read;
  read.start = std::move(*start);
  std::vector<ReadBatch> batches(1);
  batches[0].refs = {"artifact:1"};
  ai::WorkerConfig worker;
  worker.name = "openai";

  auto placed = engine_locked_header_marker(*te.engine, read, batches, worker);
  ASSERT_TRUE(placed.has_value()) << placed.error().display();
  EXPECT_EQ(batches[0].header_marker_slugs.texts(), (Texts{"jane-roe", "me-ex-io"}));
  Texts quotes;
  run([&](core::KlRuntime& runtime) {
    for (const fsl::SharedRow& row : fsl::current_rows_of_schema(runtime.log->index(), "identity-marker")) {
      quotes.push_back(fsl::row_field_text(*row, "slug") + " " + fsl::row_field_text(*row, "cited_quote"));
    }
  });
  // The owner's quote is the prospect's fields joined by line breaks: name, organisation, two
  // empty fields, then the address, hence three breaks in a row. Jane's quote is the header pair
  // as it stands in the mail.
  EXPECT_EQ(quotes, (Texts{"me-ex-io Owner Person\nExample Org\n\n\nme@ex.io", "jane-roe Jane Roe <jane@example.com>"}));
}

}  // namespace
}  // namespace ovik_kl::d2
