#include "app/src/kl/append_bridge.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/value.hpp>

#include "kl/core/trace.hpp"

namespace zelto::kl {

namespace engine = ovik_kl::engine;
namespace json = boost::json;

namespace {

void emit_bridge_event(lib::EventSink& sink, std::string_view name, const json::value& payload) {
  auto sent = sink.emit(name, payload);
  if (!sent) ovik_kl::tracing_logger(kEventsLogTarget)->warn("kl events: emit failed ({})", sent.error());
}

}  // namespace

json::object append_note_payload(const engine::AppendEvent& note) {
  json::object payload;
  payload.reserve(3);
  payload.emplace("seq", note.seq);
  payload.emplace("schema", note.schema);
  payload.emplace("key", note.key);
  return payload;
}

void emit_kl_resync(lib::EventSink& sink) { emit_bridge_event(sink, kResyncEventName, json::value(nullptr)); }

boost::asio::awaitable<void> kl_events_bridge_task(std::shared_ptr<lib::EventSink> sink,
                                                   engine::BroadcastReceiver receiver) {
  // The page may show rows of an engine it no longer follows: it refetches
  // first.
  emit_kl_resync(*sink);
  for (;;) {
    engine::Received item = co_await receiver.async_receive();
    if (item) {
      emit_bridge_event(*sink, kAppendEventName, json::value(append_note_payload(*item)));
      continue;
    }
    if (item.error().kind == engine::ReceiveError::Kind::lagged) {
      ovik_kl::tracing_logger(kEventsLogTarget)
          ->info("kl events: {} appends outran the webview; asking it to refetch", item.error().missed);
      emit_kl_resync(*sink);
      continue;
    }
    if (item.error().kind == engine::ReceiveError::Kind::closed) {
      ovik_kl::tracing_logger(kEventsLogTarget)->info("kl events: the knowledge layer is closed; the bridge is done");
      co_return;
    }
  }
}

void start_kl_events_bridge(boost::asio::any_io_executor executor, std::shared_ptr<lib::EventSink> sink,
                            engine::BroadcastReceiver receiver) {
  boost::asio::co_spawn(std::move(executor), kl_events_bridge_task(std::move(sink), std::move(receiver)),
                        boost::asio::detached);
}

void kl_events_bridge_start(const KlApp& app, engine::BroadcastReceiver receiver) {
  if (!app.state || !app.events) return;
  start_kl_events_bridge(app.state->seams().executor, app.events, std::move(receiver));
}

}  // namespace zelto::kl
