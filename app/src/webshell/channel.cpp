#include "app/src/webshell/channel.hpp"

#include <deque>
#include <mutex>

#include "app/src/webshell/app_core.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::webshell {

namespace detail {

struct ChannelQueue : std::enable_shared_from_this<ChannelQueue> {
  std::weak_ptr<AppCore> core;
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
  queue->label = window.label();
  queue->id = number;
  return Channel(std::move(queue));
}

std::expected<void, std::string> Channel::send(const boost::json::value& message) const {
  auto core = queue_->core.lock();
  if (!core) return std::unexpected(std::string("the event loop has ended"));
  if (!core->find_window(queue_->label)) return std::unexpected("window `" + queue_->label + "` does not exist");
  std::string script = "window.__ZELTO__&&window.__ZELTO__.__channel(" + std::to_string(queue_->id) + ",";
  ovik_kl::js::js_stringify_value(script, message);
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
