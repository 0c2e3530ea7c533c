/*
 * Turns the JSON schedule in the state store into an instant for one local date, and keeps log
 * noise down while that store misbehaves. A load checks both members of the object and falls back
 * to the default schedule when either is bad. Dates then go through day numbers: an instant
 * becomes local wall milliseconds, a floored day and a civil date, and the way back adds the
 * minute of the day to that day's midnight before asking the zone for an instant. The schedule is
 * not cached between calls; the state shared across calls is the table of standing warnings, which
 * a mutex guards.
 */
#include "app/src/briefing/briefing_schedule.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/value.hpp>

#include "kl/core/trace.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::briefing {
namespace {

constexpr std::int64_t kMsPerMinute = 60'000;
constexpr std::int64_t kMsPerHour = 3'600'000;
constexpr std::int64_t kMsPerDay = 86'400'000;
// The product with kMsPerDay is 8.64e18, under the int64 limit of about 9.22e18, which leaves room
// for the minutes of the day and the extra hour that briefing_time_on may add.
constexpr std::int64_t kFarthestDay = 100'000'000'000;

// Rounds towards minus infinity for a positive divisor, where plain division rounds towards zero.
// One millisecond before the epoch, -1 / kMsPerDay, has quotient 0 and remainder -1, so the result
// is day -1, not day 0.
constexpr std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

std::optional<BriefingDays> days_of(std::string_view text) {
  if (text == "weekdays") return BriefingDays::weekdays;
  if (text == "every-day") return BriefingDays::every_day;
  if (text == "weekends") return BriefingDays::weekends;
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HH:MM" exactly: two digits of hours 00-23, a colon, two digits of minutes 00-59.
std::optional<int> minute_of_day_of(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  if (!is_digit(text[0]) || !is_digit(text[1]) || !is_digit(text[3]) || !is_digit(text[4])) return std::nullopt;
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

// Both members must be usable, so a good time beside an unknown day word is not kept in part.
// Other members of the object are ignored.
std::optional<BriefingSchedule> schedule_of(const boost::json::value& value) {
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const boost::json::value* days = object->if_contains("days");
  const boost::json::value* time = object->if_contains("time");
  if (days == nullptr || time == nullptr || !days->is_string() || !time->is_string()) return std::nullopt;
  const std::optional<BriefingDays> day_mode = days_of(days->get_string());
  const std::optional<int> minute = minute_of_day_of(time->get_string());
  if (!day_mode || !minute) return std::nullopt;
  return BriefingSchedule{.minute_of_day = *minute, .days = *day_mode};
}

// 0 is Sunday; 1970-01-01 was a Thursday.
int weekday_of(std::int64_t day_number) { return static_cast<int>(((day_number + 4) % 7 + 7) % 7); }

bool has_briefing(BriefingDays days, int weekday) {
  const bool weekend = weekday == 0 || weekday == 6;
  switch (days) {
    case BriefingDays::weekdays:
      return !weekend;
    case BriefingDays::weekends:
      return weekend;
    case BriefingDays::every_day:
      return true;
  }
  return false;
}

}  // namespace

runner::StateKey briefing_schedule_key() { return {"briefing", "schedule"}; }

namespace {

// The last warning written for each trouble; empty while none stands.
struct StandingWarnings {
  std::mutex mutex;
  // Indexed by the value of BriefingTrouble, so the size must cover its enumerators; at() throws
  // for one added without a slot here.
  std::array<std::string, 4> last;
};

StandingWarnings& standing_warnings() {
  static StandingWarnings warnings;
  return warnings;
}

}  // namespace

void log_briefing_warning(BriefingTrouble trouble, std::string_view message) {
  StandingWarnings& warnings = standing_warnings();
  {
    std::lock_guard lock(warnings.mutex);
    std::string& last = warnings.last.at(static_cast<std::size_t>(trouble));
    if (last == message) return;
    last = message;
  }
  // The lock is released by now, so slow log output does not hold up other threads that report a
  // trouble.
  ovik_kl::tracing_logger(kBriefingLogTarget)->warn("{}", message);
}

void end_briefing_trouble(BriefingTrouble trouble, std::string_view message) {
  StandingWarnings& warnings = standing_warnings();
  {
    std::lock_guard lock(warnings.mutex);
    std::string& last = warnings.last.at(static_cast<std::size_t>(trouble));
    if (last.empty()) return;
    last.clear();
  }
  ovik_kl::tracing_logger(kBriefingLogTarget)->info("{}", message);
}

BriefingSchedule load_briefing_schedule(runner::StateStore& store) {
  auto stored = store.get(briefing_schedule_key());
  if (!stored) {
    log_briefing_warning(BriefingTrouble::schedule,
                         "the briefing schedule did not load (" + stored.error() + "); weekdays at 08:00 applies");
    return {};
  }
  end_briefing_trouble(BriefingTrouble::schedule, "the briefing schedule loads again");
  // A key that was never stored is the normal state before a schedule is chosen, so the default
  // applies without a warning.
  if (!stored->has_value()) return {};
  if (const std::optional<BriefingSchedule> schedule = schedule_of(**stored)) return *schedule;
  log_briefing_warning(BriefingTrouble::schedule_unusable, "the stored briefing schedule " + ovik_kl::js::compact_json_text(**stored) +
                       " is unusable; weekdays at 08:00 applies");
  return {};
}

std::optional<ovik_kl::js::CivilDate> local_date_of(std::int64_t epoch_ms) {
  const std::optional<std::int64_t> wall = ovik_kl::js::local_wall_ms(epoch_ms);
  if (!wall) return std::nullopt;
  return ovik_kl::js::civil_from_days(floor_div(*wall, kMsPerDay));
}

std::optional<std::int64_t> briefing_time_on(const BriefingSchedule& schedule, const ovik_kl::js::CivilDate& date) {
  const std::int64_t day = ovik_kl::js::days_from_civil(date.year, date.month, date.day);
  // Past about 270 million years the milliseconds of the day no longer fit.
  if (day > kFarthestDay || day < -kFarthestDay) return std::nullopt;
  if (!has_briefing(schedule.days, weekday_of(day))) return std::nullopt;
  const std::int64_t wall = day * kMsPerDay + schedule.minute_of_day * kMsPerMinute;
  if (const std::optional<std::int64_t> instant = ovik_kl::js::local_wall_to_instant(wall)) return instant;
  // No instant has the wall time, so the hour is added to the wall time and the zone is asked
  // again: a skipped 02:30 becomes 03:30.
  return ovik_kl::js::local_wall_to_instant(wall + kMsPerHour);
}

std::optional<std::int64_t> briefing_instant_today(const BriefingSchedule& schedule, std::int64_t now_ms) {
  const std::optional<ovik_kl::js::CivilDate> today = local_date_of(now_ms);
  if (!today) return std::nullopt;
  return briefing_time_on(schedule, *today);
}

}  // namespace zelto::briefing
