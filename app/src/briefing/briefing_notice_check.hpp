#pragma once
// The daily decision of the briefing notice, made on every wake of the notice task:
// whether today's briefing time has come, whether every mail source that counts has
// synced well since half an hour before it, and whether today's notice was shown
// already (the marker ["briefing","notified"] holds the local date of the last one, so
// a restart does not repeat it). When due it records the day, then shows the desktop
// notification and tells the page.

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/src/briefing/briefing_notice.hpp"
#include "app/src/lib/desktop_notifier.hpp"
#include "app/src/lib/event_sink.hpp"
#include "connectors/runner/runner.hpp"
#include "connectors/runner/state_store.hpp"

namespace zelto::briefing {

inline constexpr std::string_view kBriefingNoticeTitle = "Your briefing is ready";
inline constexpr std::string_view kBriefingNoticeBody =
    "Zelto has read your mail. Open the Briefing to see what needs you.";
/// The page's event, with the local date of the notice as its payload.
inline constexpr std::string_view kBriefingReadyEvent = "briefing-ready";

/// The marker's key in the state store: ["briefing","notified"].
runner::StateKey briefing_notified_key();

/// Where a shown notice goes: the desktop notification and the page. Either may be null
/// (the program then shows nothing there, and the notice still counts as shown).
struct BriefingNoticeOutlets {
  std::shared_ptr<lib::DesktopNotifier> notifier;
  std::shared_ptr<lib::EventSink> events;
};

/// Decides for `sources` at `now_ms` (local dates in the C library's zone) and, when
/// due, writes the marker with today's date, then shows the notification and emits
/// "briefing-ready" with that date. Answers whether it showed. A marker that cannot be
/// read or written, or a notice that cannot be shown or emitted, is a warning under
/// `kBriefingLogTarget` (the store's through `log_briefing_warning`, so once per text).
bool show_briefing_notice_if_due(runner::StateStore& store, const runner::SourceList& sources, std::int64_t now_ms,
                                 const BriefingNoticeOutlets& outlets);

/// `show_briefing_notice_if_due` with `outlets`, as the notice task calls it.
BriefingNoticeCheck briefing_notice_check_with(BriefingNoticeOutlets outlets);

/// Starts the notice task over `runner` and `store` on `executor`; when either is
/// missing it logs "the briefing notification has no runner or no state database to
/// read; none shows" (warn) and starts nothing.
void start_briefing_notice(const std::shared_ptr<runner::Runner>& runner, std::shared_ptr<runner::StateStore> store,
                           BriefingNoticeOutlets outlets, const boost::asio::any_io_executor& executor);

}  // namespace zelto::briefing
