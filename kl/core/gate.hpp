#pragma once
// The write gate: the only door through which a row reaches the ledger. It checks that
// every text of the row is valid UTF-8 (the doors repair outside text before it gets
// here; this is the one place that refuses), then the row's provenance, `_epistemic`,
// `_key`, registered schema and shape, appends it, indexes it and tells the append
// subscribers, in that order. A refused row changes nothing.

#include <cstddef>
#include <expected>
#include <string>
#include <variant>

#include "kl/core/fsl/log.hpp"
#include "kl/core/schemas/registry.hpp"

namespace ovik_kl::core {

/// Deeper rows are refused at the gate: every later reader and writer of a row walks it,
/// and nothing the system writes nests this far. Rows already on disk may be deeper.
inline constexpr std::size_t kMaxRowDepth = 256;

struct GateError {
  struct Rejected {
    std::string reason;
  };
  std::variant<Rejected, fsl::FslError> error;

  static GateError rejected(std::string reason) { return GateError{Rejected{std::move(reason)}}; }
  bool is_rejected() const { return std::holds_alternative<Rejected>(error); }
  /// "FSL write rejected: <reason>", or the ledger's own text.
  std::string display() const;
};

/// Appends a new row (without `_seq`, `_prev_hash`, `_hash`) to a writable log. The
/// caller has exclusive use of the log.
std::expected<fsl::SharedRow, GateError> gate_write(fsl::FslLog& log, fsl::Row row);

/// Registers a definition and writes its registration row through the gate: true when
/// written, false when the type and version were registered already.
std::expected<bool, GateError> write_with_schema(fsl::FslLog& log, const schemas::SchemaDefinition& definition,
                                                 const schemas::WriteContext& context);

/// The nesting depth of a value (a scalar is 0, "[]" and "{}" are 1), counted without
/// recursion and stopping once it passes `limit`.
std::size_t json_depth(const boost::json::value& value, std::size_t limit);

}  // namespace ovik_kl::core
