// A process of its own: installing the tracing sink changes every logger of the process.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/trace.hpp"

namespace ovik_kl {
namespace {

using ovik_kl::testing::CaptureSink;
using ovik_kl::testing::LoggedLine;

// Flattens each captured line to "target level text", so one vector comparison checks logger name,
// level, message and order together.
std::vector<std::string> texts(const std::vector<LoggedLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    auto level = spdlog::level::to_string_view(line.level);
    out.push_back(line.target + " " + std::string(level.data(), level.size()) + " " + line.text);
  }
  return out;
}

TEST(TracingSink, ReplacesTheSinksOfEveryLoggerMadeBeforeAndAfterAndPassesEveryLevel) {
  auto before = tracing_logger("ovik_kl::tests::before");
  // Starting from exactly one sink lets the later comparison with {first} show replacement; an
  // added sink would leave two.
  ASSERT_EQ(before->sinks().size(), 1u);
  auto first = std::make_shared<CaptureSink>();
  install_tracing_sink(first);

  auto after = tracing_logger("ovik_kl::tests::after");
  // debug and trace lie below spdlog's default level of info, so these lines arrive only if the
  // install opens the level on existing loggers and on later ones.
  before->debug("made before {}", 1);
  after->trace("made after {}", 2);
  EXPECT_EQ(before->sinks(), std::vector<spdlog::sink_ptr>{first});
  EXPECT_EQ(after->sinks(), std::vector<spdlog::sink_ptr>{first});
  EXPECT_EQ(texts(first->lines()), (std::vector<std::string>{"ovik_kl::tests::before debug made before 1",
                                                             "ovik_kl::tests::after trace made after 2"}));

  // A later install takes over from the first one; the same target keeps its logger.
  auto second = std::make_shared<CaptureSink>();
  install_tracing_sink(second);
  EXPECT_EQ(tracing_logger("ovik_kl::tests::before"), before);
  // This pointer dates from before both installs, so the line arrives only if the second install
  // changes the logger object in place.
  before->warn("to the second");
  tracing_logger("ovik_kl::tests::third")->info("also to the second");
  // Still the two lines logged before the second install.
  EXPECT_EQ(first->lines().size(), 2u);
  EXPECT_EQ(texts(second->lines()), (std::vector<std::string>{"ovik_kl::tests::before warning to the second",
                                                              "ovik_kl::tests::third info also to the second"}));
}

}  // namespace
}  // namespace ovik_kl
