#pragma once
// Small fixtures of the read stages' tests: one prospect's read over given batches, a
// two-mail batch, a marker record, and the abstention rows a ledger holds, read back
// from the real rows.

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/read/read_driver.hpp"
#include "kl/d2/read/read_state.hpp"

namespace ovik_kl::d2::testing {

/// A prospect "d2:prospect:p1" read by provider "openai" over one batch (tests add more).
inline std::shared_ptr<ProspectRead> prospect_read(ReadBatch batch) {
  auto read = std::make_shared<ProspectRead>();
  read->read = std::make_shared<ReadContext>();
  read->worker.name = "openai";
  read->prospect.key = "d2:prospect:p1";
  read->prospect.handles = {"owner@example.com"};
  read->batches.push_back(std::move(batch));
  return read;
}

/// Mails "d2:artifact:m1" and "d2:artifact:m2"; the first carries `text`.
inline ReadBatch two_mail_batch(std::string text, std::vector<std::string> addresses) {
  ReadBatch batch;
  batch.refs = {"d2:artifact:m1", "d2:artifact:m2"};
  batch.prompt_mails = {{"d2:artifact:m1", text}, {"d2:artifact:m2", "Thanks."}};
  batch.text = std::move(text);
  for (std::string& address : addresses) batch.addresses.insert(std::move(address));
  return batch;
}

/// A marker holding `refs` refs, its label its one alias.
inline MarkerRecord marker(std::string slug, std::string label, EntityKind kind, std::vector<std::string> handles,
                           std::size_t refs) {
  MarkerRecord record;
  record.slug = std::move(slug);
  record.label = label;
  record.entity_kind = kind;
  for (const std::string& handle : handles) record.handles.insert(handle);
  for (std::size_t i = 0; i < refs; ++i) record.refs.insert(fmt::format("d2:artifact:r{}", i));
  add_marker_alias(record, label, "d2:artifact:r0", label, "d2:artifact:r0");
  return record;
}

/// subject, reason, detail, intent id.
using AbstentionLine = std::tuple<std::string, std::string, std::string, std::string>;

/// The current abstention rows, in the order their keys were first written.
inline std::vector<AbstentionLine> abstention_rows(const core::KlRuntime& runtime) {
  std::vector<AbstentionLine> lines;
  for (const core::fsl::SharedRow& row : core::fsl::current_rows_of_schema(runtime.log->index(), "abstention")) {
    lines.emplace_back(core::fsl::row_field_text(*row, "subject"), core::fsl::row_field_text(*row, "reason"),
                       core::fsl::row_field_text(*row, "detail"), core::fsl::row_field_text(*row, "_intent_id"));
  }
  return lines;
}

}  // namespace ovik_kl::d2::testing
