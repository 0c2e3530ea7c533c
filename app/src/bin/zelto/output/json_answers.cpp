/*
 * Converts the tool's answer records into JSON objects and prints them through the output
 * interface. Members are emplaced in the order they should appear, because the object keeps
 * insertion order and the writers follow it. Printing builds the complete text, line feed
 * included, before a single call to the output. The cartridge works in two steps: file pairs
 * become a record with a parsed manifest, which is then rendered as an object or as text.
 */
#include "app/src/bin/zelto/output/json_answers.hpp"

#include <boost/json/array.hpp>

#include "app/src/kl/command_answers.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/json.hpp"

namespace zelto::cli {

namespace js = ovik_kl::js;

void print_json(Output& output, js::ValueView value) {
  std::string text;
  js::append_compact_json(text, value);
  text.push_back('\n');
  output.out(text);
}

void print_json_or_pretty(Output& output, js::ValueView value, bool json_flag) {
  if (json_flag) {
    print_json(output, value);
    return;
  }
  std::string text;
  js::append_pretty_json(text, value);
  text.push_back('\n');
  output.out(text);
}

json::object ingest_ack_json(const IngestAck& ack) {
  json::object out;
  out.emplace("source", ack.source);
  out.emplace("accepted", ack.accepted);
  out.emplace("duplicates", ack.duplicates);
  out.emplace("projectsRejected", ack.projects_rejected);
  out.emplace("envelopeRejected", ack.envelope_rejected);
  out.emplace("head", ack.head);
  return out;
}

ActAnswer act_answer(std::string_view action, const ovik_kl::engine::ActResult& outcome) {
  ActAnswer answer;
  answer.action = std::string(action);
  answer.intent_id = outcome.intent_id;
  // An empty outputs object leaves `result` unset, so an act without outputs compares equal to one
  // with no result.
  if (!outcome.answer.empty()) answer.result = outcome.answer;
  return answer;
}

json::object act_answer_json(const ActAnswer& answer) {
  json::object out;
  out.emplace("action", answer.action);
  out.emplace("intent_id", answer.intent_id);
  // Emptiness is tested again because an `ActAnswer` may be filled in without going through
  // `act_answer`.
  if (answer.result && !answer.result->empty()) out.emplace("result", *answer.result);
  return out;
}

std::string_view rewrite_outcome_name(RewriteOutcome outcome) {
  switch (outcome) {
    case RewriteOutcome::rewritten: return "rewritten";
    case RewriteOutcome::empty: return "empty";
    case RewriteOutcome::refused: return "refused";
  }
  // Reached only by a value outside the enumerators, which is reported as a refusal rather than a
  // success.
  return "refused";
}

json::object rewritten_page_json(const RewrittenPage& page) {
  json::object out;
  out.emplace("slug", page.slug);
  out.emplace("outcome", rewrite_outcome_name(page.outcome));
  if (page.reason) out.emplace("reason", *page.reason);
  out.emplace("elements", page.elements);
  out.emplace("uncovered", page.uncovered);
  return out;
}

json::object rewrite_json(const Rewrite& rewrite) {
  json::array articles;
  articles.reserve(rewrite.articles.size());
  for (const RewrittenPage& page : rewrite.articles) articles.emplace_back(rewritten_page_json(page));
  json::object out;
  out.emplace("articles", std::move(articles));
  return out;
}

json::object recognition_json(const Recognition& recognition) {
  json::object out;
  out.emplace("identities", recognition.identities);
  out.emplace("forms", recognition.forms);
  return out;
}

json::object search_result_json(const ovik_kl::d2::SearchResult& result) {
  json::array hits;
  hits.reserve(result.hits.size());
  for (const ovik_kl::d2::SearchHit& hit : result.hits) hits.emplace_back(zelto::kl::search_hit_json(hit));
  json::object out;
  out.emplace("query", result.query);
  out.emplace("total", result.total);
  out.emplace("hits", std::move(hits));
  return out;
}

// The manifest is read before the files are moved into the record, since the loop still refers to
// their strings.
Cartridge cartridge_from_files(std::vector<std::pair<std::string, std::string>> files) {
  Cartridge cartridge;
  for (const auto& [path, content] : files) {
    if (path != kCartridgeManifestPath) continue;
    auto manifest = js::parse_json(content);
    // A failed parse leaves the manifest null, and the search ends anyway: a second file of the
    // same name is not tried.
    if (manifest) cartridge.manifest = std::move(*manifest);
    break;
  }
  cartridge.files = std::move(files);
  return cartridge;
}

json::object cartridge_json(const Cartridge& cartridge) {
  json::object files;
  files.reserve(cartridge.files.size());
  // `emplace` does not overwrite an existing key, so of two files with the same path the first is
  // kept, which matches the choice of the manifest.
  for (const auto& [path, content] : cartridge.files) files.emplace(path, content);
  json::object out;
  out.emplace("manifest", cartridge.manifest);
  out.emplace("files", std::move(files));
  return out;
}

std::string cartridge_text(const Cartridge& cartridge) { return js::compact_json_text(cartridge_json(cartridge)); }

}  // namespace zelto::cli
