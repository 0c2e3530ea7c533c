// The engine operations only the command-line tool calls: the rewrite's clearing rows
// and door kick, the eject cartridge of the open ledger, and the recognition read with
// its guards and thread rule. Real engines on temp ledgers; rows through the real gate.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/d2/claims/prompts.hpp"
#include "kl/d2/claims/subject_article_rows.hpp"
#include "kl/d2/follow_up/identity_pass.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/engine/page_clear.hpp"
#include "kl/engine/tests/support/io_thread.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/js/stringify.hpp"
#include "kl/runtime/runtime.hpp"

namespace ovik_kl::engine {
namespace {

using testing::on_io_thread;

namespace asio = boost::asio;
namespace fsl = core::fsl;
namespace json = boost::json;
using zelto::testing::FakeHttpServer;
using zelto::testing::RecordedRequest;
using zelto::testing::ScriptedAnswer;

// Runs the engine's stop coroutine on an io_context of its own. run() returns once that context
// has no work left, so the detached coroutine has ended by the time the caller goes on and checks
// for the Stopped refusal.
void tool_ops_stop(Engine& engine) {
  asio::io_context io;
  asio::co_spawn(io, engine.stop(), asio::detached);
  io.run();
}

// A second engine over the same folder, booted read-only the way a process opens a
// ledger another one holds.
std::shared_ptr<Engine> tool_ops_read_only_twin(testing::TestEngine& opened,
                                                std::shared_ptr<ai::ModelClient> model = nullptr) {
  core::BootOptions options;
  // The same instant as the default clock of TestEngineOptions, so both engines over the folder
  // agree on the time.
  options.clock = [] { return js::EpochMs{1705312800000}; };
  options.model = model;
  // The last argument asks for the read-only boot. The first engine still holds the ledger lock,
  // so the twin makes no attempt to acquire it.
  auto runtime = core::boot(opened.dir.path().string(), options, true);
  if (!runtime) throw std::runtime_error("read-only boot: " + runtime.error().display());
  // No lock is handed over, yet the lock's path is: the ReadOnly refusal carries that path, and
  // the tests compare it.
  return Engine::create(std::move(*runtime), std::nullopt, opened.dir.file("log.jsonl.lock"), std::move(model));
}

// Gathers the rows under one key in log order, so back() is the newest and size() counts every
// write to the key, not just the current state. The vector lives outside the lambda because
// callers read it after the engine lock is released.
std::vector<fsl::SharedRow> tool_ops_rows_under(Engine& engine, std::string_view key) {
  std::vector<fsl::SharedRow> rows;
  engine.engine_lock_run([&](core::KlRuntime& runtime) {
    for (const fsl::SharedRow& row : runtime.log->rows()) {
      if (fsl::row_key(*row) == key) rows.push_back(row);
    }
  });
  return rows;
}

// Counts the rows of every kind and key, so an equal count before and after a call shows that
// nothing at all was appended, not merely nothing under one key.
std::size_t tool_ops_row_count(Engine& engine) {
  std::size_t count = 0;
  engine.engine_lock_run([&](core::KlRuntime& runtime) { count = runtime.log->rows().size(); });
  return count;
}

// The row's own members (no system field) as their JSON text, in their order.
std::string tool_ops_payload_text(const fsl::StoredRow& row) {
  json::object payload;
  // Members whose names start with an underscore, such as _version, belong to the stored row and
  // not to its payload. Left in, they would make the text differ from what empty_article_payload
  // builds.
  for (js::MemberView member : row) {
    if (!member.key().starts_with("_")) payload.emplace(member.key(), member.value().to_json());
  }
  return js::js_stringify(json::value(std::move(payload)));
}

// Fixture for rewrite on a writable, keyed engine with the d2 surface. Each test lays down article
// rows through the gate, calls rewrite, and then checks the per-slug answers, the rows under the
// article's key and the door's state.
class EngineRewrite : public ::testing::Test {
 protected:
  // Both article versions are registered, since the tests write standing articles of version 1 as
  // well as version 2.
  EngineRewrite() { opened_.register_schemas({"SUBJECT_ARTICLE_V1", "SUBJECT_ARTICLE_V2"}); }

  void article(std::string_view slug, std::string_view extra = R"(,"worker_provider":"openai/gpt")",
               std::uint64_t version = 2) {
    // The extra text is spliced in directly after the basis member, so it must be empty or begin
    // with a comma. It also replaces the default provider: passing
    // ,"worker_provider":"p","retired":true ends the object with
    // "basis":"old","worker_provider":"p","retired":true and no trace of openai/gpt.
    opened_.put_row(d2::subject_article_key(slug), "subject-article",
                    fmt::format(R"({{"slug":"{}","elements":[{{"text":"One."}},{{"text":"Two."}}],"uncovered":["u"],)"
                                R"("basis":"old"{}}})",
                                slug, extra),
                    fsl::Epistemic::derived, version);
  }

  bool kicked() const { return opened_.door->state().rewrite_requested; }

  // The client gets rewrite past its Keyless guard, and throws if rewrite itself were to call the
  // model.
  testing::TestEngine opened_{testing::TestEngineOptions().with_model(std::make_shared<testing::UncalledClient>())};
  // Must stay declared below opened_, because members are initialised in declaration order and
  // this one dereferences the engine opened_ has created.
  Engine& engine_ = *opened_.engine;
};

// An empty request still goes through the guards: the keyless engine refuses it, while the keyed
// one answers with an empty list.
TEST_F(EngineRewrite, NoPagesRunsTheGuardsAloneAndWritesNothing) {
  testing::TestEngine keyless;
  auto refused = keyless.engine->rewrite({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EngineError{EngineError::Keyless{}});

  // Taken after the fixture has registered its schemas, so their rows are part of the baseline and
  // only a row written by rewrite could change the count.
  const std::size_t rows = tool_ops_row_count(engine_);
  auto pages = engine_.rewrite({});
  ASSERT_TRUE(pages.has_value()) << pages.error().display();
  EXPECT_TRUE(pages->empty());
  EXPECT_EQ(tool_ops_row_count(engine_), rows);
  EXPECT_FALSE(kicked());
}

TEST_F(EngineRewrite, ASlugAskedTwiceIsClearedOnceWithAForcedEmptyArticleAndTheDoorIsKicked) {
  article("a");
  const std::vector<std::string> slugs{"a", "a"};
  auto pages = engine_.rewrite(slugs);
  ASSERT_TRUE(pages.has_value()) << pages.error().display();
  // One answer for two mentions of the slug: the slug, no message, and true for cleared.
  EXPECT_EQ(*pages, (std::vector<PageClear>{{"a", std::nullopt, true}}));
  EXPECT_TRUE(kicked());

  const std::vector<fsl::SharedRow> rows = tool_ops_rows_under(engine_, "d2:subject-article:a");
  // The standing article plus one clearing row; clearing the repeated slug twice would give three.
  ASSERT_EQ(rows.size(), 2u);
  const fsl::StoredRow& clearing = *rows.back();
  EXPECT_EQ(fsl::row_intent_id(clearing), "d2-subject-article-clear-a");
  EXPECT_EQ(fsl::row_epistemic(clearing), fsl::Epistemic::derived);
  EXPECT_EQ(fsl::row_version(clearing), 2u);
  EXPECT_EQ(tool_ops_payload_text(clearing),
            js::js_stringify(json::value(d2::empty_article_payload("a", "openai/gpt"))));
  // The comparison above takes its expected text from the payload builder, so this one pins the
  // literal shape as well: the member order and the two emptied lists.
  EXPECT_TRUE(tool_ops_payload_text(clearing).starts_with(R"({"slug":"a","elements":[],"uncovered":[],"basis":)"));

  // Forced: the same clearing again is written although the key's newest row matches.
  auto again = engine_.rewrite(slugs);
  // Article, first clearing, second clearing. The emptied article still counts as standing,
  // otherwise the second request would be answered with a message and no row.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(tool_ops_rows_under(engine_, "d2:subject-article:a").size(), 3u);
}

TEST_F(EngineRewrite, OnlyAStandingArticleIsClearedAndEachSlugAnswersInRequestOrder) {
  article("retired", R"(,"worker_provider":"p","retired":true)");
  article("not-retired", R"(,"worker_provider":"p","retired":false)");
  article("first-version", R"(,"worker_provider":"p1")", 1);
  // Counted before the call, so that the later comparison shows the refused slug gained no row.
  const std::size_t retired_rows = tool_ops_rows_under(engine_, "d2:subject-article:retired").size();

  const std::vector<std::string> slugs{"missing", "retired", "not-retired", "first-version"};
  auto pages = engine_.rewrite(slugs);
  ASSERT_TRUE(pages.has_value()) << pages.error().display();
  // The answers mix cleared and uncleared slugs in the order asked. A missing article and a
  // retired one get the same wording, and neither keeps the slugs after it from being cleared.
  EXPECT_EQ(*pages, (std::vector<PageClear>{{"missing", "'missing' has no standing article to clear.", false},
                                            {"retired", "'retired' has no standing article to clear.", false},
                                            {"not-retired", std::nullopt, true},
                                            {"first-version", std::nullopt, true}}));
  EXPECT_EQ(tool_ops_rows_under(engine_, "d2:subject-article:retired").size(), retired_rows);
  const std::vector<fsl::SharedRow> first = tool_ops_rows_under(engine_, "d2:subject-article:first-version");
  ASSERT_EQ(first.size(), 2u);
  // The clearing row keeps the version of the article it replaces: a version 1 article is cleared
  // at version 1, although version 2 of the kind is registered too.
  EXPECT_EQ(fsl::row_version(*first.back()), 1u);
  EXPECT_EQ(fsl::row_field_text(*first.back(), "worker_provider"), "p1");
  EXPECT_TRUE(kicked());
}

// Two slugs are answered but no row is cleared, so the kick depends on a clearing and not on a
// non-empty request.
TEST_F(EngineRewrite, NothingClearedLeavesTheDoorAlone) {
  article("retired", R"(,"worker_provider":"p","retired":true)");
  const std::vector<std::string> slugs{"retired", "missing"};
  auto pages = engine_.rewrite(slugs);
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(pages->size(), 2u);
  EXPECT_FALSE(kicked());
}

TEST_F(EngineRewrite, AGateRefusalStopsAtOnceAndTheEarlierClearingStays) {
  // A later version of the kind that needs a field the clearing row does not carry.
  core::schemas::SchemaDefinition stricter = d2::schema_definition_of("SUBJECT_ARTICLE_V2");
  stricter.version = 3;
  stricter.fields.push_back(
      json::object{{"name", "extra"}, {"kind", "string"}, {"required", true}, {"description", ""}});
  // The new version goes in under the engine lock, and before article b, which is written as a
  // version 3 row.
  engine_.engine_lock_run([&](core::KlRuntime& runtime) { ASSERT_TRUE(d2::write_row(runtime, stricter, "test-reg")); });
  article("a");
  // This article carries the extra field and so passes the gate at version 3. Its clearing row
  // takes over version 3 but has no extra field, which is what makes the gate refuse it.
  article("b", R"(,"worker_provider":"p","extra":"x")", 3);

  const std::vector<std::string> slugs{"a", "b", "c"};
  auto refused = engine_.rewrite(slugs);
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(std::holds_alternative<EngineError::Fault>(refused.error().error));
  EXPECT_TRUE(refused.error().display().starts_with("FSL write rejected: ")) << refused.error().display();
  // Article a has its original and its clearing row: the refusal at b does not undo what was
  // already written. Article b keeps only its original row.
  EXPECT_EQ(tool_ops_rows_under(engine_, "d2:subject-article:a").size(), 2u);
  EXPECT_EQ(tool_ops_rows_under(engine_, "d2:subject-article:b").size(), 1u);
}

TEST_F(EngineRewrite, ReadOnlyAndStoppedEnginesRefuseFirst) {
  // The twin gets a model so that its refusal cannot be the Keyless one. The empty request shows
  // that the guard also answers when there is nothing to clear.
  auto twin = tool_ops_read_only_twin(opened_, std::make_shared<testing::UncalledClient>());
  auto read_only = twin->rewrite({});
  ASSERT_FALSE(read_only.has_value());
  EXPECT_EQ(read_only.error(), EngineError{EngineError::ReadOnly{opened_.dir.file("log.jsonl.lock")}});

  // The article is written before the stop, so the slug would be clearable and the refusal can
  // only come from the engine's state.
  article("a");
  tool_ops_stop(engine_);
  const std::vector<std::string> slugs{"a"};
  auto stopped = engine_.rewrite(slugs);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), EngineError{EngineError::Stopped{}});
}

TEST(PageClearing, OnlyARetiredFlagThatIsTheBooleanTrueTakesTheArticleDown) {
  // The article kinds store `retired` as a boolean; a row read back with another value
  // still stands.
  const std::vector<std::pair<std::string, bool>> cases{
      {R"({"retired":true})", false}, {R"({"retired":"true"})", true}, {R"({"retired":1})", true},
      {R"({"retired":false})", true}, {R"({"retired":null})", true},   {"{}", true}};
  for (const auto& [members, stands] : cases) {
    auto parsed = js::parse_json(members);
    ASSERT_TRUE(parsed && parsed->is_object());
    // The row is built straight from the parsed members, without a ledger or the gate, so the
    // check sees each value exactly as the case spells it.
    EXPECT_EQ(page_article_stands(*fsl::make_stored_row(parsed->as_object())), stands) << members;
  }
}

TEST(PageClearing, TheVersionAndProviderOfTheStandingRowCarryOver) {
  struct Case {
    std::string members;
    std::uint64_t version;
    std::string provider;
  };
  // A numeric version is cut to a whole number (0.5 gives 0) and a numeric text is read as its
  // number ("4" gives 4). A missing, null, negative or unreadable version falls back to 1. The
  // provider is turned into text, so 7 becomes "7", and null or missing becomes empty.
  const std::vector<Case> cases{
      {R"({"_version":3,"worker_provider":"openai/gpt"})", 3, "openai/gpt"},
      {R"({"worker_provider":7})", 1, "7"},
      {R"({"_version":null,"worker_provider":null})", 1, ""},
      {R"({"_version":-1})", 1, ""},
      {R"({"_version":"x"})", 1, ""},
      {R"({"_version":0.5})", 0, ""},
      {R"({"_version":"4"})", 4, ""},
  };
  for (const Case& c : cases) {
    auto members = js::parse_json(c.members);
    ASSERT_TRUE(members && members->is_object());
    const fsl::SharedRow standing = fsl::make_stored_row(members->as_object());
    const d2::SubjectArticleWrite write = page_clearing_write(*standing, "ana");
    EXPECT_EQ(write.version, c.version) << c.members;
    EXPECT_EQ(write.intent_id, "d2-subject-article-clear-ana");
    EXPECT_EQ(js::js_stringify(json::value(write.payload)),
              js::js_stringify(json::value(d2::empty_article_payload("ana", c.provider))))
        << c.members;
  }
}

TEST(EngineEject, TheCartridgeIsTheWholeLedgersAndAReadOnlyEngineEjectsToo) {
  testing::TestEngine opened;  // keyless: eject needs no model
  opened.register_schemas({"ARTIFACT_V1"});
  opened.put_row("d2:artifact:Mail 7", "artifact", R"({"prospect_ref":"d2:prospect:p","raw_content":"Hello"})");
  // A second row under the same key: the cartridge has to show the newer content, "Hello again".
  opened.put_row("d2:artifact:Mail 7", "artifact", R"({"prospect_ref":"d2:prospect:p","raw_content":"Hello again"})");

  auto files = opened.engine->eject();
  ASSERT_TRUE(files.has_value()) << files.error().display();
  CartridgeFiles expected;
  // The expected files come from the same builder over all rows of the log, which shows that eject
  // leaves nothing out. The literal checks below cover what the builder itself makes of them.
  opened.engine->engine_lock_run([&](core::KlRuntime& runtime) { expected = build_cartridge(runtime.log->rows()); });
  EXPECT_EQ(*files, expected);
  ASSERT_GE(files->size(), 2u);
  // The content file lies in a folder named for the row's kind, and its name is the key with
  // colons and spaces turned into dashes: d2:artifact:Mail 7 becomes d2-artifact-Mail-7.txt.
  EXPECT_EQ(files->front(),
            (std::pair<std::string, std::string>{"content/artifact/d2-artifact-Mail-7.txt", "Hello again"}));
  EXPECT_EQ(files->back().first, "manifest.json");

  // The twin boots from the folder after the rows were written, so equal files also show that it
  // read the same ledger back from disk.
  auto twin = tool_ops_read_only_twin(opened);
  auto from_twin = twin->eject();
  ASSERT_TRUE(from_twin.has_value()) << from_twin.error().display();
  EXPECT_EQ(*from_twin, expected);

  tool_ops_stop(*opened.engine);
  auto stopped = opened.engine->eject();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().display(), "the engine is stopped");
}


/// An engine keyed with a loopback model server through the real OpenAI-compatible
/// client; the server answers the read's identity and claims stages with nothing found.
class EngineRecognize : public ::testing::Test {
 protected:
  EngineRecognize() {
    // The identity answer is the default, also for a request whose texts cannot be taken out; only
    // the claims system text switches to the claims shape. Each stage thus gets a well-formed
    // answer that holds nothing.
    server_.set_responder([](const RecordedRequest& request) -> std::optional<ScriptedAnswer> {
      std::optional<ai::testing::ChatTexts> texts = ai::testing::chat_texts(request);
      std::string_view content = R"({"markers":[],"merges":[]})";
      if (texts && texts->system == d2::claims_system_text()) content = R"({"claims":[]})";
      return ScriptedAnswer{200, {{"Content-Type", "application/json"}}, ai::testing::chat_answer(content)};
    });
    opened_.register_schemas({"PROSPECT_V1", "ARTIFACT_V1", "ARTIFACT_ENVELOPE_V2", "FORM_RECOGNITION_V1"});
  }

  void form(std::string_view key) {
    // The members are the same for every key, so a test varies the key alone. The cited span runs
    // from 0 to 4, the length of the quoted "Ilse".
    opened_.put_row(key, "form-recognition",
                    R"({"artifact_ref":"d2:artifact:m0","prospect_ref":"d2:prospect:p1","form":"Ilse",)"
                    R"("cited_quote":"Ilse","cited_span":[0,4],"realm":"core","worker_provider":"p"})",
                    fsl::Epistemic::derived);
  }

  // Engine::recognize starts a private runtime and ends the process when called on an async
  // thread, so it runs on a blocking pool's thread here. get() waits for the result, and rethrows
  // an exception from the call, before the pool goes out of scope.
  std::expected<Recognition, EngineError> recognize_on_pool(Engine& engine) {
    BlockingPool pool(1);
    return asio::post(pool.executor(), asio::use_future([&] { return engine.recognize(); })).get();
  }

  std::vector<std::string> pending() {
    std::vector<std::string> refs;
    opened_.engine->engine_lock_run([&](core::KlRuntime& runtime) { refs = d2::pending_read_refs(runtime); });
    return refs;
  }

  // Declared before opened_, whose model client is built from this server's address. Destruction
  // runs the other way round, so the engine is gone before the server it talks to.
  FakeHttpServer server_;
  testing::TestEngine opened_{
      testing::TestEngineOptions().with_model(ai::testing::loopback_openai_client(server_.url("")))};
};

TEST_F(EngineRecognize, WithNoPendingMailItCountsTheFormKeysAndAsksTheModelNothing) {
  form("d2:form-recognition:a");
  form("d2:form-recognition:b");
  // The first key again: three rows but two distinct keys, hence the 2 in the expected result.
  form("d2:form-recognition:a");
  auto read = recognize_on_pool(*opened_.engine);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, (Recognition{0, 2}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(EngineRecognize, ThePendingMailIsReadAndHandedToTheIdentityPass) {
  opened_.put_row("d2:prospect:p1", "prospect", R"({"name":"Mara Quell","handles":["me@acme.com"]})");
  const std::string ref = "d2:artifact:m1";
  opened_.put_row(ref, "artifact",
                  js::js_stringify(json::object{
                      {"prospect_ref", "d2:prospect:p1"},
                      {"raw_content", "From: Ilse Varga <ilse@brindle.io>\nTo: Mara Quell <me@acme.com>\n"
                                      "Subject: Hello\nDate: Mon, 15 Jan 2024 08:00:00 +0000\n\n"
                                      "Thanks for lunch.\n"}}));
  // Written as version 2, the envelope version the fixture registers.
  opened_.put_row(d2::envelope_key(ref), "artifact-envelope",
                  js::js_stringify(json::object{
                      {"artifact_ref", ref}, {"sent_at", "2024-01-15T08:00:00.000Z"}, {"thread_key", "lunch"}}),
                  fsl::Epistemic::observed, 2);
  // Makes sure the mail really is pending beforehand; without this, the empty list at the end
  // would prove nothing about the read.
  ASSERT_EQ(pending(), (std::vector<std::string>{ref}));

  auto read = recognize_on_pool(*opened_.engine);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // The server's answers hold no markers, so this one identity does not come from the model's
  // reply.
  EXPECT_EQ(read->identities, 1u);
  EXPECT_FALSE(server_.requests().empty());
  EXPECT_TRUE(pending().empty());
}

// Each engine fails one guard fewer than the one before: the first is read-only, stopped and
// keyless, the second stopped and keyless, the third only keyless. The error returned therefore
// shows which guard is checked first.
TEST_F(EngineRecognize, ReadOnlyStoppedAndKeylessAreRefusedInThatOrder) {
  testing::TestEngine keyless;
  auto read_only = tool_ops_read_only_twin(keyless);
  tool_ops_stop(*read_only);
  auto first = recognize_on_pool(*read_only);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), EngineError{EngineError::ReadOnly{keyless.dir.file("log.jsonl.lock")}});

  tool_ops_stop(*keyless.engine);
  auto second = recognize_on_pool(*keyless.engine);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), EngineError{EngineError::Stopped{}});

  testing::TestEngine fresh;
  auto third = recognize_on_pool(*fresh.engine);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), EngineError{EngineError::Keyless{}});
  // None of the three engines has a model client, and the fixture's own engine is not asked to
  // read, so its server must have seen no request.
  EXPECT_TRUE(server_.requests().empty());
}

using EngineRecognizeDeathTest = EngineRecognize;

TEST_F(EngineRecognizeDeathTest, CalledOnAnAsyncThreadItStopsTheProcessNamingTheOperation) {
  // The threadsafe style runs the test binary anew for the death check instead of carrying on from
  // a bare fork, which matters because this test involves threads besides the main one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call is made in the child process, and the text is matched against what that child writes
  // to its error output before it dies.
  EXPECT_DEATH(on_io_thread([&] { (void)opened_.engine->recognize(); }),
               "ovik-kl: Engine::recognize starts a private runtime");
}

}  // namespace
}  // namespace ovik_kl::engine
