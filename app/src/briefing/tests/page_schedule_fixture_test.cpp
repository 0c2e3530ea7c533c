// The page writes the briefing schedule that this loader reads. The page's own test
// stores {days:"weekends", time:"07:30"} through its save path and writes the stored
// JSON to app/ui/test/fixtures/briefing-schedule.json; this reads those exact bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/src/briefing/briefing_schedule.hpp"

namespace zelto::briefing {
namespace {

TEST(LoadBriefingSchedule, ReadsTheScheduleAsThePageStoresIt) {
  const std::string path = std::string(ZELTO_SOURCE_DIR) + "/app/ui/test/fixtures/briefing-schedule.json";
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << path;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  runner::MemoryStateStore store;
  store.put_text(briefing_schedule_key(), bytes.str());
  EXPECT_EQ(load_briefing_schedule(store), (BriefingSchedule{7 * 60 + 30, BriefingDays::weekends}));
}

}  // namespace
}  // namespace zelto::briefing
