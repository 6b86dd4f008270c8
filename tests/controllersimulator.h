// The simulated controller (scripts/controller-sim) as a peer for end-to-end
// tests: its FTP server, command service and serial line on this machine,
// its events read from its output and its requests written to its input.
#pragma once

#include "tempdir.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// One controller of a simulator run with --machines N.
struct SimulatedMachine {
    std::string ftpAddress;
    int commandPort = 0;
    std::string serialPath;
    // "9600 7E2 xonxoff"
    std::string line;
};

class ControllerSimulator {
public:
    // `options` are added to the command line (line options, mounts).
    explicit ControllerSimulator(const std::vector<std::string>& options = {});
    ~ControllerSimulator();
    ControllerSimulator(const ControllerSimulator&) = delete;
    ControllerSimulator& operator=(const ControllerSimulator&) = delete;

    std::string ftpAddress() const { return ftp_; }
    int commandPort() const { return commandPort_; }
    // The link to its serial line's device.
    std::string serialPath() const { return serial_; }
    // A file on its disk, by its path on the controller and its name as
    // stored there (code page 1251 bytes).
    std::filesystem::path file(const std::string& controllerPath) const { return root_.path() / controllerPath.substr(1); }
    // With --machines N: each controller, and a file on controller k's disk
    // (from 1).
    const std::vector<SimulatedMachine>& machines() const { return machines_; }
    std::filesystem::path file(int machine, const std::string& controllerPath) const
    {
        return root_.path() / ("machine" + std::to_string(machine)) / controllerPath.substr(1);
    }

    // A request line on its input (punch NAME, hold SECONDS, ...).
    void request(const std::string& line);
    // Waits up to `ms` for an event line containing `text` among the ones
    // not yet taken; returns it, or an empty string.
    std::string waitForEvent(const std::string& text, int ms = 10000);
    // The same, running `meanwhile` between short waits (a window's events).
    std::string waitForEvent(const std::string& text, int ms, const std::function<void()>& meanwhile);
    // Every event line read so far.
    const std::vector<std::string>& events() const { return events_; }
    // Stops it with SIGTERM; returns its exit status.
    int stop();

private:
    bool readSome(int ms);

    TempDir root_;
    TempDir links_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
    std::vector<std::string> events_;
    std::size_t taken_ = 0;
    std::string ftp_;
    int commandPort_ = 0;
    std::string serial_;
    std::vector<SimulatedMachine> machines_;
};
