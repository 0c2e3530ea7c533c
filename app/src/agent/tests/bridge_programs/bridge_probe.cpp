// The agent bridge as its own process, for the tests that need real standard streams,
// signals and exit codes: runs the bridge over the process environment, with the
// application data folder given as the one argument (none when left out).
//
//   zelto_bridge_probe [<data folder>]

#include <filesystem>
#include <optional>

#include "app/src/agent/stdio_bridge.hpp"
#include "app/src/lib/env_text.hpp"

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> data_folder;
  if (argc > 1) data_folder = argv[1];
  return zelto::agent::run_mcp_stdio_bridge(zelto::lib::process_env(), data_folder);
}
