#pragma once
// The program's managed states: one shared value per type, registered once and looked
// up by type from any thread, so that commands and tasks reach shared state only
// through what the program registered.

#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace zelto::webshell {

class AppBuilder;

/// "state not managed: <type>", the answer for a type nobody registered.
std::string state_not_managed_text(std::string_view type_name);

/// The readable name of a C++ type (demangled).
std::string readable_type_name(const std::type_info& type);

/// Invariants: at most one value per type; a registered value is never replaced or
/// removed, so a pointer handed out stays the managed one for the registry's life.
/// Every member may be called from any thread.
class StateRegistry {
 public:
  /// Registers `state` as the value of `T`. False when `T` is already managed (the first
  /// value stays) or `state` is null.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    if (!state) return false;
    return put(typeid(T), std::shared_ptr<void>(std::move(state)));
  }

  /// The managed value of `T`, or the "state not managed: <type>" text.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> get() const {
    if (auto found = find(typeid(T))) return std::static_pointer_cast<T>(std::move(found));
    return std::unexpected(state_not_managed_text(readable_type_name(typeid(T))));
  }

  /// The managed value of `T`, or null.
  template <class T>
  std::shared_ptr<T> try_get() const {
    return std::static_pointer_cast<T>(find(typeid(T)));
  }

  template <class T>
  bool has() const {
    return find(typeid(T)) != nullptr;
  }

 private:
  friend class AppBuilder;
  bool put(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<void> find(std::type_index type) const;

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace zelto::webshell
