// The push channel's pure rules: the back-off, the channel URL and its credential
// check, the nudge frame, the bearer header, the shared state and the activity flag.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>

#include "app/src/channel/background_activity.hpp"
#include "app/src/channel/push_channel.hpp"
#include "app/src/channel/push_channel_backoff.hpp"
#include "app/src/channel/push_channel_state.hpp"
#include "app/src/channel/push_channel_url.hpp"
#include "app/src/channel/sync_nudge.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::channel {
namespace {

using namespace std::chrono_literals;

// Converts to floating-point seconds so that fractions survive; a cast to whole seconds would read
// 1.6 s as 1.
double seconds_of(std::chrono::nanoseconds delay) { return std::chrono::duration<double>(delay).count(); }

// The rows pin both formulas at the ends of the fraction: 3 attempts give 8 x 0.8 = 6.4 s up to 8
// x 1.2 = 9.6 s. From 6 attempts on the base stays at 60, so the jitter spans 48 to 72 s: the cap
// bounds the base, not the delay. The rows for 17 and the largest count show that the capped
// exponent changes nothing there.
TEST(PushChannelBackoff, GrowsWithTheAttemptsUpToTheCapWithTheFractionClamped) {
  const struct {
    std::uint32_t attempts;
    double fraction;
    double seconds;
  } cases[] = {
      {0, 0.0, 0.0},
      {0, 0.5, 15.0},
      {0, 1.0, 30.0},
      {1, 0.0, 1.6},
      {1, 1.0, 2.4},
      {3, 0.0, 6.4},
      {3, 1.0, 9.6},
      {5, 1.0, 38.4},
      {6, 0.0, 48.0},
      {6, 1.0, 72.0},
      {16, 0.5, 60.0},
      {17, 0.0, 48.0},
      {std::numeric_limits<std::uint32_t>::max(), 1.0, 72.0},
      {3, -0.5, 6.4},
      {3, 7.0, 9.6},
      {0, -1.0, 0.0},
      {0, 2.0, 30.0},
      {6, std::nan(""), 48.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(seconds_of(push_channel_backoff(c.attempts, c.fraction)), c.seconds, 1e-9)
        << c.attempts << " attempts, fraction " << c.fraction;
  }
  // Exact equality holds because the delay is rounded to the nearest nanosecond; truncation could
  // lose one when the binary product falls just short of 6.4 s.
  EXPECT_EQ(push_channel_backoff(3, 0.0), 6'400'000'000ns);
}

// Connected time is cut to whole seconds, so a nanosecond short of a minute counts as 59 s and
// still raises the count. The largest count must stay put: wrapping to 0 would select the formula
// for no short sessions, whose delay can be 0 s.
TEST(PushChannelBackoff, AWholeMinuteConnectedResetsTheCountAndAShorterSessionRaisesIt) {
  const struct {
    std::uint32_t attempts;
    std::chrono::nanoseconds connected;
    std::uint32_t next;
  } cases[] = {
      {0, 0ns, 1},
      {2, 0ns, 3},
      {2, 59s, 3},
      {2, 59'999'999'999ns, 3},
      {4, 60s, 0},
      {4, 3600s, 0},
      {std::numeric_limits<std::uint32_t>::max(), 1s, std::numeric_limits<std::uint32_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_attempt_count(c.attempts, c.connected), c.next) << c.attempts << " after " << c.connected.count();
  }
  // Three short sessions in a row: the next delay lies in [6.4, 9.6] s.
  std::uint32_t attempts = 0;
  for (int session = 0; session < 3; ++session) attempts = next_attempt_count(attempts, 5s);
  EXPECT_EQ(attempts, 3u);
  // A hundred draws only sample the range; the arithmetic guarantees it, since 53 bits scaled by
  // 2^-53 reach at most 1 - 2^-53.
  for (int draw = 0; draw < 100; ++draw) {
    const double fraction = random_backoff_fraction();
    ASSERT_GE(fraction, 0.0);
    ASSERT_LT(fraction, 1.0);
  }
}

// An address already in ws form is refused, as only http and https are mapped, so the function
// can't be applied to its own result. The row in capitals relies on the parser to lower-case
// scheme and host before the scheme is compared.
TEST(PushChannelUrl, IsTheCloudHostAtTheChannelPathWithTheWebsocketScheme) {
  const struct {
    std::string_view cloud;
    std::optional<std::string_view> channel;
  } cases[] = {
      {"https://cloud.example.com/api/v1?x=1#top", "wss://cloud.example.com/account/ws"},
      {"https://cloud.example.com:8443/", "wss://cloud.example.com:8443/account/ws"},
      {"  http://127.0.0.1:8787  ", "ws://127.0.0.1:8787/account/ws"},
      // Unicode white space at the ends is trimmed too: a no-break space, an em space.
      {"\u00a0https://cloud.example.com\u2003\u00a0", "wss://cloud.example.com/account/ws"},
      {"\v\fhttps://cloud.example.com\n", "wss://cloud.example.com/account/ws"},
      {"http://[::1]:9000/x", "ws://[::1]:9000/account/ws"},
      {"HTTPS://Cloud.Example.com", "wss://cloud.example.com/account/ws"},
      {"ftp://files.example.com/", std::nullopt},
      {"ws://cloud.example.com/", std::nullopt},
      {"cloud.example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> channel = push_channel_url(c.cloud);
    EXPECT_EQ(channel, c.channel ? std::optional<std::string>(*c.channel) : std::nullopt) << c.cloud;
  }
}

// The credential rules judge the http form of the channel, which is why the refusal of a wss
// channel quotes an https address. The local cloud must match in port as well as host: 8787
// passes, 8788 doesn't, and neither does 8787 when no local cloud is given. A scheme other than ws
// and wss is refused before those rules are asked, and an empty host already by the parser.
TEST(PushChannelUrl, MayCarryTheSessionOnlyToTheCloudOrTheLocalCloudItNames) {
  const net::LocalCloudEndpoint local{"127.0.0.1", 8787};
  // The production cloud where the build names one; a build that names none refuses the
  // same channel like any other host's.
  const bool named = !net::kProductionCloudHost.empty();
  // The stand-by host keeps the rows usable in either build; only the first row's expected outcome
  // changes with it, from accepted to refused.
  const std::string host = named ? std::string(net::kProductionCloudHost) : std::string("gateway.example.com");
  const std::string production = "wss://" + host + "/account/ws";
  const struct {
    std::string channel;
    std::optional<net::LocalCloudEndpoint> local;
    std::optional<std::string> refusal;
  } cases[] = {
      {production, std::nullopt,
       named ? std::nullopt : std::optional<std::string>("url_not_allowed: https://" + host + "/account/ws")},
      {"ws://127.0.0.1:8787/account/ws", local, std::nullopt},
      {"ws://127.0.0.1:8788/account/ws", local, "url_not_allowed: no local service may be given a credential"},
      {"ws://127.0.0.1:8787/account/ws", std::nullopt, "url_not_allowed: no local service may be given a credential"},
      {"wss://evil.example.com/account/ws", local, "url_not_allowed: https://evil.example.com/account/ws"},
      {"ws://" + host + "/account/ws", std::nullopt, "url_not_allowed: http://" + host + "/account/ws"},
      {"https://cloud.example.com/account/ws", std::nullopt, "url_not_allowed: scheme https"},
      {"ws://:1/", std::nullopt, "url_not_allowed: empty host"},
  };
  for (const auto& c : cases) {
    const auto checked = push_channel_check_url(c.channel, c.local);
    if (c.refusal) {
      // This has to stop the test on failure, because error() may be read only when the check
      // refused.
      ASSERT_FALSE(checked) << c.channel;
      EXPECT_EQ(checked.error(), *c.refusal) << c.channel;
    } else {
      // The message is evaluated only when the assertion fails, so error() is never read from an
      // accepted URL.
      ASSERT_TRUE(checked) << c.channel << ": " << checked.error();
      // The URL comes back with its ws or wss scheme; the http form is a copy used for the
      // credential check alone.
      EXPECT_EQ(checked->href(), c.channel);
    }
  }
}

// Members may come in any order, and of a repeated sourceId the last value counts, so x then y
// gives y. The version is tested by type before value: "1" is a string, 1.0 a double and -1 no
// unsigned integer, so they fail without being compared with 1. Text after the closing brace
// spoils the whole frame.
TEST(SyncNudge, NeedsVersionOneTheNudgeTypeAndASourceId) {
  const struct {
    std::string_view frame;
    std::optional<std::string_view> source;
  } cases[] = {
      {R"({"v":1,"type":"sync-nudge","sourceId":"gmail"})", "gmail"},
      {R"({"sourceId":"abc","extra":[1,2],"type":"sync-nudge","v":1})", "abc"},
      {R"({"v":1,"type":"sync-nudge","sourceId":"x","sourceId":"y"})", "y"},
      {R"({"v":"1","type":"sync-nudge","sourceId":"gmail"})", std::nullopt},
      {R"({"v":1.0,"type":"sync-nudge","sourceId":"gmail"})", std::nullopt},
      {R"({"v":2,"type":"sync-nudge","sourceId":"gmail"})", std::nullopt},
      {R"({"v":-1,"type":"sync-nudge","sourceId":"gmail"})", std::nullopt},
      {R"({"v":1,"type":"sync-nudge","sourceId":""})", std::nullopt},
      {R"({"v":1,"type":"sync-nudge","sourceId":5})", std::nullopt},
      {R"({"v":1,"sourceId":"gmail"})", std::nullopt},
      {R"({"v":1,"type":"Sync-Nudge","sourceId":"gmail"})", std::nullopt},
      {R"([1,"sync-nudge","gmail"])", std::nullopt},
      {R"({"v":1,"type":"sync-nudge","sourceId":"gmail"} x)", std::nullopt},
      {"hello", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> source = parse_sync_nudge(c.frame);
    EXPECT_EQ(source, c.source ? std::optional<std::string>(*c.source) : std::nullopt) << c.frame;
  }
}

// The refused bytes probe the edges around the tab at 9: 8 below it, 10 and 31 above it, then 127.
// Bytes from 128 up pass unchanged, as the UTF-8 row shows.
TEST(BearerHeaderValue, RefusesControlBytesButATab) {
  EXPECT_EQ(bearer_header_value("abc.DEF-123"), "Bearer abc.DEF-123");
  EXPECT_EQ(bearer_header_value("a\tb"), "Bearer a\tb");
  EXPECT_EQ(bearer_header_value("caf\xc3\xa9"), "Bearer caf\xc3\xa9");
  for (const int byte : {0, 1, 8, 10, 13, 31, 127}) {
    std::string bearer = "ab";
    // Inserted as a char so that byte 0 gets in too, where a C string would end; its place in the
    // middle shows that the whole bearer is scanned.
    bearer.insert(bearer.begin() + 1, static_cast<char>(byte));
    EXPECT_EQ(bearer_header_value(bearer), std::nullopt) << byte;
  }
}

TEST(PushChannelState, StatusReadsTheFlagAndWakesCountAsOne) {
  EXPECT_EQ(boost::json::serialize(channel_status_json(nullptr)), R"({"connected":false})");
  PushChannelState state;
  EXPECT_EQ(boost::json::serialize(channel_status_json(&state)), R"({"connected":false})");
  state.connected.store(true);
  EXPECT_EQ(boost::json::serialize(channel_status_json(&state)), R"({"connected":true})");

  push_channel_wake(nullptr);
  // Neither setting the connected flag nor waking a null state leaves a permit behind.
  EXPECT_FALSE(state.wake.has_permit());
  push_channel_wake(&state);
  push_channel_wake(&state);
  EXPECT_TRUE(state.wake.has_permit());
  // A zero wait takes a permit that is already there without blocking. The two wakes left one, so
  // this wait uses it up and the next finds none; a second permit would cut short another back-off
  // delay.
  EXPECT_TRUE(state.wake.wait_blocking(std::chrono::seconds(0)));
  EXPECT_FALSE(state.wake.wait_blocking(std::chrono::seconds(0)));
}

TEST(BackgroundActivity, IsAFlagThatLogsOnlyItsRealChanges) {
  // The flag is reached without any handle, so it could still be held here; releasing it before
  // the capture starts makes the first take below a real change and keeps this release out of the
  // lines.
  release_background_activity();
  auto logger = ovik_kl::tracing_logger(kActivityLogTarget);
  // The expected lines have debug level, which a logger at info would drop; the test ends by
  // setting info.
  logger->set_level(spdlog::level::debug);
  ovik_kl::testing::LogCapture log(kActivityLogTarget);
  take_background_activity(kHoldingChannelReason);
  take_background_activity(kHoldingChannelReason);
  EXPECT_TRUE(background_activity_held());
  release_background_activity();
  release_background_activity();
  EXPECT_FALSE(background_activity_held());
  const auto lines = log.lines();
  // Stops the test on a wrong count, since the checks below index the lines. Four calls give two
  // lines because the second take and the second release change nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, spdlog::level::debug);
  EXPECT_EQ(lines[0].text, "background activity: assertion taken (holding the mail-notification channel open)");
  EXPECT_EQ(lines[1].text, "background activity: assertion released");
  logger->set_level(spdlog::level::info);
}

}  // namespace
}  // namespace zelto::channel
