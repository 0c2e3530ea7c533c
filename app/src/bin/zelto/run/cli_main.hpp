#pragma once
// The process entry of `zelto`.

namespace zelto::cli {

/// Builds the runtime, blocks on the run with the process arguments and returns the exit
/// code of its outcome; after an interrupt, or while blocking jobs still run, it ends the
/// process with that code at once instead of waiting for them. An internal fault inside
/// the run ends the process as a fault.
int cli_main(int argc, char** argv);

}  // namespace zelto::cli
