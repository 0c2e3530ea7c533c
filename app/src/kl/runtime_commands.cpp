#include "app/src/kl/runtime_commands.hpp"

#include "app/src/kl/kl_open.hpp"
#include "app/src/kl/kl_stop.hpp"

namespace zelto::kl {

boost::asio::awaitable<RuntimeAnswer> runtime_start(KlApp app, std::optional<std::string> credential) {
  auto state = kl_state_handle(app);
  if (!state) co_return std::unexpected(std::move(state.error()));
  // The generation of now: an account change while the open waits for the switch lock
  // makes it refuse rather than open the old account's ledger.
  const std::uint64_t generation = (*state)->generation();
  RuntimeAnswer opened = co_await kl_open(*state, generation, std::move(credential));
  co_return opened;
}

boost::asio::awaitable<RuntimeAnswer> runtime_reconfigure(KlApp app, std::optional<std::string> credential) {
  RuntimeAnswer opened = co_await runtime_start(std::move(app), std::move(credential));
  co_return opened;
}

boost::asio::awaitable<RuntimeAnswer> runtime_stop(KlApp app) {
  auto state = kl_state_handle(app);
  if (!state) co_return std::unexpected(std::move(state.error()));
  RuntimeAnswer stopped = co_await stop_knowledge_layer(*state);
  co_return stopped;
}

}  // namespace zelto::kl
