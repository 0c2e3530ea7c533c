#include "kl/core/fsl/index.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "kl/core/fsl/load_threads.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::core::fsl {
namespace {

using HashedText = FslIndex::HashedText;

// "<schema>/<version>", written in place for the schemas' short names: every row filed
// looks one up.
class SchemaVersionKey {
 public:
  SchemaVersionKey(std::string_view schema, std::uint64_t version) {
    char digits[20];
    const char* const digits_end = std::to_chars(digits, digits + sizeof digits, version).ptr;
    const auto digit_count = static_cast<std::size_t>(digits_end - digits);
    const std::size_t size = schema.size() + 1 + digit_count;
    char* out = size <= sizeof inline_ ? inline_ : (long_.resize(size), long_.data());
    std::memcpy(out, schema.data(), schema.size());
    out[schema.size()] = '/';
    std::memcpy(out + schema.size() + 1, digits, digit_count);
    view_ = std::string_view(out, size);
  }
  SchemaVersionKey(const SchemaVersionKey&) = delete;
  SchemaVersionKey& operator=(const SchemaVersionKey&) = delete;
  std::string_view view() const { return view_; }

 private:
  char inline_[64];
  std::string long_;
  std::string_view view_;
};

constexpr std::array<std::uint64_t, 6> kVersions = {1, 2, 3, 4, 5, 6};

HashedText hashed(std::string_view text) {
  // Texts filed are keys and ids, far below 4 GiB; the table mixes the hash further.
  if (text.size() > UINT32_MAX) throw InternalFault("a text filed in the index is below 4 GiB");
  return HashedText{text.data(), static_cast<std::uint32_t>(text.size()),
                    static_cast<std::uint32_t>(TextHash{}(text))};
}

struct HashedTextEqual {
  bool operator()(const HashedText& a, const HashedText& b) const noexcept {
    return a.hash == b.hash && js::same_text(a.text(), b.text());
  }
};

constexpr std::size_t kShardBits = 4;
static_assert(FslIndex::kShards == std::size_t{1} << kShardBits);

// The table places entries by a mix of the whole hash; the shard takes the top bits of
// a different mix, so each shard's entries still spread over all of its table.
std::size_t shard_of(std::uint32_t hash) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ULL) >> (64 - kShardBits));
}

// The fields a row is filed under, found in one pass over its members.
struct Filing {
  std::string_view key;
  std::string_view intent_id;
  js::ValueView trace_id;  // filed only when it is a string
  std::string_view schema;
  std::uint64_t version = 0;
};

Filing filing_of(RowView row) {
  js::ValueView key;
  js::ValueView intent_id;
  js::ValueView schema;
  js::ValueView version;
  Filing filing;
  for (js::MemberView member : row) {
    const std::string_view name = member.key();
    switch (name.size()) {
      case 4:
        if (js::same_text(name, "_key")) key = member.value();
        break;
      case 7:
        if (js::same_text(name, "_schema")) schema = member.value();
        break;
      case 8:
        if (js::same_text(name, "_version")) {
          version = member.value();
        } else if (js::same_text(name, "trace_id") && member.value().is_string()) {
          filing.trace_id = member.value();
        }
        break;
      case 10:
        if (js::same_text(name, "_intent_id")) intent_id = member.value();
        break;
      default:
        break;
    }
  }
  // A field that is missing or of the wrong kind raises the readers' internal fault.
  filing.key = key && key->is_string() ? std::string_view(key->get_string()) : row_key(row);
  filing.intent_id =
      intent_id && intent_id->is_string() ? std::string_view(intent_id->get_string()) : row_intent_id(row);
  filing.schema = schema && schema->is_string() ? std::string_view(schema->get_string()) : row_schema(row);
  const auto number = version ? js::as_non_negative_integer(*version) : std::nullopt;
  filing.version = number ? *number : row_version(row);
  return filing;
}

// The list of the rows of one schema and version, made empty when there is none yet.
FslIndex::SchemaVersionRows& schema_version_list(TextMap<FslIndex::SchemaVersionRows>& lists,
                                                 std::string_view schema, std::uint64_t version) {
  SchemaVersionKey key(schema, version);
  auto found = lists.find(key.view());
  if (found == lists.end()) found = lists.emplace(key.view(), FslIndex::SchemaVersionRows{}).first;
  return found->second;
}

// Lists of small capacity are cut from chunks shared by the lists of a shard and left
// there when they grow (what they leave behind is less than the grown list takes);
// larger lists have storage of their own, freed when they grow.
constexpr std::uint32_t kLargestPooledList = 64;
constexpr std::size_t kFirstChunkRows = 256;
constexpr std::size_t kLargestChunkRows = std::size_t{1} << 15;
constexpr std::size_t kLargestReservedChunkRows = std::size_t{1} << 20;

// Fewer new texts or rows than this, seen in a load, say too little of the rest of the
// ledger to size a table or a list for it.
constexpr std::size_t kSampled = 256;

struct RowList {
  SharedRow* rows = nullptr;
  std::uint32_t size = 0;
  std::uint32_t capacity = 0;
};

void free_list_storage(SharedRow* rows, std::uint32_t capacity) {
  if (capacity > kLargestPooledList) give_back_memory(rows, capacity * sizeof(SharedRow), alignof(SharedRow));
}

}  // namespace

// The lists of one shard by their texts: open addressing over slots of a text and its
// list, probed one after another from a slot chosen by the text's hash. A slot whose list
// has no room is free, since every list filed holds a row. Filing can name the slot of a
// text it will file a few rows on, so its memory is on the way while the rows before it
// are filed: the tables are far larger than a cache, and filing row after row would
// otherwise wait for memory at every row.
class ListTable {
 public:
  struct Slot {
    HashedText text;
    RowList list;
  };
  static_assert(sizeof(Slot) == 32);

  ListTable() = default;
  ListTable(const ListTable&) = delete;
  ListTable& operator=(const ListTable&) = delete;
  ~ListTable() { give_back_memory(slots_, capacity_ * sizeof(Slot), alignof(Slot)); }

  std::size_t size() const { return size_; }

  const Slot* find(const HashedText& text) const {
    if (slots_ == nullptr) return nullptr;
    for (std::size_t at = home(text.hash);; at = next(at)) {
      const Slot& slot = slots_[at];
      if (slot.list.capacity == 0) return nullptr;
      if (HashedTextEqual{}(slot.text, text)) return &slot;
    }
  }
  Slot* find(const HashedText& text) { return const_cast<Slot*>(std::as_const(*this).find(text)); }

  /// The text's slot; a free one, to be filled by the caller, when the text is new.
  /// Room for one more text is made first, so a failure here leaves the table as it was.
  Slot& slot_for(const HashedText& text) {
    if (full_for(size_ + 1)) rehash(std::max<std::size_t>(kFirstSlots, capacity_ + capacity_ / 2));
    for (std::size_t at = home(text.hash);; at = next(at)) {
      Slot& slot = slots_[at];
      if (slot.list.capacity == 0 || HashedTextEqual{}(slot.text, text)) return slot;
    }
  }
  /// A free slot from `slot_for` was filled.
  void filled() { ++size_; }

  /// Room for about `texts` texts in all (an estimate), made at once. The table is made to
  /// take an eighth more before it is three quarters full, so an estimate that comes out a
  /// little higher later grows no table: growing one copies every text into memory that
  /// is faulted in anew. When the table grows, it grows by half at least, so an estimate
  /// that creeps up does not copy the table again and again. Whether it grew.
  bool reserve(std::size_t texts) {
    if (!full_for(texts)) return false;
    const std::size_t wanted = texts + texts / 2;
    rehash(std::max({kFirstSlots, wanted, capacity_ + capacity_ / 2}));
    return true;
  }

  void prefetch(std::uint32_t hash) const {
    if (slots_ != nullptr) __builtin_prefetch(slots_ + home(hash), 1);
  }

  template <class Visit>
  void for_each(Visit visit) {
    for (std::size_t at = 0; at < capacity_; ++at) {
      if (slots_[at].list.capacity != 0) visit(slots_[at]);
    }
  }

 private:
  static constexpr std::size_t kFirstSlots = 16;

  // At most three quarters of the slots are filled, so a probe soon meets a free one.
  bool full_for(std::size_t texts) const { return 4 * texts > 3 * capacity_; }

  // The slot a text's probe starts at: other bits of its hash than those that chose the
  // shard, scaled to the slots, which need not be a power of two.
  std::size_t home(std::uint32_t hash) const {
    const std::uint64_t mixed = (static_cast<std::uint64_t>(hash) * 0xD6E8FEB86659FD93ULL) >> 32;
    return static_cast<std::size_t>((mixed * capacity_) >> 32);
  }
  std::size_t next(std::size_t at) const { return at + 1 == capacity_ ? 0 : at + 1; }

  void rehash(std::size_t capacity) {
    if (capacity > UINT32_MAX) throw std::bad_alloc();
    const std::size_t bytes = capacity * sizeof(Slot);
    auto* slots = static_cast<Slot*>(take_memory(bytes, alignof(Slot)));
    // Every slot is written at once: a mapped table's pages are faulted in by one call
    // rather than a fault each.
    if (bytes >= kMappedFrom) populate_memory(slots, bytes);
    std::uninitialized_value_construct_n(slots, capacity);
    Slot* const old = slots_;
    const std::size_t old_capacity = capacity_;
    slots_ = slots;
    capacity_ = capacity;
    // The texts keep their hashes, so no text is read again.
    for (std::size_t from = 0; from < old_capacity; ++from) {
      if (old[from].list.capacity == 0) continue;
      std::size_t at = home(old[from].text.hash);
      while (slots_[at].list.capacity != 0) at = next(at);
      slots_[at] = old[from];
    }
    give_back_memory(old, old_capacity * sizeof(Slot), alignof(Slot));
  }

  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;  // the slots
  std::size_t size_ = 0;
};

// The lists filed under one kind of text, in shards by the text's hash, so a load can
// fill the shards side by side. A list's rows never move when another list grows, and
// each text views the text of its list's first row (rows never change and a list only
// grows), so filing a row copies no text, and under a known text allocates nothing
// until the list is full.
class FslIndex::TextLists {
 public:
  TextLists() = default;
  TextLists(const TextLists&) = delete;
  TextLists& operator=(const TextLists&) = delete;

  template <class Shared>
  void append(std::size_t shard, const HashedText& text, Shared&& row) {
    shards_[shard].append(text, std::forward<Shared>(row));
  }

  /// Readies the slot that a text of this hash will be filed in.
  void prefetch(std::size_t shard, std::uint32_t hash) const { shards_[shard].lists.prefetch(hash); }

  std::size_t texts(std::size_t shard) const { return shards_[shard].lists.size(); }

  /// A filing added `added` new texts to the shard, from batches whose text the rest of
  /// the ledger is likely `growth` times: see `Shard::sample`.
  void sample(std::size_t shard, std::size_t added, double growth) { shards_[shard].sample(added, growth); }

  std::span<const SharedRow> find(std::string_view text) const {
    const HashedText key = hashed(text);
    const ListTable::Slot* found = shards_[shard_of(key.hash)].lists.find(key);
    if (found == nullptr) return {};
    return {found->list.rows, found->list.size};
  }

  /// Takes `row`, the last row filed under `text`, off its list. A list left empty keeps
  /// its slot and its room (and its text, which views a row of the log's arenas): it
  /// reads as no list, and the next row filed under the text fills it again.
  void remove_last(std::string_view text, const SharedRow& row) {
    const HashedText key = hashed(text);
    ListTable::Slot* found = shards_[shard_of(key.hash)].lists.find(key);
    if (found == nullptr || found->list.size == 0 || found->list.rows[found->list.size - 1] != row) {
      throw InternalFault("a row taken back is the last one filed under its text");
    }
    --found->list.size;
    std::destroy_at(found->list.rows + found->list.size);
  }

 private:
  // A cache line of its own: parts of a load fill the shards side by side, and a
  // shard's table and lists count what they hold with every row filed.
  class alignas(64) Shard {
   public:
    Shard() = default;
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;
    ~Shard() {
      lists.for_each([](ListTable::Slot& slot) {
        std::destroy_n(slot.list.rows, slot.list.size);
        free_list_storage(slot.list.rows, slot.list.capacity);
      });
      for (const auto& [rows, count] : chunks_) give_back_memory(rows, count * sizeof(SharedRow), alignof(SharedRow));
    }

    template <class Shared>
    void append(const HashedText& text, Shared&& row) {
      ListTable::Slot& slot = lists.slot_for(text);
      RowList& list = slot.list;
      const bool fresh = list.capacity == 0;
      if (list.size == list.capacity) grow(list);  // a failure leaves the slot as it was
      if (fresh) {
        slot.text = text;
        lists.filled();
      }
      ::new (list.rows + list.size) SharedRow(std::forward<Shared>(row));
      ++list.size;
    }

    // Room for `texts` texts in all: the table, and the first row of each text to come
    // in the next chunk of list storage (mapped memory, faulted in only as it fills).
    void reserve(std::size_t texts) {
      if (lists.reserve(texts)) next_chunk_rows_ = std::min(kLargestReservedChunkRows, texts - lists.size());
    }

    // The new texts of the filings since the table was last sized, and their batches'
    // text over the text still to come, summed: once `kSampled` texts are in, the table
    // is sized for the texts they foretell. One filing seldom brings that many to one
    // shard (a run of a 100 MB ledger's load files about a hundred texts a shard), and
    // a table sized from one filing's texts alone grew a step at a time until the end,
    // each step a new mapping and the old one's unmapping, which hold back the page
    // faults of every thread of the load.
    void sample(std::size_t added, double growth) {
      sampled_texts_ += added;
      sampled_share_ += 1.0 / growth;
      if (sampled_texts_ < kSampled) return;
      reserve(lists.size() + static_cast<std::size_t>(static_cast<double>(sampled_texts_) / sampled_share_));
      sampled_texts_ = 0;
      sampled_share_ = 0;
    }

    ListTable lists;

   private:
    // Storage for `capacity` rows, not yet constructed.
    SharedRow* take(std::uint32_t capacity) {
      if (capacity > kLargestPooledList) {
        return static_cast<SharedRow*>(take_memory(capacity * sizeof(SharedRow), alignof(SharedRow)));
      }
      if (chunk_left_ < capacity) {
        const std::size_t rows = std::max(
            next_chunk_rows_, chunks_.empty() ? kFirstChunkRows : std::min(kLargestChunkRows, 2 * chunks_.back().second));
        next_chunk_rows_ = 0;
        chunks_.reserve(chunks_.size() + 1);
        chunk_next_ = static_cast<SharedRow*>(take_memory(rows * sizeof(SharedRow), alignof(SharedRow)));
        chunks_.emplace_back(chunk_next_, rows);
        chunk_left_ = rows;
      }
      SharedRow* taken = chunk_next_;
      chunk_next_ += capacity;
      chunk_left_ -= capacity;
      return taken;
    }

    void grow(RowList& list) {
      const std::uint32_t capacity = list.capacity == 0 ? 1 : 2 * list.capacity;
      SharedRow* rows = take(capacity);
      std::uninitialized_move_n(list.rows, list.size, rows);
      std::destroy_n(list.rows, list.size);
      free_list_storage(list.rows, list.capacity);
      list.rows = rows;
      list.capacity = capacity;
    }

    std::vector<std::pair<SharedRow*, std::size_t>> chunks_;  // storage, rows
    SharedRow* chunk_next_ = nullptr;
    std::size_t chunk_left_ = 0;
    std::size_t next_chunk_rows_ = 0;  // set when the table was sized for the rows to come
    std::size_t sampled_texts_ = 0;
    double sampled_share_ = 0;
  };
  std::array<Shard, kShards> shards_;
};

void FslIndex::Batch::insert(const SharedRow& row) {
  const Filing filing = filing_of(*row);
  file(row, filing.key, filing.intent_id, filing.trace_id, filing.schema, filing.version);
}

void FslIndex::Batch::insert(const SharedRow& row, const StoredRowFields& fields) {
  file(row, fields.key, fields.intent_id, fields.trace_id, fields.schema, fields.version);
}

void FslIndex::Batch::file(const SharedRow& row, std::string_view key, std::string_view intent_id,
                           js::ValueView trace_id, std::string_view schema, std::uint64_t version) {
  by_key_.entries.push_back(Entry{hashed(key), row});
  by_intent_.entries.push_back(Entry{hashed(intent_id), row});
  if (trace_id) by_trace_.entries.push_back(Entry{hashed(trace_id->get_string()), row});
  by_schema_version_.push_back(SchemaEntry{schema, version, row});
  taken_ = false;  // a taken batch that takes more rows is taken again before it is filed
}

// A counting sort by shard, which keeps the ledger order within each shard (also of
// entries taken before, which are in shard order already).
void FslIndex::Batch::Texts::take_into(Texts& taken) {
  if (entries.size() > UINT32_MAX) throw InternalFault("a batch holds fewer than 2^32 rows");
  std::array<std::uint32_t, kShards + 1> next{};
  for (const Entry& entry : entries) ++next[shard_of(entry.text.hash) + 1];
  for (std::size_t shard = 0; shard < kShards; ++shard) next[shard + 1] += next[shard];
  taken.starts = next;
  taken.entries.clear();
  taken.entries.resize(entries.size());
  for (Entry& entry : entries) taken.entries[next[shard_of(entry.text.hash)]++] = std::move(entry);
  entries.clear();
}

FslIndex::Batch FslIndex::Batch::take() {
  Batch taken;
  take_into(taken);
  return taken;
}

void FslIndex::Batch::take_into(Batch& taken) {
  by_key_.take_into(taken.by_key_);
  by_intent_.take_into(taken.by_intent_);
  by_trace_.take_into(taken.by_trace_);
  taken.by_schema_version_.assign(std::make_move_iterator(by_schema_version_.begin()),
                                  std::make_move_iterator(by_schema_version_.end()));
  by_schema_version_.clear();
  taken.taken_ = true;
}

void FslIndex::Batch::reserve(std::size_t rows) {
  by_key_.entries.reserve(by_key_.entries.size() + rows);
  by_intent_.entries.reserve(by_intent_.entries.size() + rows);
  by_schema_version_.reserve(by_schema_version_.size() + rows);
}

void FslIndex::Batch::clear() {
  for (Texts* texts : {&by_key_, &by_intent_, &by_trace_}) {
    texts->entries.clear();
    texts->starts = {};
  }
  by_schema_version_.clear();
  taken_ = false;
}

FslIndex::FslIndex()
    : by_key_(std::make_unique<TextLists>()),
      by_intent_(std::make_unique<TextLists>()),
      by_trace_(std::make_unique<TextLists>()) {}
FslIndex::~FslIndex() = default;
FslIndex::FslIndex(FslIndex&&) noexcept = default;
FslIndex& FslIndex::operator=(FslIndex&&) noexcept = default;

void FslIndex::insert(const SharedRow& row) {
  const Filing filing = filing_of(*row);
  const HashedText key = hashed(filing.key);
  by_key_->append(shard_of(key.hash), key, row);
  const HashedText intent_id = hashed(filing.intent_id);
  by_intent_->append(shard_of(intent_id.hash), intent_id, row);
  if (filing.trace_id) {
    const HashedText trace_id = hashed(filing.trace_id->get_string());
    by_trace_->append(shard_of(trace_id.hash), trace_id, row);
  }
  schema_version_list(by_schema_version_, filing.schema, filing.version).push_back(row);
}

bool FslIndex::remove_last(const SharedRow& row) {
  const Filing filing = filing_of(*row);
  // A row filed is the last of its key's list; a row that is not was never filed.
  const std::span<const SharedRow> of_key = by_key_->find(filing.key);
  if (of_key.empty() || of_key.back() != row) return false;
  SchemaVersionRows& of_schema = schema_version_list(by_schema_version_, filing.schema, filing.version);
  if (of_schema.empty() || of_schema.back() != row) {
    throw InternalFault("a row taken back is the last one filed under its schema");
  }
  of_schema.pop_back();
  if (filing.trace_id) by_trace_->remove_last(filing.trace_id->get_string(), row);
  by_intent_->remove_last(filing.intent_id, row);
  by_key_->remove_last(filing.key, row);
  return true;
}

// Each shard is filled by one part, from the first batch to the last, so every list
// comes out in ledger order. Rows move out of the batches: the shared rows' counts are
// not touched, so parts never write to the same count, and each part writes only to its
// shard's run of a batch's entries.
void FslIndex::insert_batches_part(std::span<Batch> batches, std::size_t part, double growth) {
  for (const Batch& batch : batches) {
    if (!batch.taken_) throw InternalFault("a batch is taken before it is filed");
  }
  // What the batches added, `growth` times more, is likely still to come: the tables are
  // made that large at once, rather than grown step by step, each step copying what the
  // one before held into memory that must be faulted in anew. Texts that the batches
  // filed again add nothing, so a ledger of few texts keeps small tables.
  const auto likely = [growth](std::size_t before, std::size_t after) {
    return after + static_cast<std::size_t>(static_cast<double>(after - before) * growth);
  };
  if (part < kShards) {
    const auto file = [&](TextLists& lists, Batch::Texts Batch::*kind) {
      const std::size_t before = lists.texts(part);
      for (Batch& batch : batches) {
        Batch::Texts& texts = batch.*kind;
        // The slot of a row a few rows on is readied while this row is filed.
        constexpr std::size_t kAhead = 8;
        Batch::Entry* const begin = texts.entries.data();
        Batch::Entry* const end = begin + texts.starts[part + 1];
        for (Batch::Entry* entry = begin + texts.starts[part]; entry != end; ++entry) {
          if (static_cast<std::size_t>(end - entry) > kAhead) lists.prefetch(part, entry[kAhead].text.hash);
          lists.append(part, entry->text, std::move(entry->row));
        }
      }
      if (growth > 0) lists.sample(part, lists.texts(part) - before, growth);
    };
    file(*by_key_, &Batch::by_key_);
    file(*by_intent_, &Batch::by_intent_);
    file(*by_trace_, &Batch::by_trace_);
    return;
  }
  // Rows of one schema and version mostly come in runs: the list of the row before is
  // tried first.
  SchemaVersionRows* list = nullptr;
  std::string_view list_schema;
  std::uint64_t list_version = 0;
  std::vector<std::pair<SchemaVersionRows*, std::size_t>> grown;  // the lists filed, their rows before
  for (Batch& batch : batches) {
    for (Batch::SchemaEntry& entry : batch.by_schema_version_) {
      if (list == nullptr || entry.version != list_version || entry.schema != list_schema) {
        list = &schema_version_list(by_schema_version_, entry.schema, entry.version);
        list_schema = entry.schema;
        list_version = entry.version;
        if (growth > 0 && std::none_of(grown.begin(), grown.end(), [&](const auto& g) { return g.first == list; })) {
          grown.emplace_back(list, list->size());
        }
      }
      list->push_back(std::move(entry.row));
    }
    batch.by_schema_version_.clear();  // its room stays for a batch taken into it
  }
  // A list's room that is never filled is never faulted in (it is mapped memory), so a
  // quarter more is asked for, that a list seldom grows again.
  for (const auto& [rows, before] : grown) {
    if (rows->size() - before < kSampled) continue;
    const std::size_t wanted = likely(before, rows->size());
    if (wanted > rows->capacity()) rows->reserve(wanted + wanted / 4);
  }
}

void FslIndex::take_batches(std::span<Batch> batches) {
  for (Batch& batch : batches) {
    if (!batch.taken_) batch = batch.take();
  }
}

void FslIndex::take_batches(std::span<Batch> batches, Batch& room) {
  for (Batch& batch : batches) {
    if (batch.taken_) continue;
    batch.take_into(room);
    std::swap(batch, room);
  }
}

void FslIndex::insert_batches(std::span<Batch> batches, unsigned threads, double growth) {
  take_batches(batches);
  const std::size_t workers = std::min<std::size_t>(load_threads(threads), kBatchParts);
  run_side_by_side(workers, [&](std::size_t w) {
    for (std::size_t part = w; part < kBatchParts; part += workers) insert_batches_part(batches, part, growth);
  });
  for (Batch& batch : batches) batch.clear();
}

std::span<const SharedRow> FslIndex::rows_for_key(std::string_view key) const { return by_key_->find(key); }

std::span<const SharedRow> FslIndex::rows_for_intent(std::string_view intent_id) const {
  return by_intent_->find(intent_id);
}

std::span<const SharedRow> FslIndex::rows_for_trace(std::string_view trace_id) const {
  return by_trace_->find(trace_id);
}

std::span<const SharedRow> FslIndex::rows_of_schema_version(std::string_view schema,
                                                            std::uint64_t version) const {
  SchemaVersionKey key(schema, version);
  auto found = by_schema_version_.find(key.view());
  if (found == by_schema_version_.end()) return {};
  return found->second;
}

std::span<const std::uint64_t> known_schema_versions(std::string_view schema) {
  std::size_t count = 1;
  if (schema == "entity-claim") {
    count = 6;
  } else if (schema == "project-suggestion") {
    count = 4;
  } else if (schema == "project-marker" || schema == "subject-article" ||
             schema == "realm-membership" || schema == "artifact-envelope" ||
             schema == "project-term-verdict") {
    count = 2;
  }
  return std::span<const std::uint64_t>(kVersions.data(), count);
}

bool row_of_known_version(RowView row, std::string_view schema) {
  if (row_schema(row) != schema) return false;
  const std::span<const std::uint64_t> versions = known_schema_versions(schema);
  return std::find(versions.begin(), versions.end(), row_version(row)) != versions.end();
}

std::vector<SharedRow> rows_of_schema(const FslIndex& index, std::string_view schema) {
  auto versions = known_schema_versions(schema);
  if (versions.size() == 1) {
    auto rows = index.rows_of_schema_version(schema, versions.front());
    return std::vector<SharedRow>(rows.begin(), rows.end());
  }
  // Each version's list is already in ledger order: merge them by `_seq` instead of
  // sorting the concatenation.
  std::vector<std::span<const SharedRow>> lists;
  std::size_t total = 0;
  for (std::uint64_t version : versions) {
    auto rows = index.rows_of_schema_version(schema, version);
    if (!rows.empty()) {
      lists.push_back(rows);
      total += rows.size();
    }
  }
  std::vector<SharedRow> result;
  result.reserve(total);
  if (lists.size() == 1) {
    result.assign(lists.front().begin(), lists.front().end());
    return result;
  }
  std::vector<std::size_t> heads(lists.size(), 0);
  while (result.size() < total) {
    std::size_t best = lists.size();
    std::uint64_t best_seq = 0;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (heads[i] == lists[i].size()) continue;
      std::uint64_t seq = row_seq(*lists[i][heads[i]]);
      if (best == lists.size() || seq < best_seq) {
        best = i;
        best_seq = seq;
      }
    }
    result.push_back(lists[best][heads[best]++]);
  }
  return result;
}

std::vector<SharedRow> latest_row_per_key(std::span<const SharedRow> rows) {
  std::vector<SharedRow> result;
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(rows.size());
  for (const SharedRow& row : rows) {
    auto [slot, inserted] = position.try_emplace(row_key(*row), result.size());
    if (inserted) {
      result.push_back(row);
    } else {
      result[slot->second] = row;
    }
  }
  return result;
}

std::vector<SharedRow> current_rows_of_schema(const FslIndex& index, std::string_view schema) {
  auto versions = known_schema_versions(schema);
  if (versions.size() == 1) {
    return latest_row_per_key(index.rows_of_schema_version(schema, versions.front()));
  }
  return latest_row_per_key(rows_of_schema(index, schema));
}

std::uint64_t max_seq_of_schema(const FslIndex& index, std::string_view schema) {
  std::uint64_t max = 0;
  for (std::uint64_t version : known_schema_versions(schema)) {
    // Each version's list is in ledger order: its last row has its largest `_seq`.
    auto rows = index.rows_of_schema_version(schema, version);
    if (!rows.empty()) max = std::max(max, row_seq(*rows.back()));
  }
  return max;
}

std::optional<std::uint64_t> last_row_seq(std::span<const SharedRow> rows) {
  if (rows.empty()) return std::nullopt;
  return row_seq(*rows.back());
}

SharedRow latest_row_by_key(const FslIndex& index, std::string_view key) {
  auto rows = index.rows_for_key(key);
  return rows.empty() ? nullptr : rows.back();
}

void sort_rows_by_seq(std::vector<SharedRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const SharedRow& a, const SharedRow& b) {
    return row_seq(*a) < row_seq(*b);
  });
}

FslIndex index_rows_side_by_side(std::span<const SharedRow> rows) {
  // Fewer rows than this on a range cost more to hand to a thread than to file here.
  constexpr std::size_t kShortestRange = 256;
  const std::size_t ranges =
      rows.empty() ? 0 : std::clamp<std::size_t>(load_threads(0), 1, std::max<std::size_t>(1, rows.size() / kShortestRange));
  std::vector<FslIndex::Batch> batches(ranges);
  run_side_by_side(ranges, [&](std::size_t range) {
    const std::size_t end = rows.size() * (range + 1) / ranges;
    for (std::size_t i = rows.size() * range / ranges; i < end; ++i) batches[range].insert(rows[i]);
  });
  FslIndex index;
  index.insert_batches(batches);
  return index;
}

}  // namespace ovik_kl::core::fsl
