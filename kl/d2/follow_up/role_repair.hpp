#pragma once
// Commitment role repair: an independent second reading of who owes the work of each
// commitment claim that still lacks a current role reading. The claims are grouped by
// the mail they cite; for each mail one model call asks, for every distinct commitment
// of that mail, who does the work, for whom, and whose words state it, with one
// verbatim quote. Every answer passes the decision checks; when every mail is done, one
// ledger step applies all verdicts.
//
// What must hold:
// - The engine lock is taken for each ledger step alone and never across a model call;
//   the calls run one after another.
// - A bad answer is an outcome of its claims, never an error of the run: every claim
//   with a view reaches the application, with the unavailable verdict when no reading
//   could be made.
// - A run that finds the engine stopped makes no further call and applies nothing; its
//   claims stay targets for the next read.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kl/ai/worker.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/follow_up/role_decisions.hpp"
#include "kl/d2/follow_up/role_repair_apply.hpp"
#include "kl/d2/follow_up/role_repair_requests.hpp"
#include "kl/d2/read/marker_fold.hpp"
#include "kl/d2/read/read_driver.hpp"

namespace ovik_kl::engine {
class EngineLock;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kRoleRepairStage = "d2-role-repair";
inline constexpr std::string_view kRoleRepairOperation = "d2.verify-commitment-roles";
inline constexpr std::string_view kMailUnavailable = "The original email is unavailable for role verification.";
inline constexpr std::string_view kOverBudget = "The role evidence exceeds the model reading budget.";
inline constexpr std::string_view kCallFailed = "The model could not finish reading who owes this work.";
inline constexpr std::string_view kCutShort = "The role reading was cut short.";
inline constexpr std::string_view kNoReadableRoles = "The model returned no readable role decisions.";

/// The claims a run reads: those awaiting their role reading (`load_supersessions`),
/// less those citing a mail still to be read. Such a claim came from a read that did not
/// finish; the read about to start states it again and records its extraction, so role
/// repair leaves it to that read and asks the model nothing about it.
std::vector<core::fsl::SharedRow> role_repair_targets(const core::KlRuntime& runtime);

// The ledger steps of one run, each under one hold of the engine lock.
std::vector<core::fsl::SharedRow> engine_locked_role_repair_step(engine::EngineLock& engine);
std::expected<void, core::GateError> engine_locked_register_supersession(engine::EngineLock& engine);
std::vector<RoleIdentityName> engine_locked_role_repair_step_2(engine::EngineLock& engine, std::span<const RoleMail> mails);
std::vector<RoleMail> engine_locked_role_repair_step_3(engine::EngineLock& engine,
                                                       const core::OrderedTextMap<std::string>& mail_texts,
                                                       std::string_view cited_ref,
                                                       std::span<const CommitmentRoleCandidate> candidates);
std::expected<RoleRepairTally, core::GateError> engine_locked_role_repair(engine::EngineLock& engine,
                                                                          std::string_view model_name,
                                                                          const RoleEvidence& evidence,
                                                                          std::span<const RoleDecision> decisions);

/// One run over explicit evidence: the application's tally, a zero tally when nothing
/// awaits a reading, or the first write failure.
boost::asio::awaitable<std::expected<RoleRepairTally, core::GateError>> role_repair_run(
    std::shared_ptr<engine::EngineLock> engine, ai::WorkerConfig worker, RoleEvidence evidence);

/// The evidence of a read: its mail texts, names resolved through `lookup` (labelled by
/// the read's marker when it has one), and each claim's standing row from its
/// `attributes.row`.
RoleEvidence read_role_evidence(const ReadStart& start, RoleRepairLookup lookup);

/// The read driver's role repair (`ReadOperations::role_repair`).
boost::asio::awaitable<std::expected<void, core::GateError>> role_repair(std::shared_ptr<engine::EngineLock> engine,
                                                                         ai::WorkerConfig worker,
                                                                         const ReadStart& start,
                                                                         RoleRepairLookup lookup);

}  // namespace ovik_kl::d2
