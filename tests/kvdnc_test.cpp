// kvdnc as a program: against the simulated controller's operator, under
// SIGHUP, SIGTERM and kill -9 in the middle of a reception, and through its
// control socket (kvtool dnc), including clients that misbehave.
#include "controllersimulator.h"
#include "core/machines.h"
#include "core/settings.h"
#include "dncprocess.h"
#include "ptypair.h"
#include "toolrun.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds a program in tape form: "%", the O-number, N blocks until the text reaches size, then M30
// and "%". partProgram(1, 20) gives the 5-character header, two 10-character blocks (15, then 25 ≥
// 20) and the 6-character end: 31 characters. The same arguments give the same text, so tests can
// rebuild the expected file.
std::string partProgram(unsigned number, std::size_t size)
{
    std::string text = "%\nO" + std::to_string(number) + "\n";
    for (std::size_t i = 0; text.size() < size; ++i) text += "N" + std::to_string(i) + " G01 X" + std::to_string(i % 89) + "\n";
    return text + "M30\n%\n";
}

// Each test gets its own temporary folder holding the settings file, the control socket's path and
// a shared programs folder.
class Kvdnc : public ::testing::Test {
protected:
    TempDir dir;
    std::string settings = dir.file("kvloader.ini");
    std::string socket = dir.file("control.sock");
    std::string programs = dir.file("programs");

    void SetUp() override { fs::create_directories(programs); }

    // A served machine on `device` at 115200 baud, with flow control chosen by name, a 1 s idle
    // time and a 1 s request delay. Its receptions go to its own received-<name> folder, and
    // requests are looked up in the programs folder.
    kv::Machine machine(const std::string& name, const std::string& device, const std::string& flow = "none")
    {
        kv::Machine m = kv::newMachine(name);
        m.line.device = device;
        m.line.rate = 115200;
        m.line.flow = kv::flowIndexNamed(flow);
        m.line.receiveIdleSeconds = 1;
        m.dnc.served = true;
        m.dnc.receiveDir = dir.file("received-" + name);
        m.dnc.programDirs = {programs};
        m.dnc.requestDelaySeconds = 1;
        return m;
    }
    // Writes the whole list of machines into the settings file; an ASSERT failure here ends only
    // this helper, not the test.
    void write(const std::vector<kv::Machine>& machines)
    {
        kv::TIniFile ini(settings);
        ASSERT_TRUE(kv::writeMachines(ini, machines));
    }
    // Points kvtool dnc at this test's socket: {"status"} becomes dnc --socket <path> status.
    ToolRun dncTool(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"dnc", "--socket", socket});
        return kvtool(args);
    }
    // Waits up to 5 s for the server to report the line as listening.
    bool listening(DncProcess& dnc, const std::string& name)
    {
        return waitFor([&] { return dnc.line(name) && dnc.line(name)->state == "listening"; }, 5000);
    }
};

TEST_F(Kvdnc, AnOperatorAtTheSimulatedControllerPunchesRequestsAndIsSentTo)
{
    const std::string punched = partProgram(555, 4000);
    writeFile(dir.file("O0555.nc"), punched);
    writeFile(programs + "/O1234.nc", partProgram(1234, 6000));
    // The simulated operator first punches O0555 to the server, then requests program 1234.
    ControllerSimulator sim({"--baud", "115200", "--flow", "none", "--idle", "1", "--drain-rate", "20000", "--buffer", "4096",
                             "--operator", "punch " + dir.file("O0555.nc"), "--operator", "request 1234"});
    write({machine("Токарный 1", sim.serialPath())});
    DncProcess dnc(settings, socket);
    ASSERT_TRUE(listening(dnc, "Токарный 1")) << dnc.said();

    // The received file is named from the program's O-number padded to four digits: O555 becomes
    // O0555.nc, as O77 becomes O0077.nc in a later test where only the text is sent.
    const std::string kept = dir.file("received-Токарный 1") + "/O0555.nc";
    ASSERT_TRUE(waitFor([&] { return readFile(kept) == punched; }, 10000)) << dnc.said();
    // The request is answered from the programs folder, and O1234.nc lands in the controller's
    // program folder.
    const std::string answered = sim.waitForEvent("serial answer to request (PRG=1234)", 15000);
    ASSERT_FALSE(answered.empty()) << dnc.said();
    EXPECT_EQ(readFile(sim.file("/mroot/work/programm/O1234.nc")), partProgram(1234, 6000));

    // A send from the shell goes through the server's queue.
    const std::string sent = partProgram(4321, 3000);
    writeFile(dir.file("O4321.nc"), sent);
    // The file goes through the control socket into the server's queue, not onto the port
    // directly.
    const ToolRun queued = dncTool({"send", "Токарный 1", dir.file("O4321.nc")});
    EXPECT_EQ(queued.exitCode, 0) << queued.err;
    ASSERT_FALSE(sim.waitForEvent("serial received O4321.nc", 10000).empty()) << dnc.said();
    EXPECT_EQ(readFile(sim.file("/mroot/work/programm/O4321.nc")), sent);

    ASSERT_TRUE(listening(dnc, "Токарный 1"));
    const ToolRun status = dncTool({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    // Status lines are tab separated: name, device, the state "слушает", then a field starting
    // with "с ".
    EXPECT_EQ(status.out.rfind("Токарный 1\t" + sim.serialPath() + "\tслушает\tс ", 0), 0u) << status.out;
    // The queued send also shows in the status output.
    EXPECT_NE(status.out.find("O4321.nc"), std::string::npos) << status.out;

    // Every reception and request is in the journal, by the server.
    dnc.signal(SIGTERM);
    // SIGTERM must end the server with code 0 within 3 s.
    ASSERT_EQ(dnc.waitExit(3000), 0);
    // The journal, read as CSV through kvtool, holds both the reception and the request.
    const ToolRun journal = kvtool({"journal", "--csv"});
    EXPECT_NE(journal.out.find("O0555.nc"), std::string::npos);
    EXPECT_NE(journal.out.find("запрос (PRG=1234)"), std::string::npos);
}

TEST_F(Kvdnc, AShellSendOnAPortTheServerHoldsIsPointedToTheServer)
{
    PtyPair pty;
    write({machine("Фрезерный", pty.path())});
    DncProcess dnc(settings, socket);
    ASSERT_TRUE(listening(dnc, "Фрезерный")) << dnc.said();
    writeFile(dir.file("a.nc"), "%\nO1\nM30\n%\n");
    std::vector<std::string> environment;
    // The current environment plus KVDNC_SOCKET, so this kvtool finds this test's server.
    for (char** variable = environ; *variable; ++variable) environment.push_back(*variable);
    environment.push_back("KVDNC_SOCKET=" + socket);
    const ToolRun send = runProgram(KVTOOL_PATH, {"send", pty.path(), dir.file("a.nc")}, &environment);
    // A plain send on the port the server holds fails, and its error names the dnc send command
    // for that machine.
    EXPECT_NE(send.exitCode, 0);
    EXPECT_NE(send.err.find("kvtool dnc send \"Фрезерный\""), std::string::npos) << send.err;
}

TEST_F(Kvdnc, SighupRestartsWhatChangedAndLeavesAReceptionUnderWayAlone)
{
    // Three pseudo-terminals; C is unused until the first reload adds it.
    PtyPair a, b, c;
    const kv::Machine first = machine("A", a.path()), second = machine("B", b.path());
    write({first, second});
    DncProcess dnc(settings, socket);
    ASSERT_TRUE(listening(dnc, "A") && listening(dnc, "B")) << dnc.said();

    // Just over 20000 bytes in 1000-byte pieces every 100 ms make 21 pieces, about two seconds of
    // sending, so A is still receiving when the first SIGHUP comes.
    const std::string program = partProgram(2024, 20000);
    std::thread punching([&] {
        for (std::size_t at = 0; at < program.size(); at += 1000) {
            a.send(program.substr(at, 1000));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    ASSERT_TRUE(waitFor([&] { return dnc.line("A") && dnc.line("A")->state == "receiving"; }, 3000));
    kv::Machine changedB = second;
    changedB.dnc.requestDelaySeconds = 3;
    // A stays unchanged, B gets a new request delay, and C is added.
    write({first, changedB, machine("C", c.path())});
    dnc.signal(SIGHUP);
    EXPECT_TRUE(listening(dnc, "C")) << dnc.said();
    EXPECT_TRUE(listening(dnc, "B"));
    // Checked after C and B are listening again.
    EXPECT_EQ(dnc.line("A")->state, "receiving") << "the untouched line goes on";
    // B is dropped from the settings.
    write({first, machine("C", c.path())});
    dnc.signal(SIGHUP);
    EXPECT_TRUE(waitFor([&] { return !dnc.line("B") && dnc.line("C"); }, 3000)) << dnc.said();
    punching.join();
    // A's program arrives whole after both reloads.
    EXPECT_TRUE(waitFor([&] { return readFile(first.dnc.receiveDir + "/O2024.nc") == program; }, 5000)) << dnc.said();
    // The server's output names the machine that was taken off.
    EXPECT_NE(dnc.said().find("снята «B»"), std::string::npos) << dnc.said();
}

TEST_F(Kvdnc, SigtermAndKillMidReceptionKeepTheEarlierProgramWhole)
{
    // The same scenario runs once under SIGTERM and once under SIGKILL.
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        PtyPair pty;
        const kv::Machine m = machine("Станок", pty.path());
        write({m});
        // An empty start, so the listing at the end holds only this round's files.
        fs::remove_all(m.dnc.receiveDir);
        DncProcess dnc(settings, socket);
        ASSERT_TRUE(listening(dnc, "Станок")) << dnc.said();
        const std::string earlier = partProgram(77, 3000);
        pty.send(earlier);
        const std::string target = m.dnc.receiveDir + "/O0077.nc";
        ASSERT_TRUE(waitFor([&] { return readFile(target) == earlier; }, 5000));

        // A new O77 is half way up the line when the signal comes.
        const std::string next = partProgram(77, 50000);
        pty.send(next.substr(0, 20000));
        ASSERT_TRUE(waitFor([&] { return dnc.line("Станок") && dnc.line("Станок")->bytes >= 20000; }, 5000));
        const auto signalled = Clock::now();
        dnc.signal(signal);
        const std::optional<int> ended = dnc.waitExit(5000);
        ASSERT_TRUE(ended.has_value());
        // SIGTERM must end the server with code 0 within 2 s; after SIGKILL only the exit itself
        // is checked.
        if (signal == SIGTERM) {
            EXPECT_EQ(*ended, 0);
            EXPECT_LE(Clock::now() - signalled, std::chrono::milliseconds(2000));
        }
        // The earlier program is still whole.
        EXPECT_EQ(readFile(target), earlier);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m.dnc.receiveDir)) names.push_back(entry.path().filename().string());
        // No part-written or extra file is left beside it.
        EXPECT_EQ(names, std::vector<std::string>{"O0077.nc"});
    }
}

TEST_F(Kvdnc, TheControlSocketAnswersNonsenseAndAStalledClientHoldsNobody)
{
    PtyPair pty;
    write({machine("M", pty.path())});
    DncProcess dnc(settings, socket);
    ASSERT_TRUE(listening(dnc, "M")) << dnc.said();

    // Connects a raw Unix socket client without going through kvtool.
    const auto connectRaw = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most size − 1 characters, so the zero-initialised address keeps its
        // terminating zero.
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    // A client that sends half a request and waits.
    const int stalled = connectRaw();
    // Half a request without its newline; this connection stays open through all the cases below.
    ASSERT_EQ(::write(stalled, "{\"cmd\":\"sta", 11), 11);

    // Each request is one line, and its answer is read up to a newline. Invalid JSON, a
    // non-object, an unknown command, empty data, an unserved machine and a control-character name
    // must each get an error answer.
    const struct {
        std::string line;
        std::string answer;
    } cases[] = {{"not json\n", "\"ok\":false"},
                 {"[1,2]\n", "\"ok\":false"},
                 {"{\"cmd\":\"format c:\"}\n", "неизвестная команда"},
                 {"{\"cmd\":\"send\",\"machine\":\"M\",\"data\":\"\"}\n", "программа пуста"},
                 {"{\"cmd\":\"send\",\"machine\":\"нет такого\",\"data\":\"JQpPMQpNMzAKJQo=\"}\n", "не обслуживает"},
                 {"{\"cmd\":\"stop\",\"machine\":\"\\u0001\"}\n", "не обслуживает"}};
    for (const auto& c : cases) {
        const int fd = connectRaw();
        ASSERT_EQ(::write(fd, c.line.data(), c.line.size()), static_cast<ssize_t>(c.line.size()));
        std::string answer;
        char buffer[4096];
        // Reads until a newline arrives or the server closes the connection.
        while (answer.find('\n') == std::string::npos) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        EXPECT_NE(answer.find(c.answer), std::string::npos) << c.line << " -> " << answer;
    }
    EXPECT_TRUE(dnc.line("M").has_value()) << "status answers beside a stalled client";
    ::close(stalled);
    // The stop of a line with nothing to do is harmless; the line listens on.
    EXPECT_EQ(dncTool({"stop", "M"}).exitCode, 0);
    // The stop leaves the line listening.
    EXPECT_TRUE(listening(dnc, "M"));
}

TEST_F(Kvdnc, TheControlSocketTakesOnlyItsOwnUserRootAndItsGroup)
{
    // Skipped unless the test runs as root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    PtyPair pty;
    write({machine("M", pty.path())});
    DncProcess dnc(settings, socket);
    ASSERT_TRUE(listening(dnc, "M")) << dnc.said();
    // Even a socket that anyone may open answers nobody else.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(socket, fs::perms::all);
    // Runs kvtool under another user and group with no supplementary groups.
    const ToolRun stranger = runProgram("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", KVTOOL_PATH, "dnc",
                                                             "--socket", socket, "status"});
    // The stranger gets no output and the "сервер DNC не ответил" message.
    EXPECT_NE(stranger.exitCode, 0);
    EXPECT_EQ(stranger.out, "");
    EXPECT_NE(stranger.err.find("сервер DNC не ответил"), std::string::npos) << stranger.err;
    // The same request from the test's own user succeeds.
    EXPECT_EQ(dncTool({"status"}).exitCode, 0) << "its own user is answered";
}

}  // namespace
