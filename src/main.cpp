/*
 * Hands the arguments to the command line and returns its exit code.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) {
    return quil::cli::run_cli(argc, argv);
}
