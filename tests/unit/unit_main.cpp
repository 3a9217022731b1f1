// SPDX-License-Identifier: MIT
// Entry point of the unit tests.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

static pid_t unit_main_pid;
static bool unit_running;

// The code under test ends the process on a protocol error (status 0) or a
// fatal one. Inside a death test that is the point; in the test process
// itself it would end the run early and, with status 0, pass it.
static void unit_guard_exit()
{
    if (unit_running && getpid() == unit_main_pid) {
        std::fputs("\nthe test process was ended by the code under test\n", stderr);
        _exit(1);
    }
}

int main(int argc, char **argv)
{
    // Full buffering, as when a receiver's output goes to a file or a pipe:
    // a trace line that is not flushed then really stays behind, and the
    // tests see it.
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    // The death tests share sockets and files with the test that starts
    // them, which needs the forking style.
    GTEST_FLAG_SET(death_test_style, "fast");
    testing::InitGoogleTest(&argc, argv);
    // The whole binary runs in a few seconds; a hang ends it instead of
    // blocking whoever runs it.
    alarm(120);
    unit_main_pid = getpid();
    std::atexit(unit_guard_exit);
    unit_running = true;
    int rc = RUN_ALL_TESTS();
    unit_running = false;
    return rc;
}
