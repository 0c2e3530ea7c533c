/*
 * Holds constant tables that describe, field by field, how loosely typed argument values land in
 * the typed parameter records. Each field entry pairs a wire key and type with a function pointer
 * that stores a FieldValue into one member of a record passed as void*. Field tables are gathered
 * into one table indexed by ToolRecordKind, which record_spec and record_specs hand out by
 * reference. Enumerations travel as positions in the name arrays, so wire_name and the storing
 * code both depend on those arrays following the enumerators' order. All of it is constexpr data
 * with static storage, so nothing has to be set up before the first call.
 */
#include "app/src/agent/tools/tool_params.hpp"

#include <type_traits>
#include <utility>

#include "kl/js/fault.hpp"

namespace zelto::agent {

namespace {

// Position is the enumerator's value: "declined" sits at 2 and CommitmentState::declined is 2.
// Reordering one side alone would still compile but swap meanings in both directions. The same
// holds for the other name arrays below.
constexpr std::array<std::string_view, 4> kCommitmentStateNames = {"proposed", "open", "declined", "done"};
constexpr std::array<std::string_view, 3> kCommitmentDirectionNames = {"mine", "theirs", "other"};
// Runs parallel to the direction names, so entry 1 describes "theirs"; add or move both together.
constexpr std::array<std::string_view, 3> kCommitmentDirectionDescriptions = {
    "The owner delivers it.", "Someone owes it to the owner.", "The owner is on neither side."};
constexpr std::array<std::string_view, 5> kFactNameNames = {"title", "role", "owns-and-decides", "email", "phone"};
constexpr std::array<std::string_view, 4> kActionNames = {"accept", "decline", "done", "due"};

// The spec keeps a span, not a copy, so the name array has to outlive it.
constexpr EnumSpec kCommitmentStateSpec{"CommitmentState", kCommitmentStateNames, {}, {}};
constexpr EnumSpec kCommitmentDirectionSpec{"CommitmentDirection", kCommitmentDirectionNames,
                                            kCommitmentDirectionDescriptions,
                                            "Which way a commitment runs, seen from the mailbox owner."};
constexpr EnumSpec kFactNameSpec{"FactName", kFactNameNames, {}, {}};
constexpr EnumSpec kActionSpec{"Action", kActionNames, {}, {}};

template <class T>
struct IsOptionalField : std::false_type {};
template <class T>
struct IsOptionalField<std::optional<T>> : std::true_type {};

// Moves a read value into a member, choosing the conversion from the member's type at compile
// time. std::get throws std::bad_variant_access when the value holds another alternative, so a
// field's declared type must match its member.
template <class Slot>
void store_field_value(Slot& slot, FieldValue&& value) {
  // An optional is unwrapped first and the call repeats on its inner type. For
  // optional<CommitmentDirection>, EnumIndex{1} becomes theirs and is then wrapped. The slot
  // changes only after the inner store succeeds, and it always ends up holding a value.
  if constexpr (IsOptionalField<Slot>::value) {
    typename Slot::value_type inner{};
    store_field_value(inner, std::move(value));
    slot = std::move(inner);
  } else if constexpr (std::is_enum_v<Slot>) {
    // The index is not range-checked here; it has to be a position in the field's EnumSpec
    // already.
    slot = static_cast<Slot>(std::get<EnumIndex>(value).index);
  } else {
    slot = std::get<Slot>(std::move(value));
  }
}

// Recovers the record type from a member pointer, so a table entry names the member once.
template <class MemberPointer>
struct FieldMemberOf;
template <class Record, class Member>
struct FieldMemberOf<Member Record::*> {
  using RecordType = Record;
};

// Making the member a template argument gives each field its own plain function with the one
// signature FieldSpec::assign needs.
template <auto Member>
void assign_field_member(void* record, FieldValue&& value) {
  using Record = typename FieldMemberOf<decltype(Member)>::RecordType;
  // The cast is unchecked: record must point to the very record type whose field table supplied
  // this function.
  store_field_value(static_cast<Record*>(record)->*Member, std::move(value));
}

// These helpers fill FieldSpec by position: name, type, optional, default_false, enumeration,
// description, assign. The two adjacent booleans are easy to swap unnoticed.
constexpr FieldSpec text_field(std::string_view name, void (*assign)(void*, FieldValue&&),
                               std::string_view description = {}) {
  return FieldSpec{name, FieldType::text, false, false, nullptr, description, assign};
}
constexpr FieldSpec optional_text_field(std::string_view name, void (*assign)(void*, FieldValue&&),
                                        std::string_view description = {}) {
  return FieldSpec{name, FieldType::text, true, false, nullptr, description, assign};
}
constexpr FieldSpec optional_list_field(std::string_view name, void (*assign)(void*, FieldValue&&),
                                        std::string_view description = {}) {
  return FieldSpec{name, FieldType::text_list, true, false, nullptr, description, assign};
}
// Stores the address of the enumeration, so pass one with static storage. The optional flag should
// agree with the member: true for ListCommitments::state, false for RecordFact::name.
constexpr FieldSpec enum_field(std::string_view name, const EnumSpec& enumeration, bool optional,
                               void (*assign)(void*, FieldValue&&), std::string_view description = {}) {
  return FieldSpec{name, FieldType::enumeration, optional, false, &enumeration, description, assign};
}

// With optional false and default_false true, required() is false, yet the field does not count as
// nullable.
constexpr std::array kListProjectsFields = {
    FieldSpec{"include_proposed", FieldType::boolean, false, true, nullptr,
              "Also list the programs the engine proposed and nobody has answered yet.",
              &assign_field_member<&ListProjects::include_proposed>},
};
constexpr std::array kGetProjectFields = {
    text_field("slug", &assign_field_member<&GetProject::slug>, "The slug from list_projects."),
};
constexpr std::array kListCommitmentsFields = {
    enum_field("state", kCommitmentStateSpec, true, &assign_field_member<&ListCommitments::state>),
    optional_text_field("owner", &assign_field_member<&ListCommitments::owner>,
                        "A contact slug, or \"me\" for the mailbox owner. A row matches when that contact made the\n"
                        "commitment or asked for it."),
    optional_text_field("project", &assign_field_member<&ListCommitments::project>),
    enum_field("direction", kCommitmentDirectionSpec, true, &assign_field_member<&ListCommitments::direction>,
               "Which way the row runs, seen from the mailbox owner."),
};
constexpr std::array kFindContactFields = {
    text_field("query", &assign_field_member<&FindContact::query>),
};
// The bounds on limit are description text; the assign function stores whatever number it
// receives.
constexpr std::array kSearchFields = {
    text_field("query", &assign_field_member<&Search::query>),
    FieldSpec{"limit", FieldType::u64, true, false, nullptr, "Default 20, at most 50.",
              &assign_field_member<&Search::limit>},
};
constexpr std::array kGetSourceFields = {
    text_field("ref", &assign_field_member<&GetSource::ref>, "A cited_ref from get_project or a hit id from search."),
};
constexpr std::array kRecordFactFields = {
    text_field("subject", &assign_field_member<&RecordFact::subject>, "A person's slug from find_contact."),
    enum_field("name", kFactNameSpec, false, &assign_field_member<&RecordFact::name>),
    text_field("value", &assign_field_member<&RecordFact::value>, "1 to 200 characters."),
};
// due_date is marked optional because its need depends on action, which a per-field flag cannot
// express.
constexpr std::array kAnswerCommitmentFields = {
    text_field("id", &assign_field_member<&AnswerCommitment::id>),
    enum_field("action", kActionSpec, false, &assign_field_member<&AnswerCommitment::action>),
    optional_text_field("reason", &assign_field_member<&AnswerCommitment::reason>),
    optional_text_field("due_date", &assign_field_member<&AnswerCommitment::due_date>,
                        "YYYY-MM-DD; required for \"due\"."),
};
constexpr std::array kAddNoteFields = {
    text_field("title", &assign_field_member<&AddNote::title>),
    optional_text_field("body", &assign_field_member<&AddNote::body>),
    optional_list_field("refs", &assign_field_member<&AddNote::refs>,
                        "Ids of the people, projects or mails the note is about."),
};
constexpr std::array kTrackProjectFields = {
    text_field("label", &assign_field_member<&TrackProject::label>),
    optional_text_field("description", &assign_field_member<&TrackProject::description>),
    optional_list_field("aliases", &assign_field_member<&TrackProject::aliases>),
};
constexpr std::array kUntrackProjectFields = {
    text_field("slug", &assign_field_member<&UntrackProject::slug>),
};
constexpr std::array kRetractFactFields = {
    text_field("claim_ref", &assign_field_member<&RetractFact::claim_ref>),
    text_field("rationale", &assign_field_member<&RetractFact::rationale>),
};

// Row order must equal ToolRecordKind's order, since lookup goes by position and does not compare
// the kind column. A surplus row fails to compile, but a missing one would leave a zeroed last row
// with no name or fields.
constexpr std::array<RecordSpec, kToolRecordCount> kRecordSpecs = {{
    {ToolRecordKind::list_projects, "ListProjects", kListProjectsFields},
    {ToolRecordKind::get_project, "GetProject", kGetProjectFields},
    {ToolRecordKind::list_commitments, "ListCommitments", kListCommitmentsFields},
    {ToolRecordKind::find_contact, "FindContact", kFindContactFields},
    {ToolRecordKind::search, "Search", kSearchFields},
    {ToolRecordKind::get_source, "GetSource", kGetSourceFields},
    {ToolRecordKind::record_fact, "RecordFact", kRecordFactFields},
    {ToolRecordKind::answer_commitment, "AnswerCommitment", kAnswerCommitmentFields},
    {ToolRecordKind::add_note, "AddNote", kAddNoteFields},
    {ToolRecordKind::track_project, "TrackProject", kTrackProjectFields},
    {ToolRecordKind::untrack_project, "UntrackProject", kUntrackProjectFields},
    {ToolRecordKind::retract_fact, "RetractFact", kRetractFactFields},
}};

template <std::size_t N>
std::string_view wire_name_at(const std::array<std::string_view, N>& names, std::uint8_t index) {
  // Catches values cast from outside the enumeration, such as 4 for Action, before the unchecked
  // subscript. The message states the condition that failed to hold.
  if (index >= N) throw ovik_kl::InternalFault("an enumeration member has a wire name");
  return names[index];
}

}  // namespace

std::string_view wire_name(CommitmentState value) {
  return wire_name_at(kCommitmentStateNames, static_cast<std::uint8_t>(value));
}
std::string_view wire_name(CommitmentDirection value) {
  return wire_name_at(kCommitmentDirectionNames, static_cast<std::uint8_t>(value));
}
std::string_view wire_name(FactName value) { return wire_name_at(kFactNameNames, static_cast<std::uint8_t>(value)); }
std::string_view wire_name(Action value) { return wire_name_at(kActionNames, static_cast<std::uint8_t>(value)); }

const RecordSpec& record_spec(ToolRecordKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // The same guard for kinds: 11 is the last valid index, 12 throws. The returned reference stays
  // valid for the whole run.
  if (index >= kRecordSpecs.size()) throw ovik_kl::InternalFault("a tool record kind is one of twelve");
  return kRecordSpecs[index];
}

std::span<const RecordSpec> record_specs() { return kRecordSpecs; }

}  // namespace zelto::agent
