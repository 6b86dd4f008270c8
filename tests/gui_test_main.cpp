/*
 * Runs the registered Google Test cases under one QApplication, with SIGPIPE ignored.
 */
#include "testenvironment.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    setTestEnvironment();
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
