#pragma once
// The live claims' term table kept up across builds of the served view. Each chunk of the
// claims brings its share (the terms its claims file and the projects they are filed
// under); the tally adds the shares of chunks that came and takes off those of chunks
// that went, and weighs again only the terms whose neighbours or projects changed. The
// table is the one a build over every live claim makes.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kl/core/text_map.hpp"
#include "kl/d2/identity/served_lookups.hpp"

namespace ovik_kl::d2 {

/// One normalised term of a chunk: how many of the chunk's claims file it, and under each
/// live project how many of those claims' links name the project.
struct TermShare {
  std::string term;
  /// `core::TextHash` of the term, worked out where the share is made (side by side):
  /// the tally files the share in the shard it picks without hashing the term again.
  std::size_t hash = 0;
  std::uint32_t claims = 0;
  std::vector<std::pair<std::string, std::uint32_t>> projects;
};

using TermShares = std::vector<TermShare>;

/// Adds `delta` to the project's count among `projects`, putting it in at the end when
/// absent and taking it out when its count comes to 0.
void add_project_count(std::vector<std::pair<std::string, std::uint32_t>>& projects, std::string_view project,
                       std::int64_t delta);

/// Calls `each` with every word of a normalised term, as the term table files it: the
/// texts between single spaces, empty ones included.
template <class Each>
void for_each_term_word(std::string_view term, Each&& each) {
  std::string_view rest = term;
  while (true) {
    const std::size_t space = rest.find(' ');
    each(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
}

/// Not thread-safe: its owner serialises the builds.
class ClaimTermTally {
 public:
  /// Takes off the shares that went and adds those that came (each the share of one
  /// chunk, the same share that came before when it goes), then brings the table up to
  /// date. Shares that stay are not handed in.
  void update(std::span<const TermShares* const> went, std::span<const TermShares* const> came, unsigned threads);

  /// The table of every share added and not taken off since.
  const std::shared_ptr<const TermTable>& table() const { return table_view_; }
  /// The terms whose weight the last update changed, or that it left unfiled: a record
  /// weighed before it and naming none of them still holds the table's weights.
  const TextSet& reweighed() const { return reweighed_; }

 private:
  struct Tally {
    std::uint32_t claims = 0;
    std::vector<std::pair<std::string, std::uint32_t>> projects;  // each with a count above 0
  };
  static constexpr std::size_t kShards = 16;

  std::vector<core::TextMap<Tally>> shards_ = std::vector<core::TextMap<Tally>>(kShards);
  std::shared_ptr<TermTable> table_ = std::make_shared<TermTable>();
  std::shared_ptr<const TermTable> table_view_ = table_;
  TextSet reweighed_;
};

}  // namespace ovik_kl::d2
