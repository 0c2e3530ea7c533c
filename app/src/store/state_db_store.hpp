#pragma once
// The source runner's `StateStore` on the shared state-database holder: whatever
// account's database the holder has installed at the moment of a call is the one the
// call reaches, and with none installed every call answers "Nobody is signed in.".

#include <memory>

#include "app/src/store/state_db.hpp"
#include "connectors/runner/state_store.hpp"

namespace zelto::store {

class StateDbStateStore final : public runner::StateStore {
 public:
  explicit StateDbStateStore(std::shared_ptr<StateDb> holder);

  /// `kv_store_get`.
  std::expected<std::optional<boost::json::value>, runner::StoreError> get(const runner::StateKey& key) override;
  /// `kv_store_set` with no expiry.
  std::expected<void, runner::StoreError> set(const runner::StateKey& key, const boost::json::value& value) override;
  /// `kv_store_delete`.
  std::expected<void, runner::StoreError> remove(const runner::StateKey& key) override;

 private:
  std::shared_ptr<StateDb> holder_;
};

}  // namespace zelto::store
