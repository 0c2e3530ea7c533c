#include "app/src/bin/zelto/commands/owner_acts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "app/src/bin/zelto/engine/engine.hpp"
#include "app/src/bin/zelto/output/json_answers.hpp"
#include "app/src/bin/zelto/commands/reads.hpp"
#include "app/src/bin/zelto/commands/track_answer.hpp"
#include "app/src/kl/kl_act.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "kl/engine/acts.hpp"
#include "kl/engine/acts_catalogue.hpp"
#include "kl/engine/program_runs.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/strict_json.hpp"
#include "kl/js/text.hpp"

namespace zelto::cli {

namespace d2 = ovik_kl::d2;
using ovik_kl::engine::Act;
using ovik_kl::engine::ActResult;
using ovik_kl::engine::Engine;

namespace {

// One act as one engine job, authored as the owner. Not a coroutine: the act moves into
// the job's closure at once.
boost::asio::awaitable<std::expected<ActResult, std::string>> owner_act_job(CommandContext& context, Act act) {
  EngineOperation<ActResult> operation = [act = std::move(act)](Engine& engine) {
    return engine.act(act, kOwnerRequester);
  };
  return engine_call(context, std::move(operation));
}

// The text member `key` of an act's result when it is a non-empty text.
std::optional<std::string> owner_act_result_text(const ActResult& outcome, std::string_view key) {
  const boost::json::value* value = outcome.answer.if_contains(key);
  if (!value || !value->is_string() || value->get_string().empty()) return std::nullopt;
  return std::string(value->get_string());
}

// Sends `act` and confirms it: its answer on one line with `--json`, else `line`
// (built from the outcome); then the idle wait.
template <class Line>
boost::asio::awaitable<RunOutcome> owner_act_send_and_confirm(const Cli& cli, CommandContext& context, Act act,
                                                              Line line) {
  const std::string name = act.name();
  auto pending = owner_act_job(context, std::move(act));
  auto outcome = co_await std::move(pending);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (cli.json) {
    print_json(context.output, act_answer_json(act_answer(name, *outcome)));
  } else {
    context.output.out(line(*outcome) + "\n");
  }
  co_await await_engine_idle(context);
  co_return 0;
}

boost::asio::awaitable<std::expected<bool, std::string>> track_follow_up_idle(CommandContext& context) {
  EngineOperation<ovik_kl::engine::Health> operation = [](Engine& engine) { return engine.health(); };
  auto pending = engine_call(context, std::move(operation));
  auto health = co_await std::move(pending);
  if (!health) co_return std::unexpected(std::move(health.error()));
  // An engine without a door has no follow-up work: idle.
  co_return !health->follow_up || health->follow_up->phase == d2::FollowUpPhase::idle;
}

// The programs and backfill runs, read without a view (`Engine::program_runs`).
boost::asio::awaitable<std::expected<ovik_kl::engine::ProgramRuns, std::string>> track_program_runs(
    CommandContext& context) {
  return engine_call(context, [](Engine& engine) { return engine.program_runs(); });
}

boost::asio::awaitable<std::expected<std::vector<d2::SurfaceProjectBackfillRun>, std::string>> track_backfill_runs(
    CommandContext& context) {
  auto pending = track_program_runs(context);
  auto read = co_await std::move(pending);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::move(read->backfill_runs);
}

}  // namespace

ovik_kl::engine::Act track_act(const Command::Track& track) {
  Act act("track-project");
  act.text("label", track.label);
  if (track.description) act.text("description", *track.description);
  act.list("aliases", {});
  return act;
}

boost::asio::awaitable<RunOutcome> run_track(const Cli& cli, const Command::Track& track, CommandContext& context,
                                             std::shared_ptr<const runner::Clock> clock) {
  if (!clock) clock = runner::system_clock();
  // Only the snapshot outlives the first read. No view is built before or after the act:
  // the projects part counts every program's facts, reading every live claim, where the
  // track reads only the programs and their runs.
  TrackSnapshot snapshot;
  {
    auto before_read = track_program_runs(context);
    auto before = co_await std::move(before_read);
    if (!before) co_return std::unexpected(std::move(before.error()));
    snapshot = track_snapshot(*before);
  }

  auto pending = owner_act_job(context, track_act(track));
  auto outcome = co_await std::move(pending);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  const ActAnswer answer = act_answer("track-project", *outcome);
  const std::optional<std::string> slug = owner_act_result_text(*outcome, "slug");
  if (!slug) co_return std::unexpected(std::string("the engine tracked the program and named no slug"));
  if (!cli.json) context.output.out(*slug + "\n");

  // A program served before the act starts no search: answer at once.
  std::optional<ovik_kl::engine::ProgramRuns> after;
  const d2::SurfaceProjectBackfillRun* run = nullptr;
  if (!snapshot.known_programs.contains(*slug)) {
    TrackSearchProbe probe;
    probe.follow_up_idle = [&context] { return track_follow_up_idle(context); };
    probe.backfill_runs = [&context] { return track_backfill_runs(context); };
    auto attempts = await_track_search(probe, *slug, snapshot.known_runs, *clock);
    auto searched = co_await std::move(attempts);
    if (!searched) co_return std::unexpected(std::move(searched.error()));
    auto work = co_await await_engine_for_work(context);
    if (!work) co_return std::unexpected(std::move(work.error()));
    auto after_read = track_program_runs(context);
    auto read = co_await std::move(after_read);
    if (!read) co_return std::unexpected(std::move(read.error()));
    after = std::move(*read);
    run = find_track_run(after->backfill_runs, *slug, snapshot.known_runs);
  }
  if (cli.json) {
    print_track_answer(context.output, *slug, answer, run);
  } else {
    print_track_search(context.output, *slug, run);
  }
  co_return 0;
}

boost::asio::awaitable<RunOutcome> run_untrack(const Cli& cli, const Command::Untrack& untrack,
                                               CommandContext& context) {
  Act act("untrack-project");
  act.text("slug", untrack.slug);
  auto line = [&untrack](const ActResult&) { return fmt::format("untracked {}", untrack.slug); };
  auto pending = owner_act_send_and_confirm(cli, context, std::move(act), std::move(line));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<RunOutcome> run_link(const Cli& cli, const Command::Link& link, CommandContext& context) {
  Act act("link-claim");
  act.text("claim", link.claim).text("project", link.project);
  auto line = [&link](const ActResult&) { return fmt::format("linked {} to {}", link.claim, link.project); };
  auto pending = owner_act_send_and_confirm(cli, context, std::move(act), std::move(line));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<RunOutcome> run_merge(const Cli& cli, const Command::Merge& merge, CommandContext& context) {
  if (auto checked = check_merge_folds(merge.keep, merge.folds); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto before_read = view_job(context);
  auto before = co_await std::move(before_read);
  if (!before) co_return std::unexpected(std::move(before.error()));
  const std::optional<std::uint64_t> count_before = program_fact_count(before->view.projects, merge.keep);

  boost::json::array acts;
  for (const std::string& fold : merge.folds) {
    Act act("merge-project");
    act.text("keep", merge.keep).text("fold", fold);
    auto pending = owner_act_job(context, std::move(act));
    auto outcome = co_await std::move(pending);
    if (!outcome) {
      // No rollback: the folds before this one stay merged.
      if (cli.json) {
        boost::json::object refused;
        refused.emplace("fold", fold);
        refused.emplace("error", outcome.error());
        boost::json::object partial;
        partial.emplace("keep", merge.keep);
        partial.emplace("acts", std::move(acts));
        partial.emplace("refused", std::move(refused));
        print_json(context.output, partial);
      }
      co_return std::unexpected(std::move(outcome.error()));
    }
    if (cli.json) {
      acts.emplace_back(act_answer_json(act_answer("merge-project", *outcome)));
    } else {
      context.output.out(fmt::format("merged {} into {}\n", fold, merge.keep));
    }
  }

  auto work = co_await await_engine_for_work(context);
  if (!work) co_return std::unexpected(std::move(work.error()));
  auto after_read = view_job(context);
  auto after = co_await std::move(after_read);
  if (!after) co_return std::unexpected(std::move(after.error()));
  if (cli.json) {
    boost::json::object answer;
    answer.emplace("keep", merge.keep);
    answer.emplace("acts", std::move(acts));
    if (const d2::SurfaceProject* kept = find_served_program(after->view.projects, merge.keep)) {
      answer.emplace("project", d2::surface_json(*kept));
    } else {
      answer.emplace("project", nullptr);
    }
    print_json(context.output, answer);
  } else {
    context.output.out(merge_summary_text(after->view.projects, merge.keep, count_before) + "\n");
  }
  co_return 0;
}

ovik_kl::engine::Act contacts_act(const ContactsCommand& command) {
  if (const auto* add = std::get_if<ContactsCommand::Add>(&command.value)) {
    Act act("join-network");
    act.text("slug", add->slug);
    if (add->rationale) {
      const std::string_view rationale = ovik_kl::js::trim_unicode_white_space(*add->rationale);
      if (!rationale.empty()) act.text("rationale", std::string(rationale));
    }
    return act;
  }
  Act act("leave-network");
  act.text("slug", std::get<ContactsCommand::Remove>(command.value).slug);
  return act;
}

boost::asio::awaitable<RunOutcome> run_contacts(const Cli& cli, const Command::Contacts& contacts,
                                                CommandContext& context) {
  const auto* add = std::get_if<ContactsCommand::Add>(&contacts.command.value);
  const std::string& typed = add ? add->slug : std::get<ContactsCommand::Remove>(contacts.command.value).slug;
  const std::string_view wording = add ? "added {} to your Network" : "removed {} from your Network";
  // The engine answers the canonical slug when the act named a merged alias.
  auto line = [&typed, wording](const ActResult& outcome) {
    return fmt::format(fmt::runtime(wording), owner_act_result_text(outcome, "slug").value_or(typed));
  };
  auto pending = owner_act_send_and_confirm(cli, context, contacts_act(contacts.command), std::move(line));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<RunOutcome> run_act(const Cli& cli, const Command::Act& act, CommandContext& context) {
  // Whether the payload is a JSON object at all: a key given twice is still JSON, so this
  // read folds it; the act reader below refuses it.
  ovik_kl::js::StrictJsonOptions options;
  options.repeated = ovik_kl::js::RepeatedKey::keep_last;
  auto payload = ovik_kl::js::parse_strict_json(act.payload, options);
  if (!payload) co_return std::unexpected(fmt::format("payload is not JSON: {}", payload.error().message));
  if (!payload->is_object()) co_return std::unexpected(std::string("payload is a JSON object"));

  // The read wait: the catalogue is the engine's constant, read once the ledger is open.
  auto opened = co_await await_engine_read(context);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const std::vector<ovik_kl::engine::ActInfo> catalogue = Engine::actions();
  if (std::ranges::none_of(catalogue, [&](const ovik_kl::engine::ActInfo& info) { return info.act == act.op; })) {
    co_return std::unexpected(fmt::format("engine: unknown operation {} (`zelto actions` lists them)", act.op));
  }
  // The act is read from text with the page's act reader, so a key given twice anywhere
  // in the payload is refused with its words, as the page's act is. The payload's own
  // text is read first for that; the act's tag then replaces any "act" member in place
  // (else goes last) and the act text is read whole.
  auto sent = ovik_kl::js::parse_strict_json(act.payload, ovik_kl::js::StrictJsonOptions{});
  if (!sent) co_return std::unexpected(fmt::format("{}: {}", act.op, sent.error().message));
  sent->get_object()["act"] = act.op;
  auto read = zelto::kl::read_kl_act_text(ovik_kl::js::compact_json_text(*sent));
  if (!read) co_return std::unexpected(fmt::format("{}: {}", act.op, read.error()));

  auto pending = owner_act_job(context, std::move(*read));
  auto outcome = co_await std::move(pending);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  print_json_or_pretty(context.output, act_answer_json(act_answer(act.op, *outcome)), cli.json);
  co_await await_engine_idle(context);
  co_return 0;
}

}  // namespace zelto::cli
