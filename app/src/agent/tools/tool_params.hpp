#pragma once
// The twelve tools' parameter records, the four enumerations their fields use, and the
// one declaration of each record's fields from which both the argument reader and the
// input-schema generator work, so the two can never disagree on a key, a type or the
// order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelto::agent {

enum class CommitmentState : std::uint8_t { proposed, open, declined, done };
enum class CommitmentDirection : std::uint8_t { mine, theirs, other };
enum class FactName : std::uint8_t { title, role, owns_and_decides, email, phone };
enum class Action : std::uint8_t { accept, decline, done, due };

/// The wire name of each member ("owns-and-decides", ...).
std::string_view wire_name(CommitmentState value);
std::string_view wire_name(CommitmentDirection value);
std::string_view wire_name(FactName value);
std::string_view wire_name(Action value);

struct ListProjects {
  bool include_proposed = false;
  bool operator==(const ListProjects&) const = default;
};
struct GetProject {
  std::string slug;
  bool operator==(const GetProject&) const = default;
};
struct ListCommitments {
  std::optional<CommitmentState> state;
  std::optional<std::string> owner;
  std::optional<std::string> project;
  std::optional<CommitmentDirection> direction;
  bool operator==(const ListCommitments&) const = default;
};
struct FindContact {
  std::string query;
  bool operator==(const FindContact&) const = default;
};
struct Search {
  std::string query;
  std::optional<std::uint64_t> limit;
  bool operator==(const Search&) const = default;
};
struct GetSource {
  std::string ref;
  bool operator==(const GetSource&) const = default;
};
struct RecordFact {
  std::string subject;
  FactName name = FactName::title;
  std::string value;
  bool operator==(const RecordFact&) const = default;
};
struct AnswerCommitment {
  std::string id;
  Action action = Action::accept;
  std::optional<std::string> reason;
  std::optional<std::string> due_date;
  bool operator==(const AnswerCommitment&) const = default;
};
struct AddNote {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> refs;
  bool operator==(const AddNote&) const = default;
};
struct TrackProject {
  std::string label;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> aliases;
  bool operator==(const TrackProject&) const = default;
};
struct UntrackProject {
  std::string slug;
  bool operator==(const UntrackProject&) const = default;
};
struct RetractFact {
  std::string claim_ref;
  std::string rationale;
  bool operator==(const RetractFact&) const = default;
};

/// One per record; the per-thread schema caches are indexed by it.
enum class ToolRecordKind : std::uint8_t {
  list_projects,
  get_project,
  list_commitments,
  find_contact,
  search,
  get_source,
  record_fact,
  answer_commitment,
  add_note,
  track_project,
  untrack_project,
  retract_fact,
};
inline constexpr std::size_t kToolRecordCount = 12;

template <class Record>
struct ToolRecordTraits;
#define ZELTO_TOOL_RECORD(Record, record_kind)                      \
  template <>                                                       \
  struct ToolRecordTraits<Record> {                                 \
    static constexpr ToolRecordKind kind = ToolRecordKind::record_kind; \
  }
ZELTO_TOOL_RECORD(ListProjects, list_projects);
ZELTO_TOOL_RECORD(GetProject, get_project);
ZELTO_TOOL_RECORD(ListCommitments, list_commitments);
ZELTO_TOOL_RECORD(FindContact, find_contact);
ZELTO_TOOL_RECORD(Search, search);
ZELTO_TOOL_RECORD(GetSource, get_source);
ZELTO_TOOL_RECORD(RecordFact, record_fact);
ZELTO_TOOL_RECORD(AnswerCommitment, answer_commitment);
ZELTO_TOOL_RECORD(AddNote, add_note);
ZELTO_TOOL_RECORD(TrackProject, track_project);
ZELTO_TOOL_RECORD(UntrackProject, untrack_project);
ZELTO_TOOL_RECORD(RetractFact, retract_fact);
#undef ZELTO_TOOL_RECORD

template <class Record>
concept ToolRecord = requires { ToolRecordTraits<Record>::kind; };

/// A closed set of wire names. With value descriptions it is described as one "const"
/// alternative per value (and its own description); without, as a plain string "enum".
struct EnumSpec {
  std::string_view name;
  std::span<const std::string_view> values;
  std::span<const std::string_view> value_descriptions;
  std::string_view description;
};

enum class FieldType : std::uint8_t { text, boolean, u64, text_list, enumeration };

/// A value the reader has taken for one field; an enumeration member travels as its
/// position among the wire names.
struct EnumIndex {
  std::size_t index = 0;
};
using FieldValue = std::variant<std::string, bool, std::uint64_t, std::vector<std::string>, EnumIndex>;

struct FieldSpec {
  std::string_view name;
  FieldType type = FieldType::text;
  /// May be left out or given as null.
  bool optional = false;
  /// A boolean that reads as false when left out (null is still refused).
  bool default_false = false;
  const EnumSpec* enumeration = nullptr;
  /// Empty: the field has none.
  std::string_view description;
  /// Stores a value of the field's type into the record.
  void (*assign)(void* record, FieldValue&& value) = nullptr;

  /// Neither optional nor defaulted: listed under "required" and reported when missing.
  bool required() const { return !optional && !default_false; }
};

struct RecordSpec {
  ToolRecordKind kind;
  std::string_view name;
  std::span<const FieldSpec> fields;
};

const RecordSpec& record_spec(ToolRecordKind kind);

/// Every record, in the order of `ToolRecordKind`.
std::span<const RecordSpec> record_specs();

template <ToolRecord Record>
const RecordSpec& record_spec() {
  return record_spec(ToolRecordTraits<Record>::kind);
}

}  // namespace zelto::agent
