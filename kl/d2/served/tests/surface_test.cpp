#include "kl/d2/served/surface.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <fmt/format.h>

#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;

core::BootOptions attach_options() {
  core::BootOptions options;
  auto now = std::make_shared<js::EpochMs>(1705312800000);
  options.clock = [now] { return (*now)++; };
  options.empty_start = true;
  options.attach_surface = surface_attach();
  return options;
}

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
  for (std::size_t i = 78; i < rows.size(); ++i) keys.emplace_back(core::fsl::row_key(*rows[i]));
  EXPECT_EQ(keys.front(), "meta:schemas:form-recognition:1");
  auto at = [&](std::string_view key) { return std::find(keys.begin(), keys.end(), key) - keys.begin(); };
  EXPECT_EQ(at("d2:delegation:genesis"), at("meta:schemas:delegation:1") + 1);
  EXPECT_EQ(at("meta:schemas:authoring-denial:1"), at("d2:delegation:genesis") + 1);
  EXPECT_EQ(keys.back(), "meta:terminal:d2-surface");
  EXPECT_EQ(rows[78]->at("_intent_id").as_string(), "d2-recognition-schema-reg-0001");
  EXPECT_EQ(rows.back()->at("_intent_id").as_string(), "d2-surface-attach-0001");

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

TEST(SurfaceAttach, AReadOnlyLedgerWithoutTheAttachCannotRecordIt) {
  TempDir dir;
  core::BootOptions plain = attach_options();
  plain.attach_surface = nullptr;
  ASSERT_TRUE(core::boot(dir.path().string(), plain, false).has_value());
  auto read_only = core::boot(dir.path().string(), attach_options(), true);
  ASSERT_FALSE(read_only.has_value());
  EXPECT_EQ(read_only.error().display(),
            fmt::format("FslLog: {} is open read-only; writes go through the process that holds the lock",
                        dir.file("log.jsonl")));
}

}  // namespace
}  // namespace ovik_kl::d2
