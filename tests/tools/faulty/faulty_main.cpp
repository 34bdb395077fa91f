// The korvix program with the writers' file-system-full hook switched on
// from the environment, for the tests only: KORVIX_TEST_WRITE_BUDGET=N lets
// N bytes through the checked writers, then every write fails with ENOSPC.
#include "checked_file.h"
#include "commands.h"

#include <cerrno>
#include <cstdlib>

int main(int argc, char** argv) {
    if (const char* budget = std::getenv("KORVIX_TEST_WRITE_BUDGET"))
        kxcli::inject_write_failure(std::strtoll(budget, nullptr, 10), ENOSPC);
    return korvix_main(argc, argv);
}
