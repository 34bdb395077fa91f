// Sub-commands of the korvix program; each returns the process exit status
// (0 success, 1 runtime failure, 2 usage error). argv[0] is the sub-command.
#pragma once

int korvix_run_command(int argc, char** argv);
int korvix_demo_command(int argc, char** argv);
int korvix_eval_command(int argc, char** argv);
int korvix_bench_command(int argc, char** argv);
int korvix_gen_scenes_command(int argc, char** argv);
