/*
 * Hands the command line to the shell and returns its exit status.
 */
#include "shell/shell.h"

int main(int argc, char** argv) { return kiv::shell::run_app(argc, argv); }
