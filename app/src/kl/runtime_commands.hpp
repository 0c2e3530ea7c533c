#pragma once
// The web page's three runtime commands, which start, reconfigure and stop the
// knowledge layer itself. They answer null (success) or a plain text, never a `KlError`,
// and run one at a time under the holder's switch lock (taken by the open and the stop
// they call). Neither start nor reconfigure starts an append-event bridge: only the
// background open does.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/src/kl/kl_app.hpp"

namespace zelto::kl {

/// Success is the page's null.
using RuntimeAnswer = std::expected<void, std::string>;

/// `kl_open` for the generation current now, with the AI key of `credential` (none:
/// keyless). On an open layer it only gives the engine that model client; otherwise it
/// opens the signed-in account's layer, retries included, before it answers.
boost::asio::awaitable<RuntimeAnswer> runtime_start(KlApp app, std::optional<std::string> credential);
/// The same as `runtime_start`; the page calls it after storing or deleting the AI key.
boost::asio::awaitable<RuntimeAnswer> runtime_reconfigure(KlApp app, std::optional<std::string> credential);
/// The holder's stop: the slot becomes `Opening` with an account, `NoAccount` without,
/// and the engine it held is stopped. A second stop finds nothing and answers at once.
boost::asio::awaitable<RuntimeAnswer> runtime_stop(KlApp app);

}  // namespace zelto::kl
