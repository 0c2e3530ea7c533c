#pragma once
// One desktop program per user session. The plug-in "single-instance" registers the
// program's application identifier on the session bus (a GApplication that handles
// command lines). The first process keeps the name; in a later one the registration
// finds it taken, so that process hands its command line and working folder to the first
// one over the bus and ends right there, inside the plug-in's set-up: it never reaches
// the setup hook. The agent bridge ("--mcp-stdio") never meets this check, since the
// entry runs it before any plug-in.
//
// In the first process each delivered launch goes, on the main thread, first to the
// managed `DeepLinks` (its URLs of a configured scheme become a deep-link event), then
// to `on_second_launch` with the managed `lib::WindowInterface`.
//
// Without a session bus (or with an identifier the bus cannot carry) the program runs
// as it is, without the check: a warning says so.

#include <functional>
#include <memory>

#include "app/src/webshell/app.hpp"

namespace zelto::deep_link {

/// Ends the second process with the first one's answer as its exit code. The default
/// flushes standard output and ends at once (_exit): nothing of the half-built program
/// may run its destructors.
using ProcessEnd = std::function<void(int code)>;

std::unique_ptr<webshell::Plugin> single_instance_plugin(ProcessEnd end = {});

}  // namespace zelto::deep_link
