#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/src/webshell/channel.hpp"
#include "app/src/webshell/window.hpp"

namespace zelto::webshell {
namespace {

namespace json = boost::json;

const json::value kChannelArg = json::object{{"__zeltoChannel", 7}};

// Without GTK and without an application: a handle that carries only its label acts as
// one whose window is gone, so a body that reaches for the window is told so and nothing
// else happens.
TEST(DetachedWindow, EveryOperationAnswersThatTheWindowDoesNotExist) {
  const Window window = Window::detached("main");
  EXPECT_EQ(window.label(), "main");
  EXPECT_FALSE(window.exists());
  EXPECT_EQ(window.native_window(), nullptr);
  EXPECT_EQ(window.native_web_view(), nullptr);
  window.on_event([](const Window&, const WindowEvent&) { ADD_FAILURE() << "no window, no event"; });

  const auto outcome = [](const auto& answer) { return answer ? std::string("answered") : answer.error(); };
  const std::vector<std::pair<const char*, std::function<std::string()>>> operations = {
      {"show", [&] { return outcome(window.show()); }},
      {"hide", [&] { return outcome(window.hide()); }},
      {"unminimize", [&] { return outcome(window.unminimize()); }},
      {"minimize", [&] { return outcome(window.minimize()); }},
      {"set_focus", [&] { return outcome(window.set_focus()); }},
      {"request_user_attention", [&] { return outcome(window.request_user_attention(AttentionKind::critical)); }},
      {"set_skip_taskbar", [&] { return outcome(window.set_skip_taskbar(true)); }},
      {"set_title", [&] { return outcome(window.set_title("t")); }},
      {"close", [&] { return outcome(window.close()); }},
      {"eval", [&] { return outcome(window.eval("1")); }},
      {"terminate_web_process", [&] { return outcome(window.terminate_web_process()); }},
      {"emit", [&] { return outcome(window.emit("e", json::value(1))); }},
      {"is_visible", [&] { return outcome(window.is_visible()); }},
      {"title", [&] { return outcome(window.title()); }},
      {"inner_size", [&] { return outcome(window.inner_size()); }},
      {"url", [&] { return outcome(window.url()); }},
      {"a channel's send", [&] { return outcome(Channel::from_arg(window, kChannelArg)->send(json::value(1))); }},
  };
  for (const auto& [name, run] : operations) EXPECT_EQ(run(), "window `main` does not exist") << name;
}

// A detached window's channels hand each message to its send function, which stands for
// the page: from many threads at once, one message at a time, each thread's in its order.
TEST(DetachedWindow, ChannelsSendThroughTheWindowsSendOneAtATimeInOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  // Unguarded on purpose: the channel's lock must keep the sends apart.
  std::vector<std::pair<std::uint64_t, json::value>> seen;
  const Window window = Window::detached(
      "main", [&seen](std::uint64_t channel, const json::value& message) -> std::expected<void, std::string> {
        if (message.is_string()) return std::unexpected(std::string("refused: ") + message.as_string().c_str());
        seen.emplace_back(channel, message);
        return {};
      });
  auto channel = Channel::from_arg(window, kChannelArg);
  ASSERT_TRUE(channel) << channel.error();
  EXPECT_EQ(channel->id(), 7u);
  const auto refused = channel->send(json::value("no"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused: no");

  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([copy = *channel, t] {
      for (int n = 0; n < kEach; ++n) EXPECT_TRUE(copy.send(json::object{{"t", t}, {"n", n}}));
    });
  }
  for (auto& sender : senders) sender.join();

  ASSERT_EQ(seen.size(), std::size_t{kThreads * kEach});
  std::vector<std::int64_t> next(kThreads, 0);
  for (const auto& [id, message] : seen) {
    ASSERT_EQ(id, 7u);
    const auto t = message.at("t").as_int64();
    ASSERT_EQ(message.at("n").as_int64(), next[t]++) << "thread " << t << " out of order";
  }
}

}  // namespace
}  // namespace zelto::webshell
