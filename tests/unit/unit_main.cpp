// Entry point of the unit tests.
#include <cstdio>
#include <unistd.h>

#include <gtest/gtest.h>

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
    return RUN_ALL_TESTS();
}
