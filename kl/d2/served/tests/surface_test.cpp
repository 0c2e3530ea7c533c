/*
 * Boots a ledger in a temporary directory with the surface attach and checks what the attach
 * leaves there: schema registrations, a genesis delegation and a terminal row, a handler for each
 * intent kind, and a state that follows appends. Much of it is about repetition: a second boot, a
 * read-only boot or a second register_surface must add no rows, though the second attach replaces
 * the handlers. The fixed totals, 78 rows before the attach's own and 49 from it, have to move
 * with the catalogue's boot entries.
 */
#include "kl/d2/served/surface.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <fmt/format.h>

#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;

// Each reading of the clock is one millisecond later than the last. The counter sits behind a
// shared pointer, so copies of the clock go on from one count instead of each starting over.
core::BootOptions attach_options() {
  core::BootOptions options;
  auto now = std::make_shared<js::EpochMs>(1705312800000);
  options.clock = [now] { return (*now)++; };
  options.empty_start = true;
  options.attach_surface = surface_attach();
  return options;
}

// Lets a separate Python script check the ledger file and returns what it prints. If the pipe
// cannot be opened the text is empty, and the caller's comparison fails; the script's error output
// is not part of the text.
std::string chain_check(const std::string& path) {
  std::string command = fmt::format("python3 {}/kl/core/tests/data/check_chain.py {}", ZELTO_SOURCE_DIR, path);
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

TEST(SurfaceAttach, FirstBootWritesTheD2RegistrationsGenesisAndTerminal) {
  TempDir dir;
  auto runtime = core::boot(dir.path().string(), attach_options(), false);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const auto& rows = (*runtime)->log->rows();
  ASSERT_EQ(rows.size(), 78u + 49u);

  std::vector<std::string> keys;
  // keys[i] is row 78 + i of the ledger, so a position from `at` needs 78 added before it can
  // index the rows.
  for (std::size_t i = 78; i < rows.size(); ++i) keys.emplace_back(core::fsl::row_key(*rows[i]));
  EXPECT_EQ(keys.front(), "meta:schemas:form-recognition:1");
  // A missing key gives keys.size(), not an error.
  auto at = [&](std::string_view key) { return std::find(keys.begin(), keys.end(), key) - keys.begin(); };
  // The genesis row comes directly after the registration of its own schema, delegation version 1,
  // and before the next registration.
  EXPECT_EQ(at("d2:delegation:genesis"), at("meta:schemas:delegation:1") + 1);
  EXPECT_EQ(at("meta:schemas:authoring-denial:1"), at("d2:delegation:genesis") + 1);
  EXPECT_EQ(keys.back(), "meta:terminal:d2-surface");
  EXPECT_EQ(rows[78]->at("_intent_id").as_string(), "d2-recognition-schema-reg-0001");
  // Every boot entry of the catalogue, in its order, under the entry's own intent id.
  std::vector<std::string> expected_registrations;
  std::vector<std::string> written_registrations;
  for (const core::schemas::SchemaEntry& entry : core::schemas::load_embedded_schemas().schemas) {
    // Left out are the entries not flagged for boot and the bootstrap ones, which are not among
    // the attach's rows.
    if (!entry.boot || core::schemas::is_bootstrap_entry(entry)) continue;
    expected_registrations.push_back(
        fmt::format("meta:schemas:{}:{} {}", entry.type, entry.version, entry.intent_id.value_or("?")));
  }
  for (std::size_t i = 78; i < rows.size(); ++i) {
    std::string_view key = core::fsl::row_key(*rows[i]);
    if (!key.starts_with("meta:schemas:")) continue;
    written_registrations.push_back(fmt::format("{} {}", key, core::fsl::row_intent_id(*rows[i])));
  }
  EXPECT_EQ(written_registrations, expected_registrations);
  EXPECT_EQ(rows.back()->at("_intent_id").as_string(), "d2-surface-attach-0001");

  // Comparing the serialised text also pins the order of the members. What stands between `_actor`
  // and `_intent_id`, and everything from the `_seq` value on, is left open.
  std::string genesis = js::js_stringify(*rows[78 + at("d2:delegation:genesis")]);
  EXPECT_TRUE(genesis.starts_with(
      R"({"_key":"d2:delegation:genesis","_schema":"delegation","_version":1,"_actor":"dorn-watcher-1",)"))
      << genesis;
  EXPECT_NE(genesis.find(R"("_intent_id":"d2-delegation-genesis-0001","_epistemic":"observed","grantor":"genesis",)"
                         R"("grantee":"owner","operations":["author-override","create-object","resolve-conflict"],)"
                         R"("_seq":)"),
            std::string::npos)
      << genesis;
  ASSERT_NE((*runtime)->surface, nullptr);
  EXPECT_EQ((*runtime)->surface->follow_up_hook()->debug_name(), "NoFollowUp");
  EXPECT_NE((*runtime)->dispatcher.handler_for("d2.author-delegation"), nullptr);

  std::string path = dir.file("log.jsonl");
  EXPECT_EQ(chain_check(path), "OK 127\n");

  // Booting again writes nothing; so does a read-only boot, which registers in memory.
  std::string before = read_file(path);
  runtime->reset();
  auto again = core::boot(dir.path().string(), attach_options(), false);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(read_file(path), before);
  again->reset();
  auto read_only = core::boot(dir.path().string(), attach_options(), true);
  ASSERT_TRUE(read_only.has_value()) << read_only.error().display();
  EXPECT_NE((*read_only)->log->registry().contains("identity-merge", 1), nullptr);
  EXPECT_EQ(read_file(path), before);
}

TEST(SurfaceAttach, AReadOnlyLedgerWithoutTheAttachOpensAndStaysByteIdentical) {
  TempDir dir;
  core::BootOptions plain = attach_options();
  plain.attach_surface = nullptr;
  // The runtime is a temporary and is gone at the end of this statement, before the file is read
  // and the directory booted again.
  ASSERT_TRUE(core::boot(dir.path().string(), plain, false).has_value());
  const std::string before = read_file(dir.file("log.jsonl"));

  auto read_only = core::boot(dir.path().string(), attach_options(), true);
  ASSERT_TRUE(read_only.has_value()) << read_only.error().display();
  EXPECT_EQ(read_file(dir.file("log.jsonl")), before);
  core::KlRuntime& runtime = **read_only;
  ASSERT_NE(runtime.surface, nullptr);
  // The schemas are known in memory; neither the genesis nor the terminal row exists.
  EXPECT_NE(runtime.log->registry().contains("commitment-closure", 1), nullptr);
  EXPECT_TRUE(runtime.log->index().rows_for_key(kGenesisDelegationKey).empty());
  EXPECT_TRUE(runtime.log->index().rows_for_key(kSurfaceTerminalKey).empty());
  // Attaching by hand to a read-only runtime is no error either: it reports 0 and leaves the file
  // as it was.
  auto attached_again = register_surface(runtime, "d2-surface-attach-0001", nullptr);
  ASSERT_TRUE(attached_again.has_value()) << attached_again.error();
  EXPECT_EQ(*attached_again, 0u);
  EXPECT_EQ(read_file(dir.file("log.jsonl")), before);
}

// The attach registers the boot-flagged tables (recognition among them) and not the
// article and ground-map table, which its modules register on first use.
TEST(SurfaceAttach, AfterTheAttachOnlyTheGroundTableIsLeftToRegister) {
  TempDir dir;
  auto runtime = core::boot(dir.path().string(), attach_options(), false);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  core::KlRuntime& rt = **runtime;
  const std::size_t before = rt.log->rows().size();
  auto ground = register_ground_schemas(rt);
  ASSERT_TRUE(ground.has_value()) << ground.error().display();
  EXPECT_EQ(*ground, 11u);
  EXPECT_EQ(rt.log->rows().size(), before + 11);
  // Rows are appended at the end, so index `before` is the first of the eleven new ones.
  EXPECT_EQ(core::fsl::row_key(*rt.log->rows()[before]), "meta:schemas:source-fact:1");
  EXPECT_EQ(core::fsl::row_intent_id(*rt.log->rows().back()), "d2-schema-reg-0001");
  // value_or(99) turns an error into a number that cannot pass for 0, so one line checks both
  // success and that nothing was left to register.
  EXPECT_EQ(register_recognition_schemas(rt).value_or(99), 0u);
  EXPECT_EQ(register_project_schemas(rt).value_or(99), 0u);
  EXPECT_EQ(register_ground_schemas(rt).value_or(99), 0u);
  EXPECT_EQ(rt.log->rows().size(), before + 11);
}

// Every intent kind the surface serves, in the attach's order of registration.
constexpr std::string_view kSurfaceIntentKinds[] = {
    "d2.author-article-prose", "d2.author-article-claim", "d2.author-subject-claim", "d2.project.track",
    "d2.project.update", "d2.project.untrack", "d2.project.link", "d2.project.unlink", "d2.project.merge",
    "d2.project.accept", "d2.project.dismiss", "d2.contact.join", "d2.contact.leave", "d2.supersede-entity-claim",
    "d2.merge-identity", "d2.accept-identity-suggestion", "d2.dismiss-identity-suggestion", "d2.create-meeting",
    "d2.edit-meeting", "d2.create-note", "d2.edit-note", "d2.create-prospect", "d2.edit-prospect",
    "d2.attach-artifact", "d2.edit-artifact", "d2.create-article", "d2.author-delegation", "d2.resolve-conflict",
    "d2.mark-conflict-corrected", "d2.set-commitment-due-date", "d2.close-commitment", "d2.reassign-commitment",
    "d2.accept-commitment", "d2.decline-commitment", "d2.set-ask-types",
};
// The test below sees just the kinds in this list, so the count keeps one from being dropped
// unnoticed.
static_assert(std::size(kSurfaceIntentKinds) == 35);

TEST(SurfaceAttach, ServesEveryIntentKindAndASecondAttachReplacesEachHandler) {
  TempDir dir;
  auto runtime = core::boot(dir.path().string(), attach_options(), false);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  core::Dispatcher& dispatcher = (*runtime)->dispatcher;
  // Holding the first handlers keeps them alive through the second attach. Were they freed, a new
  // handler could get the address of an old one, and the comparison of pointers below would call
  // them the same.
  std::vector<std::shared_ptr<core::IntentHandler>> first;
  for (std::string_view kind : kSurfaceIntentKinds) {
    first.push_back(dispatcher.handler_for(kind));
    EXPECT_NE(first.back(), nullptr) << kind;
  }
  auto again = register_surface(**runtime, std::nullopt, nullptr);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, 0u);
  for (std::size_t i = 0; i < std::size(kSurfaceIntentKinds); ++i) {
    std::shared_ptr<core::IntentHandler> now = dispatcher.handler_for(kSurfaceIntentKinds[i]);
    EXPECT_NE(now, nullptr) << kSurfaceIntentKinds[i];
    EXPECT_NE(now, first[i]) << kSurfaceIntentKinds[i] << " kept the first attach's handler";
  }
}

TEST(SurfaceAttach, TheStateIsFreedWithItsLastHolderAndLaterAppendsSkipIt) {
  TempDir dir;
  auto runtime = core::boot(dir.path().string(), attach_options(), false);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  core::fsl::FslLog& log = *(*runtime)->log;
  std::shared_ptr<SurfaceCell> cell = follow_ledger_state(log);
  // The weak pointer watches without holding, and `cell` is the holder the test lets go. If the
  // subscriber shared ownership, the state would live on with the log and `expired` would be
  // false.
  std::weak_ptr<SurfaceCell> watched = cell;
  cell.reset();
  EXPECT_TRUE(watched.expired()) << "the append subscriber keeps the state alive";

  // The attached surface still follows the ledger; the freed state's subscriber is idle.
  core::fsl::Row row = core::fsl::stamped_row("d2:note:n", "note", 1, (*runtime)->dispatcher.actor_id(),
                                              "2024-01-15T10:00:00.000Z", "test-intent", core::fsl::Epistemic::derived);
  row["title"] = "t";
  row["body"] = "b";
  row["refs"] = boost::json::array{};
  // This append comes after one followed state is gone and the surface's is still live: the first
  // must be skipped, the second must file the note.
  ASSERT_TRUE(core::gate_write(log, std::move(row)).has_value());
  EXPECT_TRUE((*runtime)->surface->with_state(
      [](const SurfaceState& state) { return state.notes.find("d2:note:n") != nullptr; }));
}

}  // namespace
}  // namespace ovik_kl::d2
