// Writes the agent bundle into a folder for the read-back check:
//   write_bundle <folder> <program path>
// prints the bundle's path; the writer's error goes to standard error with exit code 1.

#include <cstdio>

#include "app/src/agent/agent_install.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: write_bundle <folder> <program path>\n", stderr);
    return 2;
  }
  auto bundle = zelto::agent::write_agent_bundle(argv[1], argv[2]);
  if (!bundle) {
    std::fprintf(stderr, "%s\n", bundle.error().c_str());
    return 1;
  }
  std::printf("%s\n", bundle->c_str());
  return 0;
}
