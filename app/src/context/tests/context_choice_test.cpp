/*
 * Runs the choice against the real process environment and captures what it logs. Whatever the
 * variable holds, the result must be the own context with its usual flags; the cases differ only
 * in whether one warning appears.
 */
#include "app/src/context/context_choice.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/src/context/availability.hpp"
#include "app/src/context/webview_store.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::context {
namespace {

TEST(ChooseContext, AnyValueButOwnIsWarnedAboutOnceAndTheContextIsTheOwnDataAllTheSame) {
  struct Case {
    std::optional<std::string> value;
    bool warned;
  };
  // The byte 0xff never occurs in UTF-8, so that value is treated like an unset one and logs
  // nothing. Changed case or a space at either end makes "own" a different value, which is warned
  // about.
  const std::vector<Case> cases{
      {std::nullopt, false}, {"", false},    {"own", false},  {"\xff" "own", false},
      {"Own", true},         {" own", true}, {"own ", true},  {"sim", true},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("ZELTO_CONTEXT", c.value->c_str(), 1);
    } else {
      ::unsetenv("ZELTO_CONTEXT");
    }
    // Must exist before the call below, or the warning would be missed.
    ovik_kl::testing::LogCapture log(kContextLogTarget);
    const world::ContextState chosen = choose_context(lib::process_env());
    ::unsetenv("ZELTO_CONTEXT");

    const std::string shown = c.value.value_or("(unset)");
    EXPECT_TRUE(chosen.is_own()) << shown;
    EXPECT_EQ(chosen.available, world::ContextState::own().available) << shown;
    const auto lines = log.lines();
    if (!c.warned) {
      EXPECT_TRUE(lines.empty()) << shown;
      continue;
    }
    // An assertion, because the lines after it read the first entry.
    ASSERT_EQ(lines.size(), 1u) << shown;
    EXPECT_EQ(lines[0].level, spdlog::level::warn) << shown;
    // `c.value` can be dereferenced here: the unset case expects no warning and has already
    // continued.
    EXPECT_EQ(lines[0].text, "ZELTO_CONTEXT=" + *c.value +
                                 " is ignored: this build cannot open a simulated moment, so it runs on its own data");
  }
}

TEST(OwnContext, IsShownAsOwnDataAndUsesTheDefaultWebViewStore) {
  const world::ContextState own = world::ContextState::own();
  EXPECT_EQ(context_display_text(own), "own data");
  // No store is named for the own data, which stands for the default one.
  EXPECT_EQ(context_webview_store(own), std::nullopt);
}

}  // namespace
}  // namespace zelto::context
