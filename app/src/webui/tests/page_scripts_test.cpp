#include "app/src/webui/page_scripts.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zelto::webui {
namespace {

// The texts only; running them in a real page is the shell's own test.
TEST(PageScripts, SevenScriptsTheFirstDefiningTheGlobalObjectTheOthersAttaching) {
  const auto scripts = global_page_scripts();
  ASSERT_EQ(scripts.size(), 7u);
  for (const auto script : scripts) EXPECT_FALSE(script.empty());
  EXPECT_NE(scripts[0].find("Object.defineProperty(window, '__ZELTO__'"), std::string_view::npos);
  EXPECT_NE(scripts[0].find("window.webkit.messageHandlers.zelto"), std::string_view::npos);
  const char* members[] = {"deepLink", "http", "log", "notification", "opener", "updater"};
  for (std::size_t i = 1; i < scripts.size(); ++i) {
    EXPECT_NE(scripts[i].find("z.__attach('" + std::string(members[i - 1]) + "'"), std::string_view::npos) << i;
    EXPECT_EQ(scripts[i].find("__ZELTO__ ="), std::string_view::npos) << i;
  }
  EXPECT_NE(scripts[2].find("'plugin:http|fetch_read_body'"), std::string_view::npos);
}

}  // namespace
}  // namespace zelto::webui
