// The ledger text reader on several threads gives what it gives on one: the same rows
// in the same order, the same torn tail, the same first error; and a chain check over
// ranges reports the lowest break.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kl/core/fsl/log.hpp"
#include "kl/core/fsl/mapped_memory.hpp"
#include "kl/core/fsl/row_arena.hpp"
#include "kl/core/tests/support/memory_file_system.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::core::fsl {
namespace {

constexpr const char* kTextPath = "/m/log.jsonl";

// `count` rows chained by a real log, each with a body of some length so that pieces
// and ranges cut through rows of different sizes.
std::vector<std::string> chained_lines(int count) {
  auto files = std::make_shared<ovik_kl::testing::MemoryFileSystem>();
  auto opened = FslLog::open(kTextPath, files);
  EXPECT_TRUE(opened.has_value());
  FslLog log(std::move(*opened));
  for (int i = 1; i <= count; ++i) {
    Row row = stamped_row(fmt::format("memo:{}", i), "note", 1, "owner", "2024-01-01T00:00:00.000Z",
                          fmt::format("i-{}", i));
    row["body"] = std::string(static_cast<std::size_t>(i % 37), 'x') + "é \"q\"";
    EXPECT_TRUE(log.append(std::move(row)).has_value());
  }
  std::vector<std::string> lines;
  for (const SharedRow& row : log.rows()) lines.push_back(js::js_stringify(*row));
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text.append(line).push_back('\n');
  return text;
}

// The reading as one comparable text: each row, then the torn tail or the error.
std::string reading_of(std::string_view text, LoadOptions options, std::size_t piece = 0) {
  LedgerTextReader reader(kTextPath, options);
  std::expected<ParsedLedger, FslError> parsed;
  std::expected<void, FslError> fed;
  for (std::size_t at = 0; fed && at < text.size(); at += piece == 0 ? text.size() : piece) {
    fed = reader.feed(text.substr(at, piece == 0 ? text.size() : piece));
  }
  if (!fed) return "error: " + fed.error().display();
  parsed = reader.finish();
  if (!parsed) return "error: " + parsed.error().display();
  std::string out = fmt::format("{} rows\n", parsed->rows.size());
  for (const SharedRow& row : parsed->rows) out += js::js_stringify(*row) + "\n";
  // The index the reading filed: each row's key, intent and schema lists.
  for (const SharedRow& row : parsed->rows) {
    auto seqs = [](std::span<const SharedRow> list) {
      std::string text;
      for (const SharedRow& listed : list) text += fmt::format(" {}", row_seq(*listed));
      return text;
    };
    out += fmt::format("{}:{} /{} /{}\n", row_key(*row), seqs(parsed->index.rows_for_key(row_key(*row))),
                       seqs(parsed->index.rows_for_intent(row_intent_id(*row))),
                       parsed->index.rows_of_schema_version(row_schema(*row), row_version(*row)).size());
  }
  if (parsed->torn) {
    out += fmt::format("torn at {} after {} bytes, complete {}: {}\n", parsed->torn->line, parsed->torn->good_bytes,
                       parsed->torn->complete_json, parsed->torn_text);
  }
  return out;
}

TEST(LedgerTextOnThreads, ReadsAsOneThreadDoes) {
  const std::vector<std::string> lines = chained_lines(300);
  const std::string good = joined(lines);
  const std::string part_line = lines[100].substr(0, lines[100].size() / 2);
  const std::string not_a_row = R"({"a":1})";
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"whole ledger", good},
      {"blank lines between rows", joined({lines[0], "", "  \t", lines[1], "\r", lines[2]})},
      {"no line feed at the end", good.substr(0, good.size() - 1)},
      {"a part line in the middle", joined({lines[0], lines[1], part_line, lines[2], lines[3]}) + good},
      {"a bad middle line late in the text", good + not_a_row + "\n" + good},
      {"two bad lines: the first is reported", good.substr(0, good.size() / 3) + "{\n" + good + "[\n" + good},
      {"a torn last line", good + part_line},
      {"a torn last line and blank lines", good + part_line + "\n\n  \n"},
      {"a complete-JSON last line that is no row", good + not_a_row + "\n \n"},
      {"a bad line, blank lines, then a row", good + "{\n\n\n" + lines[0] + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string one = reading_of(c.text, LoadOptions{1, 0});
    for (unsigned threads : {2U, 3U, 8U}) {
      for (std::size_t piece : {std::size_t{0}, std::size_t{4096}, std::size_t{777}}) {
        SCOPED_TRACE(fmt::format("{} threads, pieces of {}", threads, piece));
        EXPECT_EQ(reading_of(c.text, LoadOptions{threads, 1}, piece), one);
      }
    }
  }
}

std::string bytes_in_hex(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02x} ", c);
  return out;
}

// A line is trimmed of exactly space, tab, line feed, form feed and carriage return:
// a vertical tab or any white space beyond ASCII around a row makes its line bad. A
// ledger whose lines carry that padding reads, takes a row after it, and keeps its bytes.
TEST(LedgerTextOnThreads, ALineIsTrimmedOfAsciiWhiteSpaceOnly) {
  const std::vector<std::string> lines = chained_lines(3);
  for (std::string_view pad : {" ", "\t", "\f", "\r", " \t\f\r "}) {
    SCOPED_TRACE("padding " + bytes_in_hex(pad));
    const std::string text = joined({lines[0], std::string(pad) + lines[1] + std::string(pad), lines[2]});
    EXPECT_EQ(reading_of(text, LoadOptions{1, 0}), reading_of(joined(lines), LoadOptions{1, 0}));
  }
  for (std::string_view pad : {"\v", "\u00a0", "\u0085", "\ufeff", "\u3000"}) {
    SCOPED_TRACE("padding " + bytes_in_hex(pad));
    const std::string text = joined({lines[0], std::string(pad) + lines[1], lines[2]});
    EXPECT_TRUE(reading_of(text, LoadOptions{1, 0}).starts_with("error: ")) << reading_of(text, LoadOptions{1, 0});
  }

  auto files = std::make_shared<ovik_kl::testing::MemoryFileSystem>();
  const std::string stored = " \t" + lines[0] + "\f\r\n\n\f\r\n" + lines[1] + " \r\n";
  {
    auto made = FslLog::open(kTextPath, files);
    ASSERT_TRUE(made.has_value());
  }
  files->append_synced(kTextPath, stored);
  auto opened = FslLog::open(kTextPath, files);
  ASSERT_TRUE(opened.has_value());
  FslLog log(std::move(*opened));
  ASSERT_EQ(log.rows().size(), 2u);
  EXPECT_EQ(js::js_stringify(*log.rows()[1]), lines[1]);
  Row row = stamped_row("memo:3", "note", 1, "owner", "2024-01-01T00:00:00.000Z", "i-3");
  row["body"] = std::string(3, 'x') + "é \"q\"";
  ASSERT_TRUE(log.append(std::move(row)).has_value());
  EXPECT_EQ(*files->contents(kTextPath), stored + lines[2] + "\n") << "the padded lines keep their bytes";
}

// Rows read one by one are filed in batches of thousands of rows: a key's list keeps
// the ledger's order across them, as a reading on threads does.
TEST(LedgerTextOnThreads, KeysKeepTheirOrderAcrossTheBatchesOfARowByRowReading) {
  constexpr int kRows = 20000;
  constexpr int kKeys = 200;
  std::string text;
  for (int i = 1; i <= kRows; ++i) {
    Row row = stamped_row(fmt::format("k:{}", i % kKeys), "note", 1, "owner", "2024-01-01T00:00:00.000Z",
                          fmt::format("i-{}", i % 3));
    row["_seq"] = i;
    row["_prev_hash"] = nullptr;
    row["_hash"] = "sha256:0";
    text += js::js_stringify(row) + "\n";
  }
  for (LoadOptions options : {LoadOptions{1, 0}, LoadOptions{8, 1}}) {
    SCOPED_TRACE(options.threads);
    LedgerTextReader reader(kTextPath, options);
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    for (std::size_t at = 0; at < text.size(); at += kPiece) ASSERT_TRUE(reader.feed(text.substr(at, kPiece)));
    auto parsed = reader.finish();
    ASSERT_TRUE(parsed.has_value());
    for (int key = 0; key < kKeys; key += 37) {
      std::span<const SharedRow> list = parsed->index.rows_for_key(fmt::format("k:{}", key));
      ASSERT_EQ(list.size(), static_cast<std::size_t>(kRows / kKeys));
      for (std::size_t n = 0; n < list.size(); ++n) {
        ASSERT_EQ(row_seq(*list[n]), (key == 0 ? kKeys : key) + n * kKeys);
      }
    }
    std::span<const SharedRow> intents = parsed->index.rows_for_intent("i-1");
    ASSERT_EQ(intents.size(), static_cast<std::size_t>((kRows + 2) / 3));
    EXPECT_TRUE(std::is_sorted(intents.begin(), intents.end(),
                               [](const SharedRow& a, const SharedRow& b) { return row_seq(*a) < row_seq(*b); }));
  }
}

// Every row is filed under its key, intent, trace id (a string one only) and
// schema/version, as filing row by row files it.
TEST(LedgerTextOnThreads, EachRowIsFiledUnderTheTextsOfItsFields) {
  auto files = std::make_shared<ovik_kl::testing::MemoryFileSystem>();
  auto opened = FslLog::open(kTextPath, files);
  ASSERT_TRUE(opened.has_value());
  FslLog log(std::move(*opened));
  for (int i = 1; i <= 600; ++i) {
    Row row = stamped_row(fmt::format("memo:{}", i % 70), i % 4 == 0 ? "note" : "task", 1 + i % 3, "owner",
                          "2024-01-01T00:00:00.000Z", fmt::format("i-{}", i % 90));
    if (i % 3 == 0) row["trace_id"] = fmt::format("t-{}", i % 5);
    if (i % 3 == 1) row["trace_id"] = i;  // not a text: not filed
    row["body"] = std::string(static_cast<std::size_t>(i % 29), 'x');
    ASSERT_TRUE(log.append(std::move(row)).has_value());
  }
  std::vector<std::string> lines;
  FslIndex filed;
  for (const SharedRow& row : log.rows()) {
    lines.push_back(js::js_stringify(*row));
    filed.insert(row);
  }
  const std::string text = joined(lines);
  const auto seqs = [](std::span<const SharedRow> list) {
    std::string text;
    for (const SharedRow& listed : list) text += fmt::format(" {}", row_seq(*listed));
    return text;
  };
  for (unsigned threads : {1U, 3U}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    auto parsed = parse_ledger_text(text, kTextPath, LoadOptions{threads, 1});
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->rows.size(), lines.size());
    for (const SharedRow& row : parsed->rows) {
      EXPECT_EQ(seqs(parsed->index.rows_for_key(row_key(*row))), seqs(filed.rows_for_key(row_key(*row))));
      EXPECT_EQ(seqs(parsed->index.rows_for_intent(row_intent_id(*row))),
                seqs(filed.rows_for_intent(row_intent_id(*row))));
      EXPECT_EQ(seqs(parsed->index.rows_of_schema_version(row_schema(*row), row_version(*row))),
                seqs(filed.rows_of_schema_version(row_schema(*row), row_version(*row))));
    }
    for (int trace = 0; trace < 5; ++trace) {
      const std::string trace_id = fmt::format("t-{}", trace);
      EXPECT_EQ(seqs(parsed->index.rows_for_trace(trace_id)), seqs(filed.rows_for_trace(trace_id))) << trace_id;
      EXPECT_EQ(parsed->index.rows_for_trace(trace_id).size(), 40U) << trace_id;
    }
  }
}

TEST(LedgerTextOnThreads, RowsOutliveTheirReaderAndCopiesOutliveTheRows) {
  const std::string text = joined(chained_lines(50));
  json::value kept;
  Row copy;
  {
    auto parsed = parse_ledger_text(text, kTextPath, LoadOptions{4, 1});
    ASSERT_TRUE(parsed.has_value());
    SharedRow row = parsed->rows[20];
    parsed = {};  // the reader and every other row are gone; this row keeps its arena
    EXPECT_EQ(row_key(*row), "memo:21");
    kept = row->at("body").to_json();
    copy = row->to_json();
    copy["body"] = "edited";  // a copy is the heap's: editing and dropping it is safe
  }
  EXPECT_EQ(kept.as_string(), std::string(21, 'x') + "é \"q\"");
  EXPECT_EQ(row_key(copy), "memo:21");
}

// The log of a read text, opened as an open does (with what the reading checked and
// filed) or with its rows alone.
std::expected<std::uint64_t, ChainError> chain_of_text(std::string_view text, LoadOptions options, bool as_read) {
  auto parsed = parse_ledger_text(text, kTextPath, options);
  EXPECT_TRUE(parsed.has_value());
  if (!parsed) return 0;
  OpenedLedger opened;
  opened.path = kTextPath;
  opened.rows = std::move(parsed->rows);
  if (as_read) {
    opened.index = std::move(parsed->index);
    opened.checks = std::move(parsed->checks);
  }
  return FslLog(std::move(opened)).verify_chain();
}

std::string chain_text(const std::expected<std::uint64_t, ChainError>& chain) {
  if (chain) return fmt::format("{} rows", *chain);
  return fmt::format("break at {} ({}): {}", chain.error().index, chain.error().key, chain.error().reason);
}

TEST(LedgerTextOnThreads, TheChainCheckReportsTheLowestBreak) {
  std::vector<std::string> lines = chained_lines(12000);
  auto tamper = [&](std::size_t index) {
    auto row = js::parse_json_object(lines[index]);
    ASSERT_TRUE(row.has_value());
    (*row)["body"] = "changed";
    lines[index] = js::js_stringify(*row);
  };
  tamper(11000);
  tamper(5000);
  const std::string text = joined(lines);
  const std::string expected = chain_text(chain_of_text(text, LoadOptions{1, 0}, false));
  EXPECT_TRUE(expected.starts_with("break at 5000 (memo:5001): hash mismatch: stored sha256:")) << expected;
  for (unsigned threads : {1U, 3U, 8U}) {
    EXPECT_EQ(chain_text(chain_of_text(text, LoadOptions{threads, 1}, true)), expected) << threads << " threads";
  }
}

// A line whose `_hash` is the hash of its own bytes, where those bytes are not the
// stringify text of the row they read as, is refused as a reader that writes the text
// again refuses it; and so are broken links found while reading.
TEST(LedgerTextOnThreads, TheChainCheckRefusesWhatWritingTheTextAgainRefuses) {
  const std::vector<std::string> lines = chained_lines(400);
  // The line with its `_hash` made over its own text.
  auto rehashed = [](std::string line) {
    const std::size_t cut = line.rfind(",\"_hash\":");
    std::string hashed = line.substr(0, cut) + "}";
    return hashed.substr(0, hashed.size() - 1) + ",\"_hash\":\"" + sha256_prefixed(hashed) + "\"}";
  };
  auto replaced = [](std::string line, std::string_view from, std::string_view to) {
    const std::size_t at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return line.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::size_t at;
    std::string line;
  };
  const std::string& row = lines[300];
  // The member `"<name>":"<the line's _hash>"`.
  auto hash_member_of = [](const std::string& line, std::string_view name) {
    const std::size_t at = line.rfind("\"_hash\":\"");
    return fmt::format("\"{}\":\"{}\"", name, line.substr(at + 9, line.size() - at - 11));
  };
  const std::vector<Case> cases = {
      {"a needless escape", 300, rehashed(replaced(row, "é", "\\u00e9"))},
      {"white space", 300, rehashed(replaced(row, "\"_schema\":", "\"_schema\": "))},
      {"an integer above 2^53", 300,
       rehashed(replaced(row, "\"_version\":1", "\"_version\":1,\"n\":9007199254740993"))},
      {"an upper-case escape", 300, rehashed(replaced(row, "\"body\":\"", "\"body\":\"\\u001F"))},
      {"a key given twice", 300, rehashed(replaced(row, "\"_version\":1", "\"_version\":1,\"_version\":1"))},
      {"a number written otherwise", 300, rehashed(replaced(row, "\"_version\":1", "\"_version\":1,\"n\":1.0"))},
      {"an edit kept under the old hash", 300, replaced(row, "memo:301", "memo:999")},
      {"array-index keys out of numeric order", 300,
       rehashed(replaced(row, "\"_version\":1", "\"_version\":1,\"m\":{\"10\":1,\"2\":2}"))},
      {"an array-index key after another key", 300,
       rehashed(replaced(row, "\"_version\":1", "\"_version\":1,\"m\":{\"z\":1,\"2\":2}"))},
      {"a row moved", 300, lines[301]},
      // Re-hashed, so that each holds its own hash and breaks only its link.
      {"a _prev_hash of another row", 300,
       rehashed(replaced(row, hash_member_of(lines[299], "_prev_hash"), hash_member_of(lines[99], "_prev_hash")))},
      {"a _prev_hash of another row, early in the text", 157,
       rehashed(replaced(lines[157], hash_member_of(lines[156], "_prev_hash"),
                         hash_member_of(lines[155], "_prev_hash")))},
      {"a null _prev_hash", 300, rehashed(replaced(row, hash_member_of(lines[299], "_prev_hash"), "\"_prev_hash\":null"))},
      {"a _seq one too far", 300, rehashed(replaced(row, "\"_seq\":301,", "\"_seq\":302,"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> tampered = lines;
    tampered[c.at] = c.line;
    const std::string text = joined(tampered);
    const std::string expected = chain_text(chain_of_text(text, LoadOptions{1, 0}, false));
    EXPECT_TRUE(expected.starts_with(fmt::format("break at {} ", c.at))) << expected;
    for (unsigned threads : {1U, 2U, 8U}) {
      EXPECT_EQ(chain_text(chain_of_text(text, LoadOptions{threads, 1}, true)), expected) << threads << " threads";
    }
  }
}

// Rows holding objects with array-index keys, as the ledger writes them (index keys
// first, ascending), are read and hash-checked on the one-pass path; the hash found
// there is the one that writing the row again gives, and so is the chain's verdict.
TEST(LedgerTextOnThreads, RowsWithArrayIndexKeysAreCheckedFromTheirOwnBytes) {
  auto files = std::make_shared<ovik_kl::testing::MemoryFileSystem>();
  auto opened = FslLog::open(kTextPath, files);
  ASSERT_TRUE(opened.has_value());
  FslLog log(std::move(*opened));
  const std::vector<std::string> payloads = {
      R"({"2":2,"10":1,"z":"\u00fc"})",  // read as ü: no escape on the line
      R"({"z":"a\"b\\c\u0001","10":{"1":[{"0":1,"x":"é\n"}],"0":null},"2":2,"0":[]})",
      R"({"4294967295":1,"4294967294":2,"01":3,"-1":4,"1.0":5,"0":6})",
      R"({"plain":"no index key"})",
  };
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    Row row = stamped_row(fmt::format("memo:{}", i), "note", 1, "owner", "2024-01-01T00:00:00.000Z",
                          fmt::format("i-{}", i));
    auto payload = js::parse_json(payloads[i]);
    ASSERT_TRUE(payload.has_value()) << payloads[i];
    row["m"] = std::move(*payload);
    ASSERT_TRUE(log.append(std::move(row)).has_value());
  }
  const std::string text = *files->contents(kTextPath);
  // The line keeps the index keys first at each level, ascending.
  EXPECT_NE(text.find(R"("m":{"2":2,"10":1,"z":"ü"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("m":{"0":[],"2":2,"10":{"0":null,"1":[{"0":1,"x":"é\n"}]},"z":"a\"b\\c\u0001"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("m":{"0":6,"4294967294":2,"4294967295":1,"01":3,"-1":4,"1.0":5})"), std::string::npos)
      << text;

  for (LoadOptions options : {LoadOptions{1, 0}, LoadOptions{4, 1}}) {
    auto parsed = parse_ledger_text(text, kTextPath, options);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->rows.size(), payloads.size());
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < parsed->rows.size(); ++i) {
      const std::size_t line_end = text.find('\n', line_start);
      const std::string_view line(text.data() + line_start, line_end - line_start);
      line_start = line_end + 1;
      const StoredRow& row = *parsed->rows[i];
      // Read in one pass: the hash was checked from the line itself (and the links, but
      // where a thread's chunk begins: those are left to the chain check).
      EXPECT_NE(parsed->checks[i], ChainCheck::none) << line;
      RowArena arena;
      EXPECT_NE(arena.keep_stringify_text(line, nullptr), nullptr) << line;
      if (options.threads == 1) {
        EXPECT_EQ(parsed->checks[i], i == 0 ? ChainCheck::hash : ChainCheck::hash_and_link) << line;
      }
      EXPECT_EQ(js::js_stringify(row), line);
      // The general path writes the row again and hashes that text.
      EXPECT_EQ(stored_row_hash(row), row_hash_field(row)) << line;
      EXPECT_TRUE(stored_hash_holds(row, line, LineText::stringify)) << line;
      EXPECT_TRUE(stored_hash_holds(row, line, LineText::unchecked)) << line;
      // In memory the keys stand as the line has them: ECMAScript's own-property order.
      auto general = js::parse_json_object(line);
      ASSERT_TRUE(general.has_value());
      std::string read_keys;
      std::string general_keys;
      for (js::MemberView member : row.at("m").get_object()) read_keys += std::string(member.key()) + " ";
      for (const auto& member : general->at("m").get_object()) general_keys += std::string(member.key()) + " ";
      EXPECT_EQ(read_keys, general_keys) << line;
    }
    EXPECT_EQ(chain_text(chain_of_text(text, options, true)), "4 rows");
    EXPECT_EQ(chain_text(chain_of_text(text, options, false)), "4 rows");
  }
}

// A line's stored hash is compared with the hash of its text digit by digit: any one
// digit changed, in either half of the digest, a letter digit in upper case, or a digit
// too few or too many, and the hash does not hold.
TEST(LedgerTextOnThreads, AStoredHashHoldsOnlyWhenEveryDigitIsTheTextsOwn) {
  const std::string line = chained_lines(1).front();
  constexpr std::size_t kDigits = 64;
  const std::size_t first = line.size() - 2 - kDigits;  // the digits end before `"}`
  const auto holds = [](const std::string& text) {
    RowArena arena;
    const StoredRow* row = arena.keep_stringify_text(text, nullptr);
    if (row == nullptr) return std::string("unread");
    return std::string(stored_hash_holds(*row, text, LineText::stringify) ? "holds" : "refused");
  };
  std::string shown = holds(line);
  for (std::size_t digit : {0, 1, 15, 16, 31, 32, 47, 48, 62, 63}) {
    std::string changed = line;
    char& c = changed[first + digit];
    c = c == '0' ? '1' : '0';
    shown += " " + holds(changed);
  }
  const std::size_t letter = line.find_first_of("abcdef", first);
  ASSERT_LT(letter, line.size() - 2);
  std::string upper = line;
  upper[letter] = static_cast<char>(upper[letter] - 'a' + 'A');
  shown += " " + holds(upper);
  shown += " " + holds(std::string(line).erase(first, 1));
  shown += " " + holds(std::string(line).insert(first, "0"));
  // Ten single digits, the upper-case letter, the short and the long hash.
  std::string expected = "holds";
  for (int i = 0; i < 13; ++i) expected += " refused";
  EXPECT_EQ(shown, expected);
}

TEST(RowArena, KeepsARowPackedWithLargeTextsInBlocksOfTheirOwnAndKeysOnce) {
  auto arena = std::make_shared<RowArena>(64);
  const std::string large(300000, 'z');
  Row built;
  built["small"] = "s";
  built["large"] = large;
  built["nested"] = json::object{{"small", 1}};
  const StoredRow* row = arena->keep(built);
  const StoredRow* again = arena->keep(built);
  built.clear();  // the kept rows own nothing of the row they were packed from
  EXPECT_TRUE(arena->owns(row));
  EXPECT_TRUE(arena->owns(row->at("large").as_string().data()));
  EXPECT_GE(arena->reserved_bytes(), 2 * large.size());
  EXPECT_EQ(js::js_stringify(*again), js::js_stringify(*row));
  // A key is kept once an arena, however many rows and objects name it, while the arena
  // fills blocks near where it was kept (a member reaches its key within 2 GiB; the heap
  // may place the blocks of a growing arena far apart).
  auto one_block = std::make_shared<RowArena>(std::size_t{1} << 20);
  const Row named{{"small", 1}, {"nested", json::object{{"small", 1}}}};
  const StoredRow* first_named = one_block->keep(named);
  const StoredRow* second_named = one_block->keep(named);
  EXPECT_EQ(first_named->begin()->key().data(), second_named->begin()->key().data());
  EXPECT_EQ(first_named->begin()->key().data(), first_named->at("nested").as_object().begin()->key().data());
  // Keys alike in length and end bytes stay apart.
  const StoredRow* alike = arena->keep(Row{{"axb", 1}, {"ayb", 2}, {"axb2", 3}});
  const StoredRow* alike_again = arena->keep(Row{{"ayb", 4}, {"axb", 5}});
  EXPECT_EQ(js::js_stringify(*alike), R"({"axb":1,"ayb":2,"axb2":3})");
  EXPECT_EQ(js::js_stringify(*alike_again), R"({"ayb":4,"axb":5})");
  // A short string value that comes back is kept once too; values alike in length and
  // end bytes stay apart.
  const StoredRow* texts = arena->keep(Row{{"a", "owner"}, {"b", "owner"}, {"c", "oXner"}, {"d", "owner"}});
  EXPECT_EQ(texts->at("a").as_string().data(), texts->at("b").as_string().data());
  EXPECT_EQ(js::js_stringify(*texts), R"({"a":"owner","b":"owner","c":"oXner","d":"owner"})");
  // A row's `_prev_hash` shares the text of the `_hash` of the row it follows.
  const StoredRow* first = arena->keep(Row{{"_hash", "sha256:1"}});
  const StoredRow* second = arena->keep(Row{{"_prev_hash", "sha256:1"}, {"_hash", "sha256:2"}}, first);
  EXPECT_EQ(second->at("_prev_hash").as_string().data(), first->at("_hash").as_string().data());
  EXPECT_EQ(second->at("_prev_hash").as_string(), "sha256:1");
  SharedRow shared = shared_arena_row(arena, row);
  arena.reset();
  EXPECT_EQ(shared->at("large").as_string(), large);
  EXPECT_EQ(js::js_stringify(*shared), R"({"small":"s","large":")" + large + R"(","nested":{"small":1}})");
}

TEST(ArenaSlabs, SlabsAcrossRegionsNeverOverlap) {
  // Expecting 3 MiB, the first region holds 4 MiB (two slabs) and each later one a slab.
  for (bool huge_pages : {false, true}) {
    SCOPED_TRACE(huge_pages);
    auto slabs = std::make_shared<ArenaSlabs>(huge_pages, std::size_t{3} << 20);
    std::vector<char*> taken;
    for (int i = 0; i < 6; ++i) {
      char* slab = slabs->take();
      std::fill_n(slab, ArenaSlabs::kSlab, static_cast<char>(i));
      taken.push_back(slab);
    }
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(taken[i][0], static_cast<char>(i));
      EXPECT_EQ(taken[i][ArenaSlabs::kSlab - 1], static_cast<char>(i));
    }
    std::sort(taken.begin(), taken.end());
    for (std::size_t i = 1; i < taken.size(); ++i) {
      EXPECT_GE(static_cast<std::size_t>(taken[i] - taken[i - 1]), ArenaSlabs::kSlab);
    }
  }
}

// The bytes of this process's memory that are resident, from /proc/self/statm.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ArenaSlabs, ALargeRegionEmptiedInPartsOnThreadsIsGivenBackWhole) {
  // Expecting 256 MiB, the first region holds 320 MiB: five parts of 64 MiB.
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::size_t before = resident_bytes();
  auto slabs = std::make_shared<ArenaSlabs>(false, 256 * kMiB);
  for (std::size_t taken = 0; taken < 160 * kMiB; taken += ArenaSlabs::kSlab) {
    std::memset(slabs->take(), 1, ArenaSlabs::kSlab);
  }
  EXPECT_GE(resident_bytes(), before + 150 * kMiB);
  slabs.reset();
  EXPECT_LE(resident_bytes(), before + 32 * kMiB);
}

// The bytes of the writable mapping that holds `inside`, from its start, read from
// /proc/self/maps; 0 when none does.
[[maybe_unused]] std::size_t writable_mapping_bytes(const void* inside) {
  const auto at = reinterpret_cast<std::uintptr_t>(inside);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    char* rest = nullptr;
    const std::uintptr_t begin = std::strtoull(line.c_str(), &rest, 16);
    const std::uintptr_t end = std::strtoull(rest + 1, &rest, 16);
    if (at >= begin && at < end) return rest[1] == 'r' && rest[2] == 'w' ? end - begin : 0;
  }
  return 0;
}

TEST(MappedMemory, AThreadsHeapGrownOnceStaysOpenForItsGrowth) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's allocator keeps no heap a thread";
#else
  // A thread of its own has a heap of its own, opened a few pages at a time as it grows.
  constexpr std::size_t kGrown = std::size_t{6} << 20;
  std::size_t open = 0;
  std::thread([&] {
    void* first = std::malloc(64);
    grow_thread_heap(kGrown);
    open = writable_mapping_bytes(first);
    std::free(first);
  }).join();
  EXPECT_GE(open, kGrown - (std::size_t{256} << 10));
#endif
}

TEST(MappedMemory, PagesReleasedAreTheWholePagesWithinTheRangeAndNoOthers) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kPages = 64;
  auto* memory = static_cast<char*>(take_memory(kPages * kPage, 1));
  std::memset(memory, 1, kPages * kPage);
  // From the middle of page 10 to the middle of page 40: pages 11 to 39 go.
  release_pages(memory + 10 * kPage + 100, 30 * kPage);
  std::vector<unsigned char> resident(kPages);
  ASSERT_EQ(::mincore(memory, kPages * kPage, resident.data()), 0);
  std::string held;
  for (std::size_t page = 0; page < kPages; ++page) held += (resident[page] & 1) != 0 ? '1' : '0';
  EXPECT_EQ(held, std::string(11, '1') + std::string(29, '0') + std::string(24, '1'));
  EXPECT_EQ(memory[10 * kPage + 99], 1);
  EXPECT_EQ(memory[20 * kPage], 0);  // a released page reads as zeros
  give_back_memory(memory, kPages * kPage, 1);
}

TEST(MappedMemory, FreeMemoryInBlocksOfAHugePageIsCountedFromTheBuddyLists) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  // Eleven orders of 4 KiB pages: order 9 is 2 MiB, order 10 is 4 MiB.
  const std::string dma = "Node 0, zone      DMA      0      0      0      0      0      0      0      0      1      1      3 \n";
  const std::string normal =
      "Node 0, zone   Normal   1019   1334   5063   4978   4200   3241   1028    198    231    176    248 \n";
  const struct {
    std::string text;
    std::size_t page;
    std::size_t expected;
  } cases[] = {
      {dma + normal, kPage, (1 + 176) * kHuge + (3 + 248) * 2 * kHuge},
      {normal, kPage, 176 * kHuge + 248 * 2 * kHuge},
      // Larger pages reach a huge page at a lower order.
      {"Node 0, zone Normal 5 3 1\n", std::size_t{1} << 20, 3 * kHuge + 1 * 2 * kHuge},
      // A line that is not a list of counts, or breaks off in one, adds nothing.
      {"Node 0, zone   Normal   1 2 x 4 5 6 7 8 9 10 11\n" + normal, kPage, 176 * kHuge + 248 * 2 * kHuge},
      {"garbage\n\nNode 0, zone Normal\n", kPage, 0},
      {normal.substr(0, normal.size() - 1), kPage, 176 * kHuge + 248 * 2 * kHuge},  // no last line feed
      {"", kPage, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(free_bytes_in_blocks(c.text, c.page, kHuge), c.expected);
  }
}

TEST(MappedMemory, FreeHugePagesAreReportedWhenTheSmallestReportedBlockIsNoLarger) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const struct {
    std::string_view text;
    std::size_t page;
    bool expected;
  } cases[] = {
      {"9\n", kPage, true},   // 2 MiB blocks
      {"5\n", kPage, true},   // 128 KiB blocks, so huge pages too
      {"10\n", kPage, false},  // only 4 MiB blocks and larger
      {"1\n", std::size_t{1} << 20, true},
      {"2\n", std::size_t{1} << 20, false},
      {"4294967295\n", kPage, false},  // -1 read unsigned: nothing reports
      {"-1\n", kPage, false},
      {"9x\n", kPage, false},
      {"", kPage, false},  // no such file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reports_free_blocks(c.text, c.page, kHuge), c.expected);
  }
}

}  // namespace
}  // namespace ovik_kl::core::fsl
