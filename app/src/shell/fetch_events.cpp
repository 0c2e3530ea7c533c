#include "app/src/shell/fetch_events.hpp"

#include <utility>


namespace zelto::shell {

net::FetchEventSink channel_event_sink(webshell::Channel channel) {
  // The event writer's text goes to the page as written; a failed delivery does not stop
  // the transfer.
  return [channel = std::move(channel)](std::string json_text) { (void)channel.send_json(json_text); };
}

}  // namespace zelto::shell
