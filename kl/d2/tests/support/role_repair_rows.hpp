#pragma once
// Commitment claims written through the claims stage's own row draft and the gate, for
// the role repair tests.

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kl/core/boot.hpp"
#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/follow_up/role_repair_apply.hpp"
#include "kl/d2/rows/derived_rows.hpp"

namespace ovik_kl::d2::testing {

inline constexpr std::string_view kRepairMailRef = "d2:artifact:mail-1";
inline constexpr std::string_view kRepairMailText =
    "From: Rhea Stone\n\nOtto, please send the inventory spreadsheet to Lena by Friday. Thanks, Rhea";
inline constexpr std::string_view kRepairQuote = "Otto, please send the inventory spreadsheet to Lena by Friday.";

/// A commits-to claim citing the test mail, with the given parties.
inline ClaimFields commitment_claim(std::string subject, std::string object, std::string holder) {
  ClaimFields claim;
  claim.subject_slug = subject;
  claim.subject_label = subject;
  claim.holder = std::move(holder);
  claim.predicate_kind = "commits-to";
  claim.settledness = "proposed";
  claim.value = "Send the inventory spreadsheet to Lena";
  claim.attribution = "report";
  claim.confidence = 0.8;
  claim.object_slug = std::move(object);
  claim.cited_ref = std::string(kRepairMailRef);
  claim.cited_quote = std::string(kRepairQuote);
  claim.cited_start = 18;
  claim.cited_end = 80;
  claim.worker_provider = "openai";
  return claim;
}

/// Writes the claim and answers its stored row.
inline core::fsl::SharedRow write_claim(core::KlRuntime& runtime, const ClaimFields& claim) {
  auto written = write_derived_row(runtime, claim_row_draft(claim, "d2-read-test"));
  if (!written || !*written) throw std::runtime_error("the test claim was not written");
  return **written;
}

/// The tests' identity reading of a name: every name is the identity whose slug is its
/// ASCII lower-case form, labelled with the name.
inline RoleIdentity lower_case_role_identity(std::string_view name) {
  std::string slug;
  for (char c : name) slug += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return RoleIdentity{slug, std::string(name)};
}

}  // namespace ovik_kl::d2::testing
