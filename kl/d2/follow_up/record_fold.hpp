#pragma once
// The record fold: the whole ledger condensed into one subject record per person,
// organisation, other identity, map-realm topic and tracked project, plus a stub for
// every subject another one absorbed and a retired copy for every record whose project
// stopped being a subject. It runs after every ingest under the engine lock, on the
// caller's thread: every table is rebuilt from the current rows, and the input hash of
// each record turns an unchanged ledger into no write.
//
// A fold can be handed a memo of the fold before it, the one thing kept between runs. The memo keeps, per subject, a digest
// of everything the record is built from (the claim rows gathered for it, their
// supersessions and requesters, its label, kinds, sources, involves and conflicts, the
// size cap) and the record row that stood under its key afterwards. A subject whose
// digest and standing row are both as remembered would build the same record and find
// it stored, so its record is neither built nor hashed again; every other subject goes
// through the input hash as before, so the rows written are the same with or without a
// memo.
//
// Order matters and is fixed: the slug resolver tries project merges, then identity
// adoptions, then handle aliases; handle aliases are assigned over the identity slugs in
// UTF-16 order (the first owner wins); retired copies, then the stubs (topic, identity,
// project), then the subject records are written, each group in UTF-16 order of slug.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::size_t kDefaultRecordSizeCap = 10240;
inline constexpr std::string_view kDefaultRecordFoldIntent = "d2-record-fold";

struct RecordFoldOptions {
  /// The largest byte length of a record's JSON text (10240 when unset).
  std::optional<std::size_t> size_cap;
  /// The `_intent_id` of every record row ("d2-record-fold" when unset).
  std::optional<std::string> intent_id;
};

struct RecordFoldReport {
  /// Slugs whose row was appended, in write order.
  std::vector<std::string> written;
  /// Slugs whose record hash had not changed.
  std::vector<std::string> unchanged;
};

/// An open conflict as the fold reads it: its ledger key and the article it stands next to.
struct OpenConflict {
  std::string key;
  std::string neighbor_article;
};

/// The conflicts nobody has settled yet. The conflict state sits above the follow-ups,
/// so its owner hands the reader in; none means no record lists a conflict.
using OpenConflictReader = std::function<std::vector<OpenConflict>(const core::KlRuntime&)>;

/// What a fold leaves for the next one over the same ledger. One fold at a time may use
/// it; a memo of another ledger only costs that fold its shortcut.
class RecordFoldMemo {
 public:
  struct Entry {
    /// SHA-256 of the record's inputs.
    std::string inputs;
    /// The `_hash` of the row that stood under the record's key after the fold.
    std::string standing_row;
  };

  /// The remembered entry of the slug; none when there is none.
  const Entry* find(std::string_view slug) const;
  /// Replaces the whole memo with what one fold saw.
  void keep(core::TextMap<Entry> entries);

 private:
  core::TextMap<Entry> entries_;
};

/// Registers the subject-record schema ("d2-record-schema-reg-0001") and folds. The
/// first failing write ends the fold with its error; rows written before it stay, and
/// the memo is left as it was.
std::expected<RecordFoldReport, core::GateError> record_fold(core::KlRuntime& runtime,
                                                             const RecordFoldOptions& options,
                                                             const OpenConflictReader& open_conflicts = {},
                                                             RecordFoldMemo* memo = nullptr);

}  // namespace ovik_kl::d2
