#include "connectors/runner/state_store.hpp"

#include <utility>

#include "kl/js/compact_json.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::runner {

std::string kv_key_text(const StateKey& key) {
  std::string text = "[";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i != 0) text.push_back(',');
    // JSON.stringify's escapes are exactly the key text's: the short ones, \u00xx in
    // lower-case hex for the other control characters, everything else as it is.
    ovik_kl::js::js_quote_string(text, key[i]);
  }
  text.push_back(']');
  return text;
}

std::expected<boost::json::value, StoreError> read_stored_value(std::string_view text) {
  // The project reader keeps the first place and the last value of a repeated key.
  auto value = ovik_kl::js::parse_json(text);
  if (!value) return std::unexpected(std::string(kCorruptKvValue) + value.error());
  return std::move(*value);
}

std::expected<std::optional<boost::json::value>, StoreError> MemoryStateStore::get(const StateKey& key) {
  std::string text;
  {
    const std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    const auto row = rows_.find(kv_key_text(key));
    if (row == rows_.end()) return std::optional<boost::json::value>{};
    text = row->second;
  }
  auto value = read_stored_value(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<boost::json::value>(std::move(*value));
}

std::expected<void, StoreError> MemoryStateStore::set(const StateKey& key, const boost::json::value& value) {
  std::string text = ovik_kl::js::compact_json_text(value);
  const std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  rows_.insert_or_assign(kv_key_text(key), std::move(text));
  return {};
}

std::expected<void, StoreError> MemoryStateStore::remove(const StateKey& key) {
  const std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  const auto row = rows_.find(kv_key_text(key));
  if (row != rows_.end()) rows_.erase(row);
  return {};
}

std::optional<std::string> MemoryStateStore::stored_text(const StateKey& key) const {
  const std::lock_guard lock(mutex_);
  const auto row = rows_.find(kv_key_text(key));
  if (row == rows_.end()) return std::nullopt;
  return row->second;
}

void MemoryStateStore::put_text(const StateKey& key, std::string text) {
  const std::lock_guard lock(mutex_);
  rows_.insert_or_assign(kv_key_text(key), std::move(text));
}

std::size_t MemoryStateStore::size() const {
  const std::lock_guard lock(mutex_);
  return rows_.size();
}

void MemoryStateStore::fail_with(std::optional<StoreError> failure) {
  const std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

}  // namespace zelto::runner
