// Runs kvtool or the loader as a separate program and collects what it says.
#pragma once

#include "tempdir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// exitCode is the program's exit status, or -1 when it did not end by exiting (for example, when a
// signal killed it); out and err hold everything it wrote to standard output and standard error.
struct ToolRun {
    int exitCode;
    std::string out;
    std::string err;
};

// Runs `program` with `args`; `environment` replaces the test's own when given;
// `whileRunning` gets the process once it started.
inline ToolRun runProgram(const char* program, const std::vector<std::string>& args,
                          const std::vector<std::string>* environment = nullptr,
                          const std::function<void(pid_t)>& whileRunning = nullptr)
{
    // Output goes into files in a temporary folder rather than pipes, so the child never blocks on
    // a full pipe while the test waits; the files are read only after waitpid.
    TempDir capture;
    const std::string outPath = capture.file("out"), errPath = capture.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT, 0600);
    // Standard input is /dev/null, so a tool that reads input sees end of file at once.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // argv[0] is the program path; the pointers point into `args`, which outlives the spawn.
    std::vector<char*> argv = {const_cast<char*>(program)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment) {
        for (const auto& variable : *environment) envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
    }
    pid_t pid = 0;
    // Without `environment`, the child inherits the test's own environ.
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    // whileRunning is called only after a successful spawn, and before waitpid, so it can act on
    // the running process.
    if (spawned == 0 && whileRunning) whileRunning(pid);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outPath), readFile(errPath)};
}

inline ToolRun kvtool(const std::vector<std::string>& args, const std::function<void(pid_t)>& whileRunning = nullptr)
{
    return runProgram(KVTOOL_PATH, args, nullptr, whileRunning);
}

