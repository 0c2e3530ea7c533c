#include "app/src/briefing/briefing_notice_check.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "app/src/briefing/briefing_schedule.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/date.hpp"

namespace zelto::briefing {

namespace {

using ovik_kl::js::CivilDate;

// The sources have until this long before the briefing to have synced.
constexpr std::int64_t kSyncedSinceMs = 1'800'000;

std::string date_text(const CivilDate& date) {
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

// Reads the digits of `text` from `at` (at least one, at most `most`) as a number.
std::optional<std::int64_t> digits_at(std::string_view text, std::size_t& at, std::size_t most) {
  std::size_t end = at;
  while (end < text.size() && end - at < most && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == at) return std::nullopt;
  std::int64_t value = 0;
  std::from_chars(text.data() + at, text.data() + end, value);
  at = end;
  return value;
}

// A marker as "%Y-%m-%d" reads it: a year, a month and a day of that month, joined by
// "-", and nothing after.
std::optional<CivilDate> marker_date(std::string_view text) {
  std::size_t at = 0;
  const auto year = digits_at(text, at, 9);
  if (!year || at >= text.size() || text[at++] != '-') return std::nullopt;
  const auto month = digits_at(text, at, 2);
  if (!month || at >= text.size() || text[at++] != '-') return std::nullopt;
  const auto day = digits_at(text, at, 2);
  if (!day || at != text.size()) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 ||
      *day > static_cast<std::int64_t>(ovik_kl::js::days_in_month(*year, static_cast<unsigned>(*month)))) {
    return std::nullopt;
  }
  return CivilDate{*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)};
}

bool on_or_after(const CivilDate& a, const CivilDate& b) {
  return std::tie(a.year, a.month, a.day) >= std::tie(b.year, b.month, b.day);
}

// Whether every source that counts has synced well since `since` (an `endedAt` text),
// and at least one counts.
bool sources_synced_since(const runner::SourceList& sources, const std::string& since) {
  bool counted = false;
  for (const runner::SourceState& source : sources) {
    if (source.credential.state != "ok" || !source.cursor) continue;
    const std::optional<runner::RunFact>& latest = source.current ? source.current : source.last;
    if (!latest) return false;
    if (latest->reason == runner::Reason::first_build || latest->reason == runner::Reason::retry) continue;
    counted = true;
    if (source.current || !source.last || source.last->outcome != runner::Outcome::ok) return false;
    // Both texts are iso_time_from_ms's form, so byte order is time order.
    if (!source.last->ended_at || *source.last->ended_at < since) return false;
  }
  return counted;
}

void warn(std::string_view text) { ovik_kl::tracing_logger(kBriefingLogTarget)->warn("{}", text); }

}  // namespace

runner::StateKey briefing_notified_key() { return {"briefing", "notified"}; }

bool show_briefing_notice_if_due(runner::StateStore& store, const runner::SourceList& sources, std::int64_t now_ms,
                                 const BriefingNoticeOutlets& outlets) {
  auto marker = store.get(briefing_notified_key());
  if (!marker) {
    log_briefing_warning(BriefingTrouble::notice_marker,
                         "the last briefing notification did not load (" + marker.error() + "); none shows");
    return false;
  }
  end_briefing_trouble(BriefingTrouble::notice_marker, "the last briefing notification loads again");
  const BriefingSchedule schedule = load_briefing_schedule(store);
  const std::optional<CivilDate> today = local_date_of(now_ms);
  if (!today) return false;
  const std::optional<std::int64_t> briefing = briefing_time_on(schedule, *today);
  if (!briefing || now_ms < *briefing) return false;
  if (*marker && (*marker)->is_string()) {
    const std::optional<CivilDate> notified = marker_date((*marker)->get_string());
    // A later date than today means the clock was set back: that day was notified.
    if (notified && on_or_after(*notified, *today)) return false;
  }
  const std::string today_text = date_text(*today);
  if (!sources_synced_since(sources, runner::iso_time_from_ms(*briefing - kSyncedSinceMs))) return false;

  // The day is recorded before anything shows, so a notice that fails to show or to
  // reach the page does not come back the same day.
  if (auto recorded = store.set(briefing_notified_key(), boost::json::value(today_text)); !recorded) {
    log_briefing_warning(BriefingTrouble::notice_record, "the briefing notification for " + today_text +
                                                             " was not recorded (" + recorded.error() + "); none shows");
    return false;
  }
  end_briefing_trouble(BriefingTrouble::notice_record, "the briefing notification is recorded again");
  if (outlets.notifier) {
    if (auto shown = outlets.notifier->notify(kBriefingNoticeTitle, kBriefingNoticeBody); !shown) {
      warn("the briefing notification did not show: " + shown.error());
    }
  }
  if (outlets.events) {
    if (auto emitted = outlets.events->emit(kBriefingReadyEvent, boost::json::value(today_text)); !emitted) {
      warn(fmt::format("the {} event did not reach the webview: {}", kBriefingReadyEvent, emitted.error()));
    }
  }
  return true;
}

BriefingNoticeCheck briefing_notice_check_with(BriefingNoticeOutlets outlets) {
  return [outlets = std::move(outlets)](runner::StateStore& store, const runner::SourceList& sources,
                                        std::int64_t now_ms) {
    return show_briefing_notice_if_due(store, sources, now_ms, outlets);
  };
}

void start_briefing_notice(const std::shared_ptr<runner::Runner>& runner, std::shared_ptr<runner::StateStore> store,
                           BriefingNoticeOutlets outlets, const boost::asio::any_io_executor& executor) {
  if (!runner || !store) {
    warn("the briefing notification has no runner or no state database to read; none shows");
    return;
  }
  spawn_briefing_notice(runner, std::move(store), briefing_notice_check_with(std::move(outlets)), executor);
}

}  // namespace zelto::briefing
