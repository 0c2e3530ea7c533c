#pragma once
// What the runner and its runs ask of the knowledge layer: hand over a batch of read
// mail, tell how far the follow-up work has come, read what a run's summary needs, and
// keep the owner's addresses per source. The knowledge layer of the same process
// implements it (in_process_host.hpp); tests script their own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connectors/email/mailbox.hpp"
#include "connectors/runner/construction_result.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/served/ledger_stats.hpp"

namespace zelto::runner {

/// A tracked program that the first stored batch of a run carries to the knowledge layer.
struct ProgramEntry {
  std::string name;
  std::optional<std::string> detail;
  bool operator==(const ProgramEntry&) const = default;
};

/// Why a batch was not taken. A run retries `not_ready` with back-off and gives up on
/// `refused` at once.
struct HostError {
  enum class Kind { not_ready, refused };
  Kind kind = Kind::refused;
  std::string detail;

  static HostError not_ready(std::string detail) { return {Kind::not_ready, std::move(detail)}; }
  static HostError refused(std::string detail) { return {Kind::refused, std::move(detail)}; }

  /// "it is not ready (<detail>)" or "the batch was refused (<detail>)".
  std::string display() const;
  bool operator==(const HostError&) const = default;
};

/// The engine's receipt of one batch, passed on unchanged; the run keeps its `head` (the
/// ledger's sequence) as the run record's head, never as the source's cursor.
using IngestAck = ovik_kl::d2::IngestReceipt;

/// The follow-up progress as a run reads it.
struct HostHealth {
  /// "idle", "queued", "identity", "map", "links", "backfill", "records" or "articles".
  std::string phase = "idle";
  std::optional<std::string> failure_phase;
  std::optional<std::string> failure;
  /// Mails the model still has to read.
  std::uint64_t pending = 0;
  /// Follow-up runs waiting.
  std::uint64_t queued = 0;
  bool operator==(const HostHealth&) const = default;
};

/// What a run's construction summary needs of the served view.
struct HostView {
  std::vector<ProgramSummary> projects;
  std::uint64_t identity_count = 0;
};

using HostStats = ovik_kl::d2::Stats;

/// Shared by every run of every source; each operation may be called from any task.
class KnowledgeHost {
 public:
  virtual ~KnowledgeHost() = default;

  virtual boost::asio::awaitable<std::expected<IngestAck, HostError>> ingest_batch(
      std::string label, std::vector<email::MailItem> items, bool more_follows, std::vector<ProgramEntry> programs) = 0;
  virtual boost::asio::awaitable<std::expected<HostHealth, std::string>> health() = 0;
  virtual boost::asio::awaitable<std::expected<std::uint64_t, std::string>> shared_slot() = 0;
  virtual boost::asio::awaitable<std::expected<HostView, std::string>> view() = 0;
  virtual boost::asio::awaitable<std::expected<HostStats, std::string>> stats() = 0;
  /// Asks the knowledge layer to run the follow-ups it still owes.
  virtual boost::asio::awaitable<std::expected<void, std::string>> synthesize(std::string label) = 0;
  virtual void set_owner_handles(std::string label, std::vector<std::string> handles) = 0;
  virtual void forget_source(std::string label) = 0;
};

/// The run's summary from the view, the user's name and the ledger histogram.
ConstructionResult build_construction_result(const HostView& view, std::string_view user_name,
                                             const HostStats& stats);

}  // namespace zelto::runner
