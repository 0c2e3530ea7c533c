#pragma once
// The eject cartridge: the primary facts of a ledger (the observed rows of the primary
// kinds, the last row of each key) as one self-contained set of named texts. Long texts
// move out into content files ("content/artifact/<stem>.txt", "content/source/<stem>.md",
// "content/article/<stem>.md", "content/override/<stem>.md"), the facts go one JSON line
// each into "facts/<kind>.jsonl", and "manifest.json" describes the whole.
//
// A pure function of a row list: no ledger, no lock, no failure of its own. A row that
// broke the write gate's shape check (no text `_key` or `_schema`, an unknown class) is
// an internal fault.
//
// Content paths never collide: a key's stem keeps letters and digits and turns every
// other run into "-", so two keys can share one; the later fact in primary order then
// takes the stem with "-2" (or "-3", ...) appended, and its `<field>_ref` names that path.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/core/fsl/row.hpp"

namespace ovik_kl::engine {

/// The primary row kinds, in the cartridge's fixed order.
inline constexpr std::array<std::string_view, 24> kPrimarySchemas = {
    "source-fact",           "authored-override",     "meeting",
    "note",                  "prospect",              "artifact",
    "delegation",            "conflict-resolution",   "conflict-correction",
    "claim-supersession",    "identity-merge",        "identity-suggestion",
    "vocab-policy",          "vocab-split",           "vocab-decision",
    "authored-article",      "commitment-closure",    "commitment-assignment",
    "commitment-acceptance", "commitment-decline",    "commitment-committer-assignment",
    "commitment-due-date",   "network-membership",    "ask-types",
};

/// The key of the delegation genesis row, which is never exported.
inline constexpr std::string_view kDelegationGenesisKey = "d2:delegation:genesis";

/// The name of the manifest file, the cartridge's last entry.
inline constexpr std::string_view kCartridgeManifest = "manifest.json";

/// The cartridge: path inside it ("/" separated) and the file's text, in the
/// cartridge's order (content files in primary-fact order, then the facts files in the
/// order of `kPrimarySchemas`, then "manifest.json").
using CartridgeFiles = std::vector<std::pair<std::string, std::string>>;

/// The record behind "manifest.json".
struct CartridgeHeader {
  std::uint64_t format_version = 1;
  std::string kind = "d2-kl-cartridge";
  /// The first non-empty `corpus_sha` among the source facts in primary order, or "".
  std::string corpus_sha;
  /// Facts per kind, for the kinds that have any, in the order each kind first occurs
  /// among the primary facts.
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  std::uint64_t total_primary_facts = 0;
  /// Every path of the cartridge but the manifest, in UTF-16 code-unit order.
  std::vector<std::string> files;
};

/// The primary facts in ledger order: the genesis delegation, rows of other kinds and
/// rows that are not observed are passed over; the last passing row of each key stands
/// where the key first passed; then a stable sort of the keys under the root collation.
std::vector<core::fsl::SharedRow> select_primary_facts(std::span<const core::fsl::SharedRow> rows);

/// A copy of the row without `_seq`, `_hash` and `_prev_hash`, the other members in
/// their order.
boost::json::object strip_chain_fields(core::fsl::RowView row);

/// {format_version, kind, corpus_sha, primary_schemas (all 24), counts,
/// total_primary_facts, files}.
boost::json::object serialize_export_header(const CartridgeHeader& header);

/// The cartridge of the ledger's rows, oldest first. Each facts line and the manifest
/// (indented by two spaces, with a final line feed) are JSON.stringify's text.
CartridgeFiles build_cartridge(std::span<const core::fsl::SharedRow> rows);

}  // namespace ovik_kl::engine
