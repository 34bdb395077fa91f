// The korvix program: one sub-command per task (see commands.h).
#include "commands.h"

int main(int argc, char** argv) { return korvix_main(argc, argv); }
