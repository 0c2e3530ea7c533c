#pragma once
// When the daily briefing is due: the stored schedule (days and time of day) read from
// the state store, and the instant of the briefing on a local calendar date. The
// desktop program's notice and its sync ahead of the briefing read it, and so does the
// command-line briefing for its ready-at split. Local means the C library's zone (TZ,
// else /etc/localtime), read again on every call.

#include <cstdint>
#include <optional>
#include <string_view>

#include "connectors/runner/state_store.hpp"
#include "kl/js/date.hpp"

namespace zelto::briefing {

/// The log target of the schedule's warnings.
inline constexpr std::string_view kBriefingLogTarget = "app_lib::briefing";

/// Which local days have a briefing: Monday to Friday, all, or Saturday and Sunday.
enum class BriefingDays { weekdays, every_day, weekends };

struct BriefingSchedule {
  /// Minutes after local midnight, 0 to 1439.
  int minute_of_day = 8 * 60;
  BriefingDays days = BriefingDays::weekdays;

  bool operator==(const BriefingSchedule&) const = default;
};

/// The schedule's key in the state store: ["briefing","schedule"].
runner::StateKey briefing_schedule_key();

/// What a briefing warning is about. Each has its own standing warning, so that two
/// troubles that last together (a signed-out store fails the schedule and the notice's
/// marker alike) are each reported once rather than in turn on every wake.
enum class BriefingTrouble { schedule, schedule_unusable, notice_marker, notice_record };

/// Writes `message` as a warning under `kBriefingLogTarget`, unless it is the text this
/// function wrote last for `trouble` (one last text a trouble for the process), so a
/// store that stays unreadable is reported once rather than on every wake.
void log_briefing_warning(BriefingTrouble trouble, std::string_view message);

/// The trouble is over: writes `message` at info level when a warning of `trouble`
/// stands, and clears it, so the next warning of that trouble is written again.
void end_briefing_trouble(BriefingTrouble trouble, std::string_view message);

/// The stored schedule: an object whose "days" is "weekdays", "every-day" or "weekends"
/// and whose "time" is exactly "HH:MM" (00-23, 00-59). Never fails: a missing key gives
/// weekdays at 08:00; so does a store error, with the warning "the briefing schedule did
/// not load (<error>); weekdays at 08:00 applies", and an unusable value, with "the
/// stored briefing schedule <its compact JSON> is unusable; weekdays at 08:00 applies".
BriefingSchedule load_briefing_schedule(runner::StateStore& store);

/// The local calendar date of an instant, or nothing when the C library cannot place it.
std::optional<ovik_kl::js::CivilDate> local_date_of(std::int64_t epoch_ms);

/// The briefing on a local date, in milliseconds since the epoch: nothing when the
/// date's weekday has none under `schedule.days`. The schedule's time on that date in
/// the local zone; a time the clocks pass twice gives the earlier instant; a time they
/// skip is taken one hour later, and nothing when that is skipped too.
std::optional<std::int64_t> briefing_time_on(const BriefingSchedule& schedule, const ovik_kl::js::CivilDate& date);

/// `briefing_time_on` for the local date of `now_ms`; nothing when that date has none
/// or cannot be placed.
std::optional<std::int64_t> briefing_instant_today(const BriefingSchedule& schedule, std::int64_t now_ms);

}  // namespace zelto::briefing
