/*
 * Refuses tool arguments that are too large and turns arguments and served rows into small results
 * for the tool bodies. Each check_tool_arguments overload passes its fields one by one to the
 * shared size checks and returns the first failure, so a call with several oversized fields
 * reports just one. Failures travel as ToolError values, and nothing is kept between calls. The
 * checks look at size alone: an empty string passes, and whether a slug or ref exists is not asked
 * here. The remaining functions only read what they are given.
 */
#include "app/src/agent/tools/argument_checks.hpp"

#include <utility>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "kl/js/text.hpp"

namespace zelto::agent {

namespace {

std::expected<void, ToolError> check_optional_text(std::string_view field, const std::optional<std::string>& text,
                                                   std::size_t limit) {
  if (!text) return {};
  return check_text_size(field, text->size(), limit);
}

std::expected<void, ToolError> check_optional_list(std::string_view field,
                                                   const std::optional<std::vector<std::string>>& texts,
                                                   std::size_t max_items) {
  if (!texts) return {};
  return check_text_list(field, *texts, max_items);
}

}  // namespace

std::expected<void, ToolError> check_text_size(std::string_view field, std::size_t bytes, std::size_t limit) {
  // The limit is inclusive: a slug of 1024 bytes passes, while one of 1025 is refused with "slug
  // is 1025 bytes; the limit is 1024".
  if (bytes <= limit) return {};
  json::object data;
  data.emplace("field", field);
  data.emplace("bytes", static_cast<std::uint64_t>(bytes));
  // The error carries the field's name and size but not the refused text, so its own size does not
  // grow with the argument.
  return std::unexpected(
      tool_error("malformed", fmt::format("{} is {} bytes; the limit is {}", field, bytes, limit), std::move(data)));
}

std::expected<void, ToolError> check_text_list(std::string_view field, std::span<const std::string> texts,
                                               std::size_t max_items) {
  // Testing the count first also bounds the loop below to max_items entries. The byte limit then
  // holds per entry, with no limit on their sum: 20 aliases of 65536 bytes each pass.
  if (texts.size() > max_items) {
    json::object data;
    data.emplace("field", field);
    data.emplace("count", static_cast<std::uint64_t>(texts.size()));
    return std::unexpected(tool_error(
        "malformed", fmt::format("{} has {} items; the limit is {}", field, texts.size(), max_items), std::move(data)));
  }
  for (const std::string& text : texts) {
    // The first oversized entry ends the check. Its error names the list's field, not the entry's
    // position.
    if (auto checked = check_text_size(field, text.size(), kTextByteLimit); !checked) return checked;
  }
  return {};
}

std::expected<void, ToolError> check_tool_arguments(const ListProjects&) { return {}; }

std::expected<void, ToolError> check_tool_arguments(const GetProject& params) {
  return check_text_size("slug", params.slug.size(), kRefByteLimit);
}

std::expected<void, ToolError> check_tool_arguments(const ListCommitments& params) {
  // With both fields too long, owner is the one reported; swapping these checks would change the
  // answer a client sees.
  if (auto checked = check_optional_text("owner", params.owner, kRefByteLimit); !checked) return checked;
  return check_optional_text("project", params.project, kRefByteLimit);
}

std::expected<void, ToolError> check_tool_arguments(const FindContact& params) {
  return check_text_size("query", params.query.size(), kTextByteLimit);
}

std::expected<void, ToolError> check_tool_arguments(const Search& params) {
  return check_text_size("query", params.query.size(), kTextByteLimit);
}

std::expected<void, ToolError> check_tool_arguments(const GetSource& params) {
  return check_text_size("ref", params.ref.size(), kRefByteLimit);
}

std::expected<void, ToolError> check_tool_arguments(const RecordFact& params) {
  if (auto checked = check_text_size("subject", params.subject.size(), kRefByteLimit); !checked) return checked;
  return check_text_size("value", params.value.size(), kTextByteLimit);
}

std::expected<void, ToolError> check_tool_arguments(const AnswerCommitment& params) {
  if (auto checked = check_text_size("id", params.id.size(), kRefByteLimit); !checked) return checked;
  return check_optional_text("reason", params.reason, kTextByteLimit);
}

std::expected<void, ToolError> check_tool_arguments(const AddNote& params) {
  if (auto checked = check_text_size("title", params.title.size(), kTextByteLimit); !checked) return checked;
  if (auto checked = check_optional_text("body", params.body, kTextByteLimit); !checked) return checked;
  // The entries of refs are held to kTextByteLimit, not to kRefByteLimit as a single ref is; 50
  // entries pass the count and 51 do not.
  return check_optional_list("refs", params.refs, kAddNoteRefLimit);
}

std::expected<void, ToolError> check_tool_arguments(const TrackProject& params) {
  if (auto checked = check_text_size("label", params.label.size(), kTextByteLimit); !checked) return checked;
  if (auto checked = check_optional_text("description", params.description, kTextByteLimit); !checked) {
    return checked;
  }
  return check_optional_list("aliases", params.aliases, kTrackProjectAliasLimit);
}

std::expected<void, ToolError> check_tool_arguments(const UntrackProject& params) {
  return check_text_size("slug", params.slug.size(), kRefByteLimit);
}

std::expected<void, ToolError> check_tool_arguments(const RetractFact& params) {
  if (auto checked = check_text_size("claim_ref", params.claim_ref.size(), kRefByteLimit); !checked) return checked;
  return check_text_size("rationale", params.rationale.size(), kTextByteLimit);
}

OwnerFilter owner_filter(const std::optional<std::string>& owner, const std::optional<std::string>& owner_slug) {
  if (!owner) return OwnerFilter{};
  if (*owner == "me") {
    // Kept apart from the unfiltered case: returning an empty OwnerFilter here would show every
    // row to someone who asked for the owner's alone.
    if (!owner_slug) return OwnerFilter{OwnerFilter::Kind::owner_unknown, {}};
    return OwnerFilter{OwnerFilter::Kind::slug, *owner_slug};
  }
  // The owner's own slug plays no part here, so naming it outright gives the same filter as "me"
  // does when that slug is known.
  return OwnerFilter{OwnerFilter::Kind::slug, *owner};
}

json::object project_summary(const ovik_kl::d2::SurfaceProject& project) {
  json::array aliases;
  aliases.reserve(project.aliases.size());
  for (const auto& alias : project.aliases) aliases.emplace_back(alias.text);
  json::object out;
  // The JSON object keeps insertion order, so the order of these calls is the order of the keys in
  // the output.
  out.emplace("slug", project.slug);
  out.emplace("label", project.label);
  out.emplace("description", project.description);
  out.emplace("aliases", std::move(aliases));
  out.emplace("claim_count", project.claim_count);
  out.emplace("linked_count", project.linked_count);
  // The view's status goes out under the key "state"; clients see only the latter name.
  out.emplace("state", project.status);
  return out;
}

// Each text is searched on its own, so a query cannot match across a label and an alias. The query
// must arrive already lower-cased, since only the contact's side is lowered here: "Ann" would miss
// the label "Ann". An empty query is found at position 0 and so matches every contact that has a
// label, even an empty one.
bool contact_matches(std::string_view prepared_query, const ovik_kl::d2::SurfaceIdentity& contact) {
  // One buffer serves all the texts of a contact, so that its storage can be reused from one
  // comparison to the next.
  std::string lowered;
  auto holds_query = [&](std::string_view text) {
    ovik_kl::js::assign_js_lower_case(lowered, text);
    return lowered.find(prepared_query) != std::string::npos;
  };
  if (holds_query(contact.label)) return true;
  for (const std::string& alias : contact.aliases) {
    if (holds_query(alias)) return true;
  }
  for (const std::string& handle : contact.handles) {
    if (holds_query(handle)) return true;
  }
  return false;
}

}  // namespace zelto::agent
