/*
 * Links the runner to a knowledge engine in the same process, turning mail items into ingest
 * batches and engine answers into the host's plain structs. Ingest hands its engine call to the
 * blocking pool and awaits it; health, view, stats and the shared slot call the engine directly.
 * The host's own changing state is the map of owner handles per source label, guarded by a mutex.
 * Handles must be set before a batch is ingested, because each batch takes a copy of them as it is
 * built.
 */
#include "connectors/runner/in_process_host.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "connectors/runner/fault_text.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::runner {

namespace d2 = ovik_kl::d2;
using ovik_kl::engine::Engine;
using ovik_kl::engine::EngineError;

std::string HostError::display() const {
  return kind == Kind::not_ready ? "it is not ready (" + detail + ")" : "the batch was refused (" + detail + ")";
}

// The stats are const, so by_type is copied here once; the copy is then moved into the summary.
ConstructionResult build_construction_result(const HostView& view, std::string_view user_name,
                                             const HostStats& stats) {
  Surfaced surfaced;
  surfaced.records = stats.records;
  surfaced.by_type = stats.by_type;
  return compose_construction_result(view.projects, view.identity_count, user_name, std::move(surfaced));
}

namespace {

// Without a default label, compilers can warn when Role gains a member. A value outside the three
// cases falls through to the last return and counts as from.
d2::AddressHeader host_address_header(email::Role role) {
  switch (role) {
    case email::Role::from:
      return d2::AddressHeader::from;
    case email::Role::to:
      return d2::AddressHeader::to;
    case email::Role::cc:
      return d2::AddressHeader::cc;
  }
  return d2::AddressHeader::from;
}

}  // namespace

// Consumes the item: its values are moved out one by one, so none may be read again after its
// move. Source and list stay unset in the envelope when the item has none.
d2::IngestMail ingest_mail_from_item(email::MailItem item) {
  d2::EnvelopeValues reported;
  reported.sent_at = std::move(item.sent_at);
  if (!item.participants.empty()) {
    std::vector<d2::Participant> participants;
    participants.reserve(item.participants.size());
    // The reference is not const on purpose of the move: a const one would still compile but copy
    // each handle.
    for (auto& participant : item.participants) {
      participants.push_back({std::move(participant.handle), host_address_header(participant.role)});
    }
    reported.participants = std::move(participants);
  }
  reported.thread_key = std::move(item.thread_key);
  if (item.source_ref) {
    reported.source = d2::MailSource{std::move(item.source_ref->provider), std::move(item.source_ref->id),
                                     std::move(item.source_ref->thread_id)};
  }
  if (item.list) reported.list = d2::MailList{std::move(item.list->id), std::move(item.list->address)};
  return d2::make_ingest_mail(std::move(item.kind), std::move(item.label), std::move(item.content),
                              std::move(reported));
}

std::vector<d2::IngestMail> ingest_mails_from_items(std::vector<email::MailItem> items) {
  std::vector<d2::IngestMail> mails;
  mails.reserve(items.size());
  for (auto& item : items) mails.push_back(ingest_mail_from_item(std::move(item)));
  return mails;
}

// An empty std::function tests false, so leaving out ingest selects the lambda that calls the
// engine itself.
InProcessHost::InProcessHost(EngineGetter engine, std::shared_ptr<ovik_kl::engine::BlockingPool> pool,
                             EngineIngest ingest)
    : engine_(std::move(engine)),
      ingest_(ingest ? std::move(ingest) : EngineIngest([](Engine& engine, d2::IngestBatch batch) {
        return engine.ingest_batch(std::move(batch));
      })),
      pool_(std::move(pool)) {}

std::expected<std::shared_ptr<Engine>, std::string> InProcessHost::get_engine() const {
  auto engine = engine_();
  if (!engine) return std::unexpected(engine.error().display());
  return std::move(*engine);
}

// Returns a copy, so the caller can use the handles after the lock is released. An unknown label
// gives an empty list.
std::vector<std::string> InProcessHost::owner_handles_of(const std::string& label) const {
  std::lock_guard lock(handles_mutex_);
  auto found = handles_.find(label);
  return found == handles_.end() ? std::vector<std::string>{} : found->second;
}

boost::asio::awaitable<std::expected<IngestAck, HostError>> InProcessHost::ingest_batch(
    std::string label, std::vector<email::MailItem> items, bool more_follows, std::vector<ProgramEntry> programs) {
  // Calls the getter directly, not get_engine, because the caller gets the HostError with its kind
  // and not just its text.
  auto engine = engine_();
  if (!engine) co_return std::unexpected(std::move(engine.error()));

  d2::IngestBatch batch;
  // Must come before the next line moves label away, or the lookup would run on a moved-from
  // string.
  batch.owner_handles = owner_handles_of(label);
  batch.source = std::move(label);
  batch.mails = ingest_mails_from_items(std::move(items));
  batch.tracked_projects.reserve(programs.size());
  for (auto& program : programs) {
    // A program without a detail is passed with an empty one.
    batch.tracked_projects.emplace_back(std::move(program.name), program.detail.value_or(""));
  }
  batch.run_open = more_follows;

  // The work writes outcome and reads batch by reference, and both live in this coroutine's frame.
  // The frame must therefore outlive the work.
  std::optional<std::expected<d2::IngestReceipt, EngineError>> outcome;
  std::exception_ptr fault;
  try {
    // Named, not a temporary of the await expression: the work and the engine handle it
    // holds must be destroyed exactly once.
    std::move_only_function<void()> work = [this, &outcome, &batch, held = std::move(*engine)] {
      // held keeps a share of the engine, so it stays alive for the whole call even if its other
      // owners let go. The batch is moved out here and must not be used afterwards.
      outcome.emplace(ingest_(*held, std::move(batch)));
    };
    co_await pool_->run(std::move(work));
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault || !outcome) {
    co_return std::unexpected(HostError::refused(
        "the knowledge layer stopped on an internal fault while it took this batch (" + fault_payload_message(fault) +
        "); the mail stays on the backlog and the next run offers it again"));
  }
  // Two layers: the optional says whether the call finished, the expected inside it whether the
  // engine took the batch. An error the engine returned becomes a refusal with the engine's own
  // text, apart from the thrown faults handled above.
  if (!*outcome) co_return std::unexpected(HostError::refused(outcome->error().display()));
  co_return std::move(**outcome);
}

boost::asio::awaitable<std::expected<HostHealth, std::string>> InProcessHost::health() {
  auto engine = get_engine();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto health = (*engine)->health();
  if (!health) co_return std::unexpected(health.error().display());
  HostHealth answer;
  // Without a follow-up the answer keeps its default values, and the failure fields are filled
  // only when the status carries a failure.
  if (health->follow_up) {
    const d2::FollowUpStatus& status = *health->follow_up;
    answer.phase = std::string(d2::follow_up_phase_name(status.phase));
    answer.pending = status.pending_identity;
    answer.queued = status.queued;
    if (status.failure) {
      answer.failure_phase = std::string(d2::follow_up_phase_name(status.failure->phase));
      answer.failure = status.failure->message;
    }
  }
  co_return answer;
}

boost::asio::awaitable<std::expected<std::uint64_t, std::string>> InProcessHost::shared_slot() {
  auto engine = get_engine();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  co_return (*engine)->shared_slot();
}

boost::asio::awaitable<std::expected<HostView, std::string>> InProcessHost::view() {
  auto engine = get_engine();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto held = (*engine)->held_view();
  if (!held) co_return std::unexpected(held.error().display());
  // Points into what held keeps alive, so held must stay in scope until the projects are copied
  // into the answer.
  const d2::ServedView& view = (*held)->view.view;
  HostView answer;
  answer.projects.reserve(view.projects.size());
  for (const auto& project : view.projects) {
    answer.projects.push_back(
        {project.slug, project.label, project.status, project.claim_count, project.linked_count});
  }
  answer.identity_count = view.identities.size();
  co_return answer;
}

boost::asio::awaitable<std::expected<HostStats, std::string>> InProcessHost::stats() {
  auto engine = get_engine();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto stats = (*engine)->stats();
  if (!stats) co_return std::unexpected(stats.error().display());
  co_return std::move(*stats);
}

boost::asio::awaitable<std::expected<void, std::string>> InProcessHost::synthesize(std::string label) {
  // An empty batch with more_follows false: no mail and no projects, but run_open is false and the
  // label's owner handles still go along. The acknowledgement is dropped; only success or the
  // error text is passed on.
  auto stored = co_await ingest_batch(std::move(label), {}, false, {});
  if (!stored) co_return std::unexpected(stored.error().display());
  co_return std::expected<void, std::string>{};
}

// Replaces the whole list for the label; the new handles are not merged with the old ones.
void InProcessHost::set_owner_handles(std::string label, std::vector<std::string> handles) {
  std::lock_guard lock(handles_mutex_);
  handles_.insert_or_assign(std::move(label), std::move(handles));
}

// Drops only the handles held here and makes no engine call. An unknown label changes nothing, and
// a batch already built keeps its copy.
void InProcessHost::forget_source(std::string label) {
  std::lock_guard lock(handles_mutex_);
  handles_.erase(label);
}

// Uses no engine and no host state. It adds no header of its own, so a content type is sent from
// here only if the caller lists one.
boost::asio::awaitable<FetchResult> InProcessHost::post_platform(HttpPlatform platform, std::string url,
                                                                 HttpHeaders headers, boost::json::value body) {
  HttpRequest request;
  request.url = std::move(url);
  request.method = "POST";
  request.headers = std::move(headers);
  request.body = ovik_kl::js::compact_json_text(body);
  co_return co_await platform.fetch(std::move(request));
}

}  // namespace zelto::runner
