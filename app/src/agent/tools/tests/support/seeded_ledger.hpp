#pragma once
// A real keyless engine on a temp ledger behind the knowledge-layer holder, seeded with a
// small fixture through the engine's own write gate and acts: the person "ana" (a minted
// identity with a handle), a commitment group "g1" she made, her subject record and
// subject article as the follow-up pass writes them, a mail of hers attached to a
// prospect, and the owner's grant to the agent in force.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>

#include "app/src/agent/agent_grant.hpp"
#include "app/src/kl/kl_app.hpp"
#include "app/src/kl/kl_state.hpp"
#include "app/src/secrets/tests/support/memory_secrets.hpp"
#include "kl/engine/tests/support/test_engine.hpp"

namespace zelto::agent::testing {

/// The rows of `seed_person_fixture`, as the tests name them.
inline constexpr std::string_view kSeededPerson = "ana";
inline constexpr std::string_view kSeededMail = "Subject: Deck\n\nI will send the deck.";
/// The subject article's elements, byte for byte as `get_project` must answer them.
inline constexpr std::string_view kSeededPage = R"([{"kind":"paragraph","text":"Ana leads the deck."}])";

/// A holder whose slot holds an engine over a fresh ledger in a temp folder.
struct OpenLedger {
  OpenLedger() {
    kl::KlSeams seams;
    seams.executor = unused_io.get_executor();
    seams.blocking = std::make_shared<ovik_kl::engine::BlockingPool>(1);
    seams.secrets = std::make_shared<secrets::testing::MemorySecrets>();
    app.state = std::make_shared<kl::KlState>(std::nullopt, std::move(seams));
    if (!kl::kl_replace_slot(*app.state, kl::KlSlot::open(opened.engine))) {
      throw std::runtime_error("the holder refused the test engine");
    }
  }
  std::shared_ptr<ovik_kl::engine::Engine> engine() const { return opened.engine; }
  std::uint64_t rows() { return opened.engine->shared_slot(); }

  ovik_kl::engine::testing::TestEngine opened;
  boost::asio::io_context unused_io;
  kl::KlApp app;
};

/// A subject record and its subject article under `slug`, written as the follow-up pass
/// writes them (row kinds "subject-record" and "subject-article"): the served view keeps
/// the record unless it is retired, or it is a project's that is no longer live.
/// `record_extra` is appended to the record's members (",\"retired\":true"). The two
/// row kinds are registered by `seed_person_fixture`, as the pass registers them before
/// its first row.
inline void put_subject(ovik_kl::engine::testing::TestEngine& opened, const std::string& slug, const std::string& label,
                        std::string_view kinds_json, std::string_view page_json, std::string_view record_extra = "") {
  opened.put_row("d2:record:" + slug, "subject-record",
                 R"({"slug":")" + slug + R"(","label":")" + label + R"(","subject_kind":)" + std::string(kinds_json) +
                     R"(,"claims":[],"involves":[],"sources":["mail-1"],"conflicts":[],"input_hash":"h")" +
                     std::string(record_extra) + "}");
  opened.put_row("d2:subject-article:" + slug, "subject-article",
                 R"({"slug":")" + slug + R"(","elements":)" + std::string(page_json) +
                     R"(,"uncovered":[],"basis":"b","worker_provider":"p"})",
                 ovik_kl::core::fsl::Epistemic::observed, 2);
}

/// The person "ana" as a minted identity and one commitment group "g1" she made.
inline void put_person_rows(ovik_kl::engine::testing::TestEngine& opened) {
  opened.put_row("d2:identity:ana", "identity-marker",
                 R"({"slug":"ana","label":"Ana Lima","kind":"identity","entity_kind":"person","status":"core",)"
                 R"("contains":[],"cited_ref":"mail-1","cited_quote":"q","cited_span":[0,1],"refs":[],)"
                 R"("worker_provider":"p","handles":["ana@lima.io"],"aliases":[]})");
  opened.put_row("d2:claim:1", "entity-claim",
                 R"({"subject_slug":"ana","subject_label":"Ana","holder":"","predicate_kind":"commits-to",)"
                 R"("attributes":{"row":"g1"},"settledness":"proposed","value":"send the deck","cited_ref":"mail-1",)"
                 R"("cited_quote":"q","cited_span":[0,1],"realm":"work","worker_provider":"p",)"
                 R"("attribution":"first-party","confidence":1,"terms":[]})",
                 ovik_kl::core::fsl::Epistemic::inferred, 6);
}

/// A mail of hers, attached by the owner, and the owner's grant to the agent in force.
inline void attach_mail_and_grant(ovik_kl::engine::testing::TestEngine& opened) {
  auto prospect = opened.engine->act(ovik_kl::engine::Act("create-prospect").text("name", "Ana"), "owner");
  if (!prospect) throw std::runtime_error("create-prospect: " + prospect.error().display());
  auto attached = opened.engine->act(ovik_kl::engine::Act("attach-artifact")
                                         .text("prospect_ref", std::string(prospect->answer.at("created").as_string()))
                                         .text("raw_content", std::string(kSeededMail)),
                                     "owner");
  if (!attached) throw std::runtime_error("attach-artifact: " + attached.error().display());
  if (!ensure_agent_grant(*opened.engine)) throw std::runtime_error("the agent's grant was not recorded");
}

inline void seed_person_fixture(OpenLedger& ledger) {
  auto& opened = ledger.opened;
  opened.register_schemas({"SUBJECT_RECORD_V1", "SUBJECT_ARTICLE_V2"});
  put_person_rows(opened);
  put_subject(opened, "ana", "Ana Lima", R"(["person"])", kSeededPage);
  attach_mail_and_grant(opened);
}

/// The id of the one mail the fixture attached, as the served view names it.
inline std::string seeded_mail_id(ovik_kl::engine::Engine& engine) {
  auto view = engine.view();
  if (!view) throw std::runtime_error("view: " + view.error().display());
  for (const auto& prospect : view->view.prospects) {
    for (const auto& artifact : prospect.artifacts) return artifact.id;
  }
  throw std::runtime_error("the fixture's mail is not in the view");
}

}  // namespace zelto::agent::testing
