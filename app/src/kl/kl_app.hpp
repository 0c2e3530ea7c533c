#pragma once
// The running program as the knowledge layer's host sees it: what the shell hands this
// layer in place of its application handle. The holder is among it once setup has
// registered one.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/src/kl/kl_error.hpp"
#include "app/src/kl/kl_state.hpp"
#include "app/src/lib/event_sink.hpp"
#include "kl/runtime/broadcast.hpp"

namespace zelto::kl {

struct KlApp;

/// Starts the page's append-event bridge over a subscription to the open engine.
using AppendBridgeStarter = std::function<void(const KlApp&, ovik_kl::engine::BroadcastReceiver)>;

struct KlApp {
  /// The holder, once setup registered it; null before (or when setup never did).
  std::shared_ptr<KlState> state;
  /// The page's event channel; null when there is no page.
  std::shared_ptr<lib::EventSink> events;
  /// Null until the program has an append-event bridge.
  AppendBridgeStarter start_append_bridge;
};

/// The holder, or "Zelto could not find the folder for your knowledge layer. See the app
/// log." when none is registered.
std::expected<std::shared_ptr<KlState>, std::string> kl_state_handle(const KlApp& app);

/// The open engine, else the `KlError` of the slot (`kl_unavailable_message`), or of
/// kind "did-not-open" with the could-not-find text when no holder is registered. Every
/// knowledge-layer command of the page starts with it.
std::expected<std::shared_ptr<ovik_kl::engine::Engine>, KlError> kl_engine_for_command(const KlApp& app);

/// What agent access and the in-process knowledge host are told when there is no engine.
struct KlAgentUnavailable {
  /// Only for a slot that is `Opening`.
  bool still_opening = false;
  /// The message of the `KlError` that `kl_engine_for_command` would give.
  std::string text;
  bool operator==(const KlAgentUnavailable&) const = default;
};

std::expected<std::shared_ptr<ovik_kl::engine::Engine>, KlAgentUnavailable> kl_engine_for_agent(const KlApp& app);

/// The cloud address: CLOUD_AUTH_URL when set and not empty, else the configured one.
std::optional<std::string> kl_cloud_address(const std::optional<std::string>& configured);

/// Setup: builds the holder (slot `NoAccount`, no folder, generation 0) with the relay
/// settings of the cloud address when there is one, registers it in `app` and logs that
/// the ledger opens at sign-in. It has no failure.
void kl_prepare(KlApp& app, const std::optional<std::string>& configured_cloud_address, KlSeams seams);

}  // namespace zelto::kl
