// What every test process runs under, whether ctest or a developer starts
// it: the sanitizers' options, the offscreen platform, and journals kept in
// the build folder, never in the user's own data folder. Included by each
// test program's main() only.
#pragma once

#include <cstdlib>

extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_leaks=1"; }
extern "C" __attribute__((used)) const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

inline void setTestEnvironment()
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("XDG_DATA_HOME", KV_TEST_DATA_HOME, 1);
}
