// Sub-commands of the korvix program; each returns the process exit status
// (0 success, 1 runtime failure, 2 usage error). argv[0] is the sub-command.
#pragma once

int korvix_run_command(int argc, char** argv);
int korvix_demo_command(int argc, char** argv);
int korvix_eval_command(int argc, char** argv);
int korvix_bench_command(int argc, char** argv);
int korvix_gen_scenes_command(int argc, char** argv);
int korvix_batch_command(int argc, char** argv);

// The whole program (argv[0] is the program): picks the sub-command, turns
// an exception that escapes it (out of memory included) into one error line
// and exit status 1, and checks at the end that standard output took
// everything written to it.
int korvix_main(int argc, char** argv);
