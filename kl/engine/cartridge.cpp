/*
 * Builds the export in one pass over the selected facts: each is copied without its chain fields,
 * a long text is swapped for a path to its content file, and the rest becomes a JSON line in the
 * buffer of its kind. The buffers become facts files only after the pass, and the manifest is made
 * last because it lists the other paths and carries the totals. Selection has to come first, since
 * the later steps rely on each fact being of a primary kind.
 */
#include "kl/engine/cartridge.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/array.hpp>

#include "kl/d2/text/slugs.hpp"
#include "kl/js/collate.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/stringify_indent.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::engine {
namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

// A kind whose long text moves out of its facts line into a content file.
struct CartridgeContentKind {
  std::string_view schema;
  std::string_view field;
  std::string_view folder;
  // Written without the dot, which cartridge_free_path adds.
  std::string_view extension;
};

// A schema listed here must also be in kPrimarySchemas, or selection drops its rows before this
// table is consulted.
constexpr std::array<CartridgeContentKind, 4> kCartridgeContentKinds = {{
    {"artifact", "raw_content", "content/artifact", "txt"},
    {"source-fact", "content", "content/source", "md"},
    {"authored-article", "prose", "content/article", "md"},
    {"authored-override", "value", "content/override", "md"},
}};

// Null means that the kind has no content file and its rows keep all their text in the facts line.
const CartridgeContentKind* cartridge_content_kind(std::string_view schema) {
  for (const CartridgeContentKind& kind : kCartridgeContentKinds) {
    if (kind.schema == schema) return &kind;
  }
  return nullptr;
}

// The index also picks the kind's line buffer in build_cartridge, and so the place of its facts
// file.
std::optional<std::size_t> cartridge_primary_index(std::string_view schema) {
  for (std::size_t i = 0; i < kPrimarySchemas.size(); ++i) {
    if (kPrimarySchemas[i] == schema) return i;
  }
  return std::nullopt;
}

bool cartridge_is_chain_field(std::string_view key) { return key == "_seq" || key == "_hash" || key == "_prev_hash"; }

// The row's members in their order, without the chain fields and without `left_out`.
json::object cartridge_copy(fsl::RowView row, std::optional<std::string_view> left_out) {
  json::object copy;
  // One extra slot for the `_ref` member that build_cartridge may add.
  copy.reserve(row.size() + 1);
  for (js::MemberView member : row) {
    const std::string_view key = member.key();
    if (cartridge_is_chain_field(key) || (left_out && key == *left_out)) continue;
    copy.emplace(key, member.value().to_json());
  }
  return copy;
}

// The first free path for the stem in the folder: the stem itself, then with "-2",
// "-3", ... appended.
std::string cartridge_free_path(const CartridgeContentKind& kind, std::string_view stem,
                              std::unordered_set<std::string>& taken) {
  std::string path = std::string(kind.folder) + "/" + std::string(stem) + "." + std::string(kind.extension);
  // Two source facts with the stem "a-b" get a-b.md and a-b-2.md; a later key whose own stem is
  // "a-b-2" finds that path taken and gets a-b-2-2.md.
  for (std::uint64_t suffix = 2; taken.contains(path); ++suffix) {
    path = std::string(kind.folder) + "/" + std::string(stem) + "-" + std::to_string(suffix) + "." +
           std::string(kind.extension);
  }
  taken.insert(path);
  return path;
}

}  // namespace

// Rows are filtered before keys are compared, so a later row that is not observed does not
// displace an earlier observed row with the same key.
std::vector<fsl::SharedRow> select_primary_facts(std::span<const fsl::SharedRow> rows) {
  // Keys view the rows' own texts, which the caller's rows keep alive.
  std::unordered_map<std::string_view, std::size_t> slot_of_key;
  std::vector<fsl::SharedRow> kept;
  for (const fsl::SharedRow& row : rows) {
    const std::string_view key = fsl::row_key(*row);
    if (key == kDelegationGenesisKey) continue;
    if (!cartridge_primary_index(fsl::row_schema(*row))) continue;
    if (fsl::row_epistemic(*row) != fsl::Epistemic::observed) continue;
    // The next free index is offered as the key's slot and used only if the key is new. For keys
    // a, b, a the slots are 0 and 1, and the third row overwrites slot 0, leaving two rows.
    auto [slot, fresh] = slot_of_key.try_emplace(key, kept.size());
    if (fresh) {
      kept.push_back(row);
    } else {
      kept[slot->second] = row;
    }
  }
  // The root collation ranks some distinct keys equal; those keep their first-seen order.
  std::stable_sort(kept.begin(), kept.end(), [](const fsl::SharedRow& a, const fsl::SharedRow& b) {
    return js::root_collator_compare(fsl::row_key(*a), fsl::row_key(*b)) < 0;
  });
  return kept;
}

// Nothing else is left out, so a long text stays inline here, unlike in the facts lines.
json::object strip_chain_fields(fsl::RowView row) { return cartridge_copy(row, std::nullopt); }

json::object serialize_export_header(const CartridgeHeader& header) {
  json::array primary;
  primary.reserve(kPrimarySchemas.size());
  for (std::string_view schema : kPrimarySchemas) primary.emplace_back(schema);
  json::object counts;
  counts.reserve(header.counts.size());
  for (const auto& [schema, count] : header.counts) counts.emplace(schema, count);
  json::array files;
  files.reserve(header.files.size());
  for (const std::string& path : header.files) files.emplace_back(path);

  // The JSON object keeps insertion order, so this sequence sets the order of the manifest's
  // members.
  json::object out;
  out.emplace("format_version", header.format_version);
  out.emplace("kind", header.kind);
  out.emplace("corpus_sha", header.corpus_sha);
  out.emplace("primary_schemas", std::move(primary));
  out.emplace("counts", std::move(counts));
  out.emplace("total_primary_facts", header.total_primary_facts);
  out.emplace("files", std::move(files));
  return out;
}

CartridgeFiles build_cartridge(std::span<const fsl::SharedRow> rows) {
  const std::vector<fsl::SharedRow> facts = select_primary_facts(rows);
  CartridgeFiles cartridge;
  CartridgeHeader header;
  // Facts are sorted by key, not by kind, so the kinds interleave and each needs its own buffer
  // until the pass ends.
  std::array<std::string, kPrimarySchemas.size()> lines_of_kind;
  std::unordered_set<std::string> taken_paths;

  for (const fsl::SharedRow& fact : facts) {
    const std::string_view schema = fsl::row_schema(*fact);
    const CartridgeContentKind* content = cartridge_content_kind(schema);
    // Skipping the long text during the copy keeps the other members in order.
    json::object copy = cartridge_copy(*fact, content ? std::optional(content->field) : std::nullopt);
    if (content) {
      js::ValueView field = fact->if_contains(content->field);
      // A missing or null field gives an empty body, and the file is still written, so every fact
      // of a content kind has a path to refer to.
      std::string body = field && !field->is_null() ? js::js_to_string(field) : std::string();
      std::string path = cartridge_free_path(*content, d2::slug_keep_case(fsl::row_key(*fact)), taken_paths);
      // A source fact gets `content_ref`, an override `value_ref`. The path is copied here and
      // into the header, and moved only at its last use.
      copy[std::string(content->field) + "_ref"] = path;
      header.files.push_back(path);
      cartridge.emplace_back(std::move(path), std::move(body));
    }
    if (schema == "source-fact" && header.corpus_sha.empty()) {
      header.corpus_sha = fsl::row_field_text(*fact, "corpus_sha");
    }

    // Dereferenced without a check because select_primary_facts has already dropped every row
    // whose kind has no index.
    std::string& lines = lines_of_kind[*cartridge_primary_index(schema)];
    js::js_stringify_object(lines, copy);
    lines.push_back('\n');

    // A linear search over at most 24 kinds that keeps the order in which they first occur.
    auto counted = std::find_if(header.counts.begin(), header.counts.end(),
                                [&](const auto& entry) { return entry.first == schema; });
    if (counted == header.counts.end()) {
      header.counts.emplace_back(std::string(schema), 1);
    } else {
      ++counted->second;
    }
  }

  for (std::size_t i = 0; i < kPrimarySchemas.size(); ++i) {
    // Each fact adds at least a line feed, so an empty buffer means the kind has no facts and gets
    // no file.
    if (lines_of_kind[i].empty()) continue;
    std::string path = "facts/" + std::string(kPrimarySchemas[i]) + ".jsonl";
    header.files.push_back(path);
    cartridge.emplace_back(std::move(path), std::move(lines_of_kind[i]));
  }

  // Sorts only the manifest's list; the cartridge entries stay in the order they were added. It
  // must follow the last path added and precede the serialising below.
  std::sort(header.files.begin(), header.files.end(),
            [](const std::string& a, const std::string& b) { return js::js_less(a, b); });
  // Counts the facts after selection, so replaced rows are not included and the total equals the
  // sum of the per-kind counts.
  header.total_primary_facts = facts.size();
  std::string manifest = js::js_stringify_indented(json::value(serialize_export_header(header)), 2);
  manifest.push_back('\n');
  cartridge.emplace_back(std::string(kCartridgeManifest), std::move(manifest));
  return cartridge;
}

}  // namespace ovik_kl::engine
