#include "app/src/agent/stop_signal.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "kl/runtime/watch.hpp"

namespace zelto::agent {

namespace detail {

struct StopNode {
  ovik_kl::engine::WatchSender sender;
  std::mutex mutex;
  bool stopped = false;
  // Weak: a child that is gone needs no stop, and a parent must not keep every
  // connection's signal alive for the life of the listener.
  std::vector<std::weak_ptr<StopNode>> children;

  void stop() {
    std::vector<std::weak_ptr<StopNode>> taken;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      taken.swap(children);
    }
    sender.raise();
    for (auto& weak : taken) {
      if (auto child = weak.lock()) child->stop();
    }
  }
};

}  // namespace detail

StopSignal::StopSignal() : node_(std::make_shared<detail::StopNode>()) {}

StopSignal::StopSignal(std::shared_ptr<detail::StopNode> node) : node_(std::move(node)) {}

StopSignal StopSignal::child() const {
  auto child = std::make_shared<detail::StopNode>();
  bool parent_stopped = false;
  {
    std::lock_guard lock(node_->mutex);
    parent_stopped = node_->stopped;
    if (!parent_stopped) {
      // Drop the entries of children that are gone, so a long run of connections does
      // not grow the list without bound.
      std::erase_if(node_->children, [](const std::weak_ptr<detail::StopNode>& weak) { return weak.expired(); });
      node_->children.push_back(child);
    }
  }
  if (parent_stopped) child->stop();
  return StopSignal(std::move(child));
}

void StopSignal::stop() const { node_->stop(); }

bool StopSignal::stopped() const {
  std::lock_guard lock(node_->mutex);
  return node_->stopped;
}

boost::asio::awaitable<void> StopSignal::wait() const {
  // Keep the node alive while waiting: the sender closing would wake the receiver as
  // "closed", which is not a stop.
  auto node = node_;
  auto receiver = node->sender.subscribe();
  co_await receiver.async_wait();
}

}  // namespace zelto::agent
