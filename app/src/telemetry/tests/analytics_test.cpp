/*
 * Sends typed app events through an AnalyticsClient and checks what reaches the capture set on it.
 * The event tests use a client of their own, hand it a RecordingCapture and compare the recorded
 * names and property lists, order included. The capture is held by shared pointer, so a test can
 * still read it after giving it to the client. An event sent before a capture is set, or while the
 * client is disabled, is expected to be lost and not held for later.
 */
#include "app/src/telemetry/analytics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace zelto::telemetry {
namespace {

/// Stands in for the telemetry client's capture: keeps what it is handed, unchecked.
class RecordingCapture final : public AnalyticsCapture {
 public:
  struct Captured {
    std::string name;
    std::vector<EventProperty> properties;
    bool operator==(const Captured&) const = default;
  };
  std::vector<Captured> captured;

  void capture_event(std::string_view name, std::vector<EventProperty> properties) noexcept override {
    captured.push_back({std::string(name), std::move(properties)});
  }
};

TEST(Analytics, NothingIsHandedOnBeforeTheClientIsSetOrWhileItIsDisabled) {
  AnalyticsClient client;
  send_app_event(client, AppOpened{});
  auto capture = std::make_shared<RecordingCapture>();
  ASSERT_TRUE(client.set(capture));
  // A second set is refused and leaves the first capture in place, which is why the later event is
  // looked for there.
  EXPECT_FALSE(client.set(std::make_shared<RecordingCapture>()));
  client.set_enabled(false);
  send_app_event(client, ErrorShown{"kl.x"});
  EXPECT_TRUE(capture->captured.empty());
  client.set_enabled(true);
  send_app_event(client, ErrorShown{"kl.x"});
  EXPECT_EQ(capture->captured,
            (std::vector<RecordingCapture::Captured>{{"error_shown", {{"code", std::string("kl.x")}}}}));
}

TEST(Analytics, EachEventCarriesItsNameAndPropertiesInOrder) {
  AnalyticsClient client;
  auto capture = std::make_shared<RecordingCapture>();
  ASSERT_TRUE(client.set(capture));
  send_app_event(client, AppOpened{true});
  send_app_event(client, AppOpened{false});
  send_app_event(client, ScreenOpened{""});
  send_app_event(client, SyncFinished{"gmail", "ok", 0});
  send_app_event(client, FirstBuildFinished{-1.5});
  send_app_event(client, SyncFinished{"other", "failed", std::nan("")});
  using Captured = RecordingCapture::Captured;
  ASSERT_EQ(capture->captured.size(), 6u);
  EXPECT_EQ(capture->captured[0], (Captured{"app_opened", {{"source", std::string("login_item")}}}));
  EXPECT_EQ(capture->captured[1], (Captured{"app_opened", {{"source", std::string("user")}}}));
  // An empty screen name is still sent, as a property with an empty text.
  EXPECT_EQ(capture->captured[2], (Captured{"screen_opened", {{"screen", std::string()}}}));
  EXPECT_EQ(capture->captured[3],
            (Captured{"sync_finished",
                      {{"source", std::string("gmail")}, {"result", std::string("ok")}, {"duration_s", 0.0}}}));
  EXPECT_EQ(capture->captured[4], (Captured{"first_build_finished", {{"duration_s", -1.5}}}));
  // The capture owns the checks: a duration that is not finite still reaches it as it is.
  ASSERT_EQ(capture->captured[5].properties.size(), 3u);
  // NaN is unequal to itself, so comparing whole Captured values would fail here even when the
  // value arrived unchanged.
  EXPECT_TRUE(std::isnan(std::get<double>(capture->captured[5].properties[2].value)));
}

TEST(Analytics, TheProgramsClientIsOneObject) { EXPECT_EQ(&analytics_client(), &analytics_client()); }

}  // namespace
}  // namespace zelto::telemetry
