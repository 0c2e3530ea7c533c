// `zelto ingest FILE` end to end: the real executable on named paths, its model a
// loopback server reached through AI_HOST with no key.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/src/bin/zelto/runtime/child_process.hpp"
#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::cli {
namespace {

namespace fs = std::filesystem;

std::string ingest_binary_lines(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    text += R"({"kind":"email","label":"Note )" + n + R"(","content":"note )" + n +
            R"(","participants":[["ann@example.com","from"]],"sourceRef":["file","n-)" + n + "\",null]}\n";
  }
  return text;
}

class IngestBinary : public ::testing::Test {
 protected:
  // Refused without a retry, so the follow-up after the last batch settles quickly.
  IngestBinary() {
    model_.set_default_answer({400, {{"Content-Type", "text/plain"}}, "no answers here"});
  }

  // `zelto --work-dir W --state-db S <words>` under an environment of its own: no bus,
  // no keyring, no cloud; only the model server.
  ChildOutput zelto(std::vector<std::string> words, std::string input = {}) {
    std::vector<std::string> args{"-i",
                                  "PATH=/usr/bin:/bin",
                                  "HOME=" + (dir_.path() / "home").string(),
                                  "TZ=UTC",
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_.path() / "no-bus").string(),
                                  "AI_HOST=" + model_.url("")};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) args.push_back(std::string(name) + "=" + value);
    }
    args.insert(args.end(), {ZELTO_CLI_BINARY, "--work-dir", (dir_.path() / "w").string(), "--state-db",
                             (dir_.path() / "s.db").string()});
    args.insert(args.end(), words.begin(), words.end());
    auto child = ChildProcess::spawn("/usr/bin/env", args);
    EXPECT_TRUE(child.has_value()) << child.error();
    if (!child) return {};
    auto output = (*child)->communicate(std::move(input));
    EXPECT_TRUE(output.has_value()) << output.error();
    return output.value_or(ChildOutput{});
  }

  zelto::testing::FakeHttpServer model_;
  ovik_kl::testing::TempDir dir_;
};

TEST_F(IngestBinary, AFileOf250ItemsIsFedInThreeBatchesAndReportedPerBatch) {
  const std::string items = dir_.file("items.jsonl");
  ovik_kl::testing::write_file(items, ingest_binary_lines(250));

  // The model refuses every mail: the mail stays pending, and the command says so and
  // fails once the follow-up is idle.
  const std::string refused = "read 0 of 250 mails; 250 unread: Error: AI backend returned HTTP 400: no answers here";
  const ChildOutput text = zelto({"ingest", items});
  EXPECT_EQ(text.status.exit_code, 1) << text.err;
  EXPECT_TRUE(text.err.ends_with("follow-up: idle\n" + refused + "\n")) << text.err;
  const std::vector<std::string> lines = testing::lines_of(text.out);
  ASSERT_GE(lines.size(), 3u) << text.out;
  // The engine's read of the new mail, after the last batch, writes its stage lines to
  // standard output too.
  for (std::size_t i = 3; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("d2 read: stage ")) << lines[i];
  EXPECT_TRUE(lines[0].starts_with("batch 1/3: 100 items, accepted 100, duplicates 0, head ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("batch 2/3: 100 items, accepted 100, duplicates 0, head ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("batch 3/3: 50 items, accepted 50, duplicates 0, head ")) << lines[2];
  EXPECT_NE(text.err.find("zelto: no owner address for source cli: the engine files the owner as a contact; pass "
                          "--handle <address> to name them\n"),
            std::string::npos)
      << text.err;

  // The same file again, as JSON lines: every item is known by its source reference.
  // The mail is the earlier run's: this command added none of it.
  const ChildOutput json = zelto({"--json", "--quiet", "ingest", items, "--handle", "me@example.com"});
  EXPECT_EQ(json.status.exit_code, 1) << json.err;
  EXPECT_TRUE(json.err.ends_with("read 0 of 0 mails; 0 unread, and 250 earlier mails still unread: Error: AI backend "
                                 "returned HTTP 400: no answers here\n"))
      << "a failed read is told also under --quiet: " << json.err;
  EXPECT_EQ(json.err.find("no owner address"), std::string::npos) << json.err;
  // The read that follows the last batch takes the abstained mail up again; under --json
  // its stage lines go to standard error, so standard output holds the answers alone.
  std::vector<std::string> acks = testing::lines_of(json.out);
  ASSERT_EQ(acks.size(), 3u) << json.out;
  for (std::size_t i = 0; i < acks.size(); ++i) {
    const boost::json::value ack = boost::json::parse(acks[i]);
    EXPECT_EQ(ack.at("source"), "cli") << acks[i];
    EXPECT_EQ(ack.at("accepted"), 0u) << acks[i];
    EXPECT_EQ(ack.at("duplicates"), i < 2 ? 100u : 50u) << acks[i];
  }

  // A bad line: nothing is sent, the text names the line.
  ovik_kl::testing::write_file(items, ingest_binary_lines(2) + "\n\"x\"\n");
  const ChildOutput bad = zelto({"--quiet", "ingest", items});
  EXPECT_EQ(bad.status.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "zelto: " + items + ":4: an ingest item is a JSON object\n");
}

TEST_F(IngestBinary, StandardInputIsIngestedAsAFileIs) {
  // A pipe behind /dev/stdin: read in order to its end, never at an offset.
  const ChildOutput piped = zelto({"--quiet", "ingest", "/dev/stdin", "--handle", "me@example.com"},
                                  ingest_binary_lines(3));
  const std::vector<std::string> lines = testing::lines_of(piped.out);
  ASSERT_FALSE(lines.empty()) << piped.err;
  EXPECT_TRUE(lines[0].starts_with("batch 1/1: 3 items, accepted 3, duplicates 0, head ")) << lines[0];
  EXPECT_EQ(piped.err.find("Illegal seek"), std::string::npos) << piped.err;
}

}  // namespace
}  // namespace zelto::cli
