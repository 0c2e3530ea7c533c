#pragma once
// Read-only views of JSON values, over either of the two forms a value is kept in:
// a Boost.JSON value (anything built or parsed in code), or a packed value (the
// immutable form that ledger rows are kept in, 16 bytes a value or a member, its
// texts beside it in one arena). Readers take views, so one reading serves both.
//
// A view is a pointer: it is cheap to copy, never owns what it shows, and must not
// outlive it. A `ValueView` may be empty (a member that is not there); like the pointer
// `if_contains` gives in Boost.JSON, it tests false and `->` reaches the value.
//
// The reading functions have Boost.JSON's names and meaning: `as_*` checks the kind and
// throws, `get_*` does not check, `if_*` gives an empty view (or nothing) for another
// kind. Strings read as `std::string_view`.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/kind.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace ovik_kl::js {

namespace json = boost::json;

struct PackedMember;
class PackedAllocator;

/// One value of the packed form, 16 bytes: what it is, and its scalar or the place of
/// its bytes or table. `head` holds the kind in its low byte and, above it, the low 24
/// bits of the size (a string's bytes, an array's elements, an object's members). A
/// place is below 2^48 (where user space lies), so its top 16 bits carry the size's
/// higher bits. In a member of an object, `key` is where the member's key is, in bytes
/// from the member; elsewhere it is 0.
struct PackedValue {
  std::int32_t key = 0;
  std::uint32_t head = 0;
  union {
    bool boolean;
    std::int64_t int64;
    std::uint64_t uint64;
    double number;
    std::uint64_t place;
  };

  static constexpr std::uint64_t kPlaceBits = 48;
  static constexpr std::uint64_t kPlaceMask = (std::uint64_t{1} << kPlaceBits) - 1;
  static constexpr std::uint64_t kHeadSizeBits = 24;
  /// Sizes up to this (1 TiB) can be held.
  static constexpr std::uint64_t kLargestSize = (std::uint64_t{1} << (kHeadSizeBits + 64 - kPlaceBits)) - 1;

  json::kind kind() const { return static_cast<json::kind>(head & 0xff); }
  std::size_t size() const {
    const std::uint64_t high = kind() >= json::kind::string ? place >> kPlaceBits << kHeadSizeBits : 0;
    return static_cast<std::size_t>(head >> 8 | high);
  }
  const char* chars() const { return reinterpret_cast<const char*>(place & kPlaceMask); }
  const PackedValue* elements() const { return reinterpret_cast<const PackedValue*>(place & kPlaceMask); }
  const PackedMember* members() const { return reinterpret_cast<const PackedMember*>(place & kPlaceMask); }

  /// A scalar: null, a boolean or a number (its payload is the caller's to set).
  void hold_scalar(json::kind kind) { head = static_cast<std::uint32_t>(kind); }
  /// A string's bytes, an array's elements or an object's members at `at`; throws
  /// std::length_error for a size past `kLargestSize`.
  void hold(json::kind kind, std::size_t size, const void* at) {
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    if ((address >> kPlaceBits | static_cast<std::uint64_t>(size) >> (kHeadSizeBits + 64 - kPlaceBits)) != 0)
        [[unlikely]] {
      refuse_size(size);
    }
    head = static_cast<std::uint32_t>(kind) | static_cast<std::uint32_t>(size << 8);
    place = address | static_cast<std::uint64_t>(size) >> kHeadSizeBits << kPlaceBits;
  }

 private:
  [[noreturn]] static void refuse_size(std::size_t size);
};

/// The text of a packed key: its bytes, preceded by their length (four bytes, native
/// order) in the arena, so a member needs no room for it.
inline std::string_view packed_key_text(const char* key) {
  std::uint32_t size = 0;
  __builtin_memcpy(&size, key - sizeof size, sizeof size);
  return {key, size};
}

/// Whether two texts are the same, comparing short ones (keys, ids) a word at a time in
/// place: a call to `memcmp` for each costs more than the compare.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t size = a.size();
  if (size != b.size()) return false;
  if (size > 16) return __builtin_memcmp(a.data(), b.data(), size) == 0;
  const auto word = [](const char* p) {
    std::uint64_t w;
    __builtin_memcpy(&w, p, sizeof w);
    return w;
  };
  const auto half = [](const char* p) {
    std::uint32_t w;
    __builtin_memcpy(&w, p, sizeof w);
    return w;
  };
  if (size >= 8) {
    return ((word(a.data()) ^ word(b.data())) | (word(a.data() + size - 8) ^ word(b.data() + size - 8))) == 0;
  }
  if (size >= 4) {
    return ((half(a.data()) ^ half(b.data())) | (half(a.data() + size - 4) ^ half(b.data() + size - 4))) == 0;
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

/// One member of a packed object: its value, whose `key` leads to the key's text. The
/// key is found from where the member is, so a member is never copied or moved.
struct PackedMember {
  PackedValue value;

  PackedMember() = default;
  PackedMember(const PackedMember&) = delete;
  PackedMember& operator=(const PackedMember&) = delete;

  std::string_view key_text() const {
    return packed_key_text(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(this) +
                                                         static_cast<std::uintptr_t>(std::int64_t{value.key})));
  }
  /// Makes `key` (a place `keep_key` gave) this member's key; false when it lies too far
  /// from the member to be reached from it.
  bool lead_to(const char* key) {
    const std::uint64_t offset = reinterpret_cast<std::uintptr_t>(key) - reinterpret_cast<std::uintptr_t>(this);
    if ((offset + (std::uint64_t{1} << 31)) >> 32 != 0) return false;  // outside the int32 range
    value.key = static_cast<std::int32_t>(offset);
    return true;
  }
};

static_assert(sizeof(PackedValue) == 16);
static_assert(sizeof(PackedMember) == 16);
static_assert(sizeof(void*) == 8, "a packed place keeps a size's high bits above a 64-bit address");

/// Objects with more members than this keep, after their members, the member positions
/// in key order (four bytes each), so a lookup is a binary search rather than a walk.
inline constexpr std::size_t kPackedSortedLookupFrom = 16;

/// Room for an object's `count` members, and for their key order when there are more
/// than `kPackedSortedLookupFrom`.
PackedMember* allocate_packed_members(PackedAllocator& allocator, std::size_t count);

/// An object's table of `count` members (and room for their key order). `fill(i, value)`
/// sets member i's value and gives the place of its key (one `keep_key` gave); it is
/// called once for each member, in order. A key that lies too far from its member to be
/// reached from it is copied, with the others, beside a table made again (throws
/// std::length_error when they take 2 GiB or more).
template <class Fill>
PackedMember* make_packed_members(PackedAllocator& allocator, std::size_t count, Fill fill);

/// A table of these members with their keys' texts copied beside it.
PackedMember* packed_members_beside_keys(PackedAllocator& allocator, std::span<const std::string_view> keys,
                                         std::span<const PackedValue> values);

/// Writes that key order after the `count` members (their table has the room); false
/// when a key stands twice.
bool sort_packed_keys(PackedMember* members, std::size_t count);

template <class Fill>
PackedMember* make_packed_members(PackedAllocator& allocator, std::size_t count, Fill fill) {
  PackedMember* members = allocate_packed_members(allocator, count);
  for (std::size_t i = 0; i < count; ++i) {
    PackedMember& member = *::new (members + i) PackedMember;
    const char* key = fill(i, member.value);
    if (member.lead_to(key)) [[likely]] continue;
    std::vector<std::string_view> keys(count);
    std::vector<PackedValue> values(count);
    for (std::size_t j = 0; j < i; ++j) {
      keys[j] = members[j].key_text();
      values[j] = members[j].value;
    }
    keys[i] = packed_key_text(key);
    values[i] = member.value;
    for (std::size_t j = i + 1; j < count; ++j) keys[j] = packed_key_text(fill(j, values[j]));
    return packed_members_beside_keys(allocator, keys, values);
  }
  return members;
}

class ValueView;
class ObjectView;
class ArrayView;

namespace view_detail {
// The low bits of a view's pointer name what it points at; every target is 8-aligned.
enum Form : std::uintptr_t { boost_value = 0, packed = 1, boost_object = 2, boost_array = 3 };
inline constexpr std::uintptr_t kFormBits = 3;
}  // namespace view_detail

/// A member of an object: its key and its value.
class MemberView {
 public:
  MemberView() = default;
  MemberView(const json::key_value_pair& member) : bits_(reinterpret_cast<std::uintptr_t>(&member)) {}
  MemberView(const PackedMember& member) : bits_(reinterpret_cast<std::uintptr_t>(&member) | 1) {}

  std::string_view key() const { return packed() ? packed()->key_text() : std::string_view(boost()->key()); }
  ValueView value() const;

  // The member can be bound as `auto [key, value]`.
  template <std::size_t I>
  auto get() const {
    if constexpr (I == 0) {
      return key();
    } else {
      return value();
    }
  }

 private:
  // One pointer, its low bit set for a packed member (both kinds are 8-aligned).
  const PackedMember* packed() const {
    return bits_ & 1 ? reinterpret_cast<const PackedMember*>(bits_ & ~std::uintptr_t{1}) : nullptr;
  }
  const json::key_value_pair* boost() const { return reinterpret_cast<const json::key_value_pair*>(bits_); }

  std::uintptr_t bits_ = 0;
};

/// A value, or nothing.
class ValueView {
 public:
  ValueView() = default;
  ValueView(std::nullptr_t) {}
  ValueView(const json::value& value) : bits_(reinterpret_cast<std::uintptr_t>(&value)) {}
  /// A pointer that may be null, as `json::object::if_contains` gives.
  ValueView(const json::value* value) : bits_(reinterpret_cast<std::uintptr_t>(value)) {}
  ValueView(const json::object& object) : bits_(reinterpret_cast<std::uintptr_t>(&object) | view_detail::boost_object) {}
  ValueView(const json::array& array) : bits_(reinterpret_cast<std::uintptr_t>(&array) | view_detail::boost_array) {}
  ValueView(const PackedValue& value) : bits_(reinterpret_cast<std::uintptr_t>(&value) | view_detail::packed) {}

  /// Whether there is a value.
  explicit operator bool() const { return bits_ != 0; }
  bool operator==(std::nullptr_t) const { return bits_ == 0; }
  // Pointer-like reading, so code written for `const json::value*` reads a view too.
  const ValueView* operator->() const { return this; }
  const ValueView& operator*() const { return *this; }

  json::kind kind() const;
  bool is_null() const { return kind() == json::kind::null; }
  bool is_bool() const { return kind() == json::kind::bool_; }
  bool is_int64() const { return kind() == json::kind::int64; }
  bool is_uint64() const { return kind() == json::kind::uint64; }
  bool is_double() const { return kind() == json::kind::double_; }
  bool is_string() const { return kind() == json::kind::string; }
  bool is_array() const { return kind() == json::kind::array; }
  bool is_object() const { return kind() == json::kind::object; }
  bool is_number() const {
    json::kind k = kind();
    return k == json::kind::int64 || k == json::kind::uint64 || k == json::kind::double_;
  }
  bool is_structured() const { return is_array() || is_object(); }

  bool get_bool() const;
  std::int64_t get_int64() const;
  std::uint64_t get_uint64() const;
  double get_double() const;
  std::string_view get_string() const;
  ObjectView get_object() const;
  ArrayView get_array() const;

  bool as_bool() const;
  std::int64_t as_int64() const;
  std::uint64_t as_uint64() const;
  double as_double() const;
  std::string_view as_string() const;
  ObjectView as_object() const;
  ArrayView as_array() const;

  std::optional<std::int64_t> if_int64() const;
  std::optional<std::string_view> if_string() const;
  std::optional<ObjectView> if_object() const;
  std::optional<ArrayView> if_array() const;

  /// A number of any kind, converted as Boost.JSON's `to_number` does (it throws for a
  /// value that is no number, or that does not fit).
  template <class T>
  T to_number() const;

  /// A copy as a Boost.JSON value, built with `storage`.
  json::value to_json(json::storage_ptr storage = {}) const;

  /// Boost.JSON's equality: integers of either kind by their value, a double only to a
  /// double, objects by their members in any order.
  friend bool operator==(ValueView a, ValueView b);

  /// The Boost value it shows, or null when it shows a packed value (or an object or
  /// array that is not held in a Boost value).
  const json::value* boost_value() const {
    return form() == view_detail::boost_value ? reinterpret_cast<const json::value*>(bits_) : nullptr;
  }

 private:
  friend class ObjectView;
  friend class ArrayView;
  view_detail::Form form() const { return static_cast<view_detail::Form>(bits_ & view_detail::kFormBits); }
  const void* target() const { return reinterpret_cast<const void*>(bits_ & ~view_detail::kFormBits); }
  const json::value& boost() const { return *static_cast<const json::value*>(target()); }
  const PackedValue& packed() const { return *static_cast<const PackedValue*>(target()); }

  std::uintptr_t bits_ = 0;
};

/// An object: members in their order.
class ObjectView {
 public:
  ObjectView(const json::object& object) : boost_(&object) {}
  ObjectView(const PackedValue& object) : packed_(&object) {}

  class iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = MemberView;
    using difference_type = std::ptrdiff_t;
    using reference = MemberView;
    using pointer = void;

    struct Arrow {
      MemberView member;
      const MemberView* operator->() const { return &member; }
    };

    iterator() = default;
    MemberView operator*() const { return packed_ ? MemberView(*packed_) : MemberView(*boost_); }
    Arrow operator->() const { return Arrow{**this}; }
    iterator& operator++() {
      if (packed_) {
        ++packed_;
      } else {
        ++boost_;
      }
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    iterator& operator--() {
      if (packed_) {
        --packed_;
      } else {
        --boost_;
      }
      return *this;
    }
    friend iterator operator-(iterator it, std::ptrdiff_t n) {
      if (it.packed_) {
        it.packed_ -= n;
      } else {
        it.boost_ -= n;
      }
      return it;
    }
    friend std::ptrdiff_t operator-(const iterator& a, const iterator& b) {
      return a.packed_ ? a.packed_ - b.packed_ : a.boost_ - b.boost_;
    }
    bool operator==(const iterator& other) const { return boost_ == other.boost_ && packed_ == other.packed_; }

   private:
    friend class ObjectView;
    const json::key_value_pair* boost_ = nullptr;
    const PackedMember* packed_ = nullptr;
  };

  std::size_t size() const { return packed_ ? packed_->size() : boost_->size(); }
  bool empty() const { return size() == 0; }
  iterator begin() const;
  iterator end() const;

  /// The member's value, or an empty view.
  ValueView if_contains(std::string_view key) const;
  bool contains(std::string_view key) const { return static_cast<bool>(if_contains(key)); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  iterator find(std::string_view key) const;
  /// The member's value; throws `std::out_of_range` when there is none.
  ValueView at(std::string_view key) const;

  /// A copy as a Boost.JSON object, its order kept.
  json::object to_json(json::storage_ptr storage = {}) const;

  friend bool operator==(ObjectView a, ObjectView b) { return ValueView(a) == ValueView(b); }


  operator ValueView() const { return packed_ ? ValueView(*packed_) : ValueView(*boost_); }

 private:
  const json::object* boost_ = nullptr;
  const PackedValue* packed_ = nullptr;
};

/// An array: elements in their order.
class ArrayView {
 public:
  ArrayView(const json::array& array) : boost_(&array) {}
  ArrayView(const PackedValue& array) : packed_(&array) {}

  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = ValueView;
    using difference_type = std::ptrdiff_t;
    using reference = ValueView;
    using pointer = void;

    iterator() = default;
    ValueView operator*() const { return packed_ ? ValueView(*packed_) : ValueView(*boost_); }
    ValueView operator->() const { return **this; }
    ValueView operator[](difference_type n) const { return *(*this + n); }
    iterator& operator++() { return *this += 1; }
    iterator operator++(int) {
      iterator before = *this;
      *this += 1;
      return before;
    }
    iterator& operator--() { return *this += -1; }
    iterator operator--(int) {
      iterator before = *this;
      *this += -1;
      return before;
    }
    iterator& operator+=(difference_type n) {
      if (packed_) {
        packed_ += n;
      } else {
        boost_ += n;
      }
      return *this;
    }
    iterator& operator-=(difference_type n) { return *this += -n; }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it += -n; }
    friend difference_type operator-(const iterator& a, const iterator& b) {
      return a.packed_ ? a.packed_ - b.packed_ : a.boost_ - b.boost_;
    }
    bool operator==(const iterator& other) const { return boost_ == other.boost_ && packed_ == other.packed_; }
    auto operator<=>(const iterator& other) const { return (*this - other) <=> 0; }

   private:
    friend class ArrayView;
    const json::value* boost_ = nullptr;
    const PackedValue* packed_ = nullptr;
  };

  std::size_t size() const { return packed_ ? packed_->size() : boost_->size(); }
  bool empty() const { return size() == 0; }
  iterator begin() const;
  iterator end() const;
  ValueView operator[](std::size_t index) const { return begin()[static_cast<std::ptrdiff_t>(index)]; }
  /// Throws `std::out_of_range` past the end.
  ValueView at(std::size_t index) const;
  ValueView front() const { return (*this)[0]; }
  ValueView back() const { return (*this)[size() - 1]; }

  json::array to_json(json::storage_ptr storage = {}) const;

  friend bool operator==(ArrayView a, ArrayView b) { return ValueView(a) == ValueView(b); }


  operator ValueView() const { return packed_ ? ValueView(*packed_) : ValueView(*boost_); }

 private:
  const json::array* boost_ = nullptr;
  const PackedValue* packed_ = nullptr;
};

/// Where packed values are built: `allocate` gives memory that lives as long as the
/// values built in it (an arena; nothing is given back one by one).
class PackedAllocator {
 public:
  virtual void* allocate(std::size_t size, std::size_t alignment) = 0;
  /// The place of a member key: its bytes after their four-byte length. An allocator
  /// may give the same place for the same key (keys repeat from row to row); this one
  /// copies each.
  virtual const char* keep_key(std::string_view key);
  /// The place of a string value's bytes; this one copies them.
  virtual const char* keep_text(std::string_view text);

  /// `keep_key`, where a key given lately is found in the allocator's table of them (see
  /// `remember_keys`) without a call: the few member names of a ledger's rows come back
  /// row after row.
  [[gnu::always_inline]] const char* keep_key_given_lately(std::string_view key) {
    if (lately_ != nullptr) {
      const char* const place = lately_[lately_slot(key)];
      if (place != nullptr && same_text(packed_key_text(place), key)) return place;
    }
    return keep_key(key);
  }

  /// The slot of a key in a table of keys given lately: a cheap mix of its length and
  /// end bytes.
  static constexpr std::size_t kLatelySlots = 256;
  static std::size_t lately_slot(std::string_view key) {
    if (key.empty()) return 0;
    return (key.size() * 31 + static_cast<unsigned char>(key.front()) * 7 + static_cast<unsigned char>(key.back())) &
           (kLatelySlots - 1);
  }

 protected:
  ~PackedAllocator() = default;
  /// `table` (of `kLatelySlots`, each null or a place `keep_key` gave for a key of that
  /// slot) lives as long as the allocator and is read before each `keep_key`.
  void remember_keys(const char* const* table) { lately_ = table; }

 private:
  const char* const* lately_ = nullptr;
};

/// A packed copy of the value, built in `allocator`; its kinds, numbers, texts and
/// member order are the value's.
const PackedValue& pack_value(ValueView value, PackedAllocator& allocator);

// ---- inline readers --------------------------------------------------------------

inline json::kind ValueView::kind() const {
  switch (form()) {
    case view_detail::boost_value: return boost().kind();
    case view_detail::packed: return packed().kind();
    case view_detail::boost_object: return json::kind::object;
    case view_detail::boost_array: return json::kind::array;
  }
  return json::kind::null;
}

inline bool ValueView::get_bool() const { return form() == view_detail::packed ? packed().boolean : boost().get_bool(); }
inline std::int64_t ValueView::get_int64() const {
  return form() == view_detail::packed ? packed().int64 : boost().get_int64();
}
inline std::uint64_t ValueView::get_uint64() const {
  return form() == view_detail::packed ? packed().uint64 : boost().get_uint64();
}
inline double ValueView::get_double() const {
  return form() == view_detail::packed ? packed().number : boost().get_double();
}
inline std::string_view ValueView::get_string() const {
  if (form() == view_detail::packed) return {packed().chars(), packed().size()};
  return std::string_view(boost().get_string());
}
inline ObjectView ValueView::get_object() const {
  switch (form()) {
    case view_detail::packed: return ObjectView(packed());
    case view_detail::boost_object: return ObjectView(*static_cast<const json::object*>(target()));
    default: return ObjectView(boost().get_object());
  }
}
inline ArrayView ValueView::get_array() const {
  switch (form()) {
    case view_detail::packed: return ArrayView(packed());
    case view_detail::boost_array: return ArrayView(*static_cast<const json::array*>(target()));
    default: return ArrayView(boost().get_array());
  }
}

inline ValueView MemberView::value() const {
  const PackedMember* member = packed();
  return member ? ValueView(member->value) : ValueView(boost()->value());
}

inline ObjectView::iterator ObjectView::begin() const {
  iterator it;
  if (packed_) {
    it.packed_ = packed_->members();
  } else {
    it.boost_ = boost_->begin();
  }
  return it;
}

inline ObjectView::iterator ObjectView::end() const {
  iterator it;
  if (packed_) {
    it.packed_ = packed_->members() + packed_->size();
  } else {
    it.boost_ = boost_->end();
  }
  return it;
}

inline ArrayView::iterator ArrayView::begin() const {
  iterator it;
  if (packed_) {
    it.packed_ = packed_->elements();
  } else {
    it.boost_ = boost_->data();
  }
  return it;
}

inline ArrayView::iterator ArrayView::end() const {
  iterator it;
  if (packed_) {
    it.packed_ = packed_->elements() + packed_->size();
  } else {
    it.boost_ = boost_->data() + boost_->size();
  }
  return it;
}

}  // namespace ovik_kl::js

template <>
struct std::tuple_size<ovik_kl::js::MemberView> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, ovik_kl::js::MemberView> {
  using type = std::string_view;
};
template <>
struct std::tuple_element<1, ovik_kl::js::MemberView> {
  using type = ovik_kl::js::ValueView;
};
