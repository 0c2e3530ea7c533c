/*
 * Turns a compact marker description or a synonym and master pair into the full JSON of a row, and
 * reads rows back by kind. Both writers serialise their fields to text and leave the write to
 * put_row, returning the row it gives. The caller supplies the runtime, which must know the
 * schemas of the kinds written.
 */
#pragma once
// Identity-marker and identity-merge fixture rows for the marker index, fold and repair
// tests, written through the real gate with their real schemas.

#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2::testing {

// Callers may name members in designated initialisers, which must follow declaration order, so
// reordering the members breaks them.
struct MarkerFixture {
  std::string slug;
  std::string label;
  std::string entity_kind = "person";
  std::vector<std::string> handles;
  /// Alias labels; each cites "m0" with the label as its quote.
  std::vector<std::string> aliases;
  // The default matches the fixed cited_ref that put_marker writes.
  std::vector<std::string> refs = {"m0"};
};

// Keeps order and duplicates; an empty list gives an empty array, not null.
inline boost::json::array json_texts(const std::vector<std::string>& texts) {
  boost::json::array array;
  for (const std::string& text : texts) array.emplace_back(text);
  return array;
}

inline core::fsl::SharedRow put_marker(TestRuntime& rt, const MarkerFixture& m) {
  boost::json::array aliases;
  for (const std::string& alias : m.aliases) {
    // An alias takes the refs of the whole marker, so aliases cannot be given separate refs here.
    aliases.emplace_back(boost::json::object{
        {"label", alias}, {"cited_ref", "m0"}, {"cited_quote", alias}, {"refs", json_texts(m.refs)}});
  }
  boost::json::object fields{{"slug", m.slug},
                             {"label", m.label},
                             {"kind", "identity"},
                             {"entity_kind", m.entity_kind},
                             {"status", "core"},
                             {"contains", boost::json::array{}},
                             {"cited_ref", "m0"},
                             {"cited_quote", m.label},
                             {"cited_span", boost::json::array{0, 3}},
                             {"refs", json_texts(m.refs)},
                             {"handles", json_texts(m.handles)},
                             {"aliases", std::move(aliases)},
                             {"worker_provider", "test"}};
  return put_row(rt, "d2:identity:" + m.slug, "identity-marker", js::js_stringify(fields),
                 core::fsl::Epistemic::inferred);
}

/// An identity-merge ruling; an engine ruling carries a rule, a human one none.
inline core::fsl::SharedRow put_merge(TestRuntime& rt, std::string_view synonym, std::string_view master,
                                      std::string_view rule = "", bool voided = false) {
  boost::json::object fields{{"synonym_slug", synonym}};
  // A voided ruling ignores the master argument: synonym "a" with master "b" stores master_slug
  // "b" only when voided is false.
  if (!voided) fields["master_slug"] = master;
  if (voided) fields["voided"] = true;
  fields["rationale"] = "test";
  // Evidence and rule are written together or not at all, which keeps the two forms of ruling
  // distinct.
  if (!rule.empty()) {
    fields["evidence"] = "handle";
    fields["rule"] = rule;
  }
  return put_row(rt, "d2:identity-merge:" + std::string(synonym), "identity-merge", js::js_stringify(fields),
                 core::fsl::Epistemic::inferred);
}

// Asks for rows_of_schema, not for the current rows alone.
inline std::vector<core::fsl::SharedRow> kind_rows(TestRuntime& rt, std::string_view kind) {
  return core::fsl::rows_of_schema(rt.log().index(), kind);
}

}  // namespace ovik_kl::d2::testing
