/*
 * Pins how a command's outcome becomes the process exit code: a failure text gives 1 and one
 * redacted line on the error stream, while a code comes back as it is.
 */
#include "app/src/bin/zelto/runtime/exit_code.hpp"

#include <gtest/gtest.h>

#include "app/src/bin/zelto/tests/support/captured_output.hpp"

namespace zelto::cli {
namespace {

using testing::CapturedOutput;

TEST(ExitCode, AFailureTextPrintsOnceWithItsBearerRedactedAndGivesOne) {
  CapturedOutput output;
  EXPECT_EQ(exit_code_from_result(std::unexpected("x Authorization: Bearer abc123 y"), output), 1);
  // Only the token goes: the redaction stops at the space, so the trailing y survives.
  EXPECT_EQ(output.err_text(), "zelto: x Authorization: Bearer [redacted] y\n");
  EXPECT_EQ(output.out_text(), "");
}

TEST(ExitCode, AnExitCodePassesUnchangedAndPrintsNothing) {
  for (std::uint8_t code : {0, 1, 2, 130, 143, 255}) {
    CapturedOutput output;
    EXPECT_EQ(exit_code_from_result(RunOutcome(code), output), code);
    EXPECT_EQ(output.err_text(), "");
    EXPECT_EQ(output.out_text(), "");
  }
}

}  // namespace
}  // namespace zelto::cli
