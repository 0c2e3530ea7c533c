// The page's tests read run and source records from a fixture of its own
// (app/ui/test/fixtures/run-records.json). The page must meet them in the form this
// program sends: each record in the fixture reads back through the runner's readers and
// is written again, by the writers the program sends with, to the very same JSON.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>

#include "connectors/runner/run_fact.hpp"
#include "connectors/runner/source_state.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::sources {
namespace {

namespace json = boost::json;

// The text the page's JSON.stringify would give for the value: numbers as ECMAScript
// writes them, so that 40 and 40.0 are the one number they are on the page.
std::string page_text(const json::value& value) { return ovik_kl::js::js_stringify(value); }

json::object page_fixture() {
  std::ifstream file(std::string(ZELTO_SOURCE_DIR) + "/app/ui/test/fixtures/run-records.json");
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(text.str()).as_object();
}

TEST(PageRunRecords, TheFixtureHoldsRecordsInTheFormTheProgramWritesThem) {
  const json::object fixture = page_fixture();
  const json::object& runs = fixture.at("runs").as_object();
  ASSERT_FALSE(runs.empty());
  for (const auto& [name, record] : runs) {
    SCOPED_TRACE(std::string(name));
    const auto read = runner::deserialize_run_fact_map(record.as_object());
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(page_text(json::value(runner::serialize_run_fact(*read))), page_text(record));
  }
  const json::value& source = fixture.at("source");
  const auto read = runner::read_source_state(source);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(page_text(json::value(runner::serialize_source_state(*read))), page_text(source));
}

}  // namespace
}  // namespace zelto::sources
