#pragma once
// Where the page's credentialed request sends its events: the page's channel (the
// command's `onEvent` argument), one send per event, so one hop to the main thread per
// body chunk, in the order the fetch hands them over.

#include "app/src/net/platform_fetch.hpp"
#include "app/src/webshell/channel.hpp"

namespace zelto::shell {

/// The sink over `channel`. A send that fails (the window or the loop is gone) is
/// dropped: the fetch reads its body to the end all the same.
net::FetchEventSink channel_event_sink(webshell::Channel channel);

}  // namespace zelto::shell
