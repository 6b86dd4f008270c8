/*
 * Runs the controller-sim Python script as a child process and talks to it over two pipes:
 * requests go to its standard input, and its standard output is split into event lines. The
 * constructor forks and execs the script. It reads until it has one line beginning "ftp=" for each
 * controller asked for with --machines (one by default), then parses those lines into machines_
 * and the first machine's accessors. readSome is the only reader of the pipe and appends whole
 * lines to events_; waitForEvent consumes them from taken_ onward, so events it has passed over
 * are never offered again. stop signals, drains and reaps the child, and a second call returns -1
 * because pid_ is reset.
 */
#include "controllersimulator.h"

#include <chrono>
#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Returns the value after "name=" up to the next space, or to the end of the line; for "ftp=A:21
// command=B:22", field(line, "command") gives "B:22".
std::string field(const std::string& line, const std::string& name)
{
    const auto start = line.find(name + "=");
    if (start == std::string::npos) throw std::runtime_error("the simulator's first line lacks " + name + ": " + line);
    const auto from = start + name.size() + 1;
    return line.substr(from, line.find(' ', from) - from);
}

}  // namespace

ControllerSimulator::ControllerSimulator(const std::vector<std::string>& options)
{
    // in carries requests into the child's standard input, and out carries its standard output
    // back.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(KV_TEST_SOURCE_DIR) + "/../scripts/controller-sim";
    const std::string root = root_.path().string();
    const std::string link = links_.file("ttyCNC");
    std::vector<std::string> args = {"python3", script, "--root", root, "--serial-link", link};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test that dies leaves no simulator holding its output open.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        // The child drops all four original descriptors after dup2, so it holds no write end of
        // its own input pipe and sees end of file once the parent closes input_.
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        std::vector<char*> argv;
        // The pointers point into args, which lives until execv replaces the process.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv("/usr/bin/python3", argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only the write end of in and the read end of out.
    input_ = in[1];
    output_ = out[0];
    // One first line per controller.
    std::size_t controllers = 1;
    // A --machines given as the last option has no value and is ignored; a non-numeric value makes
    // stoul throw.
    for (std::size_t i = 0; i + 1 < options.size(); ++i)
        if (options[i] == "--machines") controllers = std::stoul(options[i + 1]);
    const auto firstLines = [this] {
        std::vector<std::string> lines;
        for (const std::string& event : events_)
            if (event.rfind("ftp=", 0) == 0) lines.push_back(event);
        return lines;
    };
    // Each readSome waits up to 10 s for more output; the loop also ends when the child closes its
    // output or a whole wait passes with nothing.
    while (firstLines().size() < controllers && readSome(10000)) {
    }
    const std::vector<std::string> first = firstLines();
    // A throwing constructor never runs the destructor, so the child is stopped and reaped here
    // before the exception leaves.
    if (first.size() < controllers) {
        stop();
        throw std::runtime_error("the controller simulator did not start (is python3-pyftpdlib installed?)");
    }
    for (const std::string& line : first) {
        SimulatedMachine machine;
        machine.ftpAddress = field(line, "ftp");
        const std::string command = field(line, "command");
        machine.commandPort = std::stoi(command.substr(command.rfind(':') + 1));
        machine.serialPath = field(line, "serial");
        // The line value holds spaces, as in "9600 7E2 xonxoff", so it is taken to the end of the
        // line rather than through field; 6 is the length of " line=".
        if (const auto at = line.find(" line="); at != std::string::npos) machine.line = line.substr(at + 6);
        machines_.push_back(machine);
    }
    ftp_ = machines_.front().ftpAddress;
    commandPort_ = machines_.front().commandPort;
    serial_ = machines_.front().serialPath;
    // Events after the last first line are still to be taken.
    for (std::size_t i = 0; i < events_.size(); ++i)
        if (events_[i] == first.back()) taken_ = i + 1;
}

ControllerSimulator::~ControllerSimulator() { stop(); }

// Waits up to ms for output, reads at most 4096 bytes in one call, and moves each complete line
// from pending_ to events_ without its newline. A partial line stays in pending_ for a later call.
// Returns false on timeout, end of file or error.
bool ControllerSimulator::readSome(int ms)
{
    pollfd ready {output_, POLLIN, 0};
    if (::poll(&ready, 1, ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        events_.push_back(pending_.substr(0, end));
        pending_.erase(0, end + 1);
    }
    return true;
}

void ControllerSimulator::request(const std::string& line)
{
    const std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("the simulator takes no requests");
}

// The deadline is fixed once, and each read waits only for the time left. Events that don't
// contain text are skipped and stay taken, so a later call looking for them finds nothing.
std::string ControllerSimulator::waitForEvent(const std::string& text, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        for (; taken_ < events_.size(); ++taken_)
            if (events_[taken_].find(text) != std::string::npos) return events_[taken_++];
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Returns empty on timeout, or when no more output can be read.
        if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return {};
    }
}

// Calls meanwhile, then waits 10 ms for the event, until ms runs out; with ms of 500 and idle
// output that is roughly fifty calls.
std::string ControllerSimulator::waitForEvent(const std::string& text, int ms, const std::function<void()>& meanwhile)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        meanwhile();
        if (std::string event = waitForEvent(text, 10); !event.empty()) return event;
    }
    return {};
}

int ControllerSimulator::stop()
{
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    // Reads on until 2 s pass without output or the pipe closes, so a child still writing as it
    // exits is not left blocked on a full pipe; what it writes is still added to events_.
    while (readSome(2000)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ::close(input_);
    ::close(output_);
    // A child ended by a signal, including the SIGTERM above when the child does not handle it,
    // gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
