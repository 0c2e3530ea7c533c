#pragma once
// A list of records held as immutable chunks that several lists may share: a served view
// after new rows takes the chunks of the view before it that the rows did not touch
// instead of making every record again. A chunk never changes once a second list holds
// it, so what one caller holds stays as it was whatever later views do.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace ovik_kl::d2 {

template <class Record>
class SharedRecords {
 public:
  using Chunk = std::vector<Record>;
  using value_type = Record;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Record;
    using difference_type = std::ptrdiff_t;
    using pointer = const Record*;
    using reference = const Record&;

    const_iterator() = default;
    reference operator*() const { return (*(*chunks_)[chunk_])[place_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      // No chunk is empty, so the next place is in this chunk or starts the next one.
      if (++place_ == (*chunks_)[chunk_]->size()) {
        ++chunk_;
        place_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return chunk_ == other.chunk_ && place_ == other.place_; }

   private:
    friend class SharedRecords;
    const_iterator(const std::vector<std::shared_ptr<const Chunk>>* chunks, std::size_t chunk)
        : chunks_(chunks), chunk_(chunk) {}
    const std::vector<std::shared_ptr<const Chunk>>* chunks_ = nullptr;
    std::size_t chunk_ = 0;
    std::size_t place_ = 0;
  };

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return const_iterator(&chunks_, 0); }
  const_iterator end() const { return const_iterator(&chunks_, chunks_.size()); }

  const Record& operator[](std::size_t place) const {
    // The last chunk whose first place is at most `place`.
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), place);
    const auto chunk = static_cast<std::size_t>(after - starts_.begin()) - 1;
    return (*chunks_[chunk])[place - starts_[chunk]];
  }
  const Record& front() const { return chunks_.front()->front(); }
  const Record& back() const { return chunks_.back()->back(); }

  /// Adds the chunk's records after the present ones, sharing the chunk.
  void append(std::shared_ptr<const Chunk> chunk) {
    if (!chunk || chunk->empty()) return;
    starts_.push_back(size_);
    size_ += chunk->size();
    chunks_.push_back(std::move(chunk));
    tail_made_here_ = false;
  }

  /// Adds one record: to the last chunk when this list made it and no other list shares
  /// it, else in a new chunk.
  void push_back(Record record) {
    if (tail_made_here_ && chunks_.back().use_count() == 1) {
      // Made below as a mutable vector and held by this list alone: nobody else reads it.
      const_cast<Chunk&>(*chunks_.back()).push_back(std::move(record));
      ++size_;
      return;
    }
    auto chunk = std::make_shared<Chunk>();
    chunk->push_back(std::move(record));
    append(std::move(chunk));
    tail_made_here_ = true;
  }

  void clear() {
    chunks_.clear();
    starts_.clear();
    size_ = 0;
    tail_made_here_ = false;
  }

  /// The chunks in order, each non-empty.
  const std::vector<std::shared_ptr<const Chunk>>& chunks() const { return chunks_; }

  bool operator==(const SharedRecords& other) const
    requires std::equality_comparable<Record>
  {
    return size_ == other.size_ && std::equal(begin(), end(), other.begin());
  }

 private:
  std::vector<std::shared_ptr<const Chunk>> chunks_;
  std::vector<std::size_t> starts_;  // the place of each chunk's first record
  std::size_t size_ = 0;
  bool tail_made_here_ = false;
};

}  // namespace ovik_kl::d2
