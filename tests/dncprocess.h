// kvdnc as a separate program for a test: started on a settings file with a
// control socket of its own, its standard error kept, signalled and waited for.
#pragma once

#include "dnc/dnccontrol.h"
#include "dnc/linestatus.h"
#include "tempdir.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

class DncProcess {
public:
    DncProcess(const std::string& settings, const std::string& socket) : socket_(socket)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> args = {KVDNC_PATH, "--settings", settings, "--socket", socket};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::posix_spawn(&pid_, KVDNC_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~DncProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    DncProcess(const DncProcess&) = delete;
    DncProcess& operator=(const DncProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& socket() const { return socket_; }
    std::string said() const { return readFile(log_); }
    void signal(int number) const { ::kill(pid_, number); }
    // The exit status once it ended within `ms`; nullopt when it did not.
    std::optional<int> waitExit(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    // The served lines as the socket tells them; empty when it does not answer.
    std::vector<kv::dnc::LineStatus> lines() const
    {
        std::string error;
        const auto answer = kv::dnc::askControl(socket_, kv::dnc::commandRequest("status"), error, 2000);
        return answer ? kv::dnc::linesOf(*answer) : std::vector<kv::dnc::LineStatus>();
    }
    std::optional<kv::dnc::LineStatus> line(const std::string& machine) const
    {
        for (const auto& status : lines())
            if (status.machine == machine) return status;
        return std::nullopt;
    }

private:
    TempDir logDir_;
    std::string log_ = logDir_.file("kvdnc.log");
    std::string socket_;
    pid_t pid_ = -1;
};
