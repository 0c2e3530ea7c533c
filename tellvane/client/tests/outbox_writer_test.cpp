// Envelopes rebuilt into outbox files, the envelope reader, the atomic file write and
// the pruning, against real folders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "kl/core/tests/support/failing_ops.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/stringify.hpp"
#include "tellvane/client/src/event_scrub.hpp"
#include "tellvane/client/src/outbox_envelope.hpp"
#include "tellvane/client/src/outbox_files.hpp"
#include "tellvane/client/src/outbox_transport.hpp"
#include "tellvane/client/src/session_scrub.hpp"

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;

constexpr std::string_view kWriterEventId = "0123456789abcdef0123456789abcdef";

// Fixed values, so a test can run the scrubbers itself with the same context and compare the
// results with the stored bytes.
ScrubContext plain_context() {
  ScrubContext context;
  context.install_id = "iid";
  context.release = "1.0";
  context.environment = "production";
  return context;
}

std::string event_payload(std::string_view id) { return "{\"event_id\":\"" + std::string(id) + "\"}"; }

// The index goes into both the id and the error count, so a lost, repeated or misplaced session
// shows up in a comparison.
std::string session_payload(int i) { return "{\"sid\":\"s" + std::to_string(i) + "\",\"errors\":" + std::to_string(i) + "}"; }

// The header names the event id even when no event is added. Files of sessions alone must still
// start with "{}", which shows that the writer builds its own header instead of copying this one.
std::string envelope_with(bool with_event, int sessions) {
  std::vector<OutgoingItem> items;
  if (with_event) items.push_back({"event", event_payload(kWriterEventId)});
  for (int i = 0; i < sessions; ++i) items.push_back({"session", session_payload(i)});
  return serialize_outbox_envelope(boost::json::object{{"event_id", kWriterEventId}}, items);
}

// The expected bytes of one item. It begins with the line break, since the text before it, header
// or payload, ends without one; the length counts payload bytes.
std::string framed(std::string_view type, const std::string& payload) {
  return "\n{\"type\":\"" + std::string(type) + "\",\"length\":" + std::to_string(payload.size()) + "}\n" + payload;
}

// Lists every entry, temporary files included, which list_outbox() would pass over. A missing
// folder gives an empty list through the error code. Sorting is needed because directory order is
// unspecified.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

struct Outbox {
  TempDir dir;
  OutboxState state;
  std::shared_ptr<ovik_kl::core::fsl::FileOps> ops = ovik_kl::core::fsl::posix_file_ops();
  // The folder is named but not created: making it is the writer's work.
  Outbox() { state.outbox_folder = dir.path() / "tellvane" / "outbox"; }
  void write(const std::string& bytes, std::uint64_t ms = 1700000000000) {
    write_envelope_to_outbox(state, plain_context(), bytes, ms, true, *ops);
  }
  // Reads and clears the flag in one step, so a second call reports just the wakes that came after
  // the first.
  bool woken() {
    std::lock_guard lock(state.wake_lock);
    return std::exchange(state.wake, false);
  }
};

TEST(OutboxWriter, EventAndTwelveSessionsGiveTwoFiles) {
  Outbox outbox;
  outbox.write(envelope_with(true, 12));
  const auto files = files_in(outbox.state.outbox_folder);
  ASSERT_EQ(files.size(), 2u);
  // At least 13 digits of time, a dash and 32 hex digits; the 14 characters compared below are the
  // time and its dash.
  const std::regex name(R"(^[0-9]{13,}-[0-9a-f]{32}\.sentry$)");
  std::string first;
  std::string second;
  // Both files carry the same time, so their order depends on their ids. They are told apart by
  // the header: the one with the event names its id.
  for (const fs::path& file : files) {
    EXPECT_TRUE(std::regex_match(file.filename().string(), name)) << file;
    EXPECT_EQ(file.filename().string().substr(0, 14), "1700000000000-");
    const std::string bytes = read_file(file.string());
    (bytes.starts_with("{\"event_id\"") ? first : second) = bytes;
  }
  // The expected item goes through the same scrubber and serializer as the stored one, so this
  // test checks the splitting and framing, not the scrubbing rules.
  const auto event = scrub_event(plain_context(), *ovik_kl::js::parse_json(event_payload(kWriterEventId)));
  std::string expected_first = "{\"event_id\":\"" + std::string(kWriterEventId) + "\"}" + framed("event", ovik_kl::js::js_stringify(*event));
  // Each session item as the session scrubber rebuilds it.
  auto stored_session = [](int i) {
    return ovik_kl::js::js_stringify(*scrub_session_update(plain_context(), *ovik_kl::js::parse_json(session_payload(i))));
  };
  for (int i = 0; i < 10; ++i) expected_first += framed("session", stored_session(i));
  EXPECT_EQ(first, expected_first);
  // Sessions 0 to 9 went with the event; 10 and 11 are left for a second file, whose header is
  // empty as it holds no event.
  EXPECT_EQ(second, "{}" + framed("session", stored_session(10)) + framed("session", stored_session(11)));
  EXPECT_TRUE(outbox.woken());
}

TEST(OutboxWriter, SessionsAloneGoTenAFile) {
  Outbox outbox;
  // The time 7 is padded to 13 digits, which makes the byte order of names agree with the order of
  // time.
  outbox.write(envelope_with(false, 25), 7);
  const auto files = files_in(outbox.state.outbox_folder);
  ASSERT_EQ(files.size(), 3u);
  std::vector<std::size_t> counts;
  for (const fs::path& file : files) {
    EXPECT_TRUE(file.filename().string().starts_with("0000000000007-")) << file;
    const std::string bytes = read_file(file.string());
    EXPECT_TRUE(bytes.starts_with("{}\n"));
    const auto items = parse_outbox_envelope(bytes);
    ASSERT_TRUE(items);
    counts.push_back(items->size());
  }
  // The three names differ in their ids alone, so the 5-item file may be listed anywhere; sorting
  // the counts removes that chance.
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::size_t>{5, 10, 10}));
}

TEST(OutboxWriter, EventHeaderItemTypesAndDroppedEvents) {
  {
    // A scrubbed event keeps its id, so the header copies it; an event the scrubber
    // drops lets the next event item be kept.
    Outbox outbox;
    // The first event has an unusable id and is dropped, the second is kept, and the third is
    // dropped because an event is already there. That leaves one item.
    const std::string bytes = serialize_outbox_envelope(
        boost::json::object{}, {{"event", R"({"event_id":"no"})"}, {"event", event_payload(kWriterEventId)},
                                {"event", event_payload("ffffffffffffffffffffffffffffffff")}});
    outbox.write(bytes);
    const auto files = files_in(outbox.state.outbox_folder);
    ASSERT_EQ(files.size(), 1u);
    const auto items = parse_outbox_envelope(read_file(files[0].string()));
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_TRUE((*items)[0].payload.find(kWriterEventId) != std::string::npos);
  }
  {
    Outbox outbox;
    // Neither item type is stored, so there is no file, yet the sender is still woken.
    outbox.write(serialize_outbox_envelope(boost::json::object{}, {{"attachment", "raw"}, {"client_report", "{}"}}));
    EXPECT_TRUE(files_in(outbox.state.outbox_folder).empty());
    EXPECT_TRUE(outbox.woken());
  }
  {
    Outbox outbox;
    // The item claims 50 bytes and 2 follow. The envelope cannot be read, so nothing is written
    // and, unlike above, nobody is woken.
    outbox.write("{}\n{\"type\":\"event\",\"length\":50}\n{}");
    EXPECT_TRUE(files_in(outbox.state.outbox_folder).empty());
    EXPECT_FALSE(outbox.woken());
  }
}

TEST(OutboxEnvelope, ParseTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::pair<std::string, std::string>> items;  // item type, payload
    bool ok = true;
  };
  // An integer length decides where a payload ends; without one it runs to the line break. The 5.0
  // counts as no length: taken as 5 it would pass the end, as just 4 bytes follow. Blank lines
  // between items are skipped.
  const Case cases[] = {
      {"blank lines between items", "{}\n\n \t\r\n{\"type\":\"a\",\"length\":2}\nxy\n\f\n{\"type\":\"b\",\"length\":1}\nz",
       {{"a", "xy"}, {"b", "z"}}},
      {"no length reads to the line end", "{}\n{\"type\":\"a\"}\nline one\n{\"type\":\"b\"}\nrest", {{"a", "line one"}, {"b", "rest"}}},
      {"a double length reads to the line end", "{}\n{\"type\":\"a\",\"length\":5.0}\nabc\n", {{"a", "abc"}}},
      {"header alone", "{\"event_id\":null}", {}},
      {"length past the end", "{}\n{\"type\":\"a\",\"length\":9}\nabc", {}, false},
      {"header not an object", "[]\n{\"type\":\"a\",\"length\":1}\nx", {}, false},
      {"item header not an object", "{}\n7\nx", {}, false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_outbox_envelope(c.bytes);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.name;
    if (!parsed) continue;
    std::vector<std::pair<std::string, std::string>> got;
    for (const ParsedItem& item : *parsed) {
      got.emplace_back(std::string(item.header.at("type").as_string()), item.payload);
    }
    EXPECT_EQ(got, c.items) << c.name;
  }
  // Each append adds a line break, the item header, another line break and the payload. The final
  // break in the result therefore belongs to the second item, whose payload is empty.
  std::string buffer = "{}";
  append_envelope_item(buffer, "session", "{\"a\":1}");
  append_envelope_item(buffer, "session", "");
  EXPECT_EQ(buffer, "{}\n{\"type\":\"session\",\"length\":7}\n{\"a\":1}\n{\"type\":\"session\",\"length\":0}\n");
}

TEST(OutboxFiles, FailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  ovik_kl::testing::FailingOps ops;
  ops.fail_next(ovik_kl::testing::FailingOps::Call::rename);
  const auto written = write_outbox_file(ops, dir.path() / "outbox", OutboxFileKind::envelope, "{}", 1000);
  EXPECT_FALSE(written);
  // The bytes are first written under a temporary name, which must be removed when the rename
  // fails. files_in() would show it if it were left behind.
  EXPECT_TRUE(files_in(dir.path() / "outbox").empty());
  // The failure was set for one call, so the same ops object now succeeds.
  const auto again = write_outbox_file(ops, dir.path() / "outbox", OutboxFileKind::batch, "{}", 1000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->filename().string().substr(0, 14), "0000000001000-");
  EXPECT_TRUE(again->filename().string().ends_with(".batch"));
}

TEST(OutboxFiles, FoldersAndFilesArePrivate) {
  TempDir dir;
  // A mask of 022 would let others read, so the modes below must come from the writer and not from
  // the environment. The mask belongs to the whole process and is put back right after the write.
  const mode_t previous = ::umask(022);
  Outbox outbox;
  // Three missing levels, to show that each folder made on the way is private and not just the
  // last.
  outbox.state.outbox_folder = dir.path() / "data" / "tellvane" / "outbox";
  outbox.write(envelope_with(true, 0));
  ::umask(previous);
  auto mode_of = [](const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Drops the file type bits, leaving the permissions.
    return info.st_mode & 0777;
  };
  EXPECT_EQ(mode_of(dir.path() / "data"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "data" / "tellvane"), 0700u);
  EXPECT_EQ(mode_of(outbox.state.outbox_folder), 0700u);
  const auto files = files_in(outbox.state.outbox_folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(mode_of(files[0]), 0600u);
}

// Files with the given names and sizes in `folder`.
void make_files(const fs::path& folder, const std::vector<std::pair<std::string, std::size_t>>& files) {
  fs::create_directories(folder);
  // Written directly and not through the writer, so nothing is pruned before the test asks for it.
  for (const auto& [name, size] : files) write_file((folder / name).string(), std::string(size, 'x'));
}

// Keeps the first 46 characters, 13 digits, a dash and the 32-character id, and puts the wanted
// extension after them. This fits times of up to 13 digits. Only the last digit of n is used, so
// names with equal times need different last digits.
std::string name(std::uint64_t ms, int n, std::string_view extension) {
  return outbox_file_name(ms, std::string(31, '0') + std::to_string(n % 10), OutboxFileKind::envelope)
             .substr(0, 46) +
         std::string(extension);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const OutboxFile& file : list_outbox(folder)) out.push_back(file.path.filename().string());
  return out;
}

TEST(OutboxPrune, CountSizeAndAgeLimits) {
  constexpr std::uint64_t kNow = 1700000000000;
  {
    // 51 small files: the oldest batch goes, not the oldest envelope.
    TempDir dir;
    std::vector<std::pair<std::string, std::size_t>> files;
    // Times run from kNow - 1000 to kNow - 951. The batch at kNow - 100 is newer than all of them
    // and still goes first.
    for (int i = 0; i < 50; ++i) files.emplace_back(name(kNow - 1000 + static_cast<std::uint64_t>(i), i, ".sentry"), 10);
    files.emplace_back(name(kNow - 100, 0, ".batch"), 10);
    make_files(dir.path(), files);
    prune_outbox(dir.path(), kNow);
    const auto left = names_in(dir.path());
    EXPECT_EQ(left.size(), 50u);
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& n) { return n.ends_with(".batch"); }));
    // Without a batch, the oldest envelope goes.
    make_files(dir.path(), {{name(kNow, 5, ".sentry"), 10}});
    prune_outbox(dir.path(), kNow);
    const auto after = names_in(dir.path());
    EXPECT_EQ(after.size(), 50u);
    // The envelope at kNow - 1000 went, so the one made with i = 1 now leads the list.
    EXPECT_EQ(after.front(), name(kNow - 999, 1, ".sentry"));
  }
  {
    TempDir dir;
    // 6 MiB exceeds the 5 MiB limit by itself, so the file goes although it is new and the only
    // one.
    make_files(dir.path(), {{name(kNow, 1, ".sentry"), 6 << 20}});
    prune_outbox(dir.path(), kNow);
    EXPECT_TRUE(names_in(dir.path()).empty());
  }
  {
    // 60 files of 100 KiB, batches among them: at most 50 files and 5 MiB remain,
    // every batch gone first.
    TempDir dir;
    std::vector<std::pair<std::string, std::size_t>> files;
    for (int i = 0; i < 60; ++i) {
      // Every sixth file is a batch: 10 batches and 50 envelopes. All 60 take 6000 KiB against a
      // limit of 5120 KiB; the 50 envelopes take 5000 KiB, so dropping the batches meets both
      // limits.
      files.emplace_back(name(kNow - 100 + static_cast<std::uint64_t>(i), i, i % 6 == 0 ? ".batch" : ".sentry"), 100 * 1024);
    }
    make_files(dir.path(), files);
    prune_outbox(dir.path(), kNow);
    std::uint64_t total = 0;
    for (const OutboxFile& f : list_outbox(dir.path())) {
      total += f.size;
      EXPECT_FALSE(f.is_batch);
    }
    EXPECT_LE(list_outbox(dir.path()).size(), 50u);
    EXPECT_LE(total, kOutboxMaxBytes);
  }
  {
    TempDir dir;
    const std::uint64_t cutoff = kNow - kOutboxMaxAgeMs;
    // A file exactly at the age limit stays; one a millisecond older goes.
    make_files(dir.path(), {{name(cutoff, 1, ".sentry"), 1}, {name(cutoff - 1, 2, ".sentry"), 1}});
    prune_outbox(dir.path(), kNow);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{name(cutoff, 1, ".sentry")}));
    make_files(dir.path(), {{name(0, 3, ".sentry"), 1}});
    // Here "now" is smaller than the maximum age. An unsigned difference would wrap to a huge
    // cutoff and delete everything, so both files must survive.
    prune_outbox(dir.path(), kOutboxMaxAgeMs - 1);
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
  }
}

TEST(OutboxList, AcceptsOnlyOutboxNamesInByteOrder) {
  TempDir dir;
  // Accepted are a number, optionally with a plus sign, then a dash and a known extension. Refused
  // are a leading dot, a prefix that is no number, a missing dash, a number beyond 64 bits and
  // other endings, including .tmp.
  make_files(dir.path(), {{"5-a.sentry", 1}, {"1700000000000-b.sentry", 2}, {"+12-c.batch", 3},
                          {".1-hidden.sentry", 1}, {"x-1.sentry", 1}, {"12.sentry", 1},
                          {"99999999999999999999-big.sentry", 1}, {"1-a.txt", 1}, {"3-tmp.sentry.tmp", 1}});
  const auto files = list_outbox(dir.path());
  std::vector<std::string> names;
  for (const OutboxFile& f : files) names.push_back(f.path.filename().string());
  // The order is by bytes, not by number: '+' comes before the digits, and 1700000000000 before 5
  // because '1' is less than '5'.
  EXPECT_EQ(names, (std::vector<std::string>{"+12-c.batch", "1700000000000-b.sentry", "5-a.sentry"}));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].created_ms, 12u);
  EXPECT_TRUE(files[0].is_batch);
  EXPECT_EQ(files[1].size, 2u);
  EXPECT_EQ(files[2].created_ms, 5u);
  // A folder that does not exist counts as an empty outbox.
  EXPECT_TRUE(list_outbox(dir.path() / "absent").empty());
}

}  // namespace
}  // namespace tellvane
