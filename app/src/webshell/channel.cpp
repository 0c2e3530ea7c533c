#include "app/src/webshell/channel.hpp"

#include <deque>
#include <mutex>
#include <system_error>

#include <boost/json/parse.hpp>

#include "app/src/webshell/app_core.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::webshell {

namespace detail {

struct ChannelQueue : std::enable_shared_from_this<ChannelQueue> {
  std::weak_ptr<AppCore> core;
  // A detached window's send (the queue of scripts then stays unused).
  std::shared_ptr<const ChannelSend> send;
  // Made from a handle without an application: no window to send to, ever.
  bool detached = false;
  std::string label;
  std::uint64_t id = 0;
  std::mutex mutex;
  std::deque<std::string> scripts;
  bool drain_queued = false;

  // Main thread: sends what is queued, front to back.
  void drain(AppCore& app) {
    std::deque<std::string> ready;
    {
      std::lock_guard lock(mutex);
      ready.swap(scripts);
      drain_queued = false;
    }
    for (const std::string& script : ready) (void)app.eval_in_pages(script, label);
  }
};

}  // namespace detail

std::expected<Channel, std::string> Channel::from_arg(const Window& window, const boost::json::value& arg) {
  const auto* object = arg.if_object();
  const auto* id = object != nullptr ? object->if_contains("__zeltoChannel") : nullptr;
  if (id == nullptr || object->size() != 1) return std::unexpected(std::string("not a channel of the page"));
  std::uint64_t number = 0;
  if (id->is_uint64()) {
    number = id->as_uint64();
  } else if (id->is_int64() && id->as_int64() > 0) {
    number = static_cast<std::uint64_t>(id->as_int64());
  } else {
    return std::unexpected(std::string("not a channel of the page"));
  }
  auto queue = std::make_shared<detail::ChannelQueue>();
  queue->core = window.core_;
  queue->send = window.channel_send_;
  queue->detached = window.core_ == nullptr;
  queue->label = window.label();
  queue->id = number;
  return Channel(std::move(queue));
}

std::expected<void, std::string> Channel::send(const boost::json::value& message) const {
  if (queue_->send) {
    // Under the lock: the next send waits until this one has been handed over.
    std::lock_guard lock(queue_->mutex);
    return (*queue_->send)(queue_->id, message);
  }
  std::string json_text;
  ovik_kl::js::js_stringify_value(json_text, message);
  return queue_json(json_text);
}

std::expected<void, std::string> Channel::send_json(std::string_view json_text) const {
  if (queue_->send) {
    std::error_code error;
    const boost::json::value message = boost::json::parse(json_text, error);
    if (error) return std::unexpected("the message is not JSON: " + error.message());
    std::lock_guard lock(queue_->mutex);
    return (*queue_->send)(queue_->id, message);
  }
  return queue_json(json_text);
}

std::expected<void, std::string> Channel::queue_json(std::string_view json_text) const {
  if (queue_->detached) return std::unexpected("window `" + queue_->label + "` does not exist");
  auto core = queue_->core.lock();
  if (!core) return std::unexpected(std::string("the event loop has ended"));
  if (!core->find_window(queue_->label)) return std::unexpected("window `" + queue_->label + "` does not exist");
  std::string script = "window.__ZELTO__&&window.__ZELTO__.__channel(" + std::to_string(queue_->id) + ",";
  script.reserve(script.size() + json_text.size() + 2);
  script += json_text;
  script += ");";
  bool queue_drain = false;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->scripts.push_back(std::move(script));
    queue_drain = !std::exchange(queue_->drain_queued, true);
  }
  if (!queue_drain) return {};
  // Always through the queue, also on the main thread: a send made there must not pass
  // one that another thread queued before it.
  if (!core->post([queue = queue_, raw = core.get()] { queue->drain(*raw); })) {
    return std::unexpected(std::string("the event loop has ended"));
  }
  return {};
}

std::uint64_t Channel::id() const { return queue_->id; }

}  // namespace zelto::webshell
