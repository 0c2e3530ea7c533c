#pragma once
// The JSON answers of the tool: the two printers every command prints its document
// with, and the records that only the tool writes. A record becomes an object whose
// members follow its field order; a member whose rule says "left out" is not added, any
// other optional one is added as null. The text is the one compact writer's
// (kl/js/compact_json.hpp), compact or pretty.
//
// The records the desktop program also writes (stats, actions, health, the refine and
// agent reports, the view answer, search hits) keep the program's own writers
// (app/src/kl/command_answers.hpp, page_records.hpp); the served view's records keep the
// view's writers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/src/bin/zelto/output/output.hpp"
#include "kl/d2/served/served_search.hpp"
#include "kl/engine/acts.hpp"
#include "kl/js/json_view.hpp"

namespace zelto::cli {

namespace json = boost::json;

/// The value in the compact form and a line feed, on standard output.
void print_json(Output& output, ovik_kl::js::ValueView value);

/// With `json_flag`, exactly `print_json`; otherwise the pretty form (two spaces of
/// indent per level) and a line feed. Both carry the same members in the same order.
void print_json_or_pretty(Output& output, ovik_kl::js::ValueView value, bool json_flag);

/// One batch of `ingest` as the knowledge layer answered it.
struct IngestAck {
  /// The command's `--source` ("cli" by default).
  std::string source;
  std::uint64_t accepted = 0;
  /// The door's duplicates and redeliveries together: with `accepted`, every item.
  std::uint64_t duplicates = 0;
  std::uint64_t projects_rejected = 0;
  std::uint64_t envelope_rejected = 0;
  /// The ledger head after the batch.
  std::uint64_t head = 0;
  bool operator==(const IngestAck&) const = default;
};

/// {"source", "accepted", "duplicates", "projectsRejected", "envelopeRejected", "head"}.
json::object ingest_ack_json(const IngestAck& ack);

/// The answer of one owner act.
struct ActAnswer {
  /// The act's operation name ("track-project", the OP of `act`, ...).
  std::string action;
  std::string intent_id;
  /// The outputs object of the act's outcome; none when it answered no object.
  std::optional<json::object> result;
  bool operator==(const ActAnswer&) const = default;
};

/// The answer of the act named `action`; an outcome whose outputs object is empty holds
/// no result.
ActAnswer act_answer(std::string_view action, const ovik_kl::engine::ActResult& outcome);

/// {"action", "intent_id", "result"}, "result" left out when there is none or it is
/// empty.
json::object act_answer_json(const ActAnswer& answer);

enum class RewriteOutcome { rewritten, empty, refused };

/// "rewritten", "empty" or "refused".
std::string_view rewrite_outcome_name(RewriteOutcome outcome);

/// One subject page of a rewrite.
struct RewrittenPage {
  std::string slug;
  RewriteOutcome outcome = RewriteOutcome::rewritten;
  /// Left out of the JSON when absent.
  std::optional<std::string> reason;
  /// The counts of the page's lists in the view read after the rewrite (0 without it).
  std::uint64_t elements = 0;
  std::uint64_t uncovered = 0;
  bool operator==(const RewrittenPage&) const = default;
};

/// {"slug", "outcome", "reason" (left out when absent), "elements", "uncovered"}.
json::object rewritten_page_json(const RewrittenPage& page);

struct Rewrite {
  /// One per page the engine reported, in its order.
  std::vector<RewrittenPage> articles;
  bool operator==(const Rewrite&) const = default;
};

/// {"articles": [...]}.
json::object rewrite_json(const Rewrite& rewrite);

/// The counts of a recognition pass.
struct Recognition {
  std::uint64_t identities = 0;
  std::uint64_t forms = 0;
  bool operator==(const Recognition&) const = default;
};

/// {"identities", "forms"}.
json::object recognition_json(const Recognition& recognition);

/// The engine's search answer as {"query", "total", "hits": [{"kind", "id", "field",
/// "snippet"}]}: the total before the hits, whatever order the record keeps them in.
json::object search_result_json(const ovik_kl::d2::SearchResult& result);

/// The cartridge's file name of its manifest.
inline constexpr std::string_view kCartridgeManifestPath = "manifest.json";

/// The answer of `eject`.
struct Cartridge {
  /// "manifest.json" read as JSON; null when there is no such file or it is no JSON.
  json::value manifest;
  /// Path inside the cartridge and content, in the cartridge's order.
  std::vector<std::pair<std::string, std::string>> files;
};

/// The cartridge of a file set: its files in their order, the manifest read from the
/// first "manifest.json" among them.
Cartridge cartridge_from_files(std::vector<std::pair<std::string, std::string>> files);

/// {"manifest", "files": {path: content, ...}}.
json::object cartridge_json(const Cartridge& cartridge);

/// The compact text of the cartridge without a line feed, as `eject --output` writes it.
std::string cartridge_text(const Cartridge& cartridge);

}  // namespace zelto::cli
