/*
 * Keeps the slot and the account folder, each behind its own lock that stays poisoned once a
 * writer throws, and turns the slot into answers for callers. Slot access goes through callbacks
 * that run under the lock, so a callback must not reach for the slot again. The free functions
 * swap a new slot value in under the lock and let the old one go outside it, because dropping the
 * last handle there would run the engine's destructor while others wait.
 */
#include "app/src/kl/kl_state.hpp"

#include <utility>

namespace zelto::kl {

namespace engine = ovik_kl::engine;

KlState::KlState(std::optional<AiRelaySettings> relay, KlSeams seams)
    : relay_(std::move(relay)), seams_(std::move(seams)), slot_(KlSlot::no_account()) {}

std::expected<void, std::string> KlState::write_slot(const std::function<void(KlSlot&)>& change) {
  // Answers at once when the lock is already lost, without waiting behind its current holders.
  if (slot_mutex_.poisoned()) return std::unexpected(std::string(kKlHolderLostMessage));
  auto guard = slot_mutex_.write();
  // A writer that left by an exception in between poisoned the lock while this one
  // waited for it.
  if (slot_mutex_.poisoned()) return std::unexpected(std::string(kKlHolderLostMessage));
  change(slot_);
  return {};
}

std::expected<void, std::string> KlState::read_slot(const std::function<void(const KlSlot&)>& look) const {
  auto guard = slot_mutex_.read();
  // Checked after the lock is taken, because a writer that threw while this reader waited has
  // poisoned it by then.
  if (slot_mutex_.poisoned()) return std::unexpected(std::string(kKlHolderLostMessage));
  look(slot_);
  return {};
}

std::expected<std::optional<std::filesystem::path>, std::string> KlState::account_folder() const {
  auto guard = folder_mutex_.read();
  if (folder_mutex_.poisoned()) return std::unexpected(std::string(kKlHolderLostMessage));
  // Copied while the guard is held, so a later write cannot change the path the caller got.
  return folder_;
}

std::expected<void, std::string> KlState::set_account_folder(std::optional<std::filesystem::path> folder) {
  auto guard = folder_mutex_.write();
  if (folder_mutex_.poisoned()) return std::unexpected(std::string(kKlHolderLostMessage));
  folder_ = std::move(folder);
  return {};
}

std::expected<std::shared_ptr<engine::Engine>, KlUnavailable> kl_engine(const KlState& state) {
  // Filled by the callback, where each branch sets it, so it holds a value whenever the read
  // succeeded. The handle is copied under the lock and keeps the engine object alive after the
  // slot drops it, though the engine may be stopped by then.
  std::optional<std::expected<std::shared_ptr<engine::Engine>, KlUnavailable>> answer;
  auto read = state.read_slot([&](const KlSlot& slot) {
    if (const auto* open = std::get_if<KlSlot::Open>(&slot.state)) {
      answer.emplace(open->engine);
    } else if (std::holds_alternative<KlSlot::Opening>(slot.state)) {
      answer.emplace(std::unexpected(KlUnavailable{KlUnavailable::Opening{}}));
    } else if (const auto* failed = std::get_if<KlSlot::Failed>(&slot.state)) {
      answer.emplace(std::unexpected(KlUnavailable{KlUnavailable::Text{failed->text}}));
    } else {
      answer.emplace(std::unexpected(KlUnavailable{KlUnavailable::NoAccount{}}));
    }
  });
  if (!read) return std::unexpected(KlUnavailable{KlUnavailable::Text{std::move(read.error())}});
  return std::move(*answer);
}

// Replacing `Open` with `Opening` answers the old engine, while replacing `Failed` answers null,
// so the caller must test the handle before stopping it. When the write fails the slot is
// unchanged.
std::expected<std::shared_ptr<engine::Engine>, std::string> kl_set_slot(KlState& state, KlSlot slot) {
  KlSlot old;
  auto written = state.write_slot([&](KlSlot& current) { old = std::exchange(current, std::move(slot)); });
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto* open = std::get_if<KlSlot::Open>(&old.state)) return std::move(open->engine);
  return std::shared_ptr<engine::Engine>();
}

std::expected<void, std::string> kl_replace_slot(KlState& state, KlSlot slot) {
  KlSlot old;
  auto written = state.write_slot([&](KlSlot& current) { old = std::exchange(current, std::move(slot)); });
  // The old value, an engine handle in it, goes here, outside the lock.
  return written;
}

std::expected<std::optional<std::filesystem::path>, std::string> kl_account_folder(const KlState& state) {
  return state.account_folder();
}

KlError kl_unavailable_message(const KlUnavailable& unavailable) {
  if (std::holds_alternative<KlUnavailable::Opening>(unavailable.state)) return KlError::starting();
  return KlError::did_not_open(kl_unavailable_text(unavailable));
}

std::string kl_unavailable_text(const KlUnavailable& unavailable) {
  if (std::holds_alternative<KlUnavailable::Opening>(unavailable.state)) return std::string(kKlStartingMessage);
  if (const auto* text = std::get_if<KlUnavailable::Text>(&unavailable.state)) return text->text;
  // Only `NoAccount` is left here.
  return std::string(kKlNobodySignedInMessage);
}

}  // namespace zelto::kl
