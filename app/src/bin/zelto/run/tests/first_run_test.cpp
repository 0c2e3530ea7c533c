// The README's first run, command by command, with the real `zelto` on named folders:
// the keyless commands first, then the sample mail file of the repository read by a
// loopback model server reached through AI_HOST with no key. The server tells the
// staged read's three stages apart by their system texts and answers each from what the
// request shows: no new identity, one promise of the sample's sender as a commitment,
// and no join.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "app/src/bin/zelto/tests/support/zelto_process.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/claims/prompts.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::cli {
namespace {

namespace fs = std::filesystem;
using testing::lines_of;
using testing::SpawnedZelto;
using testing::ZeltoEnv;
using testing::ZeltoExit;
using zelto::testing::FakeHttpServer;
using zelto::testing::RecordedRequest;
using zelto::testing::ScriptedAnswer;

const fs::path kFirstRunSample = fs::path(ZELTO_SOURCE_DIR) / "examples" / "mail.jsonl";

// The sample's owner, and the promise the sender makes in the first mail.
constexpr std::string_view kFirstRunOwner = "dana@example.com";
constexpr std::string_view kFirstRunPromise = "I will send you the revised launch budget by Friday";
// Short enough for the title column of an 80-column table.
constexpr std::string_view kFirstRunTitle = "Ilse Varga will send the revised launch budget by Friday.";

ScriptedAnswer first_run_answer(const std::string& content) {
  return ScriptedAnswer{200,
                        {{"Content-Type", "application/json"}},
                        ovik_kl::ai::testing::chat_answer(content, ovik_kl::ai::testing::usage_text(900, 40))};
}

// The ref of the "=== ref=<ref> ===" mail block of a user text that holds `text`.
std::optional<std::string> first_run_block_ref(std::string_view user, std::string_view text) {
  const std::size_t at = user.find(text);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t block = user.rfind("=== ref=", at);
  if (block == std::string_view::npos) return std::nullopt;
  const std::size_t end = user.find(" ===", block + 8);
  if (end == std::string_view::npos || end > at) return std::nullopt;
  return std::string(user.substr(block + 8, end - block - 8));
}

// Each stage's answer for the sample. A second look at sentences the first claims answer
// left without a claim lists them as "- <ref>: …" and gets no claim more.
std::optional<ScriptedAnswer> first_run_stage_answer(const RecordedRequest& request) {
  const std::optional<ovik_kl::ai::testing::ChatTexts> texts = ovik_kl::ai::testing::chat_texts(request);
  if (!texts) return std::nullopt;
  if (texts->system == ovik_kl::d2::identity_system_text()) return first_run_answer(R"({"markers":[],"merges":[]})");
  if (texts->system == ovik_kl::d2::joins_system_text()) return first_run_answer(R"({"joins":[],"contradictions":[]})");
  if (texts->system != ovik_kl::d2::claims_system_text()) return std::nullopt;
  boost::json::array claims;
  const std::optional<std::string> ref = first_run_block_ref(texts->user, kFirstRunPromise);
  if (ref && texts->user.find("\n- d2:artifact:") == std::string::npos) {
    claims.push_back(boost::json::object{{"subject", "Ilse Varga"},
                                         {"holder", "Ilse Varga"},
                                         {"object", "Dana Reyes"},
                                         {"predicate_kind", "commits-to"},
                                         {"settledness", "committed"},
                                         {"value", kFirstRunTitle},
                                         {"attribution", "first-party"},
                                         {"confidence", 0.9},
                                         {"cited_ref", *ref},
                                         {"quote", kFirstRunPromise}});
  }
  return first_run_answer(ovik_kl::js::js_stringify(boost::json::object{{"claims", std::move(claims)}}));
}

class FirstRun : public ::testing::Test {
 protected:
  FirstRun() {
    model_.set_responder(first_run_stage_answer);
    // Any other call (the writer of the program's subject article, say) is refused
    // without a retry.
    model_.set_default_answer({400, {{"Content-Type", "text/plain"}}, "no answer for this call"});
  }

  // A home of the test's own, no session bus, no cloud; the model server only when asked.
  ZeltoEnv environment(bool with_model) const {
    ZeltoEnv env{{"PATH", "/usr/bin:/bin"},
                 {"HOME", (root_ / "home").string()},
                 {"TZ", "UTC"},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()}};
    if (with_model) env["AI_HOST"] = model_.url("");
    return env;
  }
  ZeltoExit zelto(std::vector<std::string> words, bool with_model = false) {
    std::vector<std::string> all{"--work-dir", (root_ / "w").string(), "--state-db", (root_ / "s.db").string()};
    all.insert(all.end(), words.begin(), words.end());
    return SpawnedZelto(std::move(all), environment(with_model)).finish();
  }
  ZeltoExit keyless(std::vector<std::string> words) {
    words.insert(words.begin(), "--keyless");
    return zelto(std::move(words));
  }

  ovik_kl::testing::TempDir dir_;
  const fs::path root_ = dir_.path();
  FakeHttpServer model_;
};

// The table row of a listing whose first cell is `first`, as its cells (cells are set
// apart by two spaces or more); empty when no row has it.
std::vector<std::string> first_run_row(const std::string& out, std::string_view first) {
  for (const std::string& line : lines_of(out)) {
    std::vector<std::string> cells;
    std::size_t at = 0;
    while (at < line.size()) {
      const std::size_t gap = line.find("  ", at);
      cells.push_back(line.substr(at, gap == std::string::npos ? std::string::npos : gap - at));
      if (gap == std::string::npos) break;
      at = line.find_first_not_of(' ', gap);
      if (at == std::string::npos) break;
    }
    if (!cells.empty() && cells[0] == first) return cells;
  }
  return {};
}

TEST_F(FirstRun, TheReadmeCommandsRunInTheirOrderOnAFreshMachine) {
  ZeltoExit version = SpawnedZelto({"--version"}, environment(false)).finish();
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("zelto ")) << version.out;

  ZeltoExit health = keyless({"health"});
  ASSERT_EQ(health.code, 0) << health.err;
  EXPECT_EQ(first_run_row(health.out, "mode"), (std::vector<std::string>{"mode", "keyless"})) << health.out;

  ZeltoExit track = keyless({"track", "Atlas launch"});
  ASSERT_EQ(track.code, 0) << track.err;
  // A new program's retroactive search runs at once over an empty ledger: nothing to
  // judge, so no model is asked.
  const std::vector<std::string> tracked = lines_of(track.out);
  ASSERT_GE(tracked.size(), 4u) << track.out;
  EXPECT_EQ(tracked[0], "atlas-launch");
  EXPECT_EQ(tracked[1], "");
  EXPECT_EQ(tracked[2], "d2:backfill-run:atlas-launch:1 (track-project)");
  EXPECT_TRUE(tracked[3].starts_with("rule ")) << track.out;
  EXPECT_TRUE(tracked[3].ends_with("  calls")) << track.out;

  ZeltoExit projects = keyless({"projects"});
  ASSERT_EQ(projects.code, 0) << projects.err;
  EXPECT_EQ(first_run_row(projects.out, "slug"), (std::vector<std::string>{"slug", "label", "facts", "description"}))
      << projects.out;
  EXPECT_EQ(first_run_row(projects.out, "atlas-launch"), (std::vector<std::string>{"atlas-launch", "Atlas launch", "0"}))
      << projects.out;

  if (fs::exists("/usr/bin/node")) {
    ZeltoExit briefing = keyless({"briefing"});
    ASSERT_EQ(briefing.code, 0) << briefing.err;
    const boost::json::value document = boost::json::parse(briefing.out);
    EXPECT_EQ(document.at("selectionRule"), "briefing-days:briefingStack (only=null, TS headless)");
  }

  ZeltoExit ingest = zelto({"ingest", kFirstRunSample.string(), "--handle", std::string(kFirstRunOwner)}, true);
  ASSERT_EQ(ingest.code, 0) << ingest.out << ingest.err;
  const std::vector<std::string> ingested = lines_of(ingest.out);
  ASSERT_FALSE(ingested.empty());
  EXPECT_TRUE(ingested[0].starts_with("batch 1/1: 4 items, accepted 4, duplicates 0, head ")) << ingest.out;

  ZeltoExit people = zelto({"people", "--all"}, true);
  ASSERT_EQ(people.code, 0) << people.err;
  // The sender, in the owner's Network (the empty user cell falls within the gap).
  const std::vector<std::string> sender = first_run_row(people.out, "ilse-varga");
  ASSERT_GE(sender.size(), 4u) << people.out;
  EXPECT_EQ(sender[1], "Ilse Varga");
  EXPECT_EQ(sender[2], "person");
  EXPECT_EQ(sender[3], "yes") << people.out;

  ZeltoExit commitments = zelto({"commitments"}, true);
  ASSERT_EQ(commitments.code, 0) << commitments.err;
  EXPECT_EQ(first_run_row(commitments.out, kFirstRunTitle),
            (std::vector<std::string>{std::string(kFirstRunTitle), "Ilse Varga → you", "Open"}))
      << commitments.out;
}

// `count` mails made from the sample's lines, each its own message under its own label.
std::string first_run_many_mails(std::size_t count, std::string_view tag) {
  const std::vector<std::string> sample = lines_of(ovik_kl::testing::read_file(kFirstRunSample.string()));
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = sample[i % sample.size()];
    const std::string mark = std::string(tag) + std::to_string(i);
    line.replace(line.find(R"("label":")") + 9, 0, mark + " ");
    line.replace(line.find(R"("id":")") + 6, 0, mark + "-");
    text += line + "\n";
  }
  return text;
}

TEST_F(FirstRun, UnderQuietTheReadOfTwoHundredMailsLeavesStandardErrorEmpty) {
  // The model leaves sentences without a claim, so the read asks once more for them:
  // told on standard error as progress, which --quiet leaves out.
  const std::string told = (root_ / "told.jsonl").string();
  ovik_kl::testing::write_file(told, first_run_many_mails(8, "t"));
  const ZeltoExit loud = zelto({"ingest", told, "--handle", std::string(kFirstRunOwner)}, true);
  ASSERT_EQ(loud.code, 0) << loud.err;
  EXPECT_NE(loud.err.find("sentences without a claim; asked once more"), std::string::npos) << loud.err;

  const std::string many = (root_ / "many.jsonl").string();
  ovik_kl::testing::write_file(many, first_run_many_mails(200, "q"));
  const ZeltoExit quiet = zelto({"--quiet", "ingest", many, "--handle", std::string(kFirstRunOwner)}, true);
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  // What stays is what --quiet never leaves out: the keychain notes (no Secret Service
  // answers here) and failures, here the article call this model server refuses.
  for (const std::string& line : lines_of(quiet.err)) {
    EXPECT_TRUE(line.starts_with("keychain: ") || line.starts_with("d2 articles: subject ")) << line;
  }
  EXPECT_EQ(quiet.err.find("asked once more"), std::string::npos) << quiet.err;
  EXPECT_EQ(quiet.err.find("second look"), std::string::npos) << quiet.err;
  EXPECT_NE(quiet.out.find("batch 2/2: 100 items, accepted 100, duplicates 0, head "), std::string::npos)
      << quiet.out;
}

}  // namespace
}  // namespace zelto::cli
