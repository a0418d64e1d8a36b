#include "cli/command_tree.h"

int main(int argc, char** argv) { return validator::cli::Execute(argc, argv); }
