// The read driver over a real engine with fake read services: which prospects it reads
// and in what order, what it hands the stages and the identity pass, and how a failed
// step ends the read.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kl/core/gate.hpp"
#include "kl/d2/read/read_driver.hpp"
#include "kl/engine/tests/support/follow_up_engine.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::run_to_end;

// What the fakes are told to do and what they saw, in the order it happened.
struct Script {
  // Handed out as it stands by the fake prepare step, so a case sets the prospects and mails here
  // before the read begins.
  ReadPreparation mail;
  // Keys of the mails still to be read. A key left out counts as read already, and an empty set
  // means there is nothing to read.
  std::set<std::string> unread;
  /// Artifact key to the canonical addresses of its mail.
  std::map<std::string, std::vector<std::string>> addresses;
  // The fake fold returns a copy of this, so the index put here is the one that the driver works
  // from.
  ReadStart fold;
  std::optional<std::string> role_repair_rejects;
  bool role_repair_stops_engine = false;
  /// (stage, batch) whose build abstains: no call, the prospect's abstained flag set.
  std::set<std::pair<std::string, std::size_t>> abstains;
  /// (stage, batch) whose call fails after all its attempts.
  std::set<std::pair<std::string, std::size_t>> call_fails;
  /// (stage, batch) whose build fails with this text.
  std::map<std::pair<std::string, std::size_t>, std::string> build_errors;
  /// (stage, batch) whose apply leaves this rejection in the error slot and fails.
  std::map<std::pair<std::string, std::size_t>, std::string> apply_rejects;

  // One list shared by all the fakes, so the order of steps across different services can be
  // compared.
  std::vector<std::string> events;
  std::vector<std::uint64_t> progress;
};

// Looks up one fixed name to show that the driver passes a working lookup built from the folded
// index, and records the slug it gets or "none".
boost::asio::awaitable<ReadResult<void>> fake_role_repair(std::shared_ptr<Script> script,
                                                          std::shared_ptr<engine::Engine> engine,
                                                          RoleRepairLookup lookup) {
  std::optional<std::pair<std::string, std::string>> ann = lookup("Ann Lee");
  script->events.push_back(fmt::format("role repair ann={}", ann ? ann->second : "none"));
  // Stops the engine and then still reports success, so the read has to end because the driver
  // notices the stop and not because this step failed.
  if (script->role_repair_stops_engine) co_await engine->stop();
  if (script->role_repair_rejects) co_return std::unexpected(core::GateError::rejected(*script->role_repair_rejects));
  co_return ReadResult<void>{};
}

// A failed call is returned as a text inside the outcome, so the apply step can still be handed
// it. The stage and batch are taken by value because this is a coroutine.
boost::asio::awaitable<CallOutcome> fake_call(std::shared_ptr<Script> script, std::string stage, std::size_t batch) {
  if (script->call_fails.contains({stage, batch})) co_return std::unexpected(std::string("model call failed"));
  co_return CallOutcome{std::any(batch)};
}

// Builds one stage out of three closures that share the script and the stage name. Build and apply
// write events and the call does not, so the event list shows no calls.
StageFactory fake_stage(const std::shared_ptr<Script>& script, std::string name) {
  StageFactory factory;
  factory.build = [script, name](std::shared_ptr<ProspectRead> prospect) -> PipelineStage::Build {
    return [script, name, prospect](core::KlRuntime&,
                                    std::size_t batch) -> std::expected<std::optional<PipelineInput>, std::string> {
      // Uses at(), which throws for a batch number outside the prospect's list instead of reading
      // past its end.
      const ReadBatch& read_batch = prospect->batches.at(batch);
      // Records the known markers and the owner as they are at build time, which lets a case check
      // what the driver filled in before the stage began.
      script->events.push_back(fmt::format("build {} {} known=[{}] owner={}", name, batch,
                                           fmt::join(read_batch.known.texts(), ","),
                                           prospect->owner ? prospect->owner->slug : "none"));
      // Checked before the abstention, so a batch listed in both fails.
      if (auto error = script->build_errors.find({name, batch}); error != script->build_errors.end())
        return std::unexpected(error->second);
      if (script->abstains.contains({name, batch})) {
        // The state is shared, so its lock is held while the flag is set and let go when the block
        // ends.
        auto held = prospect->read->state.lock();
        prospect->read->state.abstained = true;
        return std::optional<PipelineInput>{};
      }
      // The input is just the batch number; the fake call does not read it.
      return std::optional<PipelineInput>{std::any(batch)};
    };
  };
  factory.call = [script, name](std::shared_ptr<ProspectRead>) -> PipelineStage::Call {
    return [script, name](const PipelineInput&, std::size_t batch) { return fake_call(script, name, batch); };
  };
  factory.apply = [script, name](std::shared_ptr<ProspectRead> prospect) -> PipelineStage::Apply {
    return [script, name, prospect](core::KlRuntime&, std::size_t batch, std::optional<PipelineInput>,
                                    std::optional<CallOutcome> outcome) -> std::expected<void, std::string> {
      // Three states are told apart: no outcome at all, an answer, and a call that was made and
      // failed.
      const char* seen = !outcome ? "none" : outcome->has_value() ? "answer" : "failed";
      script->events.push_back(fmt::format("apply {} {} {}", name, batch, seen));
      // The pipeline's message differs from the slot's detail, so which one wins shows.
      if (auto reject = script->apply_rejects.find({name, batch}); reject != script->apply_rejects.end()) {
        // The slot has to be filled before the error is returned, because the driver looks there
        // once the pipeline has failed.
        set_stage_outcome(prospect->read->error_slot, core::GateError::rejected(reject->second));
        return std::unexpected(fmt::format("the {} apply failed", name));
      }
      return {};
    };
  };
  return factory;
}

// Fills the driver's table of services with fakes. Each closure that needs the script holds a
// shared pointer to it, so the script lives as long as the table does.
std::shared_ptr<const ReadOperations> fake_operations(const std::shared_ptr<Script>& script) {
  auto ops = std::make_shared<ReadOperations>();
  ops->read_prepare_mail = [script](engine::EngineLock&, const ai::WorkerConfig&) -> ReadResult<ReadPreparation> {
    script->events.push_back("prepare");
    return script->mail;
  };
  ops->engine_locked_identity_fold = [script](engine::EngineLock&, const ai::WorkerConfig&,
                                              const std::vector<ProspectRecord>&,
                                              const std::vector<ArtifactRecord>&) -> ReadResult<ReadStart> {
    script->events.push_back("fold");
    return script->fold;
  };
  ops->role_repair = [script](std::shared_ptr<engine::EngineLock> engine, ai::WorkerConfig, const ReadStart&,
                              RoleRepairLookup lookup) {
    // The driver hands over the engine as its lock interface, but the fake needs the engine itself
    // to stop it. The unchecked cast holds because run_read passes a real engine.
    return fake_role_repair(script, std::static_pointer_cast<engine::Engine>(std::move(engine)), std::move(lookup));
  };
  ops->read_address_rows = [](engine::EngineLock&) { return AddressesByArtifact{}; };
  ops->known_projects = [](engine::EngineLock&, const ReadStart&) { return std::vector<KnownProject>{}; };
  // Goes through the artifacts it is given and keeps those listed as unread, so its answer follows
  // their order.
  ops->pending_read_mails = [script](engine::EngineLock&, const std::vector<ArtifactRecord>& artifacts) {
    core::OrderedTextSet pending;
    for (const ArtifactRecord& artifact : artifacts)
      if (script->unread.contains(artifact.key)) pending.insert(artifact.key);
    return pending;
  };
  // One batch per mail, so the order of the mails is the order of the batches.
  ops->read_batches = [script](engine::EngineLock&, const std::vector<std::reference_wrapper<const ArtifactRecord>>& mails) {
    std::vector<ReadBatch> batches;
    std::vector<std::string> keys;
    for (const ArtifactRecord& mail : mails) {
      keys.push_back(mail.key);
      ReadBatch& batch = batches.emplace_back();
      batch.refs.push_back(mail.key);
      // The map's index operator adds an empty list for a mail without an entry, so such a mail
      // simply gets no addresses.
      for (const std::string& address : script->addresses[mail.key]) batch.addresses.insert(address);
    }
    // Written even when no mails are passed, so a prospect that was skipped can be told from one
    // that was batched empty.
    script->events.push_back(fmt::format("batches {}", fmt::join(keys, " ")));
    return batches;
  };
  ops->engine_locked_header_marker = [](engine::EngineLock&, ReadContext&, std::vector<ReadBatch>&,
                                        const ai::WorkerConfig&) { return ReadResult<void>{}; };
  ops->identity_stage = fake_stage(script, "identity");
  ops->claims_stage = fake_stage(script, "claims");
  ops->joins_stage = fake_stage(script, "joins");
  // Records both the intent and the subject, because the cases check that the clearing is tied to
  // the right prospect.
  ops->engine_locked_identity_key = [script](engine::EngineLock&, const ProspectRecord&, std::string_view intent_id,
                                             std::string_view subject) {
    script->events.push_back(fmt::format("clear {} {}", intent_id, subject));
    return ReadResult<void>{};
  };
  ops->engine_locked_mint_markers = [script](engine::EngineLock&, const ai::WorkerConfig&,
                                             ReadContext& read) -> std::expected<IdentityFinish, ReadError> {
    // The alias map is read under the state's lock, as the stages share the same read context.
    auto held = read.state.lock();
    std::vector<std::string> org_map;
    for (const auto& [alias, slug] : read.org_alias_map.entries()) org_map.push_back(alias + "->" + slug);
    script->events.push_back(fmt::format("mint orgs {}", fmt::join(org_map, " ")));
    IdentityFinish finish;
    // A fixed slug that the identity pass prints again, which shows that the mint's result was
    // carried through to it.
    finish.marker_slugs = {"minted"};
    return finish;
  };
  ops->read_identity_pass = [script](engine::EngineLock&, const ai::WorkerConfig&,
                                     const ReadDriverOutcome& outcome) -> ReadResult<ReadOutcome> {
    // Asks refs_to_stamp for the mails to mark as read, so the cases check that function together
    // with the driver's outcome.
    script->events.push_back(fmt::format("identity pass stamps [{}] minted={}", fmt::join(refs_to_stamp(outcome), " "),
                                         fmt::join(outcome.minted.marker_slugs, ",")));
    auto held = outcome.read->state.lock();
    // Passes on the failed calls that the driver counted in the shared state, so a case can read
    // the number from the final answer.
    return ReadOutcome{.backfill_requests = {}, .failed_calls = outcome.read->state.failed_calls, .standing_abstentions = 0};
  };
  return ops;
}

// Aliases are stored with empty evidence, since these cases look at the alias texts and not at
// their sources.
MarkerRecord marker(std::string slug, EntityKind kind, std::string label, std::vector<std::string> handles,
                    std::vector<std::string> aliases = {}) {
  MarkerRecord record;
  record.slug = std::move(slug);
  record.entity_kind = kind;
  record.label = std::move(label);
  for (const std::string& handle : handles) record.handles.insert(handle);
  for (const std::string& alias : aliases) record.aliases.put(alias, MarkerAliasEvidence{});
  return record;
}

// Two prospects: acme (the owner ann@acme.com among its handles) with mails a1, a2, and
// brindle with mail b1. Markers: ann (person), brindle (org, an alias record under its
// folded slug "brindle-co") and bo (person).
std::shared_ptr<Script> two_prospects() {
  auto script = std::make_shared<Script>();
  script->mail.prospects = {
      ProspectRecord{.key = "prospect:acme", .name = "Acme", .org = "", .role = "", .status = "", .handles = {"ann@acme.com"}},
      ProspectRecord{.key = "prospect:brindle", .name = "Brindle", .org = "", .role = "", .status = "", .handles = {}},
  };
  // The mails are listed out of key order, a2 before a1 with b1 between them, so a sorted result
  // has to come from the driver.
  script->mail.artifacts = {
      {.key = "a2", .prospect_ref = "prospect:acme", .raw_content = "second"},
      {.key = "b1", .prospect_ref = "prospect:brindle", .raw_content = "third"},
      {.key = "a1", .prospect_ref = "prospect:acme", .raw_content = "first"},
  };
  // Each address leads to a marker by its handle: a1 reaches ann and bo, a2 reaches bo, and b1
  // reaches none.
  script->addresses = {{"a1", {"ann@acme.com", "bo@brindle.com"}}, {"a2", {"bo@brindle.com"}}, {"b1", {}}};
  // brindle-co folds into brindle, so its alias labels name brindle; nobody folds into
  // a marker the index does not hold, so its alias names nothing.
  MarkerIndex& index = script->fold.index;
  // Ann's handle is also acme's handle, which is how ann becomes the owner for acme's batches.
  // Brindle has no handles and so gives no such link.
  index.markers.put("ann", marker("ann", EntityKind::person, "Ann Lee", {"ann@acme.com"}));
  index.markers.put("bo", marker("bo", EntityKind::person, "Bo Orr", {"bo@brindle.com"}, {"Bobby"}));
  index.markers.put("brindle", marker("brindle", EntityKind::org, "Brindle", {}, {"old alias"}));
  index.markers.put("brindle-co", marker("brindle-co", EntityKind::org, "Brindle Co", {}, {"Brindle Corp", "BRC"}));
  index.markers.put("nobody", marker("nobody", EntityKind::org, "Nobody", {}, {"Nobody Inc"}));
  index.merges.put("brindle-co", "brindle");
  // The target "ghost" is not in the index, so following this merge ends nowhere.
  index.merges.put("nobody", "ghost");
  return script;
}

// Copies of what the run left behind, so the checks do not need the engine, which is gone once
// run_read returns.
struct ReadRun {
  std::expected<ReadOutcome, std::string> result;
  std::vector<std::string> events;
  std::vector<std::uint64_t> progress;
};

// Opens a new engine for each run. The events gather in the script, so a case needs a new script
// for each run as well.
ReadRun run_read(const std::shared_ptr<Script>& script) {
  testing::FollowUpEngine engine;
  StartReadOperation start = start_read_operation(fake_operations(script));
  // Keeps each number reported, so a case can check how often progress was told as well as the
  // value.
  ReadProgress progress = [script](std::uint64_t remaining) { script->progress.push_back(remaining); };
  auto result = run_to_end(start(engine.engine, ai::WorkerConfig{}, progress));
  return ReadRun{std::move(result), script->events, script->progress};
}

const std::string kSetUp = "role repair ann=ann";
// Brindle's own alias comes first, then the two of brindle-co, all naming the master. Bo's alias
// is missing because bo is a person, and nobody's because its merge leads to no marker.
const std::string kMint = "mint orgs old alias->brindle Brindle Corp->brindle BRC->brindle";

// Both prospects have mail but none of it is unread, so no batches are made, while the mint and
// the identity pass still run and a single progress value of 0 is told.
TEST(ReadDriver, NoUnreadMailSkipsEveryProspectAndStillMints) {
  auto script = two_prospects();
  ReadRun run = run_read(script);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(run.events, (std::vector<std::string>{"prepare", "fold", kSetUp, kMint, "identity pass stamps [] minted=minted"}));
  EXPECT_EQ(run.progress, std::vector<std::uint64_t>{0});
}

// Keeps the matching events in the order they happened. The match is by prefix, so "apply" takes
// in all three stages.
std::vector<std::string> events_starting(const std::vector<std::string>& events, std::string_view prefix) {
  std::vector<std::string> kept;
  for (const std::string& event : events)
    if (event.starts_with(prefix)) kept.push_back(event);
  return kept;
}

TEST(ReadDriver, ReadsOnlyProspectsWithUnreadMailInKeyOrder) {
  auto script = two_prospects();
  script->unread = {"a1", "a2"};
  ReadRun run = run_read(script);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  // brindle's only mail is read already: no batches, no builds, nothing cleared.
  EXPECT_EQ(events_starting(run.events, "batches"), std::vector<std::string>{"batches a1 a2"});
  // Batch 0 is a1, whose addresses give ann and bo; batch 1 is a2, which gives bo alone. The owner
  // is the same for both because it belongs to the prospect.
  EXPECT_EQ(events_starting(run.events, "build identity"),
            (std::vector<std::string>{"build identity 0 known=[ann,bo] owner=ann", "build identity 1 known=[bo] owner=ann"}));
  std::vector<std::string> applies = events_starting(run.events, "apply");
  // Sorted first, because the case checks that each stage applied each batch and leaves open how
  // the stages interleave.
  std::ranges::sort(applies);
  EXPECT_EQ(applies, (std::vector<std::string>{"apply claims 0 answer", "apply claims 1 answer", "apply identity 0 answer",
                                               "apply identity 1 answer", "apply joins 0 answer", "apply joins 1 answer"}));
  // The intent is formed from the prospect's key with its colon turned into a dash, while the
  // subject keeps the key as it is.
  EXPECT_EQ(events_starting(run.events, "clear"),
            std::vector<std::string>{"clear d2-identity-prospect-acme identity:prospect:acme"});
  // The last two events: the mint comes after the stages, and the identity pass after the mint.
  EXPECT_EQ(std::vector<std::string>(run.events.end() - 2, run.events.end()),
            (std::vector<std::string>{kMint, "identity pass stamps [a1 a2] minted=minted"}));
  // Told once, with the two unread mails of acme; b1 is read already and does not count.
  EXPECT_EQ(run.progress, std::vector<std::uint64_t>{2});
}

TEST(ReadDriver, MailKeysSortByUtf16UnitsAboveTheBasicPlane) {
  auto script = two_prospects();
  // U+FF61 is below U+1F600 as a code point, but U+1F600's lead surrogate D83D is
  // below FF61 as a UTF-16 unit.
  const std::string halfwidth = "m\uFF61", emoji = "m\U0001F600";
  // Listed with halfwidth first, so keeping the input order would fail the check as well.
  script->mail.artifacts = {{.key = halfwidth, .prospect_ref = "prospect:brindle", .raw_content = ""},
                            {.key = emoji, .prospect_ref = "prospect:brindle", .raw_content = ""}};
  script->unread = {halfwidth, emoji};
  ReadRun run = run_read(script);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(events_starting(run.events, "batches"), std::vector<std::string>{"batches " + emoji + " " + halfwidth});
}

// One case fails the repair itself and the other lets it succeed on an engine that has been
// stopped; both have to end the read at the same point.
TEST(ReadDriver, RoleRepairFailureOrAStopEndsTheReadBeforeAnyStage) {
  struct Case {
    const char* name;
    std::optional<std::string> rejects;
    bool stops;
    std::string error;
  };
  const Case cases[] = {
      {"rejected", "claim-supersession: bad field", false, "FSL write rejected: claim-supersession: bad field"},
      {"engine stopped", std::nullopt, true, "the engine is stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = two_prospects();
    // Both prospects have unread mail, so a driver that went on would leave batch events behind.
    script->unread = {"a1", "b1"};
    script->role_repair_rejects = c.rejects;
    script->role_repair_stops_engine = c.stops;
    ReadRun run = run_read(script);
    EXPECT_EQ(run.result, std::unexpected(c.error));
    EXPECT_EQ(run.events, (std::vector<std::string>{"prepare", "fold", kSetUp}));
    // Progress is first told after the role repair, so a read that ends there has told nothing.
    EXPECT_TRUE(run.progress.empty());
  }
}

// An error can reach the driver in two ways: as the pipeline's message, or as the rejection a
// stage left in the slot. The slot wins when it is filled, and otherwise the message is used.
TEST(ReadDriver, PipelineFailurePrefersTheStageErrorSlot) {
  struct Case {
    const char* name;
    bool apply_rejects;
    std::string error;
  };
  // In the first case the pipeline's own text would be "the identity apply failed", so seeing the
  // slot's text shows which source was used. The second leaves the slot empty.
  const Case cases[] = {
      {"slot", true, "FSL write rejected: identity-marker: label missing"},
      {"message", false, "the claims build broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = two_prospects();
    // Brindle has unread mail too, so its missing batches show that the failure ended the whole
    // read and not just acme's part.
    script->unread = {"a1", "b1"};
    if (c.apply_rejects)
      script->apply_rejects[{"identity", 0}] = "identity-marker: label missing";
    else
      script->build_errors[{"claims", 0}] = "the claims build broke";
    ReadRun run = run_read(script);
    EXPECT_EQ(run.result, std::unexpected(c.error));
    // The read ends with the first prospect: nothing cleared, minted or stamped.
    EXPECT_EQ(events_starting(run.events, "batches"), std::vector<std::string>{"batches a1"});
    EXPECT_TRUE(events_starting(run.events, "clear").empty());
    EXPECT_TRUE(events_starting(run.events, "mint").empty());
    EXPECT_TRUE(events_starting(run.events, "identity pass").empty());
  }
}

// The stored abstentions of a prospect are cleared when its batches all went through, and a
// problem in one prospect does not hold back the other.
TEST(ReadDriver, AbstainedOrFailedBatchesKeepTheProspectsAbstentions) {
  struct Case {
    const char* name;
    std::set<std::pair<std::string, std::size_t>> abstains;
    std::set<std::pair<std::string, std::size_t>> call_fails;
    std::vector<std::string> cleared;
    std::string stamped;
    std::uint64_t failed_calls;
  };
  const std::string clear_acme = "clear d2-identity-prospect-acme identity:prospect:acme";
  const std::string clear_brindle = "clear d2-identity-prospect-brindle identity:prospect:brindle";
  // Batch numbers start again for each prospect, so batch 1 is a2 of acme and brindle, with its
  // single batch, is untouched. An abstention on a2 keeps acme from being cleared but a2 is still
  // stamped; a failed call on a2 also keeps it from being stamped.
  const Case cases[] = {
      {"clean", {}, {}, {clear_acme, clear_brindle}, "identity pass stamps [a1 a2 b1] minted=minted", 0},
      {"abstained", {{"identity", 1}}, {}, {clear_brindle}, "identity pass stamps [a1 a2 b1] minted=minted", 0},
      // A call that failed after all its attempts leaves its mail pending for the next read.
      {"call failed", {}, {{"claims", 1}}, {clear_brindle}, "identity pass stamps [a1 b1] minted=minted", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = two_prospects();
    script->unread = {"a1", "a2", "b1"};
    script->abstains = c.abstains;
    script->call_fails = c.call_fails;
    ReadRun run = run_read(script);
    // The read as a whole succeeds in all three cases: neither an abstention nor a failed call
    // counts as an error of the read.
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    // An abstention makes no call, so it adds nothing to this count, while the failed claims call
    // adds one.
    EXPECT_EQ(run.result->failed_calls, c.failed_calls);
    EXPECT_EQ(events_starting(run.events, "clear"), c.cleared);
    EXPECT_EQ(events_starting(run.events, "identity pass"), std::vector<std::string>{c.stamped});
  }
}

}  // namespace
}  // namespace ovik_kl::d2
