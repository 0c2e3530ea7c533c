/*
 * Packs JSON values into memory from an allocator and checks that they read, print and compare as
 * the Boost values do. A packed value comes either from a parsed value through pack_value or
 * straight from stringify text through pack_stringify_text_object. The recursive
 * expect_same_reading then walks a view of each side by side. The two allocators here own all the
 * memory they hand out, so a packed value may be read only while its allocator lives. Several
 * tests meet objects in a chosen order, because lookups and key sorting remember something of the
 * objects before.
 */
#include "kl/js/json_view.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>

#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::js {
namespace {

// Every allocation is a heap block of exactly its size, so a read past the end of a
// packed text or table is a fault under the address sanitizer.
class ExactAllocator final : public PackedAllocator {
 public:
  void* allocate(std::size_t size, std::size_t alignment) override {
    EXPECT_LE(alignment, alignof(std::max_align_t));  // what new[] gives
    // No bytes asked for becomes one byte, the one size that is rounded up. make_unique clears the
    // array, so a block starts as zeros.
    blocks_.push_back(std::make_unique<char[]>(size == 0 ? 1 : size));
    return blocks_.back().get();
  }

 private:
  // Owns the blocks until the allocator goes. When the vector grows it moves the pointers, not the
  // blocks, so places handed out earlier stay valid.
  std::vector<std::unique_ptr<char[]>> blocks_;
};

// Text that does not parse records a failure but does not stop the test: the caller goes on with a
// null value.
json::value value_of_text(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::value();
}

// Both views read the same: kinds, scalars, texts, member order and lookups, all the way
// down.
void expect_same_reading(ValueView boost, ValueView packed) {
  // A failed ASSERT returns from this call only; the walk one level up goes on with its next
  // element. The kinds must agree first, since the getters below are picked by the Boost side's
  // kind and used on both.
  ASSERT_EQ(boost.kind(), packed.kind());
  switch (boost.kind()) {
    case json::kind::null: break;
    case json::kind::bool_: EXPECT_EQ(boost.get_bool(), packed.get_bool()); break;
    case json::kind::int64: EXPECT_EQ(boost.get_int64(), packed.get_int64()); break;
    case json::kind::uint64: EXPECT_EQ(boost.get_uint64(), packed.get_uint64()); break;
    // Compared by bits, because == would take -0.0 for 0.0.
    case json::kind::double_: EXPECT_EQ(std::bit_cast<std::uint64_t>(boost.get_double()), std::bit_cast<std::uint64_t>(packed.get_double())); break;
    case json::kind::string: EXPECT_EQ(boost.get_string(), packed.get_string()); break;
    case json::kind::array: {
      ArrayView a = boost.get_array();
      ArrayView b = packed.get_array();
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(b.end() - b.begin(), static_cast<std::ptrdiff_t>(b.size()));
      for (std::size_t i = 0; i < a.size(); ++i) expect_same_reading(a[i], b[i]);
      break;
    }
    case json::kind::object: {
      ObjectView a = boost.get_object();
      ObjectView b = packed.get_object();
      ASSERT_EQ(a.size(), b.size());
      // The packed side is stepped by hand beside the loop over the Boost side, so a member out of
      // order shows as a key that differs.
      auto it = b.begin();
      for (MemberView member : a) {
        ASSERT_NE(it, b.end());
        EXPECT_EQ(member.key(), it->key());
        expect_same_reading(member.value(), it->value());
        // Each value is compared twice, by position here above and by lookup here, so the work
        // doubles with every level of nested objects.
        ValueView found = b.if_contains(member.key());
        ASSERT_TRUE(found) << member.key();
        expect_same_reading(member.value(), found);
        EXPECT_EQ(b.find(member.key())->key(), member.key());
        ++it;
      }
      EXPECT_EQ(it, b.end());
      // These names need not be absent: "" is a key in some of the texts. The Boost side's answer
      // is therefore the expected one, not a plain false.
      for (std::string_view absent : {"", "absent", "_keyx", "zzzz", "\xff"}) {
        EXPECT_EQ(static_cast<bool>(a.if_contains(absent)), static_cast<bool>(b.if_contains(absent))) << absent;
        EXPECT_EQ(a.find(absent) == a.end(), b.find(absent) == b.end()) << absent;
      }
      break;
    }
  }
}

TEST(PackedValue, ReadsAsTheValueItWasPackedFrom) {
  // Forty-one members, k40 down to k0, enough for the sorted lookup. The order they stand in is
  // neither the sorted one nor its reverse, since k10 sorts before k2 as text.
  std::string wide = "{";
  for (int i = 40; i >= 0; --i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i ? "," : "");
  wide += "}";
  const std::vector<std::string> texts = {
      "null", "true", "false", "0", "-1", "18446744073709551615", "-9223372036854775808", "1.5", "-0.0", "1e300",
      "\"\"", "\"caf\\u00e9 \\n \\\"q\\\" \xe6\x97\xa5\"", "[]", "{}", "[[],[{}],[[1]]]",
      R"({"_key":"claim:1","_seq":3,"_prev_hash":null,"nested":{"a":[1,"b",{"c":false}],"":"empty key"},"n":-7})",
      R"({"10":"x","2":"y","a":"z"})",  // array-index keys: stringify puts them first
      wide,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ExactAllocator allocator;
    json::value value = value_of_text(text);
    const PackedValue& packed = pack_value(value, allocator);
    expect_same_reading(value, packed);
    EXPECT_TRUE(ValueView(value) == ValueView(packed));
    EXPECT_EQ(ValueView(packed).to_json(), value);
    EXPECT_EQ(js_stringify(packed), js_stringify(value));
    EXPECT_EQ(js_to_string(packed), js_to_string(value));
  }
}

// An object of more than sixteen members is looked up through its keys in sorted order:
// keys that agree in their first eight bytes, keys shorter than that, keys holding a
// zero byte and keys past ASCII are all found, in whichever order they stand, and a key
// given twice is refused.
TEST(PackedValue, EveryKeyOfAWideObjectIsFoundHoweverItsStartAgreesWithOthers) {
  const std::vector<std::string> keys = {
      "_created_at", "_created_by", "_created", "_createe", "_creat", "a", "ab", "abc", "ab\\u0000", "ab\\u0000x",
      "\\u0000", "", "caf\xc3\xa9", "caf\xc3\xa8", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5", "zzzzzzzzz1",
      "zzzzzzzzz2", "zzzzzzzz", "k19", "k1",
  };
  std::mt19937_64 random(20261229);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> shuffled = keys;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    // The value of each member is its position, so a lookup that lands on the wrong member gives a
    // wrong number.
    const auto text_of = [](const std::vector<std::string>& members) {
      std::string text = "{";
      for (std::size_t i = 0; i < members.size(); ++i) {
        text += (i ? ",\"" : "\"") + members[i] + "\":" + std::to_string(i);
      }
      return text + "}";
    };
    const std::string text = text_of(shuffled);
    SCOPED_TRACE(text);
    ExactAllocator allocator;
    const json::value value = value_of_text(text);
    const PackedValue* read = pack_stringify_text_object(text, allocator);
    ASSERT_NE(read, nullptr);
    for (const PackedValue* packed : {&pack_value(value, allocator), read}) {
      expect_same_reading(value, *packed);
      EXPECT_EQ(js_stringify(*packed), text);
    }
    for (std::size_t twice = 0; twice < shuffled.size(); ++twice) {
      std::vector<std::string> doubled = shuffled;
      // The modulus is one more than the size, so the second copy may also go at the very end:
      // with 21 keys the place is 0 to 21, before or after the first copy.
      doubled.insert(doubled.begin() + static_cast<std::ptrdiff_t>(random() % (doubled.size() + 1)), shuffled[twice]);
      EXPECT_EQ(pack_stringify_text_object(text_of(doubled), allocator), nullptr) << shuffled[twice];
    }
  }
}

// Objects of one shape take the key order remembered from the one before; one whose keys
// agree with it in count and in their first eight bytes but stand otherwise, or stand
// twice, is sorted afresh or refused.
TEST(PackedValue, AKeyOrderIsTheSortedOrderWhicheverObjectCameBefore) {
  // Seventeen keys of six bytes, key100 to key116, already in sorted order. With a tail of two,
  // every object has nineteen members, and only positions 17 and 18 differ between objects.
  std::vector<std::string> keys;
  for (int i = 0; i < 17; ++i) keys.push_back("key" + std::to_string(100 + i));
  const auto with_tail = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = keys;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // The sequence matters: the same shape again, the tail swapped, a key twice, a good object
  // straight after the refused one, then a new key that sorts first. The expected order is 0 to 18
  // for the first, 0 to 16 then 18, 17 for the third, and 17, 0 to 16, 18 for the last.
  const std::vector<std::vector<std::string>> objects = {
      with_tail({"zzzzzzzzz1", "zzzzzzzzz2"}), with_tail({"zzzzzzzzz1", "zzzzzzzzz2"}),
      with_tail({"zzzzzzzzz2", "zzzzzzzzz1"}), with_tail({"zzzzzzzzz1", "zzzzzzzzz1"}),
      with_tail({"zzzzzzzzz2", "zzzzzzzzz1"}), with_tail({"a", "zzzzzzzzz1"}),
  };
  ExactAllocator allocator;
  for (const std::vector<std::string>& object : objects) {
    const std::vector<std::string_view> texts(object.begin(), object.end());
    // Default values will do, since only the keys are sorted and read back here.
    const std::vector<PackedValue> values(object.size());
    PackedMember* members = packed_members_beside_keys(allocator, texts, values);
    std::vector<std::uint32_t> expected(object.size());
    for (std::uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
    std::ranges::sort(expected, [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
    // Once sorted, equal keys stand next to each other, so looking at neighbours finds any repeat.
    const bool twice = std::ranges::adjacent_find(expected, [&](std::uint32_t a, std::uint32_t b) {
                         return texts[a] == texts[b];
                       }) != expected.end();
    SCOPED_TRACE(object[17] + "," + object[18]);
    ASSERT_EQ(sort_packed_keys(members, object.size()), !twice);
    if (twice) continue;
    // The sorted order is a table of 32-bit member positions that begins right after the last
    // member. It is read only when the sort succeeded.
    const auto* order = reinterpret_cast<const std::uint32_t*>(members + object.size());
    EXPECT_EQ(std::vector<std::uint32_t>(order, order + object.size()), expected);
  }
}

TEST(PackedValue, RandomValuesKeepTheirTextAndReading) {
  std::mt19937_64 random(20261217);
  auto text = [&] {
    static constexpr std::string_view kPieces[] = {"a", "_key", "\xc3\xa9", "\xf0\x9f\x98\x80", "\n", "\"", "0", "k1"};
    std::string out;
    for (std::size_t n = random() % 5; n > 0; --n) out += kPieces[random() % std::size(kPieces)];
    return out;
  };
  // Past depth 3 only the six scalar cases can be drawn, which ends the recursion.
  std::function<json::value(int)> make = [&](int depth) -> json::value {
    switch (random() % (depth > 3 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return random() % 2 == 0;
      // The shift of 0 to 63 spreads the numbers over all magnitudes. An int64 made here may be
      // positive, which parsed text never gives: there it would be unsigned.
      case 2: return static_cast<std::int64_t>(random()) >> (random() % 64);
      case 3: return random() >> (random() % 64);
      // The mask clears the sign and the lowest exponent bit. The exponent can then never be all
      // ones, so no infinity or NaN, which JSON cannot write, comes up.
      case 4: return std::bit_cast<double>(random() & 0x7fefffffffffffffULL);
      case 5: return json::string(text());
      case 6: {
        json::array array;
        for (std::size_t n = random() % 6; n > 0; --n) array.push_back(make(depth + 1));
        return array;
      }
      default: {
        json::object object;
        // Up to 23 draws, so objects fall on both sides of the sorted lookup's limit of sixteen.
        // An empty text leaves a bare number such as "7" as the key, an array index that stringify
        // moves to the front. A key drawn again replaces its value.
        for (std::size_t n = random() % 24; n > 0; --n) object[text() + std::to_string(random() % 30)] = make(depth + 1);
        return object;
      }
    }
  };
  for (int i = 0; i < 2000; ++i) {
    ExactAllocator allocator;
    json::value value = make(0);
    const PackedValue& packed = pack_value(value, allocator);
    expect_same_reading(value, packed);
    ASSERT_EQ(js_stringify(packed), js_stringify(value));
  }
}

// Values and tables from the start of a reservation, keys from 4 GiB on: past the 2 GiB
// within which a member finds its key.
class FarKeys final : public PackedAllocator {
 public:
  static constexpr std::size_t kFar = std::size_t{4} << 30;
  // 64 MiB past the far mark is the room for keys.
  static constexpr std::size_t kSize = kFar + (std::size_t{64} << 20);
  FarKeys() {
    // Anonymous pages take memory only once they are touched, so the gap of several GiB costs
    // address space alone.
    void* mapped = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
    near_ = base_;
    far_ = base_ + kFar;
  }
  ~FarKeys() {
    if (base_ != nullptr) ::munmap(base_, kSize);
  }
  // False when the mapping failed; to be asked before the first allocation.
  bool ready() const { return base_ != nullptr; }
  bool far(const void* place) const { return static_cast<const char*>(place) >= base_ + kFar; }

  void* allocate(std::size_t size, std::size_t alignment) override {
    // Rounds the offset up to the alignment, a power of two: offset 13 with alignment 8 gives (13
    // + 7) & ~7 = 16. The base is page-aligned, so an aligned offset is an aligned address.
    near_ = base_ + ((near_ - base_ + alignment - 1) & ~(alignment - 1));
    return std::exchange(near_, near_ + size);
  }
  // Writes the key's length in four bytes, then its bytes, and returns the place of the bytes, so
  // the length stands just before them. "k19" takes seven bytes. Nothing keeps the next length
  // aligned, hence memcpy.
  const char* keep_key(std::string_view key) override {
    const auto size = static_cast<std::uint32_t>(key.size());
    std::memcpy(far_, &size, sizeof size);
    std::memcpy(far_ + sizeof size, key.data(), key.size());
    return std::exchange(far_, far_ + sizeof size + key.size()) + sizeof size;
  }

 private:
  char* base_ = nullptr;
  char* near_ = nullptr;
  char* far_ = nullptr;
};

TEST(PackedValue, KeysOutOfAMembersReachAndSizesPastTwentyFourBitsReadBack) {
  FarKeys allocator;
  ASSERT_TRUE(allocator.ready());
  // The two strings are 16777219 and 16777217 bytes long, just past what 24 bits can count, one as
  // a member's value and one as an array's element. The k members bring the object to 22, so it
  // also takes the sorted lookup.
  std::string wide = R"({"big":")" + std::string((std::size_t{1} << 24) + 3, 'x') + R"(","list":[")" +
                     std::string((std::size_t{1} << 24) + 1, 'y') + R"(",{"in":1}])";
  for (int i = 0; i < 20; ++i) wide += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}";
  const json::value value = value_of_text(wide);
  const PackedValue* read = pack_stringify_text_object(wide, allocator);
  ASSERT_NE(read, nullptr);
  for (const PackedValue* packed : {&pack_value(value, allocator), read}) {
    expect_same_reading(value, *packed);
    EXPECT_EQ(js_stringify(*packed), wide);
    ObjectView object(*packed);
    EXPECT_EQ(object.at("big").as_string().size(), (std::size_t{1} << 24) + 3);
    EXPECT_EQ(object.at("list").as_array()[0].as_string().size(), (std::size_t{1} << 24) + 1);
    EXPECT_EQ(object.at("k19").to_number<double>(), 19.0);
    // Wherever keep_key put a key, the one read through a member must lie in the near part, within
    // the member's reach.
    for (MemberView member : object) EXPECT_FALSE(allocator.far(member.key().data())) << member.key();
  }
  // A key given twice is still refused.
  EXPECT_EQ(pack_stringify_text_object(R"({"a":1,"b":{"c":2,"c":3}})", allocator), nullptr);
}

// Lookups remember where a key stood in the last objects they met; objects of other
// shapes met in turn (small and large, with the key elsewhere or missing) are still read
// right, and so is a key whose text changes under the same buffer.
TEST(PackedValue, LookupsAcrossObjectsOfOtherShapesFindEachKeyOrNone) {
  // Both 30 and 9 share no factor with 7, so the keys in one object are distinct. Shape 1 has
  // count 9 and leaves out i = 1 and 5; its i = 2 gives (14 + 1) % 9, so "k6":2.
  auto object_text = [](int shape) {
    std::string text = "{";
    const int count = shape % 2 == 0 ? 30 : 9;  // past and below the sorted lookup
    for (int i = 0; i < count; ++i) {
      if (i % 4 == shape % 4) continue;  // each shape lacks other keys
      // Tests the text, not i, because shapes 0 and 4 leave out i = 0 and must not start with a
      // comma.
      if (text.size() > 1) text += ",";
      text += "\"k" + std::to_string((i * 7 + shape) % count) + "\":" + std::to_string(i);
    }
    return text + "}";
  };
  std::vector<json::value> values;
  std::vector<const PackedValue*> packed;
  ExactAllocator allocator;
  for (int shape = 0; shape < 6; ++shape) values.push_back(value_of_text(object_text(shape)));
  for (const json::value& value : values) packed.push_back(&pack_value(value, allocator));
  std::vector<std::string> names;
  // k30 and k31 are in no shape, and the small shapes stop at k8, so each object is also asked for
  // keys it lacks.
  for (int i = 0; i < 32; ++i) names.push_back("k" + std::to_string(i));
  std::string changing = "k0";
  for (int round = 0; round < 40; ++round) {
    // Steps through the shapes as 0, 5, 4, 3, 2, 1 and round again, so a large object and a small
    // one always alternate.
    const std::size_t at = (round * 5) % values.size();
    const json::object& expected = values[at].as_object();
    const ObjectView object(*packed[at]);
    for (const std::string& name : names) {
      const json::value* want = expected.if_contains(name);
      const ValueView found = object.if_contains(name);
      ASSERT_EQ(static_cast<bool>(found), want != nullptr) << name << " in shape " << at;
      if (want != nullptr) {
        EXPECT_EQ(found.to_json(), *want) << name;
      }
    }
    // Overwrites the digit in place: address and length stay the same, so an answer remembered by
    // those alone would be for the old key.
    changing[1] = static_cast<char>('0' + round % 10);
    EXPECT_EQ(static_cast<bool>(object.if_contains(changing)), expected.contains(changing)) << changing;
  }
}

TEST(ValueView, ChecksKindsAsBoostDoes) {
  ExactAllocator allocator;
  json::value value = value_of_text(R"({"s":"text","i":-2,"u":3,"d":2.5,"b":true,"a":[1],"o":{}})");
  const PackedValue& packed = pack_value(value, allocator);
  // The same checks run on the Boost value and on the packed one, so the two must throw the same
  // kinds of exception.
  for (ObjectView object : {ObjectView(value.get_object()), ObjectView(packed)}) {
    EXPECT_EQ(object.at("s").as_string(), "text");
    EXPECT_THROW(object.at("s").as_int64(), std::invalid_argument);
    EXPECT_THROW(object.at("u").as_int64(), std::invalid_argument);  // the unsigned kind is not int64
    EXPECT_EQ(object.at("u").as_uint64(), 3u);
    EXPECT_THROW(object.at("i").as_string(), std::invalid_argument);
    EXPECT_THROW(object.at("o").as_array(), std::invalid_argument);
    EXPECT_THROW(object.at("a").as_object(), std::invalid_argument);
    EXPECT_THROW(object.at("b").as_double(), std::invalid_argument);
    EXPECT_THROW(object.at("absent"), std::out_of_range);
    EXPECT_THROW(object.at("a").as_array().at(1), std::out_of_range);
    EXPECT_EQ(object.at("i").to_number<double>(), -2.0);
    EXPECT_EQ(object.at("d").to_number<double>(), 2.5);
    EXPECT_THROW(object.at("s").to_number<double>(), boost::system::system_error);
    EXPECT_THROW(object.at("i").to_number<std::uint64_t>(), boost::system::system_error);
    // The if_ forms answer a wrong kind with an empty result where the as_ forms throw. A lookup
    // that finds nothing gives an empty view, and if_string can be asked of that too.
    EXPECT_FALSE(object.at("s").if_int64());
    EXPECT_EQ(object.at("s").if_string(), std::optional<std::string_view>("text"));
    EXPECT_FALSE(object.if_contains("absent").if_string());
    EXPECT_FALSE(object.if_contains("absent"));
  }
}

TEST(ValueView, ComparesAsBoostDoes) {
  struct Case {
    std::string_view a;
    std::string_view b;
  };
  // The table holds no expected answers; Boost's own == on the parsed values decides each one
  // below.
  const Case cases[] = {
      {"5", "5"}, {"5", "5.0"}, {"-1", "18446744073709551615"}, {"[1,2]", "[2,1]"}, {R"({"a":1,"b":2})", R"({"b":2,"a":1})"},
      {R"({"a":1})", R"({"a":1,"b":2})"}, {"\"x\"", "\"x\""}, {"null", "false"}, {"[]", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    ExactAllocator allocator;
    json::value a = value_of_text(c.a);
    json::value b = value_of_text(c.b);
    const bool equal = a == b;
    EXPECT_EQ(ValueView(a) == ValueView(b), equal);
    EXPECT_EQ(ValueView(pack_value(a, allocator)) == ValueView(pack_value(b, allocator)), equal);
    // One side Boost and one side packed, so equality cannot rest on both having the same layout.
    EXPECT_EQ(ValueView(a) == ValueView(pack_value(b, allocator)), equal);
  }
  // A Boost int64 holding 5 (as built in code) equals the unsigned 5 that parsing gives.
  EXPECT_TRUE(ValueView(json::value(std::int64_t{5})) == ValueView(value_of_text("5")));
}

}  // namespace
}  // namespace ovik_kl::js
