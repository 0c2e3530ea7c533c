#pragma once
// The schemas registered on one ledger, the registration rows that record them, and the
// bootstrap registrations of the T0 boot. A registration is append-only: a type and
// version is registered once, and a changed definition is a new version. When the
// program's table differs from what the ledger registered, the ledger's definition stays
// in force and the difference is logged as a warning.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::core::schemas {

/// The stamp of rows that the system writes on its own behalf. The caller owns it.
struct WriteContext {
  std::string actor_id;
  std::string intent_id;
  /// Signed milliseconds since 1970-01-01T00:00:00Z.
  std::function<std::int64_t()> clock;
  fsl::Epistemic epistemic = fsl::Epistemic::observed;
};

/// The definitions registered on one ledger, keyed by "<type>/<version>". It has no lock:
/// its ledger's users serialise every access.
class SchemaRegistry {
 public:
  SchemaRegistry() = default;

  /// The registered definition, or null. The pointer stays valid until `clear` or
  /// `rebuild_from_rows`.
  const SchemaDefinition* contains(std::string_view type, std::uint64_t version) const;

  /// Adds the definition, or replaces the one under the same key in place.
  void insert(SchemaDefinition definition);

  /// Whether a row of the type and version fits its registered definition: nothing, or
  /// the refusal. Registration rows (schema-definition/1) pass unchecked, since they are
  /// checked when they are built.
  std::optional<std::string> check_row(std::string_view type, std::uint64_t version,
                                       const fsl::Row& row) const;

  /// Registers a definition at run time (`register` is a C++ keyword): refuses the
  /// primordial types and a type and version already registered, builds the
  /// registration row, reads it back and inserts what was read. The caller appends the
  /// row; the registry keeps the definition even when that append fails.
  std::expected<fsl::Row, std::string> register_schema(const SchemaDefinition& definition,
                                                       const WriteContext& context);

  /// The drift text when the definition's type and version are registered with another
  /// definition, else nothing.
  std::optional<std::string> validate_definition(const SchemaDefinition& definition) const;

  /// Whether the type and version are registered; a drift is logged as a warning under
  /// "ovik_kl::core::schemas" and counts as registered. Never replaces the ledger's
  /// definition.
  bool is_registered(const SchemaDefinition& definition) const;

  /// Empties the registry and reads every schema-definition/1 row of the ledger (oldest
  /// first) into it, a later row replacing an earlier one under the same key. The first
  /// row that does not read ends the rebuild with its text; what was read before stays.
  /// The rows must have passed the shape check.
  std::optional<std::string> rebuild_from_rows(std::span<const fsl::SharedRow> rows);

  void clear();
  std::size_t size() const { return definitions_.size(); }

 private:
  TextMap<SchemaDefinition> definitions_;
};

/// `SchemaRegistry::rebuild_from_rows` under the name the boot's callers know.
std::optional<std::string> reload_schemas(SchemaRegistry& registry,
                                          std::span<const fsl::SharedRow> rows);

/// "<type>/<version>", the registry's key.
std::string schema_key(std::string_view type, std::uint64_t version);

/// "meta:schemas:<type>:<version>", the `_key` of a registration row.
std::string registration_row_key(std::string_view type, std::uint64_t version);

/// The first fault of a definition, or nothing.
std::optional<std::string> validate_schema_definition(const SchemaDefinition& definition);

/// How the program's definition differs from the one the ledger registered, in order;
/// empty when they agree on fields, kinds, required flags and enum values.
std::vector<std::string> schema_definition_problems(const SchemaDefinition& program,
                                                    const SchemaDefinition& ledger);

/// Builds and checks the registration row of a definition; nothing is appended.
std::expected<fsl::Row, std::string> write_schema_registration(const SchemaDefinition& definition,
                                                               const WriteContext& context);

/// Reads a registration row back into a definition (descriptors copied, order kept).
std::expected<SchemaDefinition, std::string> schema_from_row(fsl::RowView row);

/// The registration rows of the bootstrap entries that the ledger lacks.
struct BootstrapRegistrations {
  /// To append, in table order.
  std::vector<fsl::Row> rows;
  /// The number of rows built (the size of `rows`).
  std::size_t built = 0;
  /// Bootstrap entries whose registration key the ledger already holds.
  std::size_t already_present = 0;
};

/// Walks the bootstrap entries of the embedded table in order and builds the
/// registration of each whose key the ledger's index does not hold (keys only are
/// compared; primordial types pass). The first failing entry's text ends the walk.
/// Neither the registry nor the ledger is touched.
std::expected<BootstrapRegistrations, std::string> register_bootstrap_schemas(
    const fsl::FslIndex& index, const WriteContext& context);

}  // namespace ovik_kl::core::schemas
