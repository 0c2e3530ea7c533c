#pragma once
// The text an internal fault carried, as the runner and the in-process host quote it.

#include <exception>
#include <string>

namespace zelto::runner {

/// The message of a caught fault: its what() for any std::exception, a thrown text as it
/// is, else "the fault carried no message".
std::string fault_payload_message(const std::exception_ptr& payload);

}  // namespace zelto::runner
