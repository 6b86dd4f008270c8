/*
 * Runs every test in the program after preparing the process.
 */
#include "testenvironment.h"

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv)
{
    // Ignored so that a write to a closed connection fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    setTestEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
