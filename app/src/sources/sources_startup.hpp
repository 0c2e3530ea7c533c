#pragma once
// Registering the stored mail source again once the knowledge layer is open and a
// session is held, so that it syncs without the person doing anything, and clearing
// the records an earlier layout of the state database left behind. Kicked after the
// stored session's account is known and after every sign-in; each kick is one task.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app/src/sources/sources_app.hpp"
#include "connectors/runner/state_store.hpp"

namespace zelto::sources {

inline constexpr std::string_view kStartupLogTarget = "app_lib::sources::startup";

/// The stored source's "lookbackDays" when it is a JSON integer in the signed 64-bit
/// range; none for no stored value, no such member or any other value.
std::optional<std::int64_t> stored_lookback_days(const std::optional<boost::json::value>& stored);

/// True when ("tenant", id, "syncCursor") holds a value, or ("tenant","connected-sources")
/// holds an object with a member named `id`; a failed read counts as no value.
bool was_connected_before_runner(runner::StateStore& store, std::string_view id);

/// Deletes ("tenant", id, "syncCursor") when it holds a value; logs and never fails.
void drop_earlier_cursor(runner::StateStore& store, std::string_view id);

/// The same for ("tenant","construction"), ("tenant","lastBuild") and
/// ("tenant","ingestion"), in this order; ("tenant","connected-sources") stays.
void drop_earlier_records(runner::StateStore& store);

/// The start-up task: drops the cached session, notes the open account, waits for the
/// knowledge layer and the session read side by side, then, with a session held and the
/// same account still open, registers the stored (or earlier-layout) Gmail source with
/// its stored look-back window and clears the earlier-layout records. Every failure is
/// logged under `kStartupLogTarget` and ends the task.
boost::asio::awaitable<void> sources_startup(std::shared_ptr<SourcesApp> app);

/// Spawns `sources_startup` detached on `app`'s executor and returns at once.
void spawn_sources_startup(const std::shared_ptr<SourcesApp>& app);

}  // namespace zelto::sources
