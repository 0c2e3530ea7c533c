#pragma once
// The staged read of the generated resume mailbox (resume_mailbox.hpp) on an engine of
// its own: a model that answers every stage at once from the mails of its prompt, the
// engine opened over a ledger folder as the program opens it, the mailbox taken in
// through the engine's ingest, and the read as the follow-up pass starts it (the engine
// itself: still_engine.hpp). Tests and
// benchmarks of the read share it, so that what a benchmark measures is the read the
// tests check.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "kl/ai/model_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/ai/worker.hpp"
#include "kl/d2/claims/prompts.hpp"
#include "kl/d2/follow_up/read_services.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/engine/engine.hpp"
#include "kl/engine/tests/support/resume_mailbox.hpp"
#include "kl/runtime/runtime.hpp"

namespace ovik_kl::engine::testing {

/// Answers every stage at once from the mails of its prompt (`resume_answer`), so the
/// same batch gets the same answer however often it is asked; counts its calls (and the
/// identity calls among them, one for each read batch) and hands the number of each call
/// to `on_call` before it answers.
class InstantReader final : public ai::ModelClient {
 public:
  std::function<void(std::size_t)> on_call;
  /// From the call of this number on (0: never) no answer comes: only the cancellation
  /// of the call ends its wait, as with a busy model.
  std::size_t silent_from = 0;
  /// Every call is refused.
  std::atomic<bool> refuse{false};

  std::string name() const override { return "openai"; }
  std::string model() const override { return "instant-reader"; }
  bool is_openai_compatible() const override { return true; }

  boost::asio::awaitable<ai::RawCallResult> call(boost::json::value request) const override {
    namespace asio = boost::asio;
    std::string system;
    std::string user;
    for (const boost::json::value& message : request.as_object().at("messages").as_array()) {
      const boost::json::object& fields = message.as_object();
      (fields.at("role").as_string() == "system" ? system : user) = std::string(fields.at("content").as_string());
    }
    const std::size_t number = ++calls_;
    if (system == d2::identity_system_text()) ++identity_calls_;
    if (on_call) on_call(number);
    if (silent_from != 0 && number >= silent_from) {
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
      auto wait = never.async_wait(asio::use_awaitable);
      co_await std::move(wait);
    }
    std::optional<std::string> content = resume_answer(system, user);
    if (refuse) co_return ai::raw_response_record(400, "the model refuses this call");
    if (!content) co_return ai::raw_response_record(400, "no answer for this call");
    co_return ai::raw_response_record(200, ai::testing::chat_answer(*content));
  }

  std::size_t calls() const { return calls_; }
  std::size_t identity_calls() const { return identity_calls_; }

 private:
  mutable std::atomic<std::size_t> calls_{0};
  mutable std::atomic<std::size_t> identity_calls_{0};
};

/// Takes the first `mails` mails of the resume mailbox in through the engine's ingest,
/// `batch_mails` to a batch, as a mail source hands them over.
inline std::expected<void, std::string> ingest_resume_mailbox(Engine& engine, std::size_t mails,
                                                              std::size_t batch_mails) {
  for (std::size_t first = 0; first < mails; first += batch_mails) {
    d2::IngestBatch batch;
    batch.source = "gmail";
    batch.owner_handles = {std::string(kResumeOwner)};
    for (std::size_t n = first; n < std::min(mails, first + batch_mails); ++n) {
      const ResumeMail mail = resume_mail(n);
      d2::EnvelopeValues values;
      values.sent_at = mail.sent_at;
      values.thread_key = mail.thread_key;
      values.source = d2::MailSource{"gmail", mail.id, mail.thread_key};
      values.participants = std::vector<d2::Participant>{{mail.sender_address, d2::AddressHeader::from},
                                                         {std::string(kResumeOwner), d2::AddressHeader::to}};
      batch.mails.push_back(d2::make_ingest_mail("mail", mail.subject, mail.content, std::move(values)));
    }
    auto receipt = engine.ingest_batch(batch);
    if (!receipt) return std::unexpected("ingest: " + receipt.error().display());
  }
  return {};
}

/// The staged read as the follow-up pass starts it, run on `io` until it ends; work
/// posted onto `io` (the engine's stop) runs with it.
inline std::expected<d2::ReadOutcome, std::string> run_staged_read(const std::shared_ptr<Engine>& engine,
                                                                   boost::asio::io_context& io) {
  std::optional<ai::WorkerConfig> worker;
  engine->engine_lock_run([&](core::KlRuntime& runtime) { worker = ai::make_worker(runtime); });
  auto start = d2::start_read_operation(d2::make_read_operations());
  auto finished = boost::asio::co_spawn(io, start(engine, *worker, {}), boost::asio::use_future);
  {
    AsyncThreadScope scope(io.get_executor());
    io.run();
  }
  return finished.get();
}

}  // namespace ovik_kl::engine::testing
