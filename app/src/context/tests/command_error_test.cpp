/*
 * Compares command errors with the exact JSON text the page receives, then looks at the
 * intermediate record and value. A reordered key or a changed word fails here.
 */
#include "app/src/context/command_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::context {
namespace {

TEST(CommandError, EachFormIsWrittenAsThePageReadsIt) {
  struct Case {
    CommandError error;
    std::string json;
  };
  // The last two rows are plain messages: quotes and the newline come out escaped, and an empty
  // message is still a JSON string, two quotes with nothing between.
  const std::vector<Case> cases = {
      {not_available_error(OptionalPart::updater, "own data"),
       R"({"kind":"not-available-in-context","what":"the updater","context":"own data",)"
       R"("message":"the updater is not available in this context (own data)."})"},
      {DidNotStart{OptionalPart::connector_layer},
       R"({"kind":"not-available-in-context","what":"the connector layer","context":"",)"
       R"("message":"the connector layer did not start: see the app log."})"},
      {DidNotStart{OptionalPart::updater},
       R"({"kind":"not-available-in-context","what":"the updater","context":"",)"
       R"("message":"the updater did not start: see the app log."})"},
      {std::string("the opener failed: \"x\"\n"), R"("the opener failed: \"x\"\n")"},
      {std::string(), R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(command_error_text(c.error), c.json);
}

TEST(CommandError, TheDidNotStartRecordIsANotAvailableWithoutAContext) {
  // The context is empty, not "own data": the part was not switched off by any context.
  EXPECT_EQ(DidNotStart{OptionalPart::keychain}.record(),
            (NotAvailable{"the Keychain", "", "the Keychain did not start: see the app log."}));
  // The value itself must be a string, not an object that wraps the message.
  EXPECT_TRUE(serialize_command_error(std::string("m")).is_string());
}

}  // namespace
}  // namespace zelto::context
