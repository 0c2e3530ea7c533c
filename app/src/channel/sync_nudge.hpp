#pragma once
// The cloud's word that new mail has arrived: one websocket text frame holding
// {"v":1,"type":"sync-nudge","sourceId":<text>}.

#include <optional>
#include <string>
#include <string_view>

namespace zelto::channel {

/// The "sourceId" of a nudge: a JSON object whose "v" is the integer 1 (not 1.0, not
/// "1"), whose "type" is exactly "sync-nudge" and whose "sourceId" is a non-empty text;
/// other members are ignored. None for anything else.
std::optional<std::string> parse_sync_nudge(std::string_view text);

}  // namespace zelto::channel
