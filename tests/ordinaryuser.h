// Permission checks pass for root, so tests of refused permissions run their
// check in a child process as an ordinary user ("nobody") when the tests run
// as root.
#pragma once

#include <filesystem>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

constexpr uid_t OrdinaryUser = 65534;

// Lets the ordinary user reach and change `path` (a test's own folder).
inline void handToOrdinaryUser(const std::string& path)
{
    if (::geteuid() == 0) [[maybe_unused]] const int changed = ::chown(path.c_str(), OrdinaryUser, OrdinaryUser);
}

// True when `check` returned true, run as the ordinary user.
inline bool asOrdinaryUser(const std::function<bool()>& check)
{
    if (::geteuid() != 0) return check();
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(OrdinaryUser) != 0 || ::setuid(OrdinaryUser) != 0) ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
