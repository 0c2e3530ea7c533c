/*
 * Hands the process arguments to cli_main and returns its exit code.
 */
#include "app/src/bin/zelto/run/cli_main.hpp"

int main(int argc, char** argv) { return zelto::cli::cli_main(argc, argv); }
