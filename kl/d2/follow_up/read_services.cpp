/*
 * Builds the table of operations that the read driver calls, and turns the mails of one thread
 * into the batch its stages read. Where a real function already has the right shape it is stored
 * directly; the lambdas adapt the rest by dropping an argument, picking out a field or translating
 * an error type. The adapters that change the ledger reach it through the engine lock they are
 * given.
 */
#include "kl/d2/follow_up/read_services.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "kl/core/gate.hpp"
#include "kl/d2/claims/claim_cards.hpp"
#include "kl/d2/follow_up/engine_locked_steps.hpp"
#include "kl/d2/follow_up/identity_pass.hpp"
#include "kl/d2/follow_up/role_repair.hpp"
#include "kl/d2/identity/address_evidence.hpp"
#include "kl/d2/read/marker_fold.hpp"
#include "kl/d2/read/read_stages.hpp"
#include "kl/d2/read/stage_calls.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/text/mail_text.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/runtime/engine_lock.hpp"

namespace ovik_kl::d2 {

// The runtime is not used; the parameter is there because `engine_locked_thread_batches` takes
// this function as its batch maker. With no mails, the batch has an empty text.
ReadBatch make_read_batch(const core::KlRuntime&, const ThreadBatch& mails) {
  ReadBatch batch;
  for (const ArtifactRecord& mail : mails) {
    batch.refs.push_back(mail.key);
    batch.prompt_mails.push_back(PromptMail{.ref = mail.key, .text = HeldText(read_mail_text(mail.raw_content))});
    for (const AddressHeaderEntry& entry : header_address_entries(mail.key, mail.raw_content))
      if (std::optional<std::string> address = canonical_address(entry.address)) batch.addresses.insert(std::move(*address));
  }
  // One mail (the usual batch of a large mail) shares its text; only a joined text of
  // several mails is a text of its own.
  if (batch.prompt_mails.size() == 1) {
    batch.text = batch.prompt_mails.front().text;
  } else {
    std::size_t size = 0;
    // Counts one line break per mail, one more than the join needs: three texts of 10 bytes
    // reserve 33 and use 32.
    for (const PromptMail& mail : batch.prompt_mails) size += mail.text.size() + 1;
    std::string joined;
    joined.reserve(size);
    for (const PromptMail& mail : batch.prompt_mails) {
      // The test is on the joined text, not on the position, so empty mails at the front add no
      // line break: "", "a", "b" gives "a\nb", while "a", "", "b" keeps an empty line in the
      // middle.
      if (!joined.empty()) joined += '\n';
      joined += mail.text;
    }
    batch.text = HeldText(std::move(joined));
  }
  return batch;
}

std::shared_ptr<const ReadOperations> make_read_operations() {
  auto ops = std::make_shared<ReadOperations>();
  ops->read_prepare_mail = engine_locked_read_prepare_mail;
  ops->engine_locked_identity_fold = [](engine::EngineLock& engine, const ai::WorkerConfig& worker,
                                        const std::vector<ProspectRecord>& prospects,
                                        const std::vector<ArtifactRecord>& artifacts) {
    return engine_locked_identity_marker_fold(engine, worker.name, prospects, artifacts);
  };
  ops->role_repair = role_repair;
  ops->read_address_rows = read_address_rows;
  ops->read_batches = [](engine::EngineLock& engine, const std::vector<std::reference_wrapper<const ArtifactRecord>>& mails) {
    return engine_locked_thread_batches(engine, mails, make_read_batch);
  };
  ops->engine_locked_header_marker = engine_locked_header_marker;
  // The projects come from the state gathered at the read's start, so the engine is not consulted
  // again.
  ops->known_projects = [](engine::EngineLock&, const ReadStart& start) { return known_projects(start.current_projects); };
  ops->identity_stage = identity_stage_factory();
  ops->claims_stage = claims_stage_factory();
  ops->joins_stage = joins_stage_factory();
  ops->engine_locked_identity_key = [](engine::EngineLock& engine, const ProspectRecord&, std::string_view intent_id,
                                       std::string_view subject) -> ReadResult<void> {
    // Starts as success and is overwritten inside the locked callback when the retraction fails;
    // that is how the error gets out of the callback.
    ReadResult<void> result;
    engine.engine_lock_run([&](core::KlRuntime& runtime) {
      auto retracted = core::gate_batched(*runtime.log, [&] {
        return retract_abstentions(runtime, intent_id, AbstentionStage::recognition, subject, std::nullopt);
      });
      if (!retracted) result = std::unexpected(std::move(retracted.error()));
    });
    return result;
  };
  ops->engine_locked_mint_markers = [](engine::EngineLock& engine, const ai::WorkerConfig& worker,
                                       ReadContext& read) -> std::expected<IdentityFinish, ReadError> {
    IdentityFinishRequest request;
    request.worker_provider = worker.name;
    {
      // The state lock covers just the filling of the request and is released at the end of this
      // block, before the engine lock is taken, so the two are not held together here. The request
      // keeps a pointer to the index, which must stay in place until the finish returns.
      auto held = read.state.lock();
      request.index = &read.start.index;
      request.written_commitments = read.written_commitments;
    }
    request.record_extraction = extraction_record;
    std::expected<IdentityFinish, IdentityFinishError> finished = engine_locked_identity_finish(engine, request);
    if (finished) return std::move(*finished);
    return std::unexpected(std::visit(
        [](auto& error) -> ReadError {
          // A gate error is passed on as it is; the other kind of error is wrapped as an engine
          // fault. A further alternative in the variant would also land in the fault branch and
          // would have to fit it.
          if constexpr (std::is_same_v<std::decay_t<decltype(error)>, core::GateError>)
            return ReadError{std::move(error)};
          else
            return ReadError{engine::EngineError(engine::EngineError::Fault{std::move(error)})};
        },
        finished.error().error));
  };
  ops->read_identity_pass = read_identity_pass;
  return ops;
}

}  // namespace ovik_kl::d2
