/*
 * Follows an engine error through its conversion to a KlError, then to the JSON record the page
 * receives and to the MCP code chosen from its kind. The engine cases and the fixed holder records
 * are compared as complete JSON text, so key order and wording both count. The per-kind tests
 * depend on the declaration order of the kinds, which they reach by casting an index. The last
 * test gets its error from a real engine over a read-only ledger instead of building one by hand.
 */
#include "app/src/kl/kl_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/engine.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::kl {
namespace {

namespace engine = ovik_kl::engine;

// Compact text in written key order, so one string comparison covers keys, values and their order.
std::string json_text(const KlError& error) { return ovik_kl::js::compact_json_text(kl_error_json(error)); }

// One engine error with the full record and the code expected for it.
struct EngineCase {
  engine::EngineError error;
  std::string_view json;
  // These are the JSON-RPC codes: -32602 means invalid params and -32603 an internal error. Here a
  // read-only or stopped engine and a fault get -32603, and the refusals of a particular call get
  // -32602.
  std::int32_t code;
};

TEST(KlError, EveryEngineErrorConvertsWithItsDisplayTextAsMessage) {
  // The kind is not always the engine's name for the error: SurfaceDetached becomes `not-attached`
  // and InvalidArgument becomes `malformed`. Empty texts are kept, so a `query` of "" still writes
  // `value` and reads "query: '' cannot be used". Denial reasons are written with hyphens, as in
  // `not-owner`.
  const std::vector<EngineCase> cases = {
      {engine::EngineError::ReadOnly{"/k/log.jsonl.lock"},
       R"({"kind":"read-only","message":"the knowledge layer is open read-only: writes go through the process that holds /k/log.jsonl.lock","lock_path":"/k/log.jsonl.lock"})",
       -32603},
      {engine::EngineError::Stopped{}, R"({"kind":"stopped","message":"the engine is stopped"})", -32603},
      {engine::EngineError::Keyless{},
       R"({"kind":"keyless","message":"this call needs a model and the engine is keyless"})", -32602},
      {engine::EngineError::SurfaceDetached{},
       R"({"kind":"not-attached","message":"the d2 surface is not attached to this runtime"})", -32602},
      {engine::EngineError::Denied{"not yours", "int-1", engine::DenialReason::not_owner},
       R"({"kind":"denied","message":"not yours","reason":"not-owner","intent_id":"int-1"})", -32602},
      {engine::EngineError::Denied{"", "int-0", engine::DenialReason::default_deny_absent_actor},
       R"({"kind":"denied","message":"","reason":"default-deny-absent-actor","intent_id":"int-0"})", -32602},
      {engine::EngineError::Rejected{"refused", "int-2"},
       R"({"kind":"rejected","message":"refused","intent_id":"int-2"})", -32602},
      {engine::EngineError::InvalidArgument{"query", ""},
       R"({"kind":"malformed","message":"query: '' cannot be used","field":"query","value":""})", -32602},
      {engine::EngineError::NoSubject{"ann"}, R"({"kind":"unknown-subject","message":"no subject 'ann'","slug":"ann"})",
       -32602},
      {engine::EngineError::NoArtifact{"a:1"},
       R"({"kind":"unknown-artifact","message":"no artifact 'a:1'","id":"a:1"})", -32602},
      {engine::EngineError::Fault{"disk full"}, R"({"kind":"fault","message":"disk full"})", -32603},
  };
  for (const EngineCase& c : cases) {
    // Taken before the conversion, which consumes its argument. The error is copied for the same
    // reason: the case is const and cannot be moved from.
    const std::string display = c.error.display();
    engine::EngineError moved = c.error;
    const KlError error = kl_error_from_engine(std::move(moved));
    EXPECT_EQ(json_text(error), c.json) << display;
    EXPECT_EQ(error.message(), display);
    EXPECT_EQ(kl_error_mcp_code(error.kind()), c.code) << display;
  }
}

// A task that did not finish shares the kind `fault` with an engine fault, and only the start of
// its message tells them apart.
TEST(KlError, TheHolderAndTaskRecordsHaveTheirFixedTexts) {
  EXPECT_EQ(json_text(KlError::starting()), R"({"kind":"starting","message":"the knowledge layer is still opening"})");
  EXPECT_EQ(json_text(KlError::did_not_open(std::string(kKlNobodySignedInMessage))),
            R"({"kind":"did-not-open","message":"Nobody is signed in."})");
  EXPECT_EQ(json_text(KlError::task_did_not_finish("the task was cancelled")),
            R"({"kind":"fault","message":"the knowledge layer call did not finish: the task was cancelled"})");
  EXPECT_EQ(kl_error_mcp_code(KlErrorKind::starting), -32603);
  EXPECT_EQ(kl_error_mcp_code(KlErrorKind::did_not_open), -32603);
}

// JSON text has to be valid UTF-8, while a file path may hold any bytes. The byte FF never occurs
// in UTF-8 and becomes EF BF BD, the replacement character U+FFFD. The message must carry the same
// replaced path as the field, or the two would disagree.
TEST(KlError, ALockPathThatIsNotUtf8IsWrittenWithReplacementCharactersInPathAndMessage) {
  const KlError error = kl_error_from_engine(engine::EngineError::ReadOnly{"/k/\xFF/log.jsonl.lock"});
  const auto& read_only = std::get<KlError::ReadOnly>(error.error);
  EXPECT_EQ(read_only.lock_path, "/k/\xEF\xBF\xBD/log.jsonl.lock");
  EXPECT_TRUE(read_only.message.ends_with(read_only.lock_path));
}

// The names are looked up by casting the index, so moving or inserting a kind fails here. The next
// test relies on the same order.
TEST(KlError, KindsKeepTheirDeclarationOrderAndNames) {
  const std::vector<std::string_view> names = {"starting",  "did-not-open",    "read-only",        "stopped",
                                               "keyless",   "not-attached",    "denied",           "rejected",
                                               "malformed", "unknown-subject", "unknown-artifact", "fault"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(kl_error_kind_name(static_cast<KlErrorKind>(i)), names[i]);
  }
}

TEST(KlError, EveryKindWritesKindThenMessageThenOnlyItsOwnFields) {
  struct Case {
    KlError error;
    std::vector<std::string> keys;
  };
  // Listed in declaration order, so index i stands for the kind, its case and its code alike.
  const std::vector<Case> cases = {
      {KlError{KlError::Starting{"m"}}, {"kind", "message"}},
      {KlError{KlError::DidNotOpen{"m"}}, {"kind", "message"}},
      {KlError{KlError::ReadOnly{"m", "/l"}}, {"kind", "message", "lock_path"}},
      {KlError{KlError::Stopped{"m"}}, {"kind", "message"}},
      {KlError{KlError::Keyless{"m"}}, {"kind", "message"}},
      {KlError{KlError::NotAttached{"m"}}, {"kind", "message"}},
      {KlError{KlError::Denied{"m", "unauthorized", "i"}}, {"kind", "message", "reason", "intent_id"}},
      {KlError{KlError::Rejected{"m", "i"}}, {"kind", "message", "intent_id"}},
      {KlError{KlError::Malformed{"m", "f", "v"}}, {"kind", "message", "field", "value"}},
      {KlError{KlError::UnknownSubject{"m", "s"}}, {"kind", "message", "slug"}},
      {KlError{KlError::UnknownArtifact{"m", "a"}}, {"kind", "message", "id"}},
      {KlError{KlError::Fault{"m"}}, {"kind", "message"}},
  };
  // A new kind without a case here stops the test, and the check also keeps the indexing below
  // within the table.
  ASSERT_EQ(cases.size(), kKlErrorKindCount);
  // Indexes 4 to 10, from `keyless` to `unknown-artifact`, get -32602; the first four and the
  // final `fault` get -32603.
  const std::vector<std::int32_t> codes = {-32603, -32603, -32603, -32603, -32602, -32602,
                                           -32602, -32602, -32602, -32602, -32602, -32603};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json::object written = kl_error_json(cases[i].error);
    std::vector<std::string> keys;
    for (const auto& member : written) {
      keys.emplace_back(member.key());
      // Every member is a string, so a reader of the record needs no other type.
      EXPECT_TRUE(member.value().is_string()) << member.key();
    }
    EXPECT_EQ(keys, cases[i].keys) << kl_error_kind_name(cases[i].error.kind());
    EXPECT_EQ(written.at("kind").as_string(), kl_error_kind_name(static_cast<KlErrorKind>(i)));
    EXPECT_EQ(kl_error_mcp_code(cases[i].error.kind()), codes[i]) << kl_error_kind_name(cases[i].error.kind());
  }
}

TEST(KlError, AWriteToALedgerOpenReadOnlyNamesTheLockFileAtTheEndOfItsMessage) {
  ovik_kl::testing::TempDir dir;
  ovik_kl::core::BootOptions options;
  // A fixed clock keeps the time out of the result.
  options.clock = [] { return ovik_kl::js::EpochMs{1705312800000}; };
  options.empty_start = true;
  options.attach_surface = ovik_kl::d2::surface_attach();
  // This runtime is a temporary and is gone at the end of the statement, before the same folder is
  // booted again with the last argument set to true.
  ASSERT_TRUE(ovik_kl::core::boot(dir.path().string(), options, false).has_value());
  auto runtime = ovik_kl::core::boot(dir.path().string(), options, true);
  ASSERT_TRUE(runtime.has_value());
  // The test hands this path to the engine itself, and the refusal must give it back unchanged. It
  // lies in a temporary folder known only at run time, so the record is checked field by field and
  // not as one fixed text.
  const std::string lock_path = dir.file("log.jsonl.lock");
  auto read_only = engine::Engine::create(std::move(*runtime), std::nullopt, lock_path, nullptr);
  auto refused = read_only->act(engine::Act("create-note").text("title", "n"), "owner");
  // Fatal, because error() may be read only when the act was refused.
  ASSERT_FALSE(refused.has_value());
  const KlError error = kl_error_from_engine(std::move(refused.error()));
  const json::object written = kl_error_json(error);
  EXPECT_EQ(written.at("kind").as_string(), "read-only");
  EXPECT_EQ(written.at("lock_path").as_string(), lock_path);
  EXPECT_TRUE(std::string_view(written.at("message").as_string()).ends_with(" holds " + lock_path));
}

}  // namespace
}  // namespace zelto::kl
