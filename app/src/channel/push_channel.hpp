#pragma once
// The push channel: one websocket from the desktop program to the cloud, held open while
// a session is stored, so that a new-mail nudge starts a run of the mail source at once.
// It pings every 30 s, gives a connection up after 75 s without any frame, waits a
// back-off delay (or until a sign-in wakes it) after each session and connects again
// with the bearer read afresh. The page learns of each connect and disconnect through
// "sync-trigger". Signing out does not end a connected session; the cloud's close or the
// liveness rule does.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/src/channel/channel_clock.hpp"
#include "app/src/channel/push_channel_backoff.hpp"
#include "app/src/channel/push_channel_state.hpp"
#include "app/src/lib/event_sink.hpp"
#include "app/src/net/credential_rules.hpp"
#include "connectors/email/keychain_reader.hpp"
#include "connectors/runner/platform/url.hpp"
#include "connectors/runner/runner.hpp"

namespace zelto::channel {

inline constexpr std::string_view kChannelLogTarget = "app_lib::channel";
inline constexpr std::string_view kSyncTriggerEvent = "sync-trigger";
inline constexpr std::string_view kHoldingChannelReason = "holding the mail-notification channel open";
/// Whatever source a nudge names, the run it starts is this source's.
inline constexpr std::string_view kNudgedSource = "gmail";

struct PushChannelTimings {
  std::chrono::milliseconds ping_period{30'000};
  /// A session with no frame of any kind for this long is given up.
  std::chrono::milliseconds liveness{75'000};
  /// How long one ping may take to be sent.
  std::chrono::milliseconds ping_limit{30'000};
  /// How often the keychain is read while no session is stored.
  std::chrono::milliseconds no_session_wait{30'000};
};

/// What the channel reaches of the program. The cloud address is fixed when the channel
/// starts.
struct PushChannelApp {
  /// The cloud auth URL: the environment's CLOUD_AUTH_URL when set and not empty, else
  /// the configuration's; none when neither names one.
  std::optional<std::string> cloud_auth_url;
  /// The cloud service run on this computer that the credential rules allow (the
  /// environment's CLOUD_AUTH_URL).
  std::optional<net::LocalCloudEndpoint> local_cloud;
  /// The stored session's bearer, read before every connection; a failure counts as no
  /// session.
  std::shared_ptr<const email::KeychainReader> keychain;
  /// Where "sync-trigger" goes; none sends nothing.
  std::shared_ptr<lib::EventSink> events;
  /// The connector layer's runner as it is managed at the moment of a nudge; null when
  /// none runs.
  std::function<std::shared_ptr<runner::Runner>()> runner;
  /// The shared wake-up and connected flag; none waits only the delays.
  std::shared_ptr<PushChannelState> state;
  std::shared_ptr<const ChannelClock> clock = steady_channel_clock();
  PushChannelTimings timings;
  /// The back-off's random fraction in [0, 1).
  std::function<double()> backoff_fraction = random_backoff_fraction;
  /// PEM certificates "wss" trusts beside the system's store; empty in the program (a
  /// test's own authority goes here, never into the system store).
  std::string extra_trust_pem;
};

/// "Bearer " + `bearer`, or none when it holds a byte 0-8, 10-31 or 127 (a tab is
/// allowed), which no header value may carry.
std::optional<std::string> bearer_header_value(std::string_view bearer);

/// The stored session's bearer; none without a session or when the read failed.
boost::asio::awaitable<std::optional<std::string>> push_channel_session(const PushChannelApp& app);

/// One session with the checked channel URL `url`: connect (for "wss" with TLS against
/// the system's trust store, the server name sent and checked), hold the connection
/// while it lives, and answer how long it stayed connected; zero when it never did.
boost::asio::awaitable<std::chrono::nanoseconds> push_channel_loop(const PushChannelApp& app, const runner::Url& url,
                                                                   std::string bearer);

/// Ends after `delay`, or earlier at the state's wake-up.
boost::asio::awaitable<void> push_channel_wait(const PushChannelApp& app, std::chrono::nanoseconds delay);

/// The channel: the start checks (each failure logged, and the task ends), then
/// sessions and waits forever. Run it on an executor that serialises its handlers.
boost::asio::awaitable<void> push_channel_start(PushChannelApp app);

/// Gives `app` a new state when it has none, spawns `push_channel_start` on a strand of
/// `executor` (its handle is not kept) and answers the state.
std::shared_ptr<PushChannelState> push_channel_setup(PushChannelApp app, const boost::asio::any_io_executor& executor);

}  // namespace zelto::channel
