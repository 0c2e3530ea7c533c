#include "app/src/bin/zelto/commands/ingest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "app/src/bin/zelto/engine/engine.hpp"
#include "app/src/bin/zelto/commands/ingest_file.hpp"
#include "app/src/bin/zelto/output/json_answers.hpp"
#include "app/src/bin/zelto/engine/read_tally.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/store/state_db_store.hpp"
#include "connectors/email/mailbox.hpp"
#include "connectors/runner/in_process_host.hpp"
#include "connectors/runner/source_storage.hpp"
#include "kl/js/text.hpp"

namespace zelto::cli {

namespace {

// What the command has in hand before it asks for the engine.
struct IngestInput {
  std::vector<email::MailItem> items;
  std::vector<std::string> owners;
};

// Blocking: the file, then the state database for the owner addresses, closed again
// before the first batch.
std::expected<IngestInput, std::string> ingest_input(const Command::Ingest& ingest,
                                                     const std::filesystem::path& state_db) {
  auto items = read_ingest_file(ingest.file);
  if (!items) return std::unexpected(std::move(items.error()));
  auto opened = store::open_kv_store(state_db);
  if (!opened) return std::unexpected(std::move(opened.error()));
  store::StateDbStateStore kv(std::shared_ptr<store::StateDb>(std::move(*opened)));
  auto owners = owner_addresses_for(ingest.source, ingest.handles, kv);
  if (!owners) return std::unexpected(std::move(owners.error()));
  return IngestInput{std::move(*items), std::move(*owners)};
}

}  // namespace

std::expected<std::vector<std::string>, std::string> owner_addresses_for(std::string_view source,
                                                                         const std::vector<std::string>& handles,
                                                                         runner::StateStore& store) {
  if (!handles.empty()) return handles;
  auto state = runner::load_source_state(store, source);
  if (!state) return std::unexpected(std::move(state.error()));
  std::vector<std::string> owners;
  // A blank account names nobody, as a mailbox's own account reads.
  if (*state && (*state)->account) {
    const std::string_view account = ovik_kl::js::trim_unicode_white_space(*(*state)->account);
    if (!account.empty()) owners.emplace_back(account);
  }
  return owners;
}

boost::asio::awaitable<RunOutcome> run_ingest(const Cli& cli, const Command::Ingest& ingest, CommandContext& context) {
  // Shared with the job: an abandoned command leaves the job writing into its own copy.
  auto answer = std::make_shared<std::optional<std::expected<IngestInput, std::string>>>();
  std::move_only_function<void()> job = [answer, ingest, state_db = context.state_db] {
    answer->emplace(ingest_input(ingest, state_db));
  };
  auto ran = co_await run_blocking_job(context.runtime.blocking_pool(), std::move(job));
  if (!ran) co_return std::unexpected(fmt::format("the read of {} did not finish: {}", ingest.file.string(), ran.error()));
  if (!answer->has_value()) {
    co_return std::unexpected(fmt::format("the read of {} did not finish: no answer", ingest.file.string()));
  }
  if (!**answer) co_return std::unexpected(std::move((**answer).error()));
  IngestInput input = std::move(**answer).value();

  if (input.owners.empty() && !cli.quiet) {
    context.output.err(fmt::format(
        "zelto: no owner address for source {}: the engine files the owner as a contact; pass --handle <address> "
        "to name them\n",
        ingest.source));
  }

  // The run closes the command with the read's tally once the knowledge layer stopped.
  auto marking = mark_read_start(context);
  co_await std::move(marking);
  auto host = co_await await_engine(context);
  if (!host) co_return std::unexpected(std::move(host.error()));
  host->host->set_owner_handles(ingest.source, std::move(input.owners));

  std::vector<email::MailItem>& items = input.items;
  const std::size_t batches = (items.size() + kIngestBatchSize - 1) / kIngestBatchSize;
  for (std::size_t index = 0; index < batches; ++index) {
    const auto first = items.begin() + static_cast<std::ptrdiff_t>(index * kIngestBatchSize);
    const auto last = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), (index + 1) * kIngestBatchSize));
    std::vector<email::MailItem> batch(std::make_move_iterator(first), std::make_move_iterator(last));
    const std::size_t count = batch.size();
    const bool more_follows = index + 1 < batches;
    auto pending = host->host->ingest_batch(ingest.source, std::move(batch), more_follows, {});
    auto ack = co_await std::move(pending);
    if (!ack) co_return std::unexpected(fmt::format("batch {}/{}: {}", index + 1, batches, ack.error().display()));
    // A mail the ledger already holds under another message id (a redelivery) is a
    // duplicate to the user as much as one seen again under its own: both are counted,
    // so accepted + duplicates is the batch's item count.
    const std::uint64_t duplicates = ack->duplicates + ack->redelivered;
    if (cli.json) {
      print_json(context.output, ingest_ack_json(IngestAck{.source = ingest.source,
                                                           .accepted = ack->accepted,
                                                           .duplicates = duplicates,
                                                           .projects_rejected = ack->projects_rejected,
                                                           .envelope_rejected = ack->envelope_rejected,
                                                           .head = ack->head}));
    } else {
      context.output.out(fmt::format("batch {}/{}: {} items, accepted {}, duplicates {}, head {}\n", index + 1,
                                     batches, count, ack->accepted, duplicates, ack->head));
    }
  }

  co_await await_engine_idle(context);
  co_return 0;
}

}  // namespace zelto::cli
