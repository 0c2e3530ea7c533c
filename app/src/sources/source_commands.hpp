#pragma once
// The page's source commands over the runner: connect the Gmail source, start a run,
// cancel the run in flight, forget a source and read the list. Each first asks whether
// the connector layer runs in this context and finds the runner; a missing runner is
// the connector layer's did-not-start error.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app/src/context/command_error.hpp"
#include "app/src/sources/sources_app.hpp"

namespace zelto::sources {

/// A command's answer: its JSON value, or its error.
using SourceCommandResult = std::expected<boost::json::value, context::CommandError>;

/// The common prologue: the context's refusal of the connector layer, else the runner,
/// else the connector layer's did-not-start error (also for a null `app`).
std::expected<std::shared_ptr<runner::Runner>, context::CommandError> connector_runner(const SourcesApp* app);

/// Registers the source of `kind` ("gmail" exactly, else "unknown source kind: <kind>")
/// with the window `resolve_lookback_days` makes of `lookback_days`. Answers the source's
/// state, or `NotAnswered` with the registration's note when the mailbox did not answer
/// (the source stays registered), or the mailbox build's or registration's failure text.
boost::asio::awaitable<SourceCommandResult> sources_register(std::shared_ptr<SourcesApp> app, std::string kind,
                                                             std::optional<std::int64_t> lookback_days,
                                                             std::optional<std::string> user_name);

/// Starts (or queues) a run of `id` for `reason` ("unknown sync reason: <reason>" for a
/// text that names none) naming `projects` (null or absent: none); answers {"runId"}.
SourceCommandResult sources_sync(const SourcesApp* app, std::string_view id, std::string_view reason,
                                 const boost::json::value* projects);

/// {"runId": the run in flight's id, "cancelled": true}, or {"runId": null, "cancelled":
/// false} when none was in flight.
SourceCommandResult sources_cancel(const SourcesApp* app, std::string_view id);

/// Forgets `id` under the registration gate held for writing; answers null.
boost::asio::awaitable<SourceCommandResult> sources_forget(std::shared_ptr<SourcesApp> app, std::string id);

/// {"sources": [...]} in the runner's order.
SourceCommandResult sources_state(const SourcesApp* app);

}  // namespace zelto::sources
