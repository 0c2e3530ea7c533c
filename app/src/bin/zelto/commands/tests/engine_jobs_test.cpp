// The engine jobs of the tool: the rewrite report (its outcomes, lines, page and
// failure), `rewrite`, `eject`, `recognize` and `agent` through the dispatch on a real
// ledger with a loopback model server, and the cartridge file's replacing write.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/src/bin/zelto/commands/engine_jobs.hpp"
#include "app/src/bin/zelto/output/json_answers.hpp"
#include "app/src/bin/zelto/commands/read_answers.hpp"
#include "app/src/bin/zelto/commands/rewrite_report.hpp"
#include "app/src/bin/zelto/tests/support/captured_output.hpp"
#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "app/src/lib/tests/support/flock_holder.hpp"
#include "app/src/bin/zelto/tests/support/tool_fixture.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/d2/claims/subject_article_rows.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/json.hpp"

namespace zelto::cli {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ovik_kl::d2::SurfaceSubjectArticle;
using ovik_kl::engine::PageClear;
using testing::dispatch;
using zelto::testing::FlockHolder;
using testing::run_on;
using testing::ToolRun;

// The two counts drive what the report says of an article: `elements` sizes the element list and
// `uncovered` the uncovered list, so jobs_article("full", 2, 1) is reported as elements 2,
// uncovered 1. Zero elements gives an article that stands in the view but is empty, which is a
// different input from a slug with no article at all.
SurfaceSubjectArticle jobs_article(std::string slug, std::size_t elements, std::size_t uncovered = 0) {
  SurfaceSubjectArticle article;
  article.id = "d2:subject-article:" + slug;
  article.slug = slug;
  article.label = "Label of " + slug;
  article.realm_status = "core";
  for (std::size_t i = 0; i < elements; ++i) {
    article.elements.emplace_back(
        json::object{{"text", fmt::format("Sentence {}.", i)}, {"claim_refs", json::array{}}});
  }
  for (std::size_t i = 0; i < uncovered; ++i) article.uncovered.push_back(fmt::format("d2:claim:{}", i));
  article.slug = std::move(slug);
  return article;
}

TEST(RewriteReport, EachPageGetsItsOutcomeFromTheEngineAndBothViews) {
  // The counts before the rewrite decide the reason for an empty page: "had" falls from 3 to 0 and
  // was emptied, "none" goes from 0 to 0 and is still empty.
  ElementCounts before;
  before.put("had", 3);
  before.put("none", 0);
  // "full" is listed twice on purpose. The expected counts 2 and 1 belong to the first entry, so
  // the lookup must stop at the first article with the slug and not reach the one with nine
  // elements.
  const std::vector<SurfaceSubjectArticle> after{jobs_article("full", 2, 1), jobs_article("had", 0),
                                                 jobs_article("none", 0), jobs_article("full", 9)};
  // `not_written` is checked apart from the outcome because the outcome alone does not settle it:
  // an empty page fails the command when it had elements before and passes when it had none.
  struct Case {
    PageClear clear;
    RewrittenPage page;
    bool not_written;
  };
  // A refused page keeps the counts of the article that still stands, 2 and 1 for "full". In the
  // last row "had" falls from 3 to 0, yet the outcome is refused with no reason: the engine's flag
  // is looked at before the counts, and a missing reason is not filled in.
  const std::vector<Case> cases{
      {{"full", std::nullopt, true}, {"full", RewriteOutcome::rewritten, std::nullopt, 2, 1}, false},
      {{"had", std::nullopt, true}, {"had", RewriteOutcome::empty, std::string(kPageEmptiedReason), 0, 0}, true},
      {{"none", std::nullopt, true}, {"none", RewriteOutcome::empty, std::string(kPageStillEmptyReason), 0, 0}, false},
      // Missing from the view after the rewrite: counts 0, and "had" elements before
      // only when the view before said so.
      {{"gone", std::nullopt, true}, {"gone", RewriteOutcome::empty, std::string(kPageStillEmptyReason), 0, 0}, false},
      {{"full", "'full' has no standing article to clear.", false},
       {"full", RewriteOutcome::refused, "'full' has no standing article to clear.", 2, 1},
       true},
      {{"had", std::nullopt, false}, {"had", RewriteOutcome::refused, std::nullopt, 0, 0}, true},
  };
  for (const Case& c : cases) {
    // The clear and the two views are all the input there is, so the outcome can be tested without
    // an engine or a ledger.
    const ReportedPage reported = rewrite_outcome_text(c.clear, before, after);
    EXPECT_EQ(reported.page, c.page) << c.clear.slug;
    EXPECT_EQ(reported.not_written, c.not_written) << c.clear.slug;
  }
}

TEST(RewriteReport, LinesPadSlugsByCharactersAndOutcomesToTheLongestWord) {
  // The first slug is one character in two bytes. The widest slug has 3 characters, so it needs
  // two spaces of padding plus the two that separate columns, four in all. Padding by bytes would
  // give three and shift that line.
  const std::vector<RewrittenPage> pages{
      {"\xc3\xa9", RewriteOutcome::rewritten, std::nullopt, 3, 1},
      {"abc", RewriteOutcome::refused, std::nullopt, 0, 0},
      {"ab", RewriteOutcome::empty, std::string(kPageEmptiedReason), 0, 2},
      {"x", RewriteOutcome::refused, std::string(""), 0, 0},
  };
  // A missing reason and an empty one must print alike: the line ends at the uncovered count, with
  // no trailing spaces.
  EXPECT_EQ(rewrite_report_lines(pages),
            (std::vector<std::string>{
                "\xc3\xa9    rewritten  elements 3  uncovered 1",
                "abc  refused    elements 0  uncovered 0",
                "ab   empty      elements 0  uncovered 2  The page is empty now, and the next pass tries again.",
                "x    refused    elements 0  uncovered 0",
            }));
}

TEST(RewriteReport, TheSummaryCountsPagesNotWrittenAgain) {
  // The summary counts the `not_written` flags and does not look at the outcomes again, so here
  // one flag out of two pages gives "1 of 2".
  std::vector<ReportedPage> pages{{{"a", RewriteOutcome::rewritten, std::nullopt, 1, 0}, false},
                                  {{"b", RewriteOutcome::refused, std::nullopt, 0, 0}, true}};
  EXPECT_EQ(rewrite_not_written_summary(pages), "rewrite: 1 of 2 page(s) were not written again");
  // With the refused page gone no flag is set, and the summary is absent rather than "0 of 1". An
  // empty list gives the same answer, so a run with no pages is not a failure.
  pages.pop_back();
  EXPECT_EQ(rewrite_not_written_summary(pages), std::nullopt);
  EXPECT_EQ(rewrite_not_written_summary({}), std::nullopt);
}

TEST(RewriteReport, OnlyOneNamedRewrittenPageIsShownAfterTheLines) {
  const std::vector<SurfaceSubjectArticle> after{jobs_article("alpha", 2), jobs_article("beta", 1)};
  const std::vector<PageClear> one{{"alpha", std::nullopt, true}};
  // The expected article text comes from the same printer at the same width of 80. The test
  // therefore pins where the article appears, after the lines and one blank line, and leaves its
  // layout free to change.
  testing::CapturedOutput page;
  print_subject_article(page, after[0], 80);

  testing::CapturedOutput named;
  // The view before may be empty here: a page that has elements after the rewrite counts as
  // rewritten whatever it had earlier.
  EXPECT_TRUE(print_rewrite_report(named, one, {}, after, false, false, 80).has_value());
  EXPECT_EQ(named.out_text(), "alpha  rewritten  elements 2  uncovered 0\n\n" + page.out_text());

  testing::CapturedOutput all;
  // The flag for all pages is now true. The list still has a single page, but the article is not
  // shown, so the choice rests on how the pages were asked for as well as on their number.
  EXPECT_TRUE(print_rewrite_report(all, one, {}, after, true, false, 80).has_value());
  EXPECT_EQ(all.out_text(), "alpha  rewritten  elements 2  uncovered 0\n");

  const std::vector<PageClear> two{{"alpha", std::nullopt, true}, {"beta", std::nullopt, true}};
  testing::CapturedOutput both;
  // Two named pages give two lines and no article, since showing one of them would be arbitrary.
  EXPECT_TRUE(print_rewrite_report(both, two, {}, after, false, false, 80).has_value());
  EXPECT_EQ(testing::lines_of(both.out_text()).size(), 2u);

  testing::CapturedOutput json_out;
  // The JSON form leaves the article out even for one named page, and it drops the `reason` key
  // when there is no reason instead of writing null.
  EXPECT_TRUE(print_rewrite_report(json_out, one, {}, after, false, true, 80).has_value());
  EXPECT_EQ(json_out.out_text(),
            R"({"articles":[{"slug":"alpha","outcome":"rewritten","elements":2,"uncovered":0}]})"
            "\n");
}

TEST(RewriteReport, APageThatLostItsElementsFailsAfterTheFullReport) {
  ElementCounts before;
  before.put("alpha", 3);
  const std::vector<SurfaceSubjectArticle> after{jobs_article("alpha", 0)};
  const std::vector<PageClear> one{{"alpha", std::nullopt, true}};
  // Both forms have to write the whole report before the error is returned. A script that reads
  // the JSON still gets the page's outcome although the command fails.
  for (bool json_flag : {false, true}) {
    testing::CapturedOutput output;
    auto printed = print_rewrite_report(output, one, before, after, false, json_flag, 80);
    ASSERT_FALSE(printed.has_value());
    EXPECT_EQ(printed.error(), "rewrite: 1 of 1 page(s) were not written again");
    // The outcome is padded to nine characters, the length of "rewritten", although "empty" is the
    // sole outcome here. The column width is thus fixed by the set of words and not by the pages
    // listed.
    EXPECT_EQ(output.out_text(),
              json_flag ? std::string(R"({"articles":[{"slug":"alpha","outcome":"empty","reason":")") +
                              std::string(kPageEmptiedReason) + R"(","elements":0,"uncovered":0}]})" + "\n"
                        : "alpha  empty      elements 0  uncovered 0  " + std::string(kPageEmptiedReason) + "\n");
  }
}

// The real file system, with an fsync that fails or writes that take a few bytes at a
// time after an interrupted first one.
class WriteFaultOps final : public ovik_kl::testing::ForwardingOps {
 public:
  // Makes the flush to disk fail while the writes before it succeed, so the new text has been
  // taken by the file system when the error arrives.
  bool fail_sync = false;
  // Makes `write` behave as the system call may: interrupted once, then taking less than it was
  // offered.
  bool short_writes = false;

  // A caller has to try again after the interruption and go on from the count returned. The eight
  // bytes of "new text" then take three writes of 3, 3 and 2 bytes. A caller that took the first
  // success for the whole text would leave "new" in the file.
  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) override {
    if (!short_writes) return ForwardingOps::write(fd, data, length);
    if (!interrupted_) {
      interrupted_ = true;
      return std::unexpected(std::make_error_code(std::errc::interrupted));
    }
    return ForwardingOps::write(fd, data, std::min<std::size_t>(length, 3));
  }
  // The error is returned without touching the file, so what the caller does next is the behaviour
  // under test.
  std::error_code data_sync(int fd) override {
    if (fail_sync) return std::make_error_code(std::errc::io_error);
    return ForwardingOps::data_sync(fd);
  }

 private:
  // Set at the first short write and not reset, so one object interrupts once. A test that needs
  // another interruption needs a new object.
  bool interrupted_ = false;
};

// Finds temp files by their name, a leading dot and the ending ".tmp", directly inside `folder`
// and not below it. The folder must exist, or the iterator throws. If the writer's naming changes,
// this pattern has to change too, or the checks for leftovers pass without looking at anything.
std::vector<std::string> jobs_temp_files(const fs::path& folder) {
  std::vector<std::string> temps;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.') && name.ends_with(".tmp")) temps.push_back(entry.path().string());
  }
  return temps;
}

/// A run of the tool whose model is a loopback OpenAI-compatible server: every call
/// is recorded and refused, so a job that asks the model shows in the requests.
class EngineJobs : public ::testing::Test {
 protected:
  EngineJobs() {
    // Status 500 stands for a model that is reachable but of no use. A test that expects no model
    // call checks that the list of recorded requests is empty.
    server_.set_responder([](const zelto::testing::RecordedRequest&) -> std::optional<zelto::testing::ScriptedAnswer> {
      return zelto::testing::ScriptedAnswer{500, {{"Content-Type", "text/plain"}}, "no answers here"};
    });
    // The open is the real `open_engine_task`; the test puts in its own seams and its own way to
    // find the model. The lambda holds `this`, so it must not be called once the fixture is gone.
    run_.context.open_job = [this](const OpenRequest& request) {
      ++run_.opens;
      OpenSeams seams = run_.seams();
      // A keyless open gets no model at all, which is what makes the engine refuse model work. Any
      // other open gets a client for the loopback server, and no key is looked up.
      seams.resolve_key = [this](bool keyless, bool, Output&) -> std::optional<ResolvedModel> {
        if (keyless) return std::nullopt;
        return ResolvedModel{ovik_kl::ai::testing::loopback_openai_client(server_.url("")), "AI_HOST, test"};
      };
      return open_engine_task(request, run_.output, seams);
    };
  }

  /// A standing subject article with `elements` elements, written through the gate.
  void article(std::string_view slug, std::size_t elements) {
    // The engine is reached through the context that `dispatch` uses with `run_`, so an article
    // written here is on the ledger the command under test will read.
    auto engine = run_on(run_.runtime, await_engine_read(run_.context));
    // A fatal assertion returns from this helper, or from the lambda below, and not from the test.
    // The test goes on and fails later on the missing article, so read the first failure first.
    ASSERT_TRUE(engine.has_value()) << engine.error();
    json::array listed;
    for (std::size_t i = 0; i < elements; ++i) {
      // The elements cite no claims, so an article set up here has sentences but nothing to write
      // them from again. That is why a rewrite of "alpha" ends with an empty page.
      listed.emplace_back(json::object{{"text", "One."}, {"claim_refs", json::array{}}});
    }
    (*engine)->engine_lock_run([&](ovik_kl::core::KlRuntime& runtime) {
      // The schema's row goes in before the article that is stamped with version 2 of its type.
      ASSERT_TRUE(ovik_kl::d2::write_row(runtime, ovik_kl::d2::schema_definition_of("SUBJECT_ARTICLE_V2"), "test-reg"));
      // The time and the render name are fixed text, so they do not vary from run to run.
      ovik_kl::core::fsl::Row row = ovik_kl::core::fsl::stamped_row(
          ovik_kl::d2::subject_article_key(slug), "subject-article", 2, runtime.dispatcher.actor_id(),
          "2024-01-15T10:00:00.000Z", "test-render", ovik_kl::core::fsl::Epistemic::derived);
      row["slug"] = slug;
      row["elements"] = listed;
      row["uncovered"] = json::array{};
      row["basis"] = "old";
      row["worker_provider"] = "openai";
      // The row goes through the gate like other writes, so a row the gate does not accept fails
      // the setup here with the gate's own text.
      auto written = ovik_kl::core::gate_write(*runtime.log, std::move(row));
      ASSERT_TRUE(written.has_value()) << written.error().display();
    });
  }

  /// Nothing of the command on standard output, and the lines on standard error that
  /// are not the open's own notes.
  std::vector<std::string> notes() {
    std::vector<std::string> lines;
    // Standard error is not cleared between commands: after a second dispatch the notes of the
    // first are still in the list.
    for (std::string& line : testing::lines_of(run_.output.err_text())) {
      if (!line.starts_with("knowledge layer: ") && !line.starts_with("follow-up: ")) lines.push_back(std::move(line));
    }
    return lines;
  }

  // Members are destroyed in reverse order, so the server outlives `run_`. An engine that still
  // calls the model while it shuts down finds the server there.
  zelto::testing::FakeHttpServer server_;
  ToolRun run_;
};

TEST_F(EngineJobs, RewriteAllOnAKeylessEngineRefusesBeforePrintingAnything) {
  // Keyless is set on the context as well as in the words, since `dispatch` is handed a context
  // that already exists.
  run_.context.keyless = true;
  EXPECT_EQ(dispatch(run_, {"--keyless", "rewrite", "--all"}),
            RunOutcome(std::unexpected(std::string("engine: this call needs a model and the engine is keyless"))));
  // The refusal has to come before the "rewriting N pages" note, so neither stream shows a job
  // that never began.
  EXPECT_EQ(run_.output.out_text(), "");
  EXPECT_TRUE(notes().empty()) << run_.output.err_text();
}

TEST_F(EngineJobs, RewriteAllClearsEveryPageAndReportsThePagesThatLostTheirElements) {
  article("alpha", 3);
  article("beta", 0);
  // Both pages end empty, but "alpha" had 3 elements and "beta" had none. Only "alpha" counts as
  // not written again, which gives 1 of 2.
  EXPECT_EQ(dispatch(run_, {"rewrite", "--all"}),
            RunOutcome(std::unexpected(std::string("rewrite: 1 of 2 page(s) were not written again"))));
  EXPECT_EQ(notes(), (std::vector<std::string>{"rewriting 2 pages"}));
  // "beta" gets one space more to line up with "alpha", and the two reasons tell the reader which
  // page lost something.
  EXPECT_EQ(run_.output.out_text(), "alpha  empty      elements 0  uncovered 0  " + std::string(kPageEmptiedReason) +
                                        "\nbeta   empty      elements 0  uncovered 0  " +
                                        std::string(kPageStillEmptyReason) + "\n");
  // Nothing the pass had to render asked the model.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(EngineJobs, RewriteOfNamedPagesWithJsonPrintsOneLineAndQuietHidesTheCount) {
  article("beta", 0);
  // "beta" is named twice and reported once, so the total is 2. It was empty before and is no
  // failure; the 1 comes from "gamma", which has no article to clear.
  EXPECT_EQ(dispatch(run_, {"--json", "--quiet", "rewrite", "beta", "gamma", "beta"}),
            RunOutcome(std::unexpected(std::string("rewrite: 1 of 2 page(s) were not written again"))));
  // The answer goes to standard output although the command fails, with the pages in the order
  // they were first named.
  EXPECT_EQ(run_.output.out_text(),
            R"({"articles":[{"slug":"beta","outcome":"empty","reason":")" + std::string(kPageStillEmptyReason) +
                R"(","elements":0,"uncovered":0},{"slug":"gamma","outcome":"refused","reason":"'gamma' has no )"
                R"(standing article to clear.","elements":0,"uncovered":0}]})"
                "\n");
  EXPECT_TRUE(notes().empty()) << run_.output.err_text();

  // "beta" is now the one page there is, and a page that is still empty does not fail the command,
  // so the result is 0.
  EXPECT_EQ(dispatch(run_, {"--quiet", "rewrite", "--all"}), RunOutcome(0));
  for (const std::string& line : notes()) EXPECT_FALSE(line.starts_with("rewriting")) << line;
}

TEST_F(EngineJobs, EjectPrintsTheCartridgeOrReplacesTheOutputFile) {
  article("alpha", 1);
  EXPECT_EQ(dispatch(run_, {"eject"}), RunOutcome(0));
  const std::string line = run_.output.out_text();
  ASSERT_TRUE(line.ends_with("\n"));
  // The first newline is also the last character, so the cartridge is one line that a line-based
  // reader can take whole.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto printed = ovik_kl::js::parse_json(line);
  ASSERT_TRUE(printed && printed->is_object());
  EXPECT_EQ(printed->as_object().at("manifest").as_object().at("kind").as_string(), "d2-kl-cartridge");
  // Kept for the note below, which has to name the number of files that are really in the
  // cartridge.
  const std::size_t files = printed->as_object().at("files").as_object().size();

  // The target exists beforehand with other text and a wider mode, so the checks below show that
  // both the content and the mode are replaced.
  const fs::path out = run_.dir.path() / "out.json";
  { std::ofstream(out) << "old"; }
  ::chmod(out.c_str(), 0644);
  EXPECT_EQ(dispatch(run_, {"--json", "eject", "-o", out.string()}), RunOutcome(0));
  // Standard output still holds just the first eject's line: with an output file nothing is
  // printed there, even under --json.
  EXPECT_EQ(run_.output.out_text(), line);
  EXPECT_EQ(notes(),
            (std::vector<std::string>{fmt::format("wrote the cartridge ({} files) to {}", files, out.string())}));
  const std::string written = ovik_kl::testing::read_file(out.string());
  // The file has no final newline, while standard output adds one. The comparison also shows that
  // two ejects of an unchanged ledger give the same bytes.
  EXPECT_EQ(written + "\n", line);
  struct stat status {};
  ASSERT_EQ(::stat(out.c_str(), &status), 0);
  // The mode is 0600 although the old file had 0644, so the old permissions are not carried over
  // to the cartridge.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(EngineJobs, EjectToADirectoryFailsWithTheWriteTextAndLeavesNoTempFile) {
  const fs::path folder = run_.dir.path() / "target";
  fs::create_directory(folder);
  // The long form of the option is used here and the short `-o` in the test before, so both
  // spellings are covered.
  auto ejected = dispatch(run_, {"eject", "--output", folder.string()});
  ASSERT_FALSE(ejected.has_value());
  EXPECT_EQ(ejected.error(), "write " + folder.string() + ": Is a directory");
  EXPECT_TRUE(notes().empty()) << run_.output.err_text();
  // The search covers the folder that holds `target`, not `target` itself.
  EXPECT_TRUE(jobs_temp_files(run_.dir.path()).empty());
}

TEST(WriteFileReplacing, AFailedWriteLeavesTheOldFileAndNoTempFile) {
  ovik_kl::testing::TempDir dir;
  const fs::path path = dir.path() / "out.json";
  { std::ofstream(path) << "old"; }

  WriteFaultOps failing;
  // The failure comes at the flush, after the new text was written. The old content can survive
  // this only if the text went to another file first.
  failing.fail_sync = true;
  auto failed = write_file_replacing(path, "new text", failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "write " + path.string() + ": Input/output error");
  EXPECT_EQ(ovik_kl::testing::read_file(path.string()), "old");
  EXPECT_TRUE(jobs_temp_files(dir.path()).empty());

  const fs::path missing = dir.path() / "no" / "such.json";
  // `failing` would still fail a flush, but the text names the missing folder: this error comes
  // earlier, and no folder is created on the way.
  auto no_folder = write_file_replacing(missing, "x", failing);
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error(), "write " + missing.string() + ": No such file or directory");

  // A fresh object, since the interruption happens once per object. The write must get past it and
  // then past the three-byte pieces to leave the complete text.
  WriteFaultOps slow;
  slow.short_writes = true;
  EXPECT_TRUE(write_file_replacing(path, "new text", slow).has_value());
  EXPECT_EQ(ovik_kl::testing::read_file(path.string()), "new text");
  EXPECT_TRUE(jobs_temp_files(dir.path()).empty());
}

TEST_F(EngineJobs, EjectReadsWhileTheAppHoldsTheLedgerAndNotOnceStopped) {
  article("alpha", 1);
  EXPECT_EQ(dispatch(run_, {"eject"}), RunOutcome(0));
  const std::string writable = run_.output.out_text();
  // Stopping is final for this context: the next eject is refused instead of opening the engine
  // again. It also frees the ledger's lock, which the holder needs below.
  run_on(run_.runtime, stop_engine(run_.context));
  EXPECT_EQ(dispatch(run_, {"eject"}), RunOutcome(std::unexpected(std::string("engine: the engine is stopped"))));

  // Holds the lock the way another running process would, with "4242" as the process id it leaves.
  FlockHolder holder(run_.lock_path(), "4242");
  ASSERT_TRUE(holder.locked());
  // A new run on the same ledger, needed because the first context stays stopped. It prints into
  // the same captured output.
  testing::LaterRun later(run_);
  EXPECT_EQ(later.dispatch({"eject"}), RunOutcome(0));
  // The read-only eject gives the same bytes as the writable one, and the refused eject between
  // them added nothing.
  EXPECT_EQ(run_.output.out_text(), writable + writable);
}

TEST_F(EngineJobs, RecognizeAndAgentPrintTheirReportsIndentedOrOnOneLine) {
  for (bool json_flag : {false, true}) {
    ToolRun& run = run_;
    // The output grows over the whole test, so each check cuts off what was there before.
    const std::string before = run.output.out_text();
    std::vector<std::string> words{"recognize"};
    if (json_flag) words.insert(words.begin(), "--json");
    EXPECT_EQ(dispatch(run, words), RunOutcome(0));
    // The ledger has nothing to recognize, hence the zero counts. The expected text comes from the
    // same printer, so this checks that the flag reaches it and not how it indents.
    const json::object recognition = recognition_json(Recognition{0, 0});
    testing::CapturedOutput expected;
    print_json_or_pretty(expected, recognition, json_flag);
    EXPECT_EQ(run.output.out_text().substr(before.size()), expected.out_text());
  }
  const std::string before = run_.output.out_text();
  EXPECT_EQ(dispatch(run_, {"--json", "agent"}), RunOutcome(0));
  // This answer is spelled out in full, so the order of the keys and the empty error list are
  // pinned too.
  EXPECT_EQ(run_.output.out_text().substr(before.size()),
            R"({"resolved":0,"abstained":0,"errors":[],"agent":"llm-agent-1"})"
            "\n");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(EngineJobs, ThePassesAreRefusedReadOnlyThenKeyless) {
  testing::track_two_programs(run_);
  // The engine started by the setup has to let go of the ledger, or the holder could not take the
  // lock.
  run_on(run_.runtime, stop_engine(run_.context));
  {
    FlockHolder holder(run_.lock_path(), "4242");
    ASSERT_TRUE(holder.locked());
    testing::LaterRun later(run_);
    // Both reasons for a refusal now hold at once. The read-only text must win, since a key would
    // not help while another process owns the writes.
    later.context().keyless = true;
    const std::vector<std::vector<std::string>> commands{{"--keyless", "recognize"}, {"--keyless", "agent"},
                                                         {"--keyless", "rewrite", "--all"}};
    for (const std::vector<std::string>& command : commands) {
      EXPECT_EQ(later.dispatch(command),
                RunOutcome(std::unexpected("engine: the knowledge layer is open read-only: writes go through the "
                                           "process that holds " +
                                           run_.lock_path())))
          << command.back();
    }
  }
  // The holder went out of scope with the block above, so this run opens the ledger for writing
  // and the keyless reason shows.
  testing::LaterRun keyless(run_);
  keyless.context().keyless = true;
  for (std::string command : {"recognize", "agent", "refine"}) {
    EXPECT_EQ(keyless.dispatch({"--keyless", command}),
              RunOutcome(std::unexpected(std::string("engine: this call needs a model and the engine is keyless"))))
        << command;
  }
  // Both runs print into this output, so the line covers all six refused commands.
  EXPECT_EQ(run_.output.out_text(), "");
}

}  // namespace
}  // namespace zelto::cli
