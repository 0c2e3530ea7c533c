/*
 * Builds the constant definitions that tell an agent client which tools exist, and turns them into
 * JSON. Each public builder joins a name, a description and one of three sets of hints with a
 * parameter record type, and the `definition` template derives the schema and the record kind from
 * that type. The JSON functions work on finished definitions and only read them.
 */
#include "app/src/agent/tools/tool_definitions.hpp"

#include <string_view>
#include <utility>

namespace zelto::agent {

namespace {

// The only documentation an agent receives: verbatim, one line of plain ASCII each.
constexpr std::string_view kAddNoteDescription =
    "Add a note to Zelto. Use refs to attach it to the contacts, projects or mails it is about.";
// Adjacent literals are joined with nothing between them, so a line that continues on the next one
// needs its space inside the quotes.
constexpr std::string_view kAnswerCommitmentDescription =
    "Settle a commitment: accept a proposed one, decline it, mark it done, or set its due date. A done row cannot be "
    "declined and a declined row cannot be done.";
constexpr std::string_view kFindContactDescription =
    "Find a person or organisation by name, alias or e-mail address. Returns their handles and how often they wrote, "
    "under the key `contacts`.";
constexpr std::string_view kGetProjectDescription =
    "One program in full: its page, every fact with the mail it cites, its commitments and its sources.";
constexpr std::string_view kGetSourceDescription =
    "One mail verbatim, with who sent it and when. Use the cited_ref of a fact to read what it rests on.";
constexpr std::string_view kListCommitmentsDescription =
    "Commitments people made in mail, under the key `commitments`: who promised what to whom, with a due date and the "
    "mail that says so. Each row has `direction` (`mine`: the person delivers it; `theirs`: it is owed to the person; "
    "`other`), and may have `requester` (who asked for it) and `correspondence` (the type of mail the request came "
    "in). A `proposed` row is an ask nobody has answered. Filter by state, direction, owner (\"me\" is the person; it "
    "matches the committer or the requester) or project.";
// The text sends the agent to another tool by name. `get_project` here must stay spelled as in its
// own definition below, and the same goes for `add_note` in the next description.
constexpr std::string_view kListProjectsDescription =
    "List the programs the person tracks in Zelto, with how many facts each holds, under the key `projects`. Use it "
    "first to learn the slugs the other tools take. A proposed program has no page yet; get_project answers "
    "unknown-subject for it.";
constexpr std::string_view kRecordFactDescription =
    "Record one attribute of a person: title, role, owns-and-decides, email or phone. Any other kind of fact goes in "
    "add_note with refs to the person and the mail. Zelto shows the fact with your name.";
constexpr std::string_view kRetractFactDescription =
    "Retire a fact that is wrong, with the reason. Works on facts from mail and facts an agent recorded.";
constexpr std::string_view kSearchDescription =
    "Full-text search over pages, facts, contacts and mail. Each hit names the record and the field with a snippet.";
constexpr std::string_view kTrackProjectDescription =
    "Start tracking a program by name. Zelto then finds the facts already on file for it.";
constexpr std::string_view kUntrackProjectDescription =
    "Stop tracking a program. Its facts stay on file; the program leaves the list.";

// Only one hint is set and the others stay absent, so the JSON form is {"readOnlyHint":true}.
ToolAnnotations read_hints() {
  ToolAnnotations hints;
  hints.read_only_hint = true;
  return hints;
}

/// A write that adds a record: nothing is lost, and doing it twice changes nothing more.
ToolAnnotations adding_write_hints() {
  ToolAnnotations hints;
  // False has to be written out, because MCP takes a missing destructiveHint to mean true. The
  // read-only hint can stay absent, since its default is false.
  hints.destructive_hint = false;
  hints.idempotent_hint = true;
  return hints;
}

// Differs from the adding hints only in `destructive_hint`. True is also the MCP default, but set
// here it shows up in the JSON.
ToolAnnotations removing_write_hints() {
  ToolAnnotations hints;
  hints.destructive_hint = true;
  hints.idempotent_hint = true;
  return hints;
}

/// The schema comes first: a record whose schema fails the check stops the program there
/// (`cached_input_schema` names the record and the check).
template <ToolRecord Record>
Tool definition(std::string_view name, std::string_view description, ToolAnnotations annotations) {
  std::shared_ptr<const json::object> schema = cached_input_schema<Record>();
  // The record type alone picks both the schema and the kind, so the schema a client sees and the
  // record its arguments are read into cannot drift apart.
  return Tool{std::string(name), std::string(description), std::move(schema), std::move(annotations),
              ToolRecordTraits<Record>::kind};
}

// The test is for presence, not for the value: a hint set to false is still written, and only an
// unset one is left out.
void emplace_hint(json::object& out, std::string_view key, const std::optional<bool>& hint) {
  if (hint) out.emplace(key, *hint);
}

}  // namespace

json::object tool_annotations_json(const ToolAnnotations& annotations) {
  // Boost.JSON objects keep insertion order, so the order of these calls is the order of the
  // output. For add_note the result is {"destructiveHint":false,"idempotentHint":true}.
  json::object out;
  if (annotations.title) out.emplace("title", *annotations.title);
  emplace_hint(out, "readOnlyHint", annotations.read_only_hint);
  emplace_hint(out, "destructiveHint", annotations.destructive_hint);
  emplace_hint(out, "idempotentHint", annotations.idempotent_hint);
  emplace_hint(out, "openWorldHint", annotations.open_world_hint);
  return out;
}

json::object tool_definition_json(const Tool& tool) {
  json::object out;
  out.reserve(4);
  out.emplace("name", tool.name);
  out.emplace("description", tool.description);
  // Copies the whole schema into the output, so the caller may change the result without touching
  // the object shared with the cache. The pointer must not be null.
  out.emplace("inputSchema", *tool.input_schema);
  out.emplace("annotations", tool_annotations_json(tool.annotations));
  return out;
}

Tool add_note_tool_definition() { return definition<AddNote>("add_note", kAddNoteDescription, adding_write_hints()); }

// Hints belong to the tool and not to an action, so a client sees destructiveHint false for
// decline and done as well as for accept.
Tool answer_commitment_tool_definition() {
  return definition<AnswerCommitment>("answer_commitment", kAnswerCommitmentDescription, adding_write_hints());
}

Tool find_contact_tool_definition() {
  return definition<FindContact>("find_contact", kFindContactDescription, read_hints());
}

Tool get_project_tool_definition() {
  return definition<GetProject>("get_project", kGetProjectDescription, read_hints());
}

Tool get_source_tool_definition() { return definition<GetSource>("get_source", kGetSourceDescription, read_hints()); }

Tool list_commitments_tool_definition() {
  return definition<ListCommitments>("list_commitments", kListCommitmentsDescription, read_hints());
}

Tool list_projects_tool_definition() {
  return definition<ListProjects>("list_projects", kListProjectsDescription, read_hints());
}

Tool record_fact_tool_definition() {
  return definition<RecordFact>("record_fact", kRecordFactDescription, adding_write_hints());
}

Tool retract_fact_tool_definition() {
  return definition<RetractFact>("retract_fact", kRetractFactDescription, removing_write_hints());
}

Tool search_tool_definition() { return definition<Search>("search", kSearchDescription, read_hints()); }

Tool track_project_tool_definition() {
  return definition<TrackProject>("track_project", kTrackProjectDescription, adding_write_hints());
}

// Counts as destructive because the program leaves the list, even though its facts stay on file.
Tool untrack_project_tool_definition() {
  return definition<UntrackProject>("untrack_project", kUntrackProjectDescription, removing_write_hints());
}

// The order is kept by hand, so a new tool has to be put in its place by name: `get_project` comes
// before `get_source` because `p` sorts before `s`. The array size must grow with the list. One
// entry too many does not compile, but one too few does, and leaves a last Tool with an empty name
// and a null schema, which tool_definition_json would dereference.
std::array<Tool, kToolRecordCount> tool_definitions() {
  return {add_note_tool_definition(),        answer_commitment_tool_definition(), find_contact_tool_definition(),
          get_project_tool_definition(),     get_source_tool_definition(),        list_commitments_tool_definition(),
          list_projects_tool_definition(),   record_fact_tool_definition(),       retract_fact_tool_definition(),
          search_tool_definition(),          track_project_tool_definition(),     untrack_project_tool_definition()};
}

}  // namespace zelto::agent
