/*
 * Keeps track, as envelope rows arrive, of which mails some row files under a thread, and answers
 * a thread's mails from that. The cache first folds in the new ledger rows; a lookup then reads
 * both maps and settles each mail's thread only when asked.
 */
#include "kl/d2/intake/thread_index.hpp"

#include <algorithm>
#include <optional>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/intake/envelope.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

std::vector<std::string> ThreadIndex::thread_refs(std::string_view thread_key) const {
  std::vector<std::string> refs;
  if (thread_key.empty()) return refs;
  auto filed = refs_by_thread_.find(thread_key);
  if (filed == refs_by_thread_.end()) return refs;
  for (const std::string& ref : filed->second.texts()) {
    auto rows = rows_by_ref_.find(ref);
    if (rows == rows_by_ref_.end()) continue;
    std::optional<EnvelopePick> pick = pick_envelope(rows->second);
    if (!pick) continue;
    // A ref stays filed under every thread its rows named, so the chosen envelope decides: with
    // rows for T1 and then T2, the mail is listed only under the one its pick names.
    if (fsl::row_field_string(*rows->second[pick->chosen], "thread_key").value_or(std::string_view()) == thread_key)
      refs.push_back(ref);
  }
  return refs;
}

std::size_t ThreadIndex::fold_rows(std::span<const fsl::SharedRow> rows, std::size_t from) {
  for (std::size_t i = from; i < rows.size(); ++i) {
    const fsl::SharedRow& row = rows[i];
    if (!fsl::row_of_known_version(*row, kEnvelopeKind)) continue;
    js::ValueView ref = row->if_contains("artifact_ref");
    if (ref == nullptr || !ref->is_string()) continue;
    const std::string artifact(ref->get_string());
    rows_by_ref_[artifact].push_back(row);
    std::string_view thread = fsl::row_field_string(*row, "thread_key").value_or(std::string_view());
    if (!thread.empty() && !artifact.empty()) refs_by_thread_[std::string(thread)].insert(artifact);
  }
  // Skipped rows count too; folding a row twice would double it under its mail.
  return rows.size();
}

const ThreadIndex& ThreadIndexCache::current(const fsl::FslLog& log) {
  return follower_.current(log, [](ThreadIndex& index, const std::vector<fsl::SharedRow>& rows, std::size_t from) {
    return index.fold_rows(rows, from);
  });
}

}  // namespace ovik_kl::d2
