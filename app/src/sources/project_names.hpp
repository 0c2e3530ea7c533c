#pragma once
// The projects a sync request names, in the page's wire form: each an object
// {"label", "description"} or an array [label] / [label, description or null], read by
// the runner records' rules and named "struct ProjectName with 2 elements" in their
// messages. Label becomes the project's name, description its detail.

#include <vector>

#include <boost/json/value.hpp>

#include "connectors/runner/knowledge_host.hpp"
#include "connectors/runner/record_reading.hpp"

namespace zelto::sources {

/// One project.
runner::ReadResult<runner::ProgramEntry> read_project_name(runner::ValueView value);

/// An absent value or null names none; otherwise an array of projects, the first
/// failing one ending the reading.
runner::ReadResult<std::vector<runner::ProgramEntry>> read_project_names(const boost::json::value* value);

}  // namespace zelto::sources
