#pragma once
// The record-schema tables of the d2 modules and their registration. A module registers
// the definitions of the rows it writes before writing them; registration is
// idempotent (a type and version the registry holds is not written again), so these
// calls are made freely at the start of every writing operation.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kRecognitionSchemaIntent = "d2-recognition-schema-reg-0001";
inline constexpr std::string_view kProjectSchemaIntent = "d2-schema-reg-0001";
inline constexpr std::string_view kGroundSchemaIntent = "d2-schema-reg-0001";

using SchemaTable = std::vector<const core::schemas::SchemaDefinition*>;

/// The definition of a symbol of the embedded table; a missing symbol is the internal
/// fault "data/schemas.json carries <symbol>".
const core::schemas::SchemaDefinition& schema_definition_of(std::string_view symbol);

/// The 16 recognition records (form recognition, identity markers and passes, entity
/// claims v1-v6, tensions, supersessions, the per-mail rows), in registration order.
SchemaTable recognition_schema_table();
/// The 11 project records.
SchemaTable project_schema_table();
/// The 11 article and ground-map records.
SchemaTable ground_schema_table();

/// Registers one definition: true when a registration row was written, false when the
/// registry held its type and version already, or the registry's or gate's error.
std::expected<bool, core::GateError> write_row(core::KlRuntime& runtime,
                                               const core::schemas::SchemaDefinition& definition,
                                               std::string_view intent_id);

/// Each registers its table in order and gives the number of rows written; the first
/// error ends the walk (entries before it stay registered).
std::expected<std::uint64_t, core::GateError> register_recognition_schemas(core::KlRuntime& runtime);
std::expected<std::uint64_t, core::GateError> register_project_schemas(core::KlRuntime& runtime);
std::expected<std::uint64_t, core::GateError> register_ground_schemas(core::KlRuntime& runtime);
std::expected<std::uint64_t, core::GateError> register_refine_schemas(core::KlRuntime& runtime);

}  // namespace ovik_kl::d2
