/*
 * Looks up the trace rows filed under an intent's key and reads the requester and agent from the
 * last one alone.
 */
#include "kl/d2/commitments/row_requester.hpp"

#include <string>

namespace ovik_kl::d2 {
namespace {

// A number is not converted: a version of 2 reads as "", just like a missing one.
std::string string_member(js::ObjectView object, std::string_view name) {
  js::ValueView value = object.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

}  // namespace

std::optional<AuthoredBy> row_requester(const core::fsl::FslIndex& index, std::string_view intent_id) {
  std::string key = "meta:dispatch-trace:";
  key += intent_id;
  std::span<const core::fsl::SharedRow> rows = index.rows_for_key(key);
  if (rows.empty()) return std::nullopt;
  // `back()` needs the emptiness check above; earlier rows are not tried when this one lacks a
  // requester.
  core::fsl::RowView trace = *rows.back();
  js::ValueView requester = trace.if_contains("requester");
  if (requester == nullptr || !requester->is_string()) return std::nullopt;
  AuthoredBy authored{std::string(requester->get_string()), std::nullopt};
  js::ValueView agent = trace.if_contains("agent");
  // An empty agent object still gives an agent, with both texts "".
  if (agent != nullptr && agent->is_object()) {
    authored.agent = core::AgentInfo{string_member(agent->get_object(), "name"),
                                     string_member(agent->get_object(), "version")};
  }
  return authored;
}

}  // namespace ovik_kl::d2
