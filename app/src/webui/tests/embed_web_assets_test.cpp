// The host tool that embeds the page, run as the build runs it, on dists in a temp folder.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::webui {
namespace {

namespace fs = std::filesystem;

// An exit code of -1 stands for a tool that could not be started through the pipe or that did not
// exit normally, such as one ended by a signal.
struct ToolRun {
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

// Paths are put in single quotes so that spaces in them survive the shell. `extra` is appended as
// it stands, so callers supply its leading space and their own quotes.
ToolRun run_embed_tool(const fs::path& dist, const fs::path& out_dir, const std::string& extra = "") {
  const std::string command = std::string("'") + ZELTO_EMBED_WEB_ASSETS + "' --dist '" + dist.string() + "' --asm '" +
                              (out_dir / "set.S").string() + "' --cpp '" + (out_dir / "set.cpp").string() +
                              "' --function tool_test_assets" + extra + " 2>&1";
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, read);
  // Closed after the output has been read to its end: pclose waits for the process, and a tool
  // still writing to a full or closed pipe would block or fail.
  const int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

/// The page's five files, favicon and logo the same bytes.
void write_five_page_files(const fs::path& dist) {
  // Creates the dist folder along with its assets folder, so callers can pass a path that does not
  // exist yet.
  fs::create_directories(dist / "assets");
  const std::string picture = ovik_kl::testing::read_file(std::string(ZELTO_SOURCE_DIR) + "/app/icons/32x32.png");
  ovik_kl::testing::write_file((dist / "index.html").string(), "<!doctype html><div id=\"app\"></div>\n");
  ovik_kl::testing::write_file((dist / "favicon.png").string(), picture);
  // The tag between the fixed prefix and the extension may itself hold "-" and "_", as this one
  // does.
  ovik_kl::testing::write_file((dist / "assets/onb-logo-Dz_W-05K.png").string(), picture);
  ovik_kl::testing::write_file((dist / "assets/onb-onboarding-BK_ybrwK.js").string(), "console.log(1);\n");
  ovik_kl::testing::write_file((dist / "assets/onb-onboarding-BoU-Mbuq.css").string(), "p{}\n");
}

std::size_t occurrences_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(EmbedWebAssetsToolTest, EmbedsTheFivePageFilesWithFaviconAndLogoInOneStream) {
  ovik_kl::testing::TempDir temp;
  write_five_page_files(temp.path() / "dist");
  const ToolRun run = run_embed_tool(temp.path() / "dist", temp.path(),
                                     " --icon '" + std::string(ZELTO_SOURCE_DIR) +
                                         "/app/icons/32x32.png' --icon-function tool_test_icon");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // Success must be silent on both streams, since the helper joins standard error to standard
  // output.
  EXPECT_EQ(run.output, "");
  const std::string assembly = ovik_kl::testing::read_file((temp.path() / "set.S").string());
  // The page, the script, the style sheet and the shared picture make four, and the icon is the
  // fifth; storing favicon and logo separately would give six.
  EXPECT_EQ(occurrences_of(assembly, ".incbin"), 5u);  // four streams and the icon
  // The icon is written as raw pixels, four bytes each: 32 * 32 * 4 = 4096 bytes.
  EXPECT_EQ(fs::file_size(temp.path() / "set.icon.rgba"), 32u * 32u * 4u);
}

// One way to spoil a complete dist. `fault` is the part of the message that differs between cases,
// placed between the list of required files and the remedy. The change is a plain function
// pointer, so its lambdas cannot capture anything.
struct RefusedDist {
  std::string_view name;
  void (*change)(const fs::path& dist);
  std::string_view fault;
};

TEST(EmbedWebAssetsToolTest, RefusesADistThatIsNotExactlyThePagesFiveFiles) {
  // The last case shows two faults from one rename: a logo with an empty tag does not count as the
  // logo, so the file is reported as extra and the logo as lacking, in that order.
  const std::vector<RefusedDist> cases = {
      {"a sixth file",
       [](const fs::path& dist) { ovik_kl::testing::write_file((dist / "assets/extra.js").string(), "1\n"); },
       "; it also holds assets/extra.js"},
      {"no style sheet", [](const fs::path& dist) { fs::remove(dist / "assets/onb-onboarding-BoU-Mbuq.css"); },
       "; it lacks assets/onb-onboarding-<tag>.css"},
      {"two scripts",
       [](const fs::path& dist) { ovik_kl::testing::write_file((dist / "assets/onb-onboarding-x.js").string(), "2\n"); },
       "; it holds more than one assets/onb-onboarding-<tag>.js"},
      {"an empty tag",
       [](const fs::path& dist) { fs::rename(dist / "assets/onb-logo-Dz_W-05K.png", dist / "assets/onb-logo-.png"); },
       "; it also holds assets/onb-logo-.png; it lacks assets/onb-logo-<tag>.png"},
  };
  for (const RefusedDist& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A new folder for each case keeps one case's change, and any output files, out of the next.
    ovik_kl::testing::TempDir temp;
    const fs::path dist = temp.path() / "dist";
    write_five_page_files(dist);
    c.change(dist);
    const ToolRun run = run_embed_tool(dist, temp.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, "embed_web_assets: the page at " + dist.string() +
                              " must hold exactly index.html, favicon.png, assets/onb-onboarding-<tag>.js, "
                              "assets/onb-onboarding-<tag>.css and assets/onb-logo-<tag>.png" +
                              std::string(c.fault) + " (rebuild it with `npm ci && npm run build` in app/ui)\n");
    // A refused page must leave no generated source behind that a later build step could compile.
    EXPECT_FALSE(fs::exists(temp.path() / "set.cpp"));
  }
}

TEST(EmbedWebAssetsToolTest, AMissingDistNamesTheRemedy) {
  ovik_kl::testing::TempDir temp;
  // The dist folder is deliberately not created, which gives a different message from a folder
  // with the wrong contents.
  const ToolRun run = run_embed_tool(temp.path() / "dist", temp.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "embed_web_assets: no built page at " + (temp.path() / "dist").string() +
                            ": run `npm ci && npm run build` in app/ui, or set ZELTO_WEB_DIST\n");
}

TEST(EmbedWebAssetsToolTest, RefusesAWindowIconThatIsNot32By32) {
  ovik_kl::testing::TempDir temp;
  // The page itself is complete here, so the icon is the one thing left to refuse.
  write_five_page_files(temp.path() / "dist");
  const std::string icon = std::string(ZELTO_SOURCE_DIR) + "/app/icons/128x128.png";
  const ToolRun run = run_embed_tool(temp.path() / "dist", temp.path(), " --icon '" + icon + "' --icon-function i");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "embed_web_assets: the window icon " + icon +
                            " must be a 32 x 32 picture with 8 bits per channel (it is 128 x 128)\n");
}

}  // namespace
}  // namespace zelto::webui
