/*
 * Checks the SQLite key-value store from two sides: calls go through the store's functions, while
 * a second connection reads or damages the rows behind them. The fixture opens a database in a
 * temporary folder under a clock that the test moves, so expiry moments are exact numbers. The
 * tests after it cover opening a file, with folder creation, modes and failure texts, and then the
 * holder. A holder takes over the connection of a freshly opened database, answers an error text
 * while it has none, and stays poisoned after an exception under its lock.
 */
#include "app/src/store/state_db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/src/store/tests/support/state_db_support.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/json.hpp"

namespace zelto::store {
namespace {

using runner::StateKey;
using testing::ManualClock;
using testing::SqlitePeek;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Throws on text that does not parse, so a mistyped literal ends the test instead of being stored
// or compared.
boost::json::value json_of(std::string_view text) {
  auto value = ovik_kl::js::parse_json(text);
  if (!value) throw std::runtime_error(value.error());
  return std::move(*value);
}

// A path that stat cannot read gives 0, which matches none of the modes expected here. The mask
// drops the file type bits: a regular file's 0100600 becomes 0600.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class StateDbTest : public ::testing::Test {
 protected:
  // The opening is in SetUp and not in a constructor because a fatal assertion needs a void
  // function; when it fails, GoogleTest skips the test body.
  void SetUp() override {
    auto opened = open_kv_store(path_, {.clock = clock_});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db_ = std::move(*opened);
  }

  // Reads through a separate connection, so the rows shown are those already committed to the
  // file.
  std::vector<std::string> rows() { return SqlitePeek(path_).kv_rows(); }

  /// The keys of `kv_store_list(prefix)`, as key texts, in the order answered.
  std::vector<std::string> listed(const StateKey& prefix) {
    // This function returns a value, so it cannot use a fatal assertion. A failed list is recorded
    // as a test failure and answered as an empty vector.
    auto entries = kv_store_list(*db_, prefix);
    EXPECT_TRUE(entries.has_value()) << entries.error();
    std::vector<std::string> keys;
    if (entries) {
      for (const auto& entry : *entries) keys.push_back(runner::kv_key_text(entry.key));
    }
    return keys;
  }

  // Declaration order counts: path_ is built from dir_, and db_, declared last, is destroyed
  // first, so the connection is closed before the folder goes.
  ovik_kl::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "zelto-state.db";
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1000);
  std::unique_ptr<StateDb> db_;
};

TEST_F(StateDbTest, StoresTheKeyTextAndTheCompactValueText) {
  // The value loses its spaces but keeps its member order, z before a, and 2.0 does not become 2.
  // In the next key the quotation marks must be escaped, or it would read as the three segments a,
  // b and c.
  ASSERT_TRUE(kv_store_set(*db_, {"a\"b", "c"}, json_of(R"({ "z": 1, "a": [true, 2.0] })")).has_value());
  ASSERT_TRUE(kv_store_set(*db_, {"a", "b\",\"c"}, json_of("null")).has_value());
  EXPECT_EQ(rows(), (std::vector<std::string>{R"(["a\"b","c"]|{"z":1,"a":[true,2.0]}|NULL)",
                                              R"(["a","b\",\"c"]|null|NULL)"}));

  // The segment that differs only by the quotation mark is another key.
  auto other = kv_store_get(*db_, {"ab", "c"});
  ASSERT_TRUE(other.has_value()) << other.error();
  // An absent key is a success that holds no value, so the outer result and the inner optional are
  // checked apart.
  EXPECT_FALSE(other->has_value());
  auto same = kv_store_get(*db_, {"a\"b", "c"});
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(*same, std::optional(json_of(R"({"z":1,"a":[true,2.0]})")));
}

TEST_F(StateDbTest, ANegativeExpiryStoresADeadRowThatListSkipsAndGetRemoves) {
  // The clock reads 1000, so the expiry is 1000 - 5 = 995, already past when the row is written;
  // the set succeeds all the same.
  ASSERT_TRUE(kv_store_set(*db_, {"onboarding", "step"}, json_of("3"), -5).has_value());
  EXPECT_EQ(rows(), std::vector<std::string>{R"(["onboarding","step"]|3|995)"});

  // Listing has to come before the get, because the get deletes the row and would leave nothing to
  // show that list skips it.
  EXPECT_TRUE(listed({}).empty());
  EXPECT_EQ(rows().size(), 1u) << "listing removed the expired row";

  auto read = kv_store_get(*db_, {"onboarding", "step"});
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->has_value());
  EXPECT_TRUE(rows().empty()) << "the expired row stayed after the get";
}

TEST_F(StateDbTest, ARowExpiresAtItsExpiryMoment) {
  // The expiry is 1000 + 10 = 1010. A row is live while the clock is below that moment, so 1009
  // still answers it and 1010 does not.
  ASSERT_TRUE(kv_store_set(*db_, {"k"}, json_of("1"), 10).has_value());
  clock_->set(1009);
  EXPECT_EQ(listed({}), std::vector<std::string>{R"(["k"])"});
  auto before = kv_store_get(*db_, {"k"});
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ(*before, std::optional(json_of("1")));

  clock_->set(1010);
  // List is asked first here too; after the get has removed the row an empty listing would prove
  // nothing.
  EXPECT_TRUE(listed({}).empty());
  auto at = kv_store_get(*db_, {"k"});
  ASSERT_TRUE(at.has_value()) << at.error();
  EXPECT_FALSE(at->has_value());
}

TEST_F(StateDbTest, TheExpiryMomentIsHeldToTheSigned64BitRange) {
  // 1000 plus the largest value would overflow, so the sum is held at the largest value. 1000 plus
  // the smallest value fits and is stored as it is, ending in 4808 instead of 5808.
  ASSERT_TRUE(kv_store_set(*db_, {"far"}, json_of("1"), kInt64Max).has_value());
  ASSERT_TRUE(kv_store_set(*db_, {"past"}, json_of("2"), kInt64Min).has_value());
  EXPECT_EQ(rows(), (std::vector<std::string>{R"(["far"]|1|9223372036854775807)",
                                              R"(["past"]|2|-9223372036854774808)"}));
  EXPECT_EQ(listed({}), std::vector<std::string>{R"(["far"])"});

  // The sum would pass the range below as well when the clock reads before 0.
  clock_->set(-1000);
  // Now -1000 plus the smallest value would pass the lower end, so the stored expiry is the
  // smallest value itself.
  ASSERT_TRUE(kv_store_set(*db_, {"past"}, json_of("3"), kInt64Min).has_value());
  EXPECT_EQ(SqlitePeek(path_).rows(R"(SELECT expires_at FROM kv WHERE key = '["past"]')"),
            std::vector<std::string>{"-9223372036854775808"});
}

TEST_F(StateDbTest, RewritingWithoutExpiryMakesTheRowPermanentInItsPlace) {
  // This row would expire at 1005. The later set without an expiry must clear that moment, which
  // the clock at 1,000,000 makes visible.
  ASSERT_TRUE(kv_store_set(*db_, {"first"}, json_of("1"), 5).has_value());
  ASSERT_TRUE(kv_store_set(*db_, {"second"}, json_of("2")).has_value());
  ASSERT_TRUE(kv_store_set(*db_, {"first"}, json_of("10")).has_value());
  clock_->set(1'000'000);
  EXPECT_EQ(listed({}), (std::vector<std::string>{R"(["first"])", R"(["second"])"}));
  // The first key still stands before the second, so the rewrite updated the row; deleting and
  // inserting it again would have moved it to the end.
  EXPECT_EQ(rows(), (std::vector<std::string>{R"(["first"]|10|NULL)", R"(["second"]|2|NULL)"}));
}

TEST_F(StateDbTest, ListTakesTheKeysBelowThePrefixInStorageOrder) {
  // The keys are written out of alphabetical order, so an answer sorted by key text would not
  // match the storage order expected below.
  for (const StateKey& key : std::vector<StateKey>{
           {"onboarding", "step", "x"}, {"agent"}, {"onboarding"}, {"agent", "enabled"}, {"onboarding", "step"},
           {"Onboarding", "step"}, {}}) {
    ASSERT_TRUE(kv_store_set(*db_, key, json_of("true")).has_value());
  }
  // A key that is no array of texts, and a value that is no JSON, are left out.
  SqlitePeek peek(path_);
  peek.put_row(R"(["onboarding",1])", "true");
  peek.put_row("not json", "true");
  peek.put_row(R"(["onboarding","broken"])", "{oops");

  // A prefix matches whole segments with their case, and only longer keys: the key equal to the
  // prefix and the one with a capital O are both left out.
  EXPECT_EQ(listed({"onboarding"}),
            (std::vector<std::string>{R"(["onboarding","step","x"])", R"(["onboarding","step"])"}));
  EXPECT_EQ(listed({"agent"}), std::vector<std::string>{R"(["agent","enabled"])"});
  EXPECT_EQ(listed({"onboarding", "step"}), std::vector<std::string>{R"(["onboarding","step","x"])"});
  // With the empty prefix six of the seven keys come back; the missing one is the empty key, which
  // equals the prefix.
  EXPECT_EQ(listed({}), (std::vector<std::string>{R"(["onboarding","step","x"])", R"(["agent"])",
                                                  R"(["onboarding"])", R"(["agent","enabled"])",
                                                  R"(["onboarding","step"])", R"(["Onboarding","step"])"}));
  auto entries = kv_store_list(*db_, {"agent"});
  ASSERT_TRUE(entries.has_value()) << entries.error();
  // Fatal, because the next line indexes the first entry. The listed helper answers keys alone, so
  // the value is checked here.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].value, json_of("true"));
}

TEST_F(StateDbTest, AHandDamagedValueFailsGetAndTakeAndIsLeftOutOfList) {
  SqlitePeek(path_).put_row(R"(["broken"])", "{not json");

  auto got = kv_store_get(*db_, {"broken"});
  ASSERT_FALSE(got.has_value());
  // Only the start of the text is fixed; what follows may carry the parser's own wording.
  EXPECT_TRUE(got.error().starts_with("corrupt kv value: ")) << got.error();
  EXPECT_EQ(rows().size(), 1u) << "get removed the damaged row";

  EXPECT_TRUE(listed({}).empty());

  // Take deletes the row even though it answers an error, while get leaves it in place. That is
  // why take comes last.
  auto taken = kv_store_take(*db_, {"broken"});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), got.error());
  EXPECT_TRUE(rows().empty()) << "take left the damaged row";
}

TEST_F(StateDbTest, TakeAnswersTheLiveValueOnceAndRemovesExpiredRowsSilently) {
  ASSERT_TRUE(kv_store_set(*db_, {"live"}, json_of(R"({"v":1})")).has_value());
  // An expiry of 0 gives 1000 + 0 = 1000, the clock's present reading, so the row is dead at once.
  ASSERT_TRUE(kv_store_set(*db_, {"dead"}, json_of("2"), 0).has_value());

  auto live = kv_store_take(*db_, {"live"});
  ASSERT_TRUE(live.has_value()) << live.error();
  EXPECT_EQ(*live, std::optional(json_of(R"({"v":1})")));
  auto again = kv_store_take(*db_, {"live"});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(again->has_value());

  auto dead = kv_store_take(*db_, {"dead"});
  ASSERT_TRUE(dead.has_value()) << dead.error();
  // An expired row is answered like an absent one, with no value and no error, and is deleted by
  // the same call.
  EXPECT_FALSE(dead->has_value());
  EXPECT_TRUE(rows().empty());
}

TEST_F(StateDbTest, DeleteSucceedsWithOrWithoutARow) {
  ASSERT_TRUE(kv_store_set(*db_, {"a"}, json_of("1")).has_value());
  ASSERT_TRUE(kv_store_set(*db_, {"b"}, json_of("2")).has_value());
  EXPECT_TRUE(kv_store_delete(*db_, {"a"}).has_value());
  // The second delete finds no row and still succeeds, so callers need not check first.
  EXPECT_TRUE(kv_store_delete(*db_, {"a"}).has_value());
  EXPECT_EQ(rows(), std::vector<std::string>{R"(["b"]|2|NULL)"});
}

TEST_F(StateDbTest, AnExpiryThatIsNoIntegerIsAFailureNotAnAnswer) {
  // SQLite keeps text that is no number as text even in an INTEGER column, so such a row can
  // exist. It is written in plain SQL because put_row binds only integers or NULL.
  SqlitePeek(path_).exec(R"(INSERT INTO kv (key, value, expires_at) VALUES ('["odd"]', '1', 'soon'))");
  auto got = kv_store_get(*db_, {"odd"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "the kv row's expires_at is not an integer");
  // List fails as a whole here, unlike for a damaged value, whose row it merely leaves out.
  auto listed_rows = kv_store_list(*db_, {});
  ASSERT_FALSE(listed_rows.has_value());
  EXPECT_EQ(listed_rows.error(), got.error());
}

TEST_F(StateDbTest, AStatementWaitsForAnotherConnectionsLockThenFailsBusy) {
  // A connection of its own with a 50 ms wait keeps the test short. It is opened before the lock
  // is taken, because opening also runs a statement on the file.
  auto opened = open_kv_store(path_, {.clock = clock_, .busy_timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  SqlitePeek other(path_);
  // In rollback journal mode an exclusive transaction shuts out readers too, so the get fails as
  // well as the set.
  other.exec("BEGIN EXCLUSIVE");
  auto got = kv_store_get(**opened, {"a"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "database is locked");
  auto set = kv_store_set(**opened, {"a"}, json_of("1"));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), "database is locked");
  other.exec("COMMIT");
  // The same connection works again once the lock is gone; a busy failure does not spoil it.
  EXPECT_TRUE(kv_store_set(**opened, {"a"}, json_of("1")).has_value());
}

TEST_F(StateDbTest, TwoConnectionsTakingTheSameKeysNeverBothReceiveAValue) {
  constexpr int kKeys = 20;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(kv_store_set(*db_, {"pending", std::to_string(i)}, boost::json::value(i)).has_value());
  }
  // Each thread gets its own connection and lock, so only the database can make reading and
  // deleting a key one step.
  auto second = open_kv_store(path_, {.clock = clock_});
  ASSERT_TRUE(second.has_value()) << second.error();
  std::vector<int> received(2, 0);
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  // Each thread counts in its own slot and needs no lock for that; the failure list is shared and
  // does. A lock wait that runs out would be recorded there.
  auto take_all = [&](StateDb& db, int& count) {
    for (int i = 0; i < kKeys; ++i) {
      auto taken = kv_store_take(db, {"pending", std::to_string(i)});
      if (!taken) {
        const std::lock_guard lock(failures_mutex);
        failures.push_back(taken.error());
      } else if (taken->has_value()) {
        ++count;
      }
    }
  };
  std::thread first_taker(take_all, std::ref(*db_), std::ref(received[0]));
  std::thread second_taker(take_all, std::ref(**second), std::ref(received[1]));
  first_taker.join();
  second_taker.join();
  // The message is evaluated only when the check fails, so front is not called on an empty vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // A key given to both takers would push the sum above 20, and a lost one would leave it below.
  EXPECT_EQ(received[0] + received[1], kKeys);
  EXPECT_TRUE(rows().empty());
}

TEST(OpenKvStore, CreatesMissingFoldersPrivateAndTheFileOwnerOnly) {
  ovik_kl::testing::TempDir dir;
  // Sets a known mode on the existing folder, so that the check further down can tell whether
  // opening changed it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto path = dir.path() / "accounts" / "acc-1" / "zelto-state.db";
  // Even with nothing taken away by the umask the modes are the private ones; the
  // umask is the test's, restored at once, never the store's.
  const mode_t before = ::umask(0);
  auto opened = open_kv_store(path);
  ::umask(before);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // Under a umask of 0077 a folder requested as 0777 would also end as 0700; with the umask at 0
  // that cannot hide a wider mode.
  EXPECT_EQ(mode_of(dir.path() / "accounts"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "accounts" / "acc-1"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir.path()), 0755u) << "an existing folder's mode was changed";
  // SQLite keeps the statement's text from the table name on as it was written, so even a change
  // of spacing in the schema fails here.
  EXPECT_EQ(SqlitePeek(path).rows("SELECT sql FROM sqlite_master WHERE name = 'kv'"),
            std::vector<std::string>{"CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL, expires_at INTEGER)"});
  // WAL mode is recorded in the file and would show on this second connection, so "delete" means
  // the store left the file in rollback mode.
  EXPECT_EQ(SqlitePeek(path).rows("PRAGMA journal_mode"), std::vector<std::string>{"delete"});
}

TEST(OpenKvStore, KeepsTheModeOfAnExistingFile) {
  ovik_kl::testing::TempDir dir;
  const auto path = dir.path() / "zelto-state.db";
  // An empty file is a valid empty SQLite database, so opening it succeeds. Its mode 0640 differs
  // from the 0600 of a created file, which makes any reset visible.
  ovik_kl::testing::write_file(path.string(), "");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  auto opened = open_kv_store(path);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(mode_of(path), 0640u);
}

TEST(OpenKvStore, FailuresNameTheStepThatFailed) {
  ovik_kl::testing::TempDir dir;
  ovik_kl::testing::write_file(dir.file("plain-file"), "x");
  // The file needs content without SQLite's header, since an empty one would be accepted as a new
  // database.
  ovik_kl::testing::write_file(dir.file("not-sqlite.db"), std::string(4096, 'x'));
  std::filesystem::create_directory(dir.path() / "a-folder");

  auto under_file = open_kv_store(dir.path() / "plain-file" / "zelto-state.db");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error(), "create store dir: Not a directory");

  auto not_sqlite = open_kv_store(dir.path() / "not-sqlite.db");
  ASSERT_FALSE(not_sqlite.has_value());
  // SQLite reads the file's header only when the first statement runs, so the failure is named
  // after creating the table and not after opening.
  EXPECT_EQ(not_sqlite.error(), "create kv: file is not a database");

  auto folder = open_kv_store(dir.path() / "a-folder");
  ASSERT_FALSE(folder.has_value());
  // Either step may be the one that notices the folder, so both prefixes are accepted.
  EXPECT_TRUE(folder.error().starts_with("open store: ") || folder.error().starts_with("create kv: "))
      << folder.error();
}

TEST(StateDbHolder, AnswersNobodyIsSignedInUntilADatabaseIsInstalled) {
  ovik_kl::testing::TempDir dir;
  StateDb holder;
  const std::string nobody(kNobodySignedIn);
  EXPECT_EQ(kv_store_get(holder, {"a"}).error(), nobody);
  EXPECT_EQ(kv_store_set(holder, {"a"}, json_of("1")).error(), nobody);
  EXPECT_EQ(kv_store_list(holder, {}).error(), nobody);
  EXPECT_EQ(kv_store_take(holder, {"a"}).error(), nobody);
  EXPECT_EQ(kv_store_delete(holder, {"a"}).error(), nobody);

  auto first = open_kv_store(dir.path() / "one" / "zelto-state.db");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(install_state_db(holder, **first).has_value());
  // Installing moves the connection: the freshly opened object is left without one and the holder
  // uses it from then on.
  EXPECT_FALSE((*first)->has_connection());
  ASSERT_TRUE(kv_store_set(holder, {"who"}, json_of(R"("one")")).has_value());

  // A second account's database replaces the first, whose file stays as it was.
  auto second = open_kv_store(dir.path() / "two" / "zelto-state.db");
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_TRUE(install_state_db(holder, **second).has_value());
  auto read = kv_store_get(holder, {"who"});
  ASSERT_TRUE(read.has_value()) << read.error();
  // No value under the key shows that reads now go to the second file, since the first still holds
  // it.
  EXPECT_FALSE(read->has_value());
  EXPECT_EQ(SqlitePeek(dir.path() / "one" / "zelto-state.db").kv_rows(),
            std::vector<std::string>{R"(["who"]|"one"|NULL)"});

  close_state_db(holder);
  EXPECT_FALSE(holder.has_connection());
  // Closing brings back the same answer as before the first install.
  EXPECT_EQ(kv_store_get(holder, {"who"}).error(), nobody);
}

TEST(StateDbHolder, KeepsItsOwnClockAcrossInstalls) {
  ovik_kl::testing::TempDir dir;
  auto holder_clock = std::make_shared<ManualClock>(1000);
  StateDb holder(holder_clock);
  // The two clocks are far apart so the stored expiry tells which was used: 1000 + 1 = 1001 from
  // the holder's, 5,000,001 from the fresh database's. Install takes the connection but not the
  // clock.
  auto fresh = open_kv_store(dir.path() / "zelto-state.db", {.clock = std::make_shared<ManualClock>(5'000'000)});
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  ASSERT_TRUE(install_state_db(holder, **fresh).has_value());
  ASSERT_TRUE(kv_store_set(holder, {"k"}, json_of("1"), 1).has_value());
  EXPECT_EQ(SqlitePeek(dir.path() / "zelto-state.db").kv_rows(), std::vector<std::string>{R"(["k"]|1|1001)"});
}

TEST(StateDbHolder, AFaultUnderTheLockPoisonsItForEveryOperationButClose) {
  ovik_kl::testing::TempDir dir;
  StateDb holder;
  auto fresh = open_kv_store(dir.path() / "zelto-state.db");
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  ASSERT_TRUE(install_state_db(holder, **fresh).has_value());

  // The exception reaches the caller, and the lock remembers it. The lambda states its return type
  // because a body that only throws would be deduced as void.
  EXPECT_THROW((void)lock_state_db(holder, [](sqlite3&) -> std::expected<void, std::string> {
                 throw std::runtime_error("internal fault");
               }),
               std::runtime_error);
  const std::string poisoned(kStoreLockPoisoned);
  EXPECT_EQ(kv_store_get(holder, {"a"}).error(), poisoned);
  EXPECT_EQ(kv_store_set(holder, {"a"}, json_of("1")).error(), poisoned);
  EXPECT_EQ(kv_store_list(holder, {}).error(), poisoned);
  EXPECT_EQ(kv_store_take(holder, {"a"}).error(), poisoned);
  EXPECT_EQ(kv_store_delete(holder, {"a"}).error(), poisoned);

  // Installing into it is refused and the fresh connection is closed, not kept.
  auto another = open_kv_store(dir.path() / "other.db");
  ASSERT_TRUE(another.has_value()) << another.error();
  EXPECT_EQ(install_state_db(holder, **another).error(), poisoned);
  EXPECT_FALSE((*another)->has_connection());

  close_state_db(holder);
  EXPECT_FALSE(holder.has_connection());
  // Close drops the connection but does not lift the poisoning, which is answered ahead of the
  // missing connection.
  EXPECT_EQ(kv_store_get(holder, {"a"}).error(), poisoned);
}

TEST(StateDbHolder, APoisonedFreshDatabaseIsNotInstalled) {
  ovik_kl::testing::TempDir dir;
  StateDb holder;
  auto fresh = open_kv_store(dir.path() / "zelto-state.db");
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_THROW((void)lock_state_db(**fresh, [](sqlite3&) -> std::expected<void, std::string> {
                 throw std::runtime_error("internal fault");
               }),
               std::runtime_error);
  // The poisoned side is the source this time. Its connection is closed as well, while the holder
  // is not affected and still answers that nobody is signed in.
  EXPECT_EQ(install_state_db(holder, **fresh).error(), std::string(kStoreLockPoisoned));
  EXPECT_FALSE((*fresh)->has_connection());
  EXPECT_EQ(kv_store_get(holder, {"a"}).error(), std::string(kNobodySignedIn));
}

}  // namespace
}  // namespace zelto::store
