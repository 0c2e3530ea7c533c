#pragma once
// A claims-answer batch over a real ledger: the runtime with the row kinds the apply
// writes, one mail of the batch, two standing people in the marker index and the KNOWN
// view over them, and readers that print the rows the apply left.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/projects/project_acts.hpp"
#include "kl/d2/read/claims_apply.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2::testing {

inline constexpr std::string_view kClaimsIntent = "d2-claims-call-1";
inline constexpr std::string_view kProvider = "scripted";

inline const std::string kBatchMail =
    "From: Ilse Varga <ilse@brindle.io>\n"
    "To: Oren Talby <oren@brindle.io>\n"
    "Subject: Site news\n"
    "Date: Mon, 15 Jan 2024 09:00:00 +0000\n"
    "\n"
    "Hi Oren,\n"
    "The drilling permits for Tern Basin are still pending with the county.\n"
    "Her title is Site Lead at the yard.\n"
    "Quarry budget:\n"
    "Ilse Varga will send the revised quarry budget to Oren by Friday.\n"
    "Quilla Marsh is the new site lead at Brindle Labs and will visit.\n";

inline TestRuntime claims_runtime() {
  return TestRuntime({"ABSTENTION_V1", "ABSTENTION_RETRY_V1", "IDENTITY_MARKER_V1", "ENTITY_CLAIM_V6",
                      "PROJECT_MARKER_V2", "PROJECT_SUGGESTION_V4", "CLAIM_PROJECT_LINK_V1",
                      "CLAIM_PROJECT_VERDICT_V1"});
}

inline MarkerRecord person(std::string slug, std::string label, std::string handle) {
  MarkerRecord record;
  record.slug = std::move(slug);
  record.label = std::move(label);
  record.entity_kind = EntityKind::person;
  record.handles.insert(std::move(handle));
  return record;
}

/// The batch and the running state of one claims apply.
struct ClaimsBatch {
  MailTexts mail_texts{{"mail-1", kBatchMail}};
  core::OrderedTextSet non_naming;
  KnownView known;
  MarkerIndex markers;
  std::uint64_t folded = 0;
  std::vector<AddedProjectAlias> aliases;

  ClaimsBatch() {
    for (MarkerRecord record : {person("ilse-varga", "Ilse Varga", "ilse@brindle.io"),
                                person("oren-talby", "Oren Talby", "oren@brindle.io")}) {
      known.known.insert(record.slug);
      known.alias_index.slot(marker_slug(record.label)).insert(record.slug);
      AddressOwner owner{record.slug, {}};
      for (const std::string& handle : record.handles.texts()) owner.addresses.insert(handle);
      known.address_owners.push_back(std::move(owner));
      std::string slug = record.slug;
      markers.markers.put(std::move(slug), std::move(record));
    }
  }

  ClaimsApplied apply(TestRuntime& rt, std::string_view answer_json) {
    GroundingTexts grounding(mail_texts);
    ClaimsBatchInputs inputs{known, grounding, non_naming};
    ClaimsRunningState state{markers, folded, aliases};
    return apply_claims(rt.runtime(), kProvider, kClaimsIntent, js::parse_json_object(answer_json).value(), inputs,
                        state);
  }
};

/// Tracks a project by name through the ingest door's seeding writer.
inline std::string track(TestRuntime& rt, std::string_view name) {
  auto seeded = seed_project_from_name(rt.runtime(), kIngestProjectsIntent, name, std::nullopt);
  if (!seeded) throw std::runtime_error(seeded.error().display());
  return *seeded;
}

/// "subject | reason | detail" of every abstention row, in ledger order.
inline std::vector<std::string> abstention_lines(TestRuntime& rt) {
  std::vector<std::string> lines;
  for (const auto& row : core::fsl::rows_of_schema(rt.log().index(), "abstention")) {
    lines.push_back(core::fsl::row_field_text(*row, "subject") + " | " + core::fsl::row_field_text(*row, "reason") +
                    " | " + core::fsl::row_field_text(*row, "detail"));
  }
  return lines;
}

inline std::vector<core::fsl::SharedRow> rows_of(TestRuntime& rt, std::string_view kind) {
  auto rows = core::fsl::rows_of_schema(rt.log().index(), kind);
  return {rows.begin(), rows.end()};
}

/// The payload of a row: its members without the system fields, as JSON text.
using ovik_kl::testing::payload_text;

}  // namespace ovik_kl::d2::testing
