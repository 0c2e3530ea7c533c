// The read tools answer from the engine's held view, which is built once per ledger
// position: their answers must be those of a projection built afresh for the call, after
// another writer's rows and after the calling agent's own write alike.

#include "app/src/agent/tools/agent_tools.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/src/agent/tools/tests/support/seeded_ledger.hpp"
#include "app/src/agent/tools/tests/support/tool_call_harness.hpp"
#include "app/src/kl/page_records.hpp"
#include "kl/engine/engine.hpp"

namespace zelto::agent {
namespace {

namespace d2 = ovik_kl::d2;
namespace kl_engine = ovik_kl::engine;
using testing::OpenLedger;
using testing::ToolCallHarness;

/// The knowledge layer read as a projection made for each call: the view built from the
/// live runtime under the engine lock, the search and the source over a view built for
/// them. Writes go to the engine itself.
class FreshProjection final : public AgentEngine {
 public:
  explicit FreshProjection(std::shared_ptr<kl_engine::Engine> engine) : engine_(std::move(engine)) {}

  std::expected<std::shared_ptr<const d2::EngineView>, kl_engine::EngineError> view() override {
    auto view = engine_->view_in_place(d2::ServedParts::all());
    if (!view) return std::unexpected(std::move(view.error()));
    return std::make_shared<const d2::EngineView>(std::move(*view));
  }
  std::expected<d2::SearchResult, kl_engine::EngineError> search(std::string_view query,
                                                                 std::optional<std::uint64_t> limit) override {
    std::optional<std::expected<d2::SearchResult, kl_engine::EngineError>> found;
    engine_->engine_lock_run(
        [&](ovik_kl::core::KlRuntime& runtime) { found.emplace(d2::served_search(runtime, query, limit)); });
    return std::move(*found);
  }
  std::expected<d2::ArtifactSource, kl_engine::EngineError> source(std::string_view artifact_ref) override {
    std::optional<std::expected<d2::ArtifactSource, kl_engine::EngineError>> found;
    engine_->engine_lock_run(
        [&](ovik_kl::core::KlRuntime& runtime) { found.emplace(d2::served_source(runtime, artifact_ref)); });
    return std::move(*found);
  }
  std::expected<kl_engine::ActResult, kl_engine::EngineError> act_as_agent(
      const kl_engine::Act& act, std::string_view requester, const ovik_kl::core::AgentInfo& agent) override {
    return engine_->act_as_agent(act, requester, agent);
  }

 private:
  std::shared_ptr<kl_engine::Engine> engine_;
};

struct ReadCall {
  std::string tool;
  std::string arguments;
};

class HeldViewTools : public ::testing::Test {
 protected:
  HeldViewTools() { testing::seed_person_fixture(ledger); }

  std::string line(ToolCallHarness& harness, const std::string& tool, const std::string& arguments) {
    harness.advance(std::chrono::seconds(2));
    return testing::outcome_line(harness.call(tool, arguments));
  }

  /// Every read of the table, one line each, then the page's view text.
  std::string answers(ToolCallHarness& harness, const std::vector<ReadCall>& reads, bool held) {
    std::string out;
    for (const ReadCall& read : reads) out += read.tool + " " + line(harness, read.tool, read.arguments) + "\n";
    auto view = held ? ledger.engine()->view() : ledger.engine()->view_in_place(d2::ServedParts::all());
    if (!view) return out + "view: " + view.error().display();
    return out + "page " + kl::kl_view_text(*view);
  }

  std::string attach_mail(std::string_view text) {
    auto prospect = ledger.engine()->act(kl_engine::Act("create-prospect").text("name", "Bo"), "owner");
    if (!prospect) return "create-prospect: " + prospect.error().display();
    auto attached = ledger.engine()->act(
        kl_engine::Act("attach-artifact")
            .text("prospect_ref", std::string(prospect->answer.at("created").as_string()))
            .text("raw_content", std::string(text)),
        "owner");
    if (!attached) return "attach-artifact: " + attached.error().display();
    return std::string(attached->answer.at("created").as_string());
  }

  OpenLedger ledger;
  ToolCallHarness held{nullptr, ledger.app};
  ToolCallHarness fresh{std::make_shared<FreshProjection>(ledger.engine()), ledger.app};
};

TEST_F(HeldViewTools, ReadsAfterAppendsAnswerAsAFreshProjectionDoes) {
  const std::string first_mail = testing::seeded_mail_id(*ledger.engine());
  std::vector<ReadCall> reads{{"list_projects", R"({"include_proposed":true})"},
                              {"get_project", R"({"slug":"ana"})"},
                              {"get_project", R"({"slug":"apollo"})"},
                              {"list_commitments", "{}"},
                              {"find_contact", R"({"query":"ana"})"},
                              {"search", R"({"query":"deck"})"},
                              {"search", R"({"query":"kickoff"})"},
                              {"get_source", R"({"ref":")" + first_mail + R"("})"}};

  // The first view, then another writer's rows: a project and a second mail.
  std::string held_answers = answers(held, reads, true);
  std::string fresh_answers = answers(fresh, reads, false);
  ASSERT_TRUE(ledger.engine()->act(kl_engine::Act("track-project").text("label", "Apollo"), "owner"));
  const std::string second_mail = attach_mail("Apollo kickoff notes: Bo sends the deck.");
  reads.push_back({"get_source", R"({"ref":")" + second_mail + R"("})"});
  held_answers += answers(held, reads, true);
  fresh_answers += answers(fresh, reads, false);

  // The agent's own writes, each read at once by the same agent over the held view.
  const std::string fact =
      line(held, "record_fact", R"({"subject":"ana","name":"owns-and-decides","value":"the Apollo deck"})");
  const std::string own_read = line(held, "get_project", R"({"slug":"ana"})");
  EXPECT_NE(own_read.find("the Apollo deck"), std::string::npos) << fact << "\n" << own_read;
  held_answers += own_read + "\n";
  fresh_answers += line(fresh, "get_project", R"({"slug":"ana"})") + "\n";
  EXPECT_EQ(line(held, "track_project", R"({"label":"Borealis"})"), R"(ok {"slug":"borealis"})");
  held_answers += answers(held, reads, true);
  fresh_answers += answers(fresh, reads, false);

  EXPECT_EQ(held_answers, fresh_answers);
  EXPECT_NE(held_answers.find("\"slug\":\"borealis\""), std::string::npos) << held_answers;
}

}  // namespace
}  // namespace zelto::agent
