// The identity fold over generated person markers with two or three name variants each
// (a full name, an initialled form, sometimes a nickname), a few shared handles and
// organisations. The handle and organisation rules are hash lookups; the person rule
// compares only persons sharing a family name, so the cost per marker stays flat as
// the number of markers grows.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kl/d2/identity/identity_fold.hpp"

namespace {

using ovik_kl::d2::IdentityFoldRecord;

constexpr const char* kGiven[] = {"ann", "bo", "cal", "dee", "eli", "fay", "gus", "hal", "ida", "jo",
                                  "kai", "lia", "max", "nia", "oto", "pia", "quin", "ray", "sal", "tia"};

std::uint64_t next(std::uint64_t& seed) {
  seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  return seed >> 33;
}

std::string capital(std::string word) {
  word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

std::vector<IdentityFoldRecord> generate_markers(std::size_t persons) {
  std::uint64_t seed = 7;
  std::vector<IdentityFoldRecord> records;
  records.reserve(persons + persons / 10);
  // About four persons per family name, so most surnames are shared by a few markers.
  const std::size_t families = persons / 4 + 1;
  for (std::size_t i = 0; i < persons; ++i) {
    std::string family = "fam" + std::to_string(next(seed) % families);
    std::string given = kGiven[next(seed) % std::size(kGiven)];
    std::string second = kGiven[next(seed) % std::size(kGiven)];
    IdentityFoldRecord record;
    record.slug = "p-" + std::to_string(i);
    record.label = capital(given) + " " + capital(family);
    record.entity_kind = "person";
    record.aliases.push_back(capital(given) + " " + std::string(1, static_cast<char>(second[0] - 32)) + ". " +
                             capital(family));
    if (next(seed) % 2 == 0) record.aliases.push_back(capital(given) + " " + capital(second) + " " + capital(family));
    record.handles.push_back(given + "." + family + "@mail" + std::to_string(i % 50) + ".io");
    if (i % 25 == 0 && i > 0) record.handles.push_back(records[i - 1].handles.front());
    record.refs.assign(next(seed) % 4, "d2:artifact:x");
    records.push_back(std::move(record));
  }
  for (std::size_t i = 0; i < persons / 10; ++i) {
    IdentityFoldRecord org;
    org.slug = "o-" + std::to_string(i);
    org.label = "Org" + std::to_string(i / 2) + (i % 2 == 0 ? " Inc" : ".com");
    org.entity_kind = "org";
    records.push_back(std::move(org));
  }
  return records;
}

void BM_FoldIdentities_Persons(benchmark::State& state) {
  const std::vector<IdentityFoldRecord> records = generate_markers(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto results = ovik_kl::d2::fold_identities(records);
    benchmark::DoNotOptimize(results);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}
BENCHMARK(BM_FoldIdentities_Persons)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_SplitPersonName(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = ovik_kl::d2::split_person_name("\xC3\x89lan Q. Dax-Orr Jr.");
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_SplitPersonName);

}  // namespace
