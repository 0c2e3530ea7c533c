#pragma once
// Lookups kept beside the ledger's rows, and the row queries built on them: the history
// of one `_key`, every row of one type over its accepted versions, and the current row
// of every key of a type. Lists share rows with the ledger; nothing is copied.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/mapped_memory.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::core::fsl {

class FslIndex {
 public:
  /// A text with its hash, computed once for a filing or a lookup; 16 bytes, since the
  /// tables hold one a list.
  struct HashedText {
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t hash = 0;
    std::string_view text() const { return {data, size}; }
  };
  static constexpr std::size_t kShards = 16;
  /// The rows of one schema and version: long lists, in memory given back when they grow.
  using SchemaVersionRows = std::vector<SharedRow, MappedAllocator<SharedRow>>;

  /// Rows filed apart from any index, on a thread of their own, to be added to an index
  /// later as if each had been inserted in turn. The batch holds the rows (shared).
  class Batch {
   public:
    /// Also into a taken batch: it is taken again before it is filed.
    void insert(const SharedRow& row);
    /// `insert` of a stored row whose fields the load has found already.
    void insert(const SharedRow& row, const StoredRowFields& fields);
    /// The rows inserted since the last `take`, each kind of text's in the order its
    /// filing takes them (shard by shard, ledger order within one); this batch keeps its
    /// room for the rows inserted next.
    Batch take();
    /// As `take`, into `taken` (whose rows are dropped), reusing its room.
    void take_into(Batch& taken);
    /// Room for `rows` rows more, filed under their key, intent and schema.
    void reserve(std::size_t rows);

   private:
    // Drops the rows, keeping the room.
    void clear();
    friend class FslIndex;
    // Files the row under its texts (`trace_id` only when a string) and schema/version.
    void file(const SharedRow& row, std::string_view key, std::string_view intent_id, js::ValueView trace_id,
              std::string_view schema, std::uint64_t version);
    struct Entry {
      HashedText text;  // views text of `row`
      SharedRow row;
    };
    // The rows filed under one kind of text: as inserted, then, once taken, by shard,
    // the shard's entries from `starts[shard]` to `starts[shard + 1]`.
    struct Texts {
      std::vector<Entry> entries;
      std::array<std::uint32_t, kShards + 1> starts{};
      void take_into(Texts& taken);
    };
    struct SchemaEntry {
      std::string_view schema;  // views text of `row`
      std::uint64_t version = 0;
      SharedRow row;
    };
    Texts by_key_;
    Texts by_intent_;
    Texts by_trace_;
    std::vector<SchemaEntry> by_schema_version_;
    bool taken_ = false;
  };

  FslIndex();
  ~FslIndex();
  FslIndex(FslIndex&&) noexcept;
  FslIndex& operator=(FslIndex&&) noexcept;
  FslIndex(const FslIndex&) = delete;
  FslIndex& operator=(const FslIndex&) = delete;

  /// Files the row under its key, intent, trace id (a string `trace_id` only) and
  /// schema/version, in that order.
  void insert(const SharedRow& row);

  /// Takes back the row inserted last (a batch of appends that never reached the disk is
  /// taken back newest first): it leaves every list it was filed in. False, and nothing
  /// changes, when the row was never inserted.
  bool remove_last(const SharedRow& row);

  /// Adding batches is done in parts that may run side by side: no two parts fill the
  /// same table. Each part takes its share of every batch, each batch after the one
  /// before it, as `insert` row by row would, and empties that share. The batches are
  /// ones `Batch::take` gave.
  static constexpr std::size_t kBatchParts = kShards + 1;
  /// Takes each batch that is not taken (`Batch::take`), as filing in parts needs.
  static void take_batches(std::span<Batch> batches);
  /// As `take_batches`, each taken into the room of `room` (a batch filed before, whose
  /// room was kept), which is then left with the room of the batch taken, empty: a load
  /// that files its rows a batch at a time faults in the memory of two batches once,
  /// where batches made anew fault theirs in again at every filing.
  static void take_batches(std::span<Batch> batches, Batch& room);
  /// `growth`, when above 0: the rows still to come are likely that many times the
  /// batches' rows, and the part's tables are sized for them.
  void insert_batches_part(std::span<Batch> batches, std::size_t part, double growth = 0);

  /// Adds the batches' rows, all parts side by side on up to `threads` threads (0: one
  /// per CPU this process may use), with the `growth` of `insert_batches_part`. The
  /// batches, taken or not, are left empty, with their room kept for rows to come.
  void insert_batches(std::span<Batch> batches, unsigned threads = 0, double growth = 0);

  /// Oldest first; the last one is the key's current row. Empty when unknown. A list
  /// stays where it is while rows are filed under other keys; filing a row under its own
  /// key may move it.
  std::span<const SharedRow> rows_for_key(std::string_view key) const;
  std::span<const SharedRow> rows_for_intent(std::string_view intent_id) const;
  std::span<const SharedRow> rows_for_trace(std::string_view trace_id) const;
  std::span<const SharedRow> rows_of_schema_version(std::string_view schema,
                                                    std::uint64_t version) const;

  class TextLists;  // the lists filed under one kind of text (key, intent or trace id)

 private:
  std::unique_ptr<TextLists> by_key_;
  std::unique_ptr<TextLists> by_intent_;
  std::unique_ptr<TextLists> by_trace_;
  // Few keys with long lists, "<schema>/<version>".
  TextMap<SchemaVersionRows> by_schema_version_;
};

/// The rows filed as inserting them one by one would, in ranges filed side by side on
/// one thread per CPU this process may use.
FslIndex index_rows_side_by_side(std::span<const SharedRow> rows);

/// The versions of a row type that the readers accept, ascending.
std::span<const std::uint64_t> known_schema_versions(std::string_view schema);

/// Whether the row is of `schema` at a version the readers accept.
bool row_of_known_version(RowView row, std::string_view schema);

/// Every row of the type over its accepted versions, in ledger order.
std::vector<SharedRow> rows_of_schema(const FslIndex& index, std::string_view schema);

/// One row per `_key`: the last of each key, at the position of the key's first row.
std::vector<SharedRow> latest_row_per_key(std::span<const SharedRow> rows);

/// The current row of every key of the type.
std::vector<SharedRow> current_rows_of_schema(const FslIndex& index, std::string_view schema);

/// The largest `_seq` among the rows of the type over its accepted versions; 0 when none.
std::uint64_t max_seq_of_schema(const FslIndex& index, std::string_view schema);

/// The `_seq` of the list's last row; nothing for an empty list.
std::optional<std::uint64_t> last_row_seq(std::span<const SharedRow> rows);

/// The last row stored under the key, or null.
SharedRow latest_row_by_key(const FslIndex& index, std::string_view key);

/// Stable sorts by system fields: `_seq`; `_key` in UTF-16 order; `_key` collated.
void sort_rows_by_seq(std::vector<SharedRow>& rows);

}  // namespace ovik_kl::core::fsl
