#include "kl/js/json_view.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace ovik_kl::js {
namespace {

// The same exception and text as Boost.JSON's own `as_*`.
[[noreturn]] void throw_kind(const char* text) { throw std::invalid_argument(text); }

const std::uint32_t* key_order(const PackedValue& object) {
  return reinterpret_cast<const std::uint32_t*>(object.members() + object.size());
}

// Where the last lookups of a key ended, by where the caller keeps the key's name. Rows
// of one shape (or of the two or so shapes a pass meets) hold a key, or lack it, at one
// place, so most lookups check that place alone instead of searching. A guess is taken
// only once the object itself confirms it, so a stale one costs no more than the search.
struct KeyGuess {
  const char* name = nullptr;
  std::size_t size = 0;
  // Member positions in small objects; in larger ones places in the key order, where the
  // key stands or where it would stand.
  std::array<std::uint32_t, 2> places{};
};
constexpr unsigned kKeyGuessBits = 7;
thread_local std::array<KeyGuess, std::size_t{1} << kKeyGuessBits> t_key_guesses;

KeyGuess& key_guess(std::string_view key) {
  const std::uint64_t mixed = (reinterpret_cast<std::uintptr_t>(key.data()) ^ key.size()) * 0x9E3779B97F4A7C15ULL;
  return t_key_guesses[mixed >> (64 - kKeyGuessBits)];
}

void remember(KeyGuess& guess, bool same_caller, std::string_view key, std::uint32_t place) {
  if (!same_caller) {
    guess = {key.data(), key.size(), {place, place}};
  } else if (guess.places[0] != place) {
    guess.places = {place, guess.places[0]};
  }
}

const PackedMember* packed_member(const PackedValue& object, std::string_view key) {
  const std::size_t size = object.size();
  const PackedMember* members = object.members();
  KeyGuess& guess = key_guess(key);
  const bool same_caller = guess.name == key.data() && guess.size == key.size();
  if (size <= kPackedSortedLookupFrom) {
    if (same_caller) {
      for (const std::uint32_t place : guess.places) {
        if (place < size && same_text(members[place].key_text(), key)) return members + place;
      }
    }
    for (std::size_t i = 0; i < size; ++i) {
      if (same_text(members[i].key_text(), key)) {
        remember(guess, same_caller, key, static_cast<std::uint32_t>(i));
        return members + i;
      }
    }
    return nullptr;
  }
  const std::uint32_t* order = key_order(object);
  auto key_at = [&](std::size_t place) { return members[order[place]].key_text(); };
  if (same_caller) {
    // Found at the place, or missing when the place is where the key would go.
    for (const std::uint32_t place : guess.places) {
      if (place > size) continue;
      if (place < size) {
        const std::string_view there = key_at(place);
        if (same_text(there, key)) return members + order[place];
        if (!(key < there)) continue;
      }
      if (place == 0 || key_at(place - 1) < key) return nullptr;
    }
  }
  const std::uint32_t* at = std::lower_bound(order, order + size, key, [members](std::uint32_t position, std::string_view k) {
    return members[position].key_text() < k;
  });
  remember(guess, same_caller, key, static_cast<std::uint32_t>(at - order));
  if (at != order + size && same_text(members[*at].key_text(), key)) return members + *at;
  return nullptr;
}

}  // namespace

const char* PackedAllocator::keep_text(std::string_view text) {
  auto* chars = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(chars, text.data(), text.size());
  return chars;
}

const char* PackedAllocator::keep_key(std::string_view key) {
  const auto size = static_cast<std::uint32_t>(key.size());
  if (size != key.size()) throw std::length_error("a JSON key longer than 4 GiB cannot be kept");
  auto* place = static_cast<char*>(allocate(sizeof size + key.size(), 1));
  std::memcpy(place, &size, sizeof size);
  if (!key.empty()) std::memcpy(place + sizeof size, key.data(), key.size());
  return place + sizeof size;
}

namespace {


// Sets what `out` holds; its `key` is the caller's.
void pack_into(PackedValue& out, ValueView value, PackedAllocator& allocator) {
  const json::kind kind = value.kind();
  switch (kind) {
    case json::kind::null: out.hold_scalar(kind); out.uint64 = 0; return;
    case json::kind::bool_: out.hold_scalar(kind); out.uint64 = 0; out.boolean = value.get_bool(); return;
    case json::kind::int64: out.hold_scalar(kind); out.int64 = value.get_int64(); return;
    case json::kind::uint64: out.hold_scalar(kind); out.uint64 = value.get_uint64(); return;
    case json::kind::double_: out.hold_scalar(kind); out.number = value.get_double(); return;
    case json::kind::string: {
      std::string_view text = value.get_string();
      out.hold(kind, text.size(), text.empty() ? nullptr : allocator.keep_text(text));
      return;
    }
    case json::kind::array: {
      ArrayView array = value.get_array();
      const std::size_t size = array.size();
      auto* elements = size == 0 ? nullptr
                                 : static_cast<PackedValue*>(allocator.allocate(size * sizeof(PackedValue), alignof(PackedValue)));
      std::size_t i = 0;
      for (ValueView element : array) pack_into(*::new (elements + i++) PackedValue, element, allocator);
      out.hold(kind, size, elements);
      return;
    }
    case json::kind::object: {
      ObjectView object = value.get_object();
      const std::size_t size = object.size();
      ObjectView::iterator next = object.begin();
      PackedMember* members = make_packed_members(allocator, size, [&](std::size_t, PackedValue& place) {
        const MemberView member = *next++;
        const char* key = allocator.keep_key(member.key());
        pack_into(place, member.value(), allocator);
        return key;
      });
      out.hold(kind, size, members);
      if (size > kPackedSortedLookupFrom) sort_packed_keys(members, size);  // a Boost object has no key twice
      return;
    }
  }
}

json::value copy_out(ValueView value, const json::storage_ptr& storage) {
  switch (value.kind()) {
    case json::kind::null: return json::value(nullptr, storage);
    case json::kind::bool_: return json::value(value.get_bool(), storage);
    case json::kind::int64: return json::value(value.get_int64(), storage);
    case json::kind::uint64: return json::value(value.get_uint64(), storage);
    case json::kind::double_: return json::value(value.get_double(), storage);
    case json::kind::string: return json::value(json::string(value.get_string(), storage));
    case json::kind::array: return json::value(value.get_array().to_json(storage));
    case json::kind::object: return json::value(value.get_object().to_json(storage));
  }
  return json::value(nullptr, storage);
}

}  // namespace

bool ValueView::as_bool() const {
  if (!is_bool()) throw_kind("bool required");
  return get_bool();
}
std::int64_t ValueView::as_int64() const {
  if (!is_int64()) throw_kind("not an int64");
  return get_int64();
}
std::uint64_t ValueView::as_uint64() const {
  if (!is_uint64()) throw_kind("not a uint64");
  return get_uint64();
}
double ValueView::as_double() const {
  if (!is_double()) throw_kind("not a double");
  return get_double();
}
std::string_view ValueView::as_string() const {
  if (!is_string()) throw_kind("not a string");
  return get_string();
}
ObjectView ValueView::as_object() const {
  if (!is_object()) throw_kind("not an object");
  return get_object();
}
ArrayView ValueView::as_array() const {
  if (!is_array()) throw_kind("array required");
  return get_array();
}

std::optional<std::int64_t> ValueView::if_int64() const {
  return *this && is_int64() ? std::optional(get_int64()) : std::nullopt;
}
std::optional<std::string_view> ValueView::if_string() const {
  return *this && is_string() ? std::optional(get_string()) : std::nullopt;
}
std::optional<ObjectView> ValueView::if_object() const {
  return *this && is_object() ? std::optional(get_object()) : std::nullopt;
}
std::optional<ArrayView> ValueView::if_array() const {
  return *this && is_array() ? std::optional(get_array()) : std::nullopt;
}

template <class T>
T ValueView::to_number() const {
  if (const json::value* boost = boost_value()) return boost->to_number<T>();
  // Packed numbers go through a Boost value of the same kind, so the checks and their
  // errors are Boost's own.
  switch (kind()) {
    case json::kind::int64: return json::value(get_int64()).to_number<T>();
    case json::kind::uint64: return json::value(get_uint64()).to_number<T>();
    case json::kind::double_: return json::value(get_double()).to_number<T>();
    default: boost::throw_exception(boost::system::system_error(json::error::not_number));
  }
}

template double ValueView::to_number<double>() const;
template std::int64_t ValueView::to_number<std::int64_t>() const;
template std::uint64_t ValueView::to_number<std::uint64_t>() const;
template int ValueView::to_number<int>() const;
template unsigned ValueView::to_number<unsigned>() const;

json::value ValueView::to_json(json::storage_ptr storage) const { return copy_out(*this, storage); }

bool operator==(ValueView a, ValueView b) {
  if (!a || !b) return !a && !b;
  const json::kind ka = a.kind();
  const json::kind kb = b.kind();
  switch (ka) {
    case json::kind::int64:
      if (kb == json::kind::int64) return a.get_int64() == b.get_int64();
      if (kb == json::kind::uint64) return a.get_int64() >= 0 && static_cast<std::uint64_t>(a.get_int64()) == b.get_uint64();
      return false;
    case json::kind::uint64:
      if (kb == json::kind::uint64) return a.get_uint64() == b.get_uint64();
      if (kb == json::kind::int64) return b.get_int64() >= 0 && static_cast<std::uint64_t>(b.get_int64()) == a.get_uint64();
      return false;
    default: break;
  }
  if (ka != kb) return false;
  switch (ka) {
    case json::kind::null: return true;
    case json::kind::bool_: return a.get_bool() == b.get_bool();
    case json::kind::double_: return a.get_double() == b.get_double();
    case json::kind::string: return a.get_string() == b.get_string();
    case json::kind::array: {
      ArrayView x = a.get_array();
      ArrayView y = b.get_array();
      return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
    }
    case json::kind::object: {
      ObjectView x = a.get_object();
      ObjectView y = b.get_object();
      if (x.size() != y.size()) return false;
      for (MemberView member : x) {
        ValueView other = y.if_contains(member.key());
        if (!other || !(member.value() == other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

ValueView ObjectView::if_contains(std::string_view key) const {
  if (packed_) {
    const PackedMember* member = packed_member(*packed_, key);
    return member ? ValueView(member->value) : ValueView();
  }
  return ValueView(boost_->if_contains(key));
}

ObjectView::iterator ObjectView::find(std::string_view key) const {
  iterator it;
  if (packed_) {
    const PackedMember* member = packed_member(*packed_, key);
    it.packed_ = member ? member : packed_->members() + packed_->size();
  } else {
    it.boost_ = boost_->find(key);
  }
  return it;
}

ValueView ObjectView::at(std::string_view key) const {
  ValueView value = if_contains(key);
  if (!value) throw std::out_of_range("no member \"" + std::string(key) + "\" in the JSON object");
  return value;
}

json::object ObjectView::to_json(json::storage_ptr storage) const {
  json::object object(storage);
  object.reserve(size());
  for (MemberView member : *this) object.emplace(member.key(), copy_out(member.value(), storage));
  return object;
}

ValueView ArrayView::at(std::size_t index) const {
  if (index >= size()) throw std::out_of_range("JSON array index " + std::to_string(index) + " is past its end");
  return (*this)[index];
}

json::array ArrayView::to_json(json::storage_ptr storage) const {
  json::array array(storage);
  array.reserve(size());
  for (ValueView element : *this) array.push_back(copy_out(element, storage));
  return array;
}

PackedMember* allocate_packed_members(PackedAllocator& allocator, std::size_t count) {
  if (count == 0) return nullptr;
  const std::size_t order = count > kPackedSortedLookupFrom ? count * sizeof(std::uint32_t) : 0;
  return static_cast<PackedMember*>(allocator.allocate(count * sizeof(PackedMember) + order, alignof(PackedMember)));
}

PackedMember* packed_members_beside_keys(PackedAllocator& allocator, std::span<const std::string_view> keys,
                                         std::span<const PackedValue> values) {
  const std::size_t count = keys.size();
  const std::size_t table = count * sizeof(PackedMember) + (count > kPackedSortedLookupFrom ? count * sizeof(std::uint32_t) : 0);
  std::size_t total = table;
  for (std::string_view key : keys) total += sizeof(std::uint32_t) + key.size();
  if (total > INT32_MAX) throw std::length_error("a JSON object whose keys take 2 GiB or more cannot be kept");
  auto* members = static_cast<PackedMember*>(allocator.allocate(total, alignof(PackedMember)));
  char* next = reinterpret_cast<char*>(members) + table;
  for (std::size_t i = 0; i < count; ++i) {
    const auto size = static_cast<std::uint32_t>(keys[i].size());
    std::memcpy(next, &size, sizeof size);
    next += sizeof size;
    if (size > 0) std::memcpy(next, keys[i].data(), size);
    ::new (members + i) PackedMember;
    members[i].value = values[i];
    members[i].lead_to(next);  // within the one block, so it reaches
    next += size;
  }
  return members;
}

void PackedValue::refuse_size(std::size_t size) {
  if (size > kLargestSize) throw std::length_error("a JSON value of " + std::to_string(size) + " items or bytes cannot be kept");
  throw std::length_error("packed JSON values need addresses below 2^48");
}

namespace {

// A key's first eight bytes as a number that orders as they do (zeros past a shorter
// key's end): keys whose numbers differ order as their numbers, and only keys whose
// numbers tie need their texts compared.
std::uint64_t key_prefix(std::string_view key) {
  std::uint64_t prefix = 0;
  std::memcpy(&prefix, key.data(), std::min(key.size(), sizeof prefix));
  // The first byte the most significant, as one swap rather than a shift a byte.
  return std::endian::native == std::endian::little ? std::byteswap(prefix) : prefix;
}

// The objects of a ledger's rows have a few dozen members at most: their keys sort on
// the stack, and orders of that many are remembered.
constexpr std::size_t kKeysOnStack = 64;

// The key orders written last, by the shape of the keys they order. The rows of a ledger
// come in a few shapes, each with its keys in one order, so most objects' key order is
// one written before. An order found here is taken only once the object's keys are seen
// to ascend strictly in it: that is the one order a sort would give, and no key stands
// twice. A stale or colliding entry costs no more than the check.
struct RememberedOrder {
  std::size_t count = 0;
  std::array<std::uint32_t, kKeysOnStack> order;
};
constexpr unsigned kRememberedOrderBits = 3;
thread_local std::array<RememberedOrder, std::size_t{1} << kRememberedOrderBits> t_remembered_orders;

}  // namespace

bool sort_packed_keys(PackedMember* members, std::size_t count) {
  auto* order = reinterpret_cast<std::uint32_t*>(members + count);
  struct Sorted {
    std::uint64_t prefix;
    std::uint32_t at;
  };
  std::array<Sorted, kKeysOnStack> on_stack;
  std::vector<Sorted> on_heap;
  Sorted* sorted = on_stack.data();
  if (count > kKeysOnStack) {
    on_heap.resize(count);
    sorted = on_heap.data();
  }
  std::uint64_t shape = count;
  for (std::size_t i = 0; i < count; ++i) {
    sorted[i] = Sorted{key_prefix(members[i].key_text()), static_cast<std::uint32_t>(i)};
    shape = (shape ^ sorted[i].prefix) * 0x9E3779B97F4A7C15ULL;
  }
  // Member `a`'s key before member `b`'s; `sorted` still stands in member order here.
  const auto key_before = [&](std::uint32_t a, std::uint32_t b) {
    if (sorted[a].prefix != sorted[b].prefix) return sorted[a].prefix < sorted[b].prefix;
    return members[a].key_text() < members[b].key_text();
  };
  RememberedOrder* remembered =
      count <= kKeysOnStack ? &t_remembered_orders[shape >> (64 - kRememberedOrderBits)] : nullptr;
  if (remembered != nullptr && remembered->count == count) {
    const std::uint32_t* candidate = remembered->order.data();
    std::size_t i = 1;
    while (i < count && key_before(candidate[i - 1], candidate[i])) ++i;
    if (i >= count) {
      std::memcpy(order, candidate, count * sizeof(std::uint32_t));
      return true;
    }
  }
  std::sort(sorted, sorted + count, [members](const Sorted& a, const Sorted& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return members[a.at].key_text() < members[b.at].key_text();
  });
  for (std::size_t i = 0; i < count; ++i) order[i] = sorted[i].at;
  for (std::size_t i = 1; i < count; ++i) {
    if (sorted[i - 1].prefix == sorted[i].prefix && members[order[i - 1]].key_text() == members[order[i]].key_text()) {
      return false;
    }
  }
  if (remembered != nullptr) {
    remembered->count = count;
    std::memcpy(remembered->order.data(), order, count * sizeof(std::uint32_t));
  }
  return true;
}

const PackedValue& pack_value(ValueView value, PackedAllocator& allocator) {
  auto* out = ::new (allocator.allocate(sizeof(PackedValue), alignof(PackedValue))) PackedValue;
  pack_into(*out, value, allocator);
  return *out;
}

}  // namespace ovik_kl::js
