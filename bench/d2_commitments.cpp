// The commitment fold (`assemble_commitments`) in memory over 5k, 10k and 20k
// commitment claims with a quarter as many owner act rows. Every person has a merge class
// of three slugs (the master and two older slugs merged into it); claims name their
// parties by any slug of the class, and a third of the act rows are keyed by the id a
// commitment had before the merges, so each group looks its acts up under every alias id.
// Half the claims are "commits-to", half "due" with a raw date; a fifth of the groups name
// the counterparty by text, which the fold matches against the known identities' names.
// The fold must stay linear in claims for fixed class sizes: 20k within 2.2x of 10k.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "kl/d2/commitments/commitment_ids.hpp"
#include "kl/d2/commitments/commitments.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace json = boost::json;

constexpr std::size_t kPeople = 1000;
constexpr const char* kClassSuffixes[] = {"", "-old", "-older"};

std::string person_slug(std::size_t person, std::size_t alias) {
  return fmt::format("person-{}{}", person, kClassSuffixes[alias % 3]);
}

struct CommitmentWorld {
  std::vector<json::object> claims;
  std::vector<json::object> closures;
  std::vector<json::object> acceptances;
  std::vector<json::object> declines;
  std::vector<json::object> due_dates;
  std::vector<d2::KnownIdentity> identities;
  std::vector<std::string> owners{"person-0"};
};

/// Claims in pairs (one "commits-to", one "due", the same obligation), so `claims`
/// claims make claims / 2 commitments.
CommitmentWorld commitment_world(std::size_t claims) {
  CommitmentWorld world;
  for (std::size_t person = 0; person < kPeople; ++person) {
    d2::KnownIdentity identity;
    identity.slug = person_slug(person, 0);
    identity.label = fmt::format("Given{} Family{}", person, person);
    identity.aliases = {person_slug(person, 1), person_slug(person, 2)};
    identity.entity_kind = "person";
    world.identities.push_back(std::move(identity));
  }
  std::size_t seq = 1;
  for (std::size_t n = 0; n < claims / 2; ++n) {
    const std::size_t committer = n % kPeople;
    const std::size_t counterparty = (n * 7 + 3) % kPeople;
    const std::string value = fmt::format("send the quarterly numbers, part {}", n);
    const bool by_text = n % 5 == 0;
    for (int kind = 0; kind < 2; ++kind) {
      json::object claim;
      claim["_key"] = fmt::format("d2:claim:{}:{}", n, kind);
      claim["subject_slug"] = person_slug(committer, n + kind);
      claim["predicate_kind"] = kind == 0 ? "commits-to" : "due";
      claim["value"] = value;
      json::object attributes;
      if (by_text) {
        attributes["counterparty_text"] = fmt::format("Given{} Family{}", counterparty, counterparty);
      } else {
        claim["object_slug"] = person_slug(counterparty, n + kind + 1);
      }
      if (kind == 1) attributes["raw_temporal"] = "by Friday";
      claim["attributes"] = std::move(attributes);
      claim["settledness"] = "proposed";
      claim["cited_ref"] = fmt::format("d2:artifact:mail:{}", n);
      claim["cited_quote"] = "I will send the numbers";
      claim["asserted_at"] = "2024-05-01T10:00:00.000Z";
      world.claims.push_back(std::move(claim));
    }
    if (n % 2 != 0) continue;
    // One act for every other commitment; a third keyed by the id before the merges.
    const std::string counterparty_text =
        by_text ? fmt::format("Given{} Family{}", counterparty, counterparty) : person_slug(counterparty, 0);
    const std::string group = n % 3 == 0 ? d2::hashed_commitment_id(person_slug(committer, 1), value,
                                                                     by_text ? counterparty_text
                                                                             : person_slug(counterparty, 2))
                                         : d2::hashed_commitment_id(person_slug(committer, 0), value, counterparty_text);
    json::object act;
    act["group_id"] = group;
    act["_seq"] = seq++;
    switch (n / 2 % 4) {
      case 0:
        act["_key"] = group + ":closure";
        world.closures.push_back(std::move(act));
        break;
      case 1:
        act["_key"] = group + ":acceptance";
        world.acceptances.push_back(std::move(act));
        break;
      case 2:
        act["_key"] = group + ":decline";
        world.declines.push_back(std::move(act));
        break;
      default:
        act["_key"] = group + ":due-date";
        act["due_date"] = "2024-06-07";
        world.due_dates.push_back(std::move(act));
        break;
    }
  }
  return world;
}

std::string master_of(std::string_view slug) {
  for (const char* suffix : {"-older", "-old"}) {
    if (slug.ends_with(suffix)) return std::string(slug.substr(0, slug.size() - std::string_view(suffix).size()));
  }
  return std::string(slug);
}

void BM_AssembleCommitments(benchmark::State& state) {
  const CommitmentWorld world = commitment_world(static_cast<std::size_t>(state.range(0)));
  d2::CommitmentInputs inputs;
  inputs.claims = d2::row_refs(world.claims);
  inputs.closures = d2::row_refs(world.closures);
  inputs.acceptances = d2::row_refs(world.acceptances);
  inputs.declines = d2::row_refs(world.declines);
  inputs.due_dates = d2::row_refs(world.due_dates);
  inputs.known_identities = world.identities;
  inputs.owner_slugs = world.owners;
  inputs.resolve = [](std::string_view slug) { return master_of(slug); };
  inputs.aliases = [](std::string_view slug) {
    const std::string master = master_of(slug);
    return std::vector<std::string>{master, master + "-old", master + "-older"};
  };
  std::size_t made = 0;
  std::size_t settled = 0;
  for (auto _ : state) {
    std::vector<d2::Commitment> commitments = d2::assemble_commitments(inputs);
    made = commitments.size();
    settled = 0;
    for (const d2::Commitment& commitment : commitments) settled += commitment.state != d2::CommitmentState::proposed;
    benchmark::DoNotOptimize(commitments.data());
  }
  if (made != world.claims.size() / 2) state.SkipWithError("every claim pair makes one commitment");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * world.claims.size()));
  state.counters["acts"] = static_cast<double>(world.closures.size() + world.acceptances.size() +
                                               world.declines.size() + world.due_dates.size());
  state.counters["settled"] = static_cast<double>(settled);
}
BENCHMARK(BM_AssembleCommitments)->Arg(5'000)->Arg(10'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace
