#include "app/src/store/state_db_store.hpp"

#include <utility>

namespace zelto::store {

StateDbStateStore::StateDbStateStore(std::shared_ptr<StateDb> holder) : holder_(std::move(holder)) {}

std::expected<std::optional<boost::json::value>, runner::StoreError> StateDbStateStore::get(
    const runner::StateKey& key) {
  return kv_store_get(*holder_, key);
}

std::expected<void, runner::StoreError> StateDbStateStore::set(const runner::StateKey& key,
                                                               const boost::json::value& value) {
  return kv_store_set(*holder_, key, value);
}

std::expected<void, runner::StoreError> StateDbStateStore::remove(const runner::StateKey& key) {
  return kv_store_delete(*holder_, key);
}

}  // namespace zelto::store
