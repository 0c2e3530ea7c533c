#pragma once
// How the programs read an environment variable: a value that is not valid UTF-8
// counts as unset, since every reader treats it as text. The reader is passed as a
// value, so that a caller's test can name the variables without touching the
// process's environment.

#include <functional>
#include <optional>
#include <string>

namespace zelto::lib {

/// The variable's value, read now; none when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

/// Reads one environment variable by name, with the rule of `env_text`.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

/// The process's own environment, read through `env_text`.
EnvReader process_env();

}  // namespace zelto::lib
