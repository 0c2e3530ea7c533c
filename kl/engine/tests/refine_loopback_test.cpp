// `Engine::refine` with the real model-call layer: the engine's OpenAI-compatible client
// and worker over a loopback model server, which tells the re-projection call from the
// contradiction check by its system text and each neighbour by the subject file it names.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/runner/platform/http_platform.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/openai.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/d2/conflicts/reproject_prompts.hpp"
#include "kl/engine/tests/support/refine_rows.hpp"
#include "kl/engine/tests/support/test_engine.hpp"

namespace ovik_kl::engine {
namespace {

namespace fsl = core::fsl;
using zelto::testing::FakeHttpServer;
using zelto::testing::RecordedRequest;
using zelto::testing::ScriptedAnswer;

/// Which call a request is, by its system text, and the subject file a re-projection
/// names ("" for the contradiction check).
struct RefineCallSeen {
  // One of four words: "reproject", "conflict-check", "other" or "unreadable". The responder
  // chooses its answer by it and the test compares the sequence of calls by it.
  std::string call;
  std::string user;
  // Also empty when the body could not be read or the user text does not open with a subject line.
  std::string subject;
};

// Returns copies of the texts, so the result stays valid after the request it was read from is
// gone. Both system texts are compared whole with the program's own constants, so a prompt can be
// reworded without touching this test.
RefineCallSeen refine_call_of(const RecordedRequest& request) {
  std::optional<ai::testing::ChatTexts> texts = ai::testing::chat_texts(request);
  if (!texts) return {"unreadable", "", ""};
  const std::string& system = texts->system;
  const std::string& user = texts->user;
  std::string subject;
  // The prefix is 14 characters long, so the name runs from there to the end of the first line: in
  // "SUBJECT FILE: gamma.md" the newline is at 22, and 22 - 14 = 8 characters give "gamma.md".
  // With no newline the length is huge and substr stops at the end of the text.
  if (user.starts_with("SUBJECT FILE: ")) subject = user.substr(14, user.find('\n') - 14);
  if (system == d2::kReprojectSystemText) return {"reproject", user, subject};
  if (system == d2::kContradictionCheckSystemText) return {"conflict-check", user, subject};
  return {"other", user, subject};
}

ScriptedAnswer refine_chat(std::string_view content) {
  return ScriptedAnswer{200, {{"Content-Type", "application/json"}}, ai::testing::chat_answer(content)};
}

class RefineLoopback : public ::testing::Test {
 protected:
  // The client takes its address from server_.url(""), so the server has to exist before the
  // engine is opened.
  RefineLoopback()
      : opened_(testing::TestEngineOptions().with_model(ai::testing::loopback_openai_client(server_.url(""), "m"))),
        engine_(opened_.engine) {
    opened_.register_schemas(
        {"SOURCE_FACT_V1", "AUTHORED_OVERRIDE_V1", "ARTICLE_V1", "MARKER_V1", "ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
    // The owner edited "a"; "gamma" holds a standing authored claim that a's new source
    // contradicts. Both bear marker m1.
    put("d2:article:a", "article", article("a", "a.md"));
    // The quotes in the scripted answers below repeat words of this sentence exactly; change them
    // together.
    put("d2:source:a-md", "source-fact", source("Alpha notes: the launch moved to the third of May."));
    put("d2:authored-override:a:article", "authored-override",
        R"({"target_article":"a","field":"article","value":"Edited."})", fsl::Epistemic::observed);
    put("d2:article:gamma", "article", article("gamma", "gamma.md"));
    put("d2:source:gamma-md", "source-fact", source("Gamma notes: the launch is planned for the first of May."));
    // Unlike a's override, whose field is "article", this one is a "claim". Its value is the text
    // the contradiction check is expected to list as claim 0.
    put("d2:authored-override:gamma:claim", "authored-override",
        R"({"target_article":"gamma","field":"claim","value":"The launch is on 1 May"})", fsl::Epistemic::observed);
    // article_refs names both articles, which is what makes each the other's neighbour in the
    // cycle.
    put("d2:marker:m1", "marker",
        R"({"slug":"m1","label":"m1","kind":"semantic","status":"core","contains":[],"cited_source":{},)"
        R"("article_refs":["a","gamma"],"worker_provider":"p"})");

    // Answers depend on what a request says and not on when it comes, so the order of calls is
    // left for the test to check.
    server_.set_responder([](const RecordedRequest& request) -> std::optional<ScriptedAnswer> {
      const RefineCallSeen seen = refine_call_of(request);
      // claim_index 0 points at the only claim the check lists, gamma's "The launch is on 1 May",
      // and source_file names the neighbour whose source holds the quote.
      if (seen.call == "conflict-check") {
        return refine_chat(R"({"conflicts":[{"claim_index":0,"contradicting_quote":"the launch moved to the third )"
                           R"(of May","source_file":"a.md","rationale":"the date moved"}]})");
      }
      // With "conflicts" left empty here, the one conflict in the report can only come from the
      // dedicated check.
      if (seen.call == "reproject" && seen.subject == "gamma.md") {
        // Gamma takes a fact from a's source and volunteers no conflict.
        return refine_chat(R"({"title":"Gamma","article":"The launch moved.","facts":[)"
                           R"({"text":"moved","source_file":"a.md","quote":"the launch moved to the third of May"}],)"
                           R"("conflicts":[]})");
      }
      // Reached by a's re-projection, which therefore takes no fact and ends as an abstention. An
      // unexpected request gets the same answer and shows up in the test's list of calls instead.
      return refine_chat(R"({"facts":[],"conflicts":[]})");
    });
  }

  static std::string article(std::string_view slug, std::string_view file) {
    return testing::refine_article_payload(slug, file);
  }
  static std::string source(std::string_view content) { return testing::refine_source_payload(content); }

  void put(std::string_view key, std::string_view kind, std::string_view members,
           fsl::Epistemic epistemic = fsl::Epistemic::derived) {
    opened_.put_row(key, kind, members, epistemic);
  }

  /// The refine rows on the ledger, as "<key> <kind>".
  std::vector<std::string> refine_rows() {
    // Rows keep the order of the ledger, so a comparison with this list also checks the order of
    // writing. The texts are copied out while the engine lock is held. A row without a kind ends
    // in a bare space.
    std::vector<std::string> out;
    engine_->engine_lock_run([&](core::KlRuntime& runtime) {
      for (const auto& row : runtime.log->rows()) {
        if (!fsl::row_field_text(*row, "_schema").starts_with("refine-")) continue;
        out.push_back(std::string(fsl::row_key(*row)) + " " + fsl::row_field_text(*row, "kind"));
      }
    });
    return out;
  }

  // Declaration order matters: members are built from top to bottom and destroyed in reverse, so
  // the server is there before the client that needs its address and outlasts this fixture's hold
  // on the engine.
  FakeHttpServer server_;
  testing::TestEngine opened_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(RefineLoopback, TheCycleAsksTheServerAndRoutesTheContradictionToTheOwnerOnce) {
  ::testing::internal::CaptureStderr();
  auto report = engine_->refine();
  // Ends the capture before the first assertion, so a failed cycle can print what it logged and
  // stderr is restored even when the test returns early.
  const std::string captured = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report) << report.error().display() << captured;

  // a is re-projected as gamma's neighbour first (it takes nothing), then gamma, whose
  // claim the dedicated check finds contradicted by a's source.
  std::vector<std::string> calls;
  for (const RecordedRequest& request : server_.requests()) {
    const RefineCallSeen seen = refine_call_of(request);
    // The contradiction check has no subject, hence the trailing space in the expected
    // "conflict-check ".
    calls.push_back(seen.call + " " + seen.subject);
    EXPECT_EQ(request.target, "/v1/chat/completions");
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"reproject a.md", "reproject gamma.md", "conflict-check "}));
  const RefineCallSeen check = refine_call_of(server_.requests().back());
  // The number in front of the claim is the index the scripted answer refers to as claim_index.
  EXPECT_NE(check.user.find("  0. The launch is on 1 May"), std::string::npos) << check.user;

  // Both articles carry an authored override, so both are seeds; a was also asked about, but its
  // empty answer keeps it out of the re-projected list.
  EXPECT_EQ(report->seeds, (std::vector<std::string>{"a", "gamma"}));
  EXPECT_EQ(report->reprojected, (std::vector<std::string>{"gamma"}));
  // Fatal, because the next line indexes the first conflict.
  ASSERT_EQ(report->conflicts.size(), 1u);
  EXPECT_TRUE(report->conflicts[0].dedicated);
  const std::string conflict_key = "d2:refine:conflict:gamma:3d7bc073db5c";
  // The sequence shows the two halves of the cycle: a's abstention and its watermark, then gamma's
  // coupling, conflict and watermark, with the coverage row last. The conflict row has no kind, so
  // its entry is the key and a space.
  EXPECT_EQ(refine_rows(),
            (std::vector<std::string>{"d2:refine:abstain:gamma:a abstain", "d2:refine:watermark:a abstain",
                                      "d2:refine:coupled:a:gamma coupled", conflict_key + " ",
                                      "d2:refine:watermark:gamma coupled",
                                      "d2:refine:coverage:d2-s8b-refine-0001 coverage"}));
  engine_->engine_lock_run([&](core::KlRuntime& runtime) {
    fsl::RowView conflict = *fsl::latest_row_by_key(runtime.log->index(), conflict_key);
    // The contradicted claim is the owner's own, and the conflict is routed to the owner.
    EXPECT_EQ(fsl::row_field_text(conflict, "routed_to"), "owner");
    EXPECT_EQ(fsl::row_field_text(conflict, "contradicting_source"), "a.md");
    EXPECT_EQ(fsl::row_field_text(conflict, "worker_provider"), "openai");
    // The re-projected article records the call that made it.
    EXPECT_EQ(runtime.log->index().rows_for_key("d2:article:gamma").size(), 2u);
  });

  // Nothing changed: the second cycle asks nothing and writes nothing.
  const std::size_t requests = server_.request_count();
  // Counts refine rows only, the coverage row among them, so a second coverage row would fail the
  // comparison below too.
  const std::size_t rows = refine_rows().size();
  auto again = engine_->refine();
  ASSERT_TRUE(again) << again.error().display();
  // Both articles got a watermark in the first cycle, the abstaining one included, so neither is
  // asked about again.
  EXPECT_EQ(again->skipped, (std::vector<std::string>{"a", "gamma"}));
  EXPECT_EQ(server_.request_count(), requests);
  EXPECT_EQ(refine_rows().size(), rows);
}

}  // namespace
}  // namespace ovik_kl::engine
