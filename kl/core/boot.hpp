#pragma once
// Boot: turns a ledger folder into a running runtime. It opens `log.jsonl` (writable or
// read-only), verifies the hash chain, makes sure the ledger holds its T0 record, the
// bootstrap schema registrations and the six terminal rows, and attaches the d2
// surface. Everything it writes goes through the write gate.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kl/core/dispatcher.hpp"
#include "kl/core/fsl/lock.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/gate.hpp"

namespace ovik_kl::ai {
class ModelClient;
}
namespace ovik_kl::d2 {
class D2Surface;
class FollowUpState;
class FollowUpHook;
}  // namespace ovik_kl::d2

namespace ovik_kl::core {

struct T0Schedule {
  std::string report_cron;
  std::string validity_check_cron;
};

struct T0OperationalGoals {
  std::uint64_t max_ai_tokens_per_cycle = 0;
  std::uint64_t max_latency_ms_per_intent = 0;
};

/// The actor record under "meta:T0:v1".
struct T0 {
  std::string actor_id;
  std::string goal;
  T0Schedule schedule;
  std::uint64_t staleness_threshold_ms = 0;
  std::string plane_namespace;
  std::string ai_model;
  T0OperationalGoals operational_goals;
};

/// Reads the records; the error names the record ("struct T0", ...) or the member.
std::expected<T0, std::string> deserialize_t0(const boost::json::value& value);
std::expected<T0Schedule, std::string> deserialize_t0_schedule(const boost::json::value& value);
std::expected<T0OperationalGoals, std::string> deserialize_t0_operational_goals(const boost::json::value& value);

/// The embedded default T0 source, "data/T0.json".
std::string_view embedded_t0_text();

/// The six terminals a boot registers, in order, with their kinds.
struct Terminal {
  std::string_view name;
  std::string_view kind;
};
inline constexpr Terminal kTerminals[] = {{"t0", "read"},
                                          {"self", "read"},
                                          {"capability-discovery", "read"},
                                          {"registration", "write"},
                                          {"clock", "bidirectional"},
                                          {"communication", "bidirectional"}};

struct T0Boot {
  T0 t0;
  std::vector<std::string> terminals;
  bool fresh = false;
  std::size_t registrations_written = 0;
};

/// A failure of the T0 boot: a gate error, a registry message or a message; shown as
/// "bootstrap: <text>".
struct BootstrapError {
  std::variant<GateError, std::string> error;
  std::string display() const;
};

/// The error of opening the ledger inside boot.
using LedgerOpenError = std::variant<fsl::FslError, BootstrapError>;

struct BootError {
  struct NoLog {
    std::string path;
  };
  struct ChainFailed {
    std::string path;
    fsl::ChainError chain;
    std::uint64_t total = 0;
  };
  struct Open {
    LedgerOpenError error;
  };
  struct Surface {
    std::string text;  // the attach's error text
  };
  std::variant<NoLog, ChainFailed, Open, Surface> error;
  std::string display() const;
};

/// The error of opening a knowledge-layer folder under its lock.
struct LayerOpenError {
  std::variant<BootError, fsl::LockError> error;
  std::string display() const;
};

struct KlRuntime;

/// Attaches the d2 surface to a booted runtime under the given intent id: the number of
/// rows it appended, or its error text.
using SurfaceAttach = std::function<std::expected<std::uint64_t, std::string>(
    KlRuntime& runtime, std::string_view intent_id, const std::shared_ptr<d2::FollowUpHook>& hook)>;

struct BootOptions {
  std::optional<EngineClock> clock;
  std::shared_ptr<ai::ModelClient> model;  // none: keyless
  bool empty_start = false;                // a missing or empty log may be served
  std::shared_ptr<d2::FollowUpState> follow_up_state;
  std::shared_ptr<d2::FollowUpHook> follow_up_hook;
  SurfaceAttach attach_surface;  // the program always wires the d2 surface
  std::shared_ptr<fsl::FileOps> file_ops = fsl::posix_file_ops();
};

/// The booted ledger with its dispatcher, clock, model client and surface.
struct KlRuntime {
  KlRuntime(std::unique_ptr<fsl::FslLog> log, T0Boot t0_boot, EngineClock clock,
            std::shared_ptr<ai::ModelClient> model);

  std::unique_ptr<fsl::FslLog> log;
  T0Boot t0_boot;
  Dispatcher dispatcher;
  EngineClock clock;
  std::shared_ptr<ai::ModelClient> model;
  std::shared_ptr<d2::D2Surface> surface;
  std::shared_ptr<d2::FollowUpState> follow_up_state;
  /// The agent an agent act runs as, while it runs.
  std::optional<AgentInfo> current_agent;
};

struct LedgerOpenOptions {
  std::string path;
  std::optional<boost::json::object> t0_source;
  std::optional<std::string> boot_intent_id;
  EngineClock clock;
  std::shared_ptr<ai::ModelClient> model;
  bool read_only = false;
  std::shared_ptr<fsl::FileOps> file_ops = fsl::posix_file_ops();
};

std::expected<std::unique_ptr<KlRuntime>, BootError> boot(const std::string& folder, const BootOptions& options,
                                                          bool read_only);
std::expected<std::unique_ptr<KlRuntime>, LedgerOpenError> open_ledger(const LedgerOpenOptions& options);
std::expected<T0Boot, BootstrapError> boot_t0(fsl::FslLog& log, const EngineClock& clock,
                                              const std::optional<boost::json::object>& t0_source,
                                              const std::optional<std::string>& boot_intent_id);

}  // namespace ovik_kl::core
