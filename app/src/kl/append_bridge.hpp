#pragma once
// The bridge from the engine's append broadcast to the web page: one task per
// engine opened in the background, which tells the page "kl-resync" first
// (refetch what you show), then one "kl-append" per appended row, and
// "kl-resync" again whenever it fell so far behind that the broadcast dropped
// notes. It owns only its subscription and the event sink: it holds no engine
// handle, so it never keeps an engine alive, and it ends when the broadcast
// closes with the engine's last handle.

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "app/src/kl/kl_app.hpp"
#include "app/src/lib/event_sink.hpp"
#include "kl/runtime/append_event.hpp"
#include "kl/runtime/broadcast.hpp"

namespace zelto::kl {

inline constexpr std::string_view kEventsLogTarget = "app_lib::events";
inline constexpr std::string_view kAppendEventName = "kl-append";
inline constexpr std::string_view kResyncEventName = "kl-resync";

/// {"seq", "schema", "key"}: the payload of "kl-append".
boost::json::object append_note_payload(const ovik_kl::engine::AppendEvent& note);

/// Emits "kl-resync" with no payload; a failure is logged as the warning
/// "kl events: emit failed (<error>)" and goes no further.
void emit_kl_resync(lib::EventSink& sink);

/// The bridge's loop, to its end when the broadcast closes. Logs under
/// `kEventsLogTarget`.
boost::asio::awaitable<void> kl_events_bridge_task(std::shared_ptr<lib::EventSink> sink,
                                                   ovik_kl::engine::BroadcastReceiver receiver);

/// Starts the bridge detached on `executor`; nobody waits for it or stops it.
void start_kl_events_bridge(boost::asio::any_io_executor executor, std::shared_ptr<lib::EventSink> sink,
                            ovik_kl::engine::BroadcastReceiver receiver);

/// The program's `AppendBridgeStarter`: the bridge on the holder's runtime to the page's
/// event channel; without a holder or a page the subscription is dropped.
void kl_events_bridge_start(const KlApp& app, ovik_kl::engine::BroadcastReceiver receiver);

}  // namespace zelto::kl
