/*
 * Checks that the surface state comes out the same whichever way it is filled: by the append
 * subscriber while a ledger grows, by the next boot, by surface_state_of_rows over all rows, or by
 * surface_kind_of_row one row at a time. Ledger tests write through put and compare the lines of
 * render, which name rows by sequence number; the test on loose rows compares addresses through
 * render_by_address. Equal lines mean the same entries in the same order. Malformed rows must
 * fault and leave the state empty.
 */
#include "kl/d2/served/surface_state.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kl/core/gate.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {
namespace {

using ovik_kl::testing::TempDir;
using testing::kTestNow;
using testing::kTestNowText;
using testing::object_of;

core::BootOptions attached(bool with_surface = true) {
  core::BootOptions options;
  options.clock = [] { return kTestNow; };
  options.empty_start = true;
  if (with_surface) options.attach_surface = surface_attach();
  return options;
}

// Appends one row through the gate and returns its sequence number, which the tests then look for
// in the state. A refused row throws instead of returning, so a broken fixture ends the test at
// once with the key and the gate's error.
std::uint64_t put(core::KlRuntime& runtime, std::string_view key, std::string_view kind, std::string_view members,
                  std::uint64_t version = 1) {
  core::fsl::Row row = core::fsl::stamped_row(key, kind, version, runtime.dispatcher.actor_id(), kTestNowText,
                                              "test-intent", core::fsl::Epistemic::derived);
  for (auto& member : object_of(members)) row[member.key()] = member.value();
  auto written = core::gate_write(*runtime.log, std::move(row));
  if (!written) throw std::runtime_error(fmt::format("fixture row {}: {}", key, written.error().display()));
  return core::fsl::row_seq(**written);
}

/// Every kept entry as "kind key seq", member by member, then the merge list as
/// "merge-list key seq": what the state holds, by row identity.
std::vector<std::string> render(const SurfaceState& state) {
  std::vector<std::string> lines;
  for (const SurfaceMember& member : surface_state_members()) {
    for (const auto& [key, row] : (state.*member.rows).entries()) {
      lines.push_back(fmt::format("{} {} {}", member.kind, key, core::fsl::row_seq(*row)));
    }
  }
  for (const auto& row : state.identity_merge_list) {
    lines.push_back(fmt::format("merge-list {} {}", core::fsl::row_key(*row), core::fsl::row_seq(*row)));
  }
  return lines;
}

std::vector<std::string> surface_lines(const core::KlRuntime& runtime) {
  return runtime.surface->with_state([](const SurfaceState& state) { return render(state); });
}

TEST(SurfaceState, FollowsEveryAppendAndIsRebuiltEqualByTheNextBoot) {
  TempDir dir;
  auto booted = core::boot(dir.path().string(), attached(), false);
  ASSERT_TRUE(booted.has_value()) << booted.error().display();
  core::KlRuntime& runtime = **booted;
  // The attach's own rows (registrations, genesis, terminal) are of no kept kind.
  EXPECT_TRUE(surface_lines(runtime).empty());

  const std::string note = R"({"title":"t","body":"b","refs":[]})";
  const std::string merge_x = R"({"synonym_slug":"x","master_slug":"m","rationale":"r"})";
  std::uint64_t note_a = put(runtime, "d2:note:a", "note", note);
  std::uint64_t meeting = put(runtime, "d2:meeting:m", "meeting", R"({"title":"","when":"","attendees":[],"notes":""})");
  std::uint64_t note_b = put(runtime, "d2:note:b", "note", note);
  std::uint64_t merge_x1 = put(runtime, "d2:identity-merge:x", "identity-merge", merge_x);
  std::uint64_t note_a_edit = put(runtime, "d2:note:a", "note", R"({"title":"edited","body":"b","refs":[]})");
  std::uint64_t merge_x2 = put(runtime, "d2:identity-merge:x", "identity-merge", merge_x);
  std::uint64_t merge_y = put(runtime, "d2:identity-merge:y", "identity-merge",
                              R"({"synonym_slug":"y","master_slug":"m","rationale":"r"})");
  // A version no reader accepts, and a kind the state does not keep.
  runtime.log->registry().insert(core::schemas::SchemaDefinition{"entity-claim", 7, "experimental", true, {}});
  // put throws when the gate refuses a row, so past these two calls both rows are in the ledger,
  // and their absence below is the state's doing.
  put(runtime, "d2:claim:seven", "entity-claim", "{}", 7);
  put(runtime, "d2:artifact-envelope:a", "artifact-envelope", R"({"artifact_ref":"d2:artifact:a"})", 2);
  (void)note_a;

  // Kinds come in the order of surface_state_members, so the meeting leads although a note was
  // written first. Within a kind a key keeps the place of its first row but shows its latest:
  // d2:note:a stands before d2:note:b with the number of the later edit. The merge list is a plain
  // history, so x appears there twice, with merge_x1 and merge_x2, but only once among the kept
  // entries.
  const std::vector<std::string> expected = {
      fmt::format("meeting d2:meeting:m {}", meeting),
      fmt::format("note d2:note:a {}", note_a_edit),
      fmt::format("note d2:note:b {}", note_b),
      fmt::format("identity-merge d2:identity-merge:x {}", merge_x2),
      fmt::format("identity-merge d2:identity-merge:y {}", merge_y),
      fmt::format("merge-list d2:identity-merge:x {}", merge_x1),
      fmt::format("merge-list d2:identity-merge:x {}", merge_x2),
      fmt::format("merge-list d2:identity-merge:y {}", merge_y),
  };
  EXPECT_EQ(surface_lines(runtime), expected);
  EXPECT_EQ(render(surface_state_of_rows(runtime.log->rows())), expected);

  booted->reset();
  auto again = core::boot(dir.path().string(), attached(), false);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(surface_lines(**again), expected);
  again->reset();
  auto read_only = core::boot(dir.path().string(), attached(), true);
  ASSERT_TRUE(read_only.has_value()) << read_only.error().display();
  EXPECT_EQ(surface_lines(**read_only), expected);
}

// The state the subscriber keeps after many appends, edits and merges among them, is the
// state a rebuild from the ledger's rows gives.
TEST(SurfaceState, FiftyAppendsLeaveItEqualToARebuild) {
  TempDir dir;
  auto booted = core::boot(dir.path().string(), attached(), false);
  ASSERT_TRUE(booted.has_value()) << booted.error().display();
  core::KlRuntime& runtime = **booted;
  for (int n = 0; n < 50; ++n) {
    if (n % 5 == 4) {
      put(runtime, fmt::format("d2:identity-merge:s{}", n % 3), "identity-merge",
          fmt::format(R"({{"synonym_slug":"s{}","master_slug":"m","rationale":"r"}})", n % 3));
    } else {
      put(runtime, fmt::format("d2:note:n{}", n % 7), "note", fmt::format(R"({{"title":"t{}","body":"b","refs":[]}})", n));
    }
  }
  const std::vector<std::string> followed = surface_lines(runtime);
  // Of the 50 appends, the ten with n = 4, 9, ... 49 are merges on three keys (n % 3), and the
  // other forty are notes on seven keys (n % 7). That makes 7 + 3 kept entries, and 10 merge-list
  // lines because the list keeps repeats.
  EXPECT_EQ(followed.size(), 7u + 3u + 10u);
  EXPECT_EQ(followed, render(surface_state_of_rows(runtime.log->rows())));
}

TEST(SurfaceState, TheStateIsSharedRowsNotCopies) {
  TempDir dir;
  auto booted = core::boot(dir.path().string(), attached(), false);
  ASSERT_TRUE(booted.has_value()) << booted.error().display();
  put(**booted, "d2:note:a", "note", R"({"title":"t","body":"b","refs":[]})");
  // The note was the last append, so it is the ledger's last row; comparing pointers shows that
  // the state holds that very row, where equal contents would also fit a copy.
  const core::fsl::SharedRow& stored = (*booted)->log->rows().back();
  (*booted)->surface->with_state([&](const SurfaceState& state) {
    ASSERT_NE(state.notes.find("d2:note:a"), nullptr);
    EXPECT_EQ(state.notes.find("d2:note:a")->get(), stored.get());
  });
}

/// Every kept entry as "kind key row-address", the merge list likewise, and the counts:
/// rows made without a ledger have no `_seq`, so they are told apart by identity.
std::vector<std::string> render_by_address(const SurfaceState& state) {
  std::vector<std::string> lines;
  for (const SurfaceMember& member : surface_state_members()) {
    for (const auto& [key, row] : (state.*member.rows).entries()) {
      // The key is a view into a row's text. When a later row replaces an entry, its key must move
      // to that row's text too, or it would dangle once the earlier row is freed.
      EXPECT_EQ(key.data(), core::fsl::row_key(*row).data()) << "the key is not a view of its row's own";
      lines.push_back(fmt::format("{} {} {}", member.kind, key, fmt::ptr(row.get())));
    }
  }
  for (const auto& row : state.identity_merge_list) lines.push_back(fmt::format("merge-list {}", fmt::ptr(row.get())));
  lines.push_back(fmt::format("{}", fmt::join(state.changes, " ")));
  return lines;
}

// A member filled by several threads at once holds what the one-row-at-a-time fill
// gives: keys in first-row order, each with its last row; and its table goes on
// answering and taking appends alike.
TEST(SurfaceState, AMemberFilledSideBySideEqualsTheOneRowFill) {
  std::vector<core::fsl::SharedRow> rows;
  // Claim keys run as (n * 37) % 900: n = 1 gives 37 and n = 25 gives 25, so first-row order is
  // not number order. n = 901 gives 37 again, and its row must replace the first without moving
  // the key.
  for (int n = 0; n < 3000; ++n) {
    std::string row;
    if (n % 5 == 4) {
      row = fmt::format(R"({{"_key":"d2:artifact-envelope:{}","_schema":"artifact-envelope","_version":2}})", n);
    } else if (n % 7 == 3) {
      row = fmt::format(R"({{"_key":"d2:identity-merge:{}","_schema":"identity-merge","_version":1}})", n % 11);
    } else if (n % 3 == 0) {
      row = fmt::format(R"({{"_key":"d2:note:{}","_schema":"note","_version":1}})", n % 40);
    } else {
      // Keys come back out of order and at both accepted versions' rows.
      row = fmt::format(R"({{"_key":"d2:claim:{}","_schema":"entity-claim","_version":{}}})", (n * 37) % 900, 1 + n % 2);
    }
    rows.push_back(core::fsl::make_stored_row(object_of(row)));
  }
  SurfaceState one_by_one;
  for (const auto& row : rows) surface_kind_of_row(one_by_one, row);
  for (const std::size_t split_from : {std::size_t{0}, std::size_t{500}, kSurfaceSplitRows}) {
    SCOPED_TRACE(split_from);
    SurfaceState side_by_side = surface_state_of_rows(rows, split_from);
    ASSERT_EQ(render_by_address(side_by_side), render_by_address(one_by_one));
    // Equal entries do not prove the lookup right, so every claim key is also looked up through
    // find.
    for (const auto& [key, row] : one_by_one.entity_claims.entries()) {
      ASSERT_EQ(side_by_side.entity_claims.find(key)->get(), row.get()) << key;
    }
    // The appends go to a copy, since one_by_one is the yardstick for the remaining rounds.
    SurfaceState followed = one_by_one;
    // d2:claim:5 is already there, from n = 365 (365 * 37 = 13505, which is 5 past 15 * 900), so
    // it tests replacing; the other two keys are new.
    for (const std::string_view key : {"d2:claim:5", "d2:claim:new", "d2:note:new"}) {
      const std::string kind = key.starts_with("d2:claim") ? "entity-claim" : "note";
      auto row = core::fsl::make_stored_row(
          object_of(fmt::format(R"({{"_key":"{}","_schema":"{}","_version":1}})", key, kind)));
      // Both states get the same row object, as the lines compare addresses.
      surface_kind_of_row(side_by_side, row);
      surface_kind_of_row(followed, row);
    }
    EXPECT_EQ(render_by_address(side_by_side), render_by_address(followed));
  }
}

TEST(SurfaceState, ARowWithoutItsSystemFieldsIsAnInternalFault) {
  struct Case {
    const char* row;
    const char* fault;
  };
  // The fields are checked even for a kind that is not kept: the fourth case has such a kind and
  // still faults, on its text version. A missing `_schema` gives the same fault as one that is not
  // a string.
  const Case cases[] = {
      {R"({"_key":"k","_schema":5,"_version":1})", "the shape check guaranteed a string"},
      {R"({"_key":"k","_version":1})", "the shape check guaranteed a string"},
      {R"({"_key":"k","_schema":"note","_version":2.5})", "the shape check guaranteed an integer"},
      {R"({"_key":"k","_schema":"not-kept","_version":"1"})", "the shape check guaranteed an integer"},
      {R"({"_key":7,"_schema":"note","_version":1})", "the shape check guaranteed a string"},
  };
  for (const Case& c : cases) {
    SurfaceState state;
    auto row = core::fsl::make_stored_row(object_of(c.row));
    try {
      surface_kind_of_row(state, row);
      ADD_FAILURE() << c.row << " was applied";
    } catch (const InternalFault& fault) {
      EXPECT_EQ(std::string(fault.what()), c.fault) << c.row;
    }
    // The fault must come before anything is filed: no entry and no merge-list line may be left
    // behind.
    EXPECT_TRUE(render(state).empty()) << c.row;
  }
}

}  // namespace
}  // namespace ovik_kl::d2
