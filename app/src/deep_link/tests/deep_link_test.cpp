/*
 * Checks how a second launch and a deep-link event lead to the window being shown, which arguments
 * count as URLs of a configured scheme, and what registration logs. A counting window stands in
 * for the real one, and a log capture on the matching target records the lines. The table tests
 * build a fresh window and capture for every case, so counts and lines do not carry over from one
 * case to the next.
 */
#include "app/src/deep_link/deep_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::deep_link {
namespace {

// Counts the calls that would show the window; opening an external URL succeeds without doing
// anything.
class CountingWindow final : public lib::WindowInterface {
 public:
  std::expected<void, std::string> open_external_url(std::string_view) override { return {}; }
  void show_main_window() override { ++shows; }
  std::atomic<int> shows{0};
};

std::vector<std::string> texts(ovik_kl::testing::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) lines.push_back(line.text);
  return lines;
}

// The flag has to match a whole argument exactly, at whatever position it stands. A different
// letter case, an added "=1" or a leading space makes it an ordinary argument, and an empty
// argument list still shows the window.
TEST(SecondLaunch, HiddenAnywhereShowsNothingAndAnyOtherLaunchShowsTheWindow) {
  struct Case {
    std::vector<std::string> args;
    bool shows;
  };
  const std::vector<Case> cases = {
      {{"/opt/Zelto.AppImage", "--hidden"}, false},
      {{"/opt/Zelto.AppImage", "zelto://x", "--hidden", "more"}, false},
      {{"/opt/Zelto.AppImage"}, true},
      {{"/opt/Zelto.AppImage", "--Hidden"}, true},
      {{"/opt/Zelto.AppImage", "--hidden=1"}, true},
      {{"/opt/Zelto.AppImage", " --hidden"}, true},
      {{}, true},
  };
  for (const Case& c : cases) {
    CountingWindow window;
    ovik_kl::testing::LogCapture capture(kSingleInstanceLogTarget);
    on_second_launch(&window, c.args, "/home/someone");
    EXPECT_EQ(window.shows, c.shows ? 1 : 0) << testing::PrintToString(c.args);
    // Comparing the whole list also proves that a launch logs exactly one line, not just that the
    // expected one is among them.
    EXPECT_EQ(texts(capture), std::vector<std::string>{std::string(c.shows ? kWindowLaunchText : kHiddenLaunchText)})
        << testing::PrintToString(c.args);
  }
}

// The payload must be a JSON array whose items are strings. "[]" passes because it holds no item
// that breaks this, while a bare string, a number inside the list, an object or broken JSON shows
// nothing.
TEST(DeepLinkEvent, OnlyAListOfUrlsShowsTheWindow) {
  struct Case {
    std::string_view payload;
    bool shows;
  };
  const std::vector<Case> cases = {
      {R"(["zelto://x"])", true},
      {R"(["zelto://a?b=c","zelto://d"])", true},
      {"[]", true},
      {R"("zelto://x")", false},
      {R"([1])", false},
      {"[", false},
      {"", false},
      {R"({"url":"zelto://x"})", false},
  };
  for (const Case& c : cases) {
    CountingWindow window;
    ovik_kl::testing::LogCapture capture(kDeepLinkLogTarget);
    on_deep_link_opened(&window, c.payload);
    EXPECT_EQ(window.shows, c.shows ? 1 : 0) << c.payload;
    // A refused payload must leave this log target empty as well as the window untouched.
    EXPECT_EQ(texts(capture), c.shows ? std::vector<std::string>{std::string(kShowingWindowText)}
                                      : std::vector<std::string>{})
        << c.payload;
  }
}

TEST(DeepLinks, ArgumentsOfAConfiguredSchemeBecomeOneEventWithTheirUrls) {
  DeepLinks links({"zelto"});
  std::vector<std::string> payloads;
  links.subscribe([&payloads](std::string_view payload) { payloads.emplace_back(payload); });

  EXPECT_EQ(links.scheme_urls({"/opt/Zelto", "ZELTO://Up", "zelto:", "zelto", "zelto-dev://x", "https://zelto.test",
                               "zelto:x", "--hidden"}),
            (std::vector<std::string>{"ZELTO://Up", "zelto:", "zelto:x"}));

  // Without a matching argument the call returns false and sends no event, not even one with an
  // empty list.
  EXPECT_FALSE(links.open_from_arguments({"/opt/Zelto", "--hidden"}));
  EXPECT_TRUE(payloads.empty());
  // Two URLs travel in one event, as a JSON array in argument order with the inner quotes escaped.
  EXPECT_TRUE(links.open_from_arguments({"/opt/Zelto", "zelto://x?\"q\"", "zelto://y"}));
  EXPECT_EQ(payloads, (std::vector<std::string>{R"(["zelto://x?\"q\"","zelto://y"])"}));

  // The event reaches the window's show through the payload it carries.
  CountingWindow window;
  links.subscribe([&window](std::string_view payload) { on_deep_link_opened(&window, payload); });
  EXPECT_TRUE(links.open_from_arguments({"/opt/Zelto", "zelto://x"}));
  EXPECT_EQ(window.shows, 1);

  // With no scheme configured, no argument can match.
  EXPECT_TRUE(DeepLinks({}).scheme_urls({"zelto://x"}).empty());
}

// The registrar is replaced by a lambda, so no desktop is touched. The first block checks that the
// scheme list arrives unchanged and success is logged once; the second checks that a failure
// becomes a single warning ending in the registrar's own text.
TEST(DeepLinkRegistration, TheTaskLogsItsSuccessOrItsOneWarning) {
  {
    ovik_kl::testing::LogCapture capture(kDeepLinkLogTarget);
    std::vector<std::string> seen;
    register_url_scheme(
        [&seen](const std::vector<std::string>& schemes) -> std::expected<void, std::string> {
          seen = schemes;
          return {};
        },
        {"zelto"});
    EXPECT_EQ(seen, std::vector<std::string>{"zelto"});
    EXPECT_EQ(texts(capture), std::vector<std::string>{std::string(kRegisteredText)});
  }
  {
    ovik_kl::testing::LogCapture capture(kDeepLinkLogTarget);
    register_url_scheme([](const std::vector<std::string>&) -> std::expected<void, std::string> {
      return std::unexpected(std::string("xdg-mime is not on PATH"));
    },
                        {"zelto"});
    const auto lines = capture.lines();
    // An assertion is used because the lines below index the first element, which would be out of
    // bounds in an empty list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].text, "deep link: the AppImage did not register its URL scheme: xdg-mime is not on PATH");
  }
}

}  // namespace
}  // namespace zelto::deep_link
