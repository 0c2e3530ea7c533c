// The own context's opening of a state database on real files: what the person is shown,
// what is logged and what the caller receives, for a file that carries a world's mark, a
// file that is no database, a folder that cannot be made and a file that cannot be
// opened. The dialog is the recording one; the native one is looked at on a virtual
// screen by the shell's window tests.

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/parse.hpp>

#include "app/src/account/account_switch.hpp"
#include "app/src/world/mark.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::account {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWillNotOpen = "Zelto will not open its settings database";
constexpr std::string_view kCouldNotOpen = "Zelto could not open your settings database";

std::string settings_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// A state database as a simulated moment leaves it: a settings row and the world's mark.
void write_marked_database(const fs::path& path) {
  auto db = store::open_kv_store(path);
  ASSERT_TRUE(db.has_value()) << db.error();
  ASSERT_TRUE(store::kv_store_set(**db, {"agent", "enabled"}, true).has_value());
  ASSERT_TRUE(store::kv_store_set(**db, world::world_mark_key(),
                                  boost::json::parse(R"({"world":{"sim":"s","lock_sha256":"l","log_sha256":"g",)"
                                                     R"("seed":7,"seat":"east"},"as_of_iso":)"
                                                     R"("2030-01-02T03:04:05.000Z","as_of_ms":1893553445000})"))
                  .has_value());
}

/// What one open left behind: its failure text, the boxes shown and the lines logged
/// under the world's target (level and text).
struct Seen {
  std::string answer;
  std::vector<lib::RecordingRefusalDialog::Shown> shown;
  std::vector<std::string> logged;
  friend bool operator==(const Seen&, const Seen&) = default;
};

void PrintTo(const Seen& seen, std::ostream* out) {
  *out << "answer: " << seen.answer;
  for (const auto& shown : seen.shown) *out << "\n  dialog: " << shown.title << " | " << shown.text;
  for (const auto& line : seen.logged) *out << "\n  log: " << line;
}

class OwnWorldDatabaseTest : public ::testing::Test {
 protected:
  /// Opens `path`, which must fail, and answers what the open left behind.
  Seen refused_open(const fs::path& path) {
    auto opened = own_world_database(dialog)(path);
    Seen seen;
    if (opened) {
      ADD_FAILURE() << path << " opened";
    } else {
      seen.answer = opened.error();
    }
    seen.shown = dialog->shown();
    for (const auto& line : world_log.lines()) {
      seen.logged.push_back(std::string(spdlog::level::to_string_view(line.level).data()) + " " + line.text);
    }
    return seen;
  }

  static Seen expected(std::string_view title, const std::string& text) {
    return {"open store: " + text, {{std::string(title), text}}, {"error " + std::string(title) + ": " + text}};
  }

  ovik_kl::testing::TempDir dir;
  fs::path path = dir.path() / "accounts" / "B" / "zelto-state.db";
  std::shared_ptr<lib::RecordingRefusalDialog> dialog = std::make_shared<lib::RecordingRefusalDialog>();
  ovik_kl::testing::LogCapture world_log{"app_lib::world"};
};

TEST_F(OwnWorldDatabaseTest, AFileWithAWorldsMarkIsRefusedAndLeftAsItWas) {
  fs::create_directories(path.parent_path());
  write_marked_database(path);
  const std::string before = settings_file_bytes(path);

  EXPECT_EQ(refused_open(path),
            expected(kWillNotOpen, "Zelto will not open the settings database at " + path.string() +
                                       ": it was written in the world \"s\" (seat east, up to "
                                       "2030-01-02T03:04:05.000Z), and opening it as yours would read a "
                                       "simulation's cursors and settings as your own. Nothing in it was changed."));
  EXPECT_EQ(settings_file_bytes(path), before);
}

TEST_F(OwnWorldDatabaseTest, AFileThatIsNoDatabaseCannotBeCheckedForAMarkAndIsRefused) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "these are notes, not a database\n";

  EXPECT_EQ(refused_open(path),
            expected(kWillNotOpen, "Zelto will not open the settings database at " + path.string() +
                                       ": it cannot be read (file is not a database): a world's mark might be "
                                       "there, and reading it as a person's own without checking is not safe"));
  EXPECT_EQ(settings_file_bytes(path), "these are notes, not a database\n");
}

TEST_F(OwnWorldDatabaseTest, AFolderThatCannotBeMadeIsAnOpenFailure) {
  // The accounts folder is a link to a drive that is not there: nothing to inspect, and
  // the account's folder cannot be made inside it.
  fs::create_symlink(dir.path() / "unmounted" / "accounts", dir.path() / "accounts");

  EXPECT_EQ(refused_open(path), expected(kCouldNotOpen, "create store dir: No such file or directory"));
}

TEST_F(OwnWorldDatabaseTest, AFileThatCannotBeOpenedCarriesTheOpenPrefixTwice) {
  // A link to a place that does not exist: nothing there to inspect, and nothing SQLite
  // can open or create.
  fs::create_directories(path.parent_path());
  fs::create_symlink(dir.path() / "gone" / "zelto-state.db", path);

  const Seen seen = refused_open(path);
  EXPECT_EQ(seen, expected(kCouldNotOpen, "open store: unable to open database file"));
  EXPECT_TRUE(seen.answer.starts_with("open store: open store: ")) << seen.answer;
}

TEST_F(OwnWorldDatabaseTest, AFileWithoutAMarkOpensWithoutADialogOrALogLine) {
  // Missing, and with a kv table whose rows hold no mark.
  const fs::path fresh = dir.path() / "accounts" / "A" / "zelto-state.db";
  ASSERT_TRUE(own_world_database(dialog)(fresh).has_value());
  {
    auto db = store::open_kv_store(path);
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_TRUE(store::kv_store_set(**db, {"agent", "enabled"}, true).has_value());
  }
  auto opened = own_world_database(dialog)(path);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto agent = store::kv_store_get(**opened, {"agent", "enabled"});
  ASSERT_TRUE(agent.has_value()) << agent.error();
  EXPECT_EQ(*agent, std::optional(boost::json::value(true)));
  EXPECT_TRUE(dialog->shown().empty());
  EXPECT_TRUE(world_log.lines().empty());
}

TEST_F(OwnWorldDatabaseTest, WithoutADialogTheRefusalIsStillLoggedAndAnswered) {
  fs::create_directories(path.parent_path());
  write_marked_database(path);
  auto opened = own_world_database(nullptr)(path);
  ASSERT_FALSE(opened.has_value());
  ASSERT_EQ(world_log.lines().size(), 1u);
  const std::string logged = world_log.lines()[0].text;
  ASSERT_TRUE(logged.starts_with(std::string(kWillNotOpen) + ": ")) << logged;
  EXPECT_EQ(opened.error(), "open store: " + logged.substr(kWillNotOpen.size() + 2));
  EXPECT_TRUE(dialog->shown().empty());
}

}  // namespace
}  // namespace zelto::account
