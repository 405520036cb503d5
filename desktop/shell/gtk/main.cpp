/*
 * Hands the arguments to run and exits with its result.
 */
#include "desktop/shell/gtk/program.hpp"

int main(int argc, char** argv) { return quillet::desktop::shell::run(argc, argv); }
