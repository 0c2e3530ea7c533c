#pragma once
// The setup hook of the desktop program: run once on the main thread after the shell's
// plug-ins, before the event loop shows anything. It brings the program up in a fixed
// order: the log, the data context and its lock, the shared states every later step and
// command reads, the neighbours' services, then the main window, deep links and the
// account task. Only the knowledge layer, the connector layer and agent access may fail
// and be passed over (logged); any other failure ends the program.

#include <expected>
#include <string>
#include <string_view>

#include "app/src/webshell/app.hpp"

namespace zelto::shell {

/// The whole sequence through the registered `DesktopSteps`; the first failure that ends
/// the program is answered as its error (nothing after it runs).
std::expected<void, std::string> app_setup(const webshell::App& app);

/// Ends the process after a failed setup: logs "Zelto did not start: <error>" at error
/// level, stops the telemetry client, flushes the log, writes the same sentence and a
/// line feed to standard error and exits with code 1.
[[noreturn]] void report_setup_failure(const webshell::App& app, std::string_view error);

}  // namespace zelto::shell
