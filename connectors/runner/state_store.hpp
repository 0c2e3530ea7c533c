#pragma once
// The key-value store the runner and the desktop program's source side keep their state
// in, the one key text every implementation stores a key under, and the in-memory store.
//
// A key is a list of segment texts. Its key text is the compact JSON array of the
// segments: `["sources","gmail","runs"]`, `[]` for no segment. A value is a JSON value,
// kept as its compact JSON text (kl/js/compact_json.hpp) and read back parsed, so what
// one process writes another reads back equal: integers stay integers, a float with no
// fraction stays a float. Keys written through the store never expire.

#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace zelto::runner {

/// The segments of one key, in order.
using StateKey = std::vector<std::string>;

/// The key text of `key`: each segment as a JSON string (the short escapes where JSON has
/// one, else \u00xx in lower-case hex for a control character; every other character as
/// it is), separated by commas, in square brackets, with no white space.
std::string kv_key_text(const StateKey& key);

/// A store failure: the implementation's text, passed on unchanged.
using StoreError = std::string;

/// Prefix of the answer for a stored value that is not JSON.
inline constexpr std::string_view kCorruptKvValue = "corrupt kv value: ";

/// The value of a stored value text, the one reader every store reads values with: a
/// key given twice keeps its first place and its last value; a text that is no JSON
/// fails with `kCorruptKvValue` + the reader's text.
std::expected<boost::json::value, StoreError> read_stored_value(std::string_view text);

/// The state store. May be used from any thread at any time: each implementation
/// serialises its own access, and no operation holds anything once it returns. A failure
/// is the implementation's text, unchanged; the store adds none and retries nothing.
class StateStore {
 public:
  virtual ~StateStore() = default;

  /// The value under `key`, or none when the key is absent (or expired).
  virtual std::expected<std::optional<boost::json::value>, StoreError> get(const StateKey& key) = 0;

  /// Stores `value` under `key` with no expiry, inserting or replacing the row.
  virtual std::expected<void, StoreError> set(const StateKey& key, const boost::json::value& value) = 0;

  /// Removes `key`; removing an absent key succeeds.
  virtual std::expected<void, StoreError> remove(const StateKey& key) = 0;
};

/// The state store held in memory, one text per key text, with the same text form as the
/// state database: values are written compact and parsed again on every read. Tests and
/// the benchmarks use it; `fail_with` makes it fail on cue.
class MemoryStateStore final : public StateStore {
 public:
  std::expected<std::optional<boost::json::value>, StoreError> get(const StateKey& key) override;
  std::expected<void, StoreError> set(const StateKey& key, const boost::json::value& value) override;
  std::expected<void, StoreError> remove(const StateKey& key) override;

  /// The stored text under `key`, byte for byte, or none.
  std::optional<std::string> stored_text(const StateKey& key) const;
  /// Stores `text` under `key` as it is, as another writer might have left it.
  void put_text(const StateKey& key, std::string text);
  /// Keys held.
  std::size_t size() const;

  /// While set, every operation fails with `failure` and changes nothing; none ends that.
  void fail_with(std::optional<StoreError> failure);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> rows_;
  std::optional<StoreError> failure_;
};

}  // namespace zelto::runner
