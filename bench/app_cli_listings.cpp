// The command-line listings on generated served views.
//
// People: 10k identities with 100k edges, and a quarter of that (2.5k and 25k). The
// listing (relatedness weights, rows with their keys, the Network sort) must grow no
// worse than n log n (10k about 4.7x of 2.5k, or no more than the plain sort below grows
// in the same run once 10k rows outgrow the caches). Beside it: the edge pass alone,
// the listing's own sort step, and a plain std::stable_sort of the same rows on the same
// precomputed keys; the sort step must stay within 2x of the plain sort.
//
// Commitments: the table of 20k rows fitted to 120 columns into an output that drops
// what it gets, beside 5k rows; it must grow linearly (20k about 4x of 5k).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "bench/null_output.hpp"
#include "app/src/bin/zelto/commands/commitments.hpp"
#include "app/src/bin/zelto/commands/people.hpp"
#include "kl/d2/served/served_view.hpp"

namespace {

namespace d2 = ovik_kl::d2;
using zelto::cli::PeopleRow;

using zelto_bench::NullOutput;

constexpr std::array<std::string_view, 12> kListingsFirstNames{"Ann", "bo", "Zoë", "Émile", "carla", "Dee",
                                                               "Őrs", "ann", "Bjørn", "eve", "Ida", "Çelik"};

// Identities as a mailbox's view holds them: most in the Network, one in ten an alias
// adopted by the identity before it, one in twenty an automated service, one in fifty an
// organisation naming the people around it. Counts come from a small range, so many rows
// tie on threads and mails and the sort reaches last seen, weights and labels.
const d2::ServedView& people_view(std::size_t identities) {
  static std::map<std::size_t, d2::ServedView> views;
  auto [found, fresh] = views.try_emplace(identities);
  if (!fresh) return found->second;
  d2::ServedView& view = found->second;
  std::mt19937_64 random(identities);
  view.identities.reserve(identities);
  for (std::size_t i = 0; i < identities; ++i) {
    d2::SurfaceIdentity identity;
    identity.slug = fmt::format("person-{}", i);
    identity.id = "d2:identity:" + identity.slug;
    identity.label = fmt::format("{} {}", kListingsFirstNames[random() % kListingsFirstNames.size()], random() % 500);
    identity.entity_kind = "person";
    if (i % 50 == 7) {
      identity.entity_kind = "org";
      boost::json::array contains;
      for (std::size_t j = i - 7; j < i; ++j) contains.emplace_back(fmt::format("person-{}", j));
      identity.contains = std::move(contains);
    }
    if (i % 10 == 9) identity.adopted_by = fmt::format("person-{}", i - 1);
    identity.automated = i % 20 == 3;
    identity.correspondence.threads = random() % 6;
    identity.correspondence.from = random() % 8;
    identity.correspondence.to = random() % 8;
    identity.correspondence.cc = random() % 4;
    identity.correspondence.last_seen = fmt::format("2025-0{}-1{}T08:00:00.000Z", 1 + random() % 9, random() % 10);
    identity.correspondence.correspondent = i % 7 != 0;
    view.identities.push_back(std::move(identity));
  }
  const std::size_t edges = identities * 10;
  view.edges.reserve(edges);
  std::uniform_real_distribution<double> weight(0.0, 1.0);
  for (std::size_t e = 0; e < edges; ++e) {
    const d2::SurfaceIdentity& from = view.identities[random() % identities];
    const d2::SurfaceIdentity& to = view.identities[random() % identities];
    // Markers name identities by slug or by id; a few weights are NaN.
    d2::SurfaceEdge edge;
    edge.id = fmt::format("d2:edge:{}", e);
    edge.from_marker = e % 3 == 0 ? from.id : from.slug;
    edge.to_marker = e % 4 == 0 ? to.id : to.slug;
    edge.weight = e % 97 == 0 ? std::numeric_limits<double>::quiet_NaN() : weight(random);
    view.edges.push_back(std::move(edge));
  }
  return view;
}

void BM_PeopleListing(benchmark::State& state) {
  const d2::ServedView& view = people_view(static_cast<std::size_t>(state.range(0)));
  std::size_t listed = 0;
  for (auto _ : state) {
    std::vector<PeopleRow> rows = zelto::cli::people_listing(view, false);
    listed = rows.size();
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["rows"] = static_cast<double>(listed);
  state.SetItemsProcessed(static_cast<std::int64_t>(view.identities.size()) * state.iterations());
}
BENCHMARK(BM_PeopleListing)->ArgName("identities")->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond);

// The part of the listing that walks the edges: one lookup per marker and a slot update.
void BM_PeopleRelatednessWeights(benchmark::State& state) {
  const d2::ServedView& view = people_view(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    zelto::cli::RelatednessWeights weights(view);
    benchmark::DoNotOptimize(&weights);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(view.edges.size()) * state.iterations());
}
BENCHMARK(BM_PeopleRelatednessWeights)->ArgName("identities")->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond);

// The listing's rows before the sort: the same rows and keys the listing sorts.
std::vector<PeopleRow> unsorted_network_rows(const d2::ServedView& view) {
  std::vector<PeopleRow> rows = zelto::cli::people_listing(view, false);
  std::shuffle(rows.begin(), rows.end(), std::mt19937_64(rows.size()));
  return rows;
}

void BM_PeopleSortStep(benchmark::State& state) {
  const std::vector<PeopleRow> unsorted = unsorted_network_rows(people_view(static_cast<std::size_t>(state.range(0))));
  std::vector<PeopleRow> rows;
  for (auto _ : state) {
    state.PauseTiming();
    rows = unsorted;
    state.ResumeTiming();
    zelto::cli::sort_network_rows(rows);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(unsorted.size()) * state.iterations());
}
BENCHMARK(BM_PeopleSortStep)->ArgName("identities")->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond);

// The baseline: the same rows, std::stable_sort with a lexicographic comparison of the
// same precomputed keys, written out as a tuple.
void BM_PeoplePlainStableSort(benchmark::State& state) {
  const std::vector<PeopleRow> unsorted = unsorted_network_rows(people_view(static_cast<std::size_t>(state.range(0))));
  std::vector<PeopleRow> rows;
  const auto plain_less = [](const PeopleRow& a, const PeopleRow& b) {
    return std::tie(b.threads, b.from_to, b.last_seen, b.weight_key, a.lower_label, a.label) <
           std::tie(a.threads, a.from_to, a.last_seen, a.weight_key, b.lower_label, b.label);
  };
  for (auto _ : state) {
    state.PauseTiming();
    rows = unsorted;
    state.ResumeTiming();
    std::stable_sort(rows.begin(), rows.end(), plain_less);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(unsorted.size()) * state.iterations());
}
BENCHMARK(BM_PeoplePlainStableSort)->ArgName("identities")->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond);

// Commitments of every direction, state and kind, with titles of 20 to 90 characters
// (some beyond ASCII), due dates or phrases and message classes.
const d2::ServedView& commitments_view(std::size_t count) {
  static std::map<std::size_t, d2::ServedView> views;
  auto [found, fresh] = views.try_emplace(count);
  if (!fresh) return found->second;
  d2::ServedView& view = found->second;
  std::mt19937_64 random(count);
  d2::SurfaceIdentity owner;
  owner.id = "d2:identity:me";
  owner.slug = "me";
  owner.label = "Me";
  owner.user = true;
  view.identities.push_back(owner);
  constexpr std::array<std::string_view, 4> kDirections{"mine", "theirs", "other", "other"};
  constexpr std::array<std::string_view, 6> kClasses{"personal", "known", "my-organization", "recruiting", "spam",
                                                     "newsletter"};
  const std::string words = "Zoë sends the signed quay plan and the crane schedule for the north basin before Friday";
  view.commitments.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    d2::Commitment commitment;
    commitment.id = fmt::format("d2:commitment:{}", i);
    commitment.direction = kDirections[random() % kDirections.size()];
    commitment.committer = {fmt::format("person-{}", i % 400), fmt::format("{} {}", kListingsFirstNames[i % 12], i % 400)};
    commitment.to = random() % 3 == 0 ? d2::CommitmentParty{"me", "Me"}
                                      : d2::CommitmentParty{fmt::format("person-{}", (i + 7) % 400),
                                                            fmt::format("Bo {}", (i + 7) % 400)};
    if (random() % 2 == 0) commitment.requester = d2::CommitmentParty{"me", "Me"};
    commitment.title = words.substr(0, 20 + random() % 70);
    commitment.state = static_cast<d2::CommitmentState>(random() % 4);
    if (commitment.state == d2::CommitmentState::proposed) {
      commitment.proposal_kind = static_cast<d2::ProposalKind>(random() % 3);
    }
    if (random() % 3 == 0) commitment.due_date = fmt::format("2026-0{}-1{}", 1 + random() % 9, random() % 10);
    if (random() % 3 == 1) commitment.raw_temporal = "by the end of next week";
    if (random() % 4 != 0) commitment.correspondence = std::string(kClasses[random() % kClasses.size()]);
    view.commitments.push_back(std::move(commitment));
  }
  return view;
}

void BM_CommitmentsTable(benchmark::State& state) {
  const d2::ServedView& view = commitments_view(static_cast<std::size_t>(state.range(0)));
  std::size_t printed = 0;
  for (auto _ : state) {
    NullOutput output;
    zelto::cli::print_commitments(output, view, false, false, 120);
    printed = output.bytes();
    benchmark::DoNotOptimize(printed);
  }
  state.counters["text_bytes"] = static_cast<double>(printed);
  state.SetItemsProcessed(static_cast<std::int64_t>(view.commitments.size()) * state.iterations());
}
BENCHMARK(BM_CommitmentsTable)->ArgName("rows")->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
