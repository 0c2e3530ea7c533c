#include "kl/d2/identity/identity_schemas.hpp"

#include <string_view>

#include "kl/d2/rows/record_schemas.hpp"

namespace ovik_kl::d2 {
namespace {

std::expected<void, core::GateError> ensure_schema(core::KlRuntime& runtime, std::string_view symbol,
                                                   std::string_view intent_id) {
  auto written = write_row(runtime, schema_definition_of(symbol), intent_id);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace

std::expected<void, core::GateError> ensure_identity_merge_schema(core::KlRuntime& runtime) {
  return ensure_schema(runtime, "IDENTITY_MERGE_V1", "d2-identity-merge-schema-reg-0001");
}

std::expected<void, core::GateError> ensure_identity_suggestion_schema(core::KlRuntime& runtime) {
  return ensure_schema(runtime, "IDENTITY_SUGGESTION_V1", "d2-identity-suggestion-schema-reg-0001");
}

}  // namespace ovik_kl::d2
