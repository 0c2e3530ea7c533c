#pragma once
// Fixture rows written through the real write gate, stamped as a writer would stamp
// them, so a fixture cannot hold what the gate would refuse.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2::testing {

/// Appends a row of `kind` under `key` with the members of the JSON object text.
inline core::fsl::SharedRow put_row(TestRuntime& rt, std::string_view key, std::string_view kind,
                                    std::string_view members_json,
                                    core::fsl::Epistemic epistemic = core::fsl::Epistemic::derived,
                                    std::uint64_t version = 1) {
  core::fsl::Row row = core::fsl::stamped_row(key, kind, version, rt.actor_id(), kTestNowText, "test-intent", epistemic);
  for (auto& member : object_of(members_json)) row[member.key()] = member.value();
  auto written = core::gate_write(rt.log(), std::move(row));
  if (!written) throw std::runtime_error("fixture row " + std::string(key) + ": " + written.error().display());
  return *written;
}

/// Lets rows of any fields through the gate under a kind and version, for fixtures that
/// stand for rows written by older versions or by hand.
inline void accept_any_fields(TestRuntime& rt, std::string_view kind, std::uint64_t version = 1) {
  rt.log().registry().insert(core::schemas::SchemaDefinition{std::string(kind), version, "experimental", true, {}});
}

/// A "source-fact" row with the given content under the key.
inline core::fsl::SharedRow put_source(TestRuntime& rt, std::string_view key, std::string_view content) {
  boost::json::object members{{"file", key}, {"corpus_sha", "c"}, {"content", content},
                              {"sha256", "s"}, {"bytes", content.size()}, {"lines", 1}};
  return put_row(rt, key, "source-fact", js::js_stringify(members));
}

/// An "article" row under "d2:article:<slug>" listing the source files.
inline core::fsl::SharedRow put_article(TestRuntime& rt, std::string_view slug,
                                        std::initializer_list<std::string_view> source_files) {
  boost::json::array files;
  for (std::string_view file : source_files) files.emplace_back(file);
  boost::json::object members{{"slug", slug}, {"title", "T"}, {"tldr", ""}, {"facts", boost::json::array{}},
                              {"tags", boost::json::array{}}, {"article", "prose"}, {"source_files", files},
                              {"fact_count", 0}, {"grounded_fact_count", 0}, {"size_bytes", 0},
                              {"worker_provider", "p"}};
  return put_row(rt, "d2:article:" + std::string(slug), "article", js::js_stringify(members));
}

/// An observed "authored-override" row under the key.
inline core::fsl::SharedRow put_override(TestRuntime& rt, std::string_view key, std::string_view target,
                                         std::string_view field, boost::json::value value) {
  boost::json::object members{{"target_article", target}, {"field", field}, {"value", std::move(value)}};
  return put_row(rt, key, "authored-override", js::js_stringify(members), core::fsl::Epistemic::observed);
}

/// A stored mail: its "artifact" row with the raw content, and its envelope in the
/// thread, sent at `sent_at` from `handle`.
inline void put_thread_mail(TestRuntime& rt, std::string_view ref, std::string_view thread, std::string_view content,
                            std::string_view sent_at = "2024-03-01T09:00:00.000Z",
                            std::string_view handle = "ann@x.org") {
  boost::json::object artifact{{"prospect_ref", "d2:prospect:box"}, {"raw_content", content}};
  put_row(rt, ref, "artifact", js::js_stringify(artifact));
  boost::json::object envelope{{"artifact_ref", ref},
                               {"thread_key", thread},
                               {"sent_at", sent_at},
                               {"participants", boost::json::array{boost::json::object{{"handle", handle},
                                                                                       {"role", "from"}}}}};
  put_row(rt, envelope_key(ref), kEnvelopeKind, js::js_stringify(envelope), core::fsl::Epistemic::derived,
          kEnvelopeVersion);
}

/// An entity-claim row (schema version 6) with the stated members over neutral
/// defaults; `members_json` members are added or replace the defaults in place.
inline core::fsl::SharedRow put_claim(TestRuntime& rt, std::string_view key, std::string_view members_json,
                                      core::fsl::Epistemic epistemic = core::fsl::Epistemic::inferred) {
  boost::json::object members = object_of(
      R"({"subject_slug":"ana","subject_label":"Ana","holder":"","predicate_kind":"commits-to","attributes":{},)"
      R"("settledness":"proposed","value":"send the deck","cited_ref":"mail-1","cited_quote":"q","cited_span":[0,1],)"
      R"("realm":"work","worker_provider":"p","attribution":"first-party","confidence":1,"terms":[]})");
  for (auto& member : object_of(members_json)) members[member.key()] = member.value();
  return put_row(rt, key, "entity-claim", js::js_stringify(members), epistemic, 6);
}

}  // namespace ovik_kl::d2::testing
