/*
 * Reads project names through a table of field rules that the shared record reader applies, each
 * rule storing one wire field in a `ProgramEntry`. The list reader runs the single-project reader
 * on the elements.
 */
#include "app/src/sources/project_names.hpp"

#include <array>

namespace zelto::sources {

namespace {

using runner::FieldPresence;
using runner::FieldRule;
using runner::ProgramEntry;
using runner::ValueView;

// A description may be left out of the array form too, so it takes its default there.
constexpr std::array<FieldRule<ProgramEntry>, 2> kProjectNameRules{{
    {"label", FieldPresence::required,
     [](ValueView value, ProgramEntry& entry) { return runner::store_into(entry.name, runner::read_text(value)); }},
    {"description", FieldPresence::defaulted,
     [](ValueView value, ProgramEntry& entry) {
       // Null is accepted here and leaves the detail without a text, while a value of another type
       // than text is an error.
       return runner::store_into(entry.detail, runner::read_optional(value, runner::read_text));
     }},
}};

}  // namespace

runner::ReadResult<ProgramEntry> read_project_name(ValueView value) {
  return runner::read_record(value, "ProjectName", kProjectNameRules);
}

runner::ReadResult<std::vector<ProgramEntry>> read_project_names(const boost::json::value* value) {
  // Tested before the dereference below; both cases succeed with an empty list rather than
  // failing.
  if (value == nullptr || value->is_null()) return std::vector<ProgramEntry>{};
  return runner::read_list(ValueView(*value), read_project_name);
}

}  // namespace zelto::sources
