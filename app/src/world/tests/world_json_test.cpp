/*
 * Puts a `world.json` of different kinds into a temporary folder and checks both what
 * read_world_json returns and what check_ledger_world makes of it. A missing file allows the
 * folder, a readable mark refuses it, and anything else fails with a text that starts with the
 * file's path. The last test goes through the errno values behind the transient flag directly,
 * without causing such errors on a file.
 */
#include "app/src/world/world_json.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::world {
namespace {

constexpr std::string_view kMarkText =
    R"({"world":{"sim":"s\"1","lock_sha256":"l","log_sha256":"g","seed":7,"seat":"east"},)"
    R"("as_of_iso":"2030-01-02T03:04:05.000Z","as_of_ms":1893553445000})";

class WorldJsonTest : public ::testing::Test {
 protected:
  std::string world_json() const { return (dir_.path() / "world.json").string(); }

  ovik_kl::testing::TempDir dir_;
};

TEST_F(WorldJsonTest, AMissingFileIsNoMarkAndAPresentOneIsRead) {
  auto absent = read_world_json(dir_.path());
  ASSERT_TRUE(absent.has_value()) << absent.error().text;
  EXPECT_EQ(*absent, std::nullopt);
  // A default LedgerWorldCheck means allowed, with no text.
  EXPECT_EQ(check_ledger_world(dir_.path()), LedgerWorldCheck{});

  // White space after the mark, such as the line end an editor adds, must not spoil it.
  ovik_kl::testing::write_file(world_json(), std::string(kMarkText) + "\r\n\t ");
  auto found = read_world_json(dir_.path());
  ASSERT_TRUE(found.has_value()) << found.error().text;
  EXPECT_EQ(*found, std::optional(Mark{WorldId{"s\"1", "l", "g", 7, "east"}, "2030-01-02T03:04:05.000Z",
                                       1893553445000}));
}

TEST_F(WorldJsonTest, AMarkRefusesTheKnowledgeLayer) {
  ovik_kl::testing::write_file(world_json(), kMarkText);
  EXPECT_EQ(check_ledger_world(dir_.path()),
            (LedgerWorldCheck{LedgerWorldCheck::Outcome::refused,
                              "Zelto will not open the knowledge layer at " + dir_.path().string() +
                                  R"(: it was written in the world "s\"1" (seat east, up to 2030-01-02T03:04:05.000Z))"
                                  ", and opening it as yours would mix a simulation's records into your own. Nothing "
                                  "in it was changed.",
                              false}));
}

TEST_F(WorldJsonTest, WhatCannotBeReadFailsAndSaysWhetherTryingAgainHelps) {
  // The mark is 146 characters long and a space follows, so the first character that does not
  // belong is the brace at column 148.
  ovik_kl::testing::write_file(world_json(), std::string(kMarkText) + " {}");
  auto trailing = read_world_json(dir_.path());
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error(), (WorldJsonFailure{world_json() + ": trailing characters at line 1 column 148", false}));
  EXPECT_EQ(check_ledger_world(dir_.path()),
            (LedgerWorldCheck{LedgerWorldCheck::Outcome::failed,
                              "Zelto will not open the knowledge layer at " + dir_.path().string() +
                                  " without knowing whether a simulated world wrote it: " + trailing.error().text,
                              false}));

  std::filesystem::remove(world_json());
  // On Linux a folder can be opened for reading and only the read itself reports EISDIR, so this
  // covers the failure inside the read loop and not the one at open.
  std::filesystem::create_directory(world_json());
  auto folder = read_world_json(dir_.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), (WorldJsonFailure{world_json() + ": Is a directory", false}));
}

TEST_F(WorldJsonTest, AFileWithoutReadPermissionFailsNotTransient) {
  // Root passes permission checks, so the open would succeed and the test could not see the
  // refusal.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads the file whatever its mode";
  ovik_kl::testing::write_file(world_json(), kMarkText);
  // Without any mode bits the open itself fails with EACCES.
  ASSERT_EQ(::chmod(world_json().c_str(), 0), 0);
  auto denied = read_world_json(dir_.path());
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), (WorldJsonFailure{world_json() + ": Permission denied", false}));
}

TEST(TransientReadError, HoldsTheConnectionBusyAndInterruptedErrorsOnly) {
  // EWOULDBLOCK equals EAGAIN on Linux and is listed so that both names stay covered.
  for (int error : {ECONNREFUSED, ECONNRESET, EHOSTUNREACH, ENETUNREACH, ECONNABORTED, ENETDOWN, EAGAIN, EWOULDBLOCK,
                    ETIMEDOUT, EBUSY, EINTR}) {
    EXPECT_TRUE(is_transient_read_error(error)) << error;
  }
  // ENOENT is not transient here either, but read_world_json takes it as no mark before this
  // question comes up. Zero, which is no error, is not transient.
  for (int error : {EACCES, EPERM, EISDIR, ENOENT, EIO, ENOTDIR, ELOOP, 0}) {
    EXPECT_FALSE(is_transient_read_error(error)) << error;
  }
}

}  // namespace
}  // namespace zelto::world
