// The DNC server's lines in this process, each on a pty whose near end plays
// the machine: punched programs kept under their numbers, requests answered,
// refusals that send nothing but the short answer, a queue behind a send,
// and a lost adapter that never touches the other line. These run under
// ThreadSanitizer too: every line has its own threads.
#include "core/machines.h"
#include "core/settings.h"
#include "dnc/dncrequest.h"
#include "dnc/dncserver.h"
#include "program/restart.h"
#include "postgresserver.h"
#include "ptypair.h"
#include "shop/shopdnclines.h"
#include "shop/shopserver.h"
#include "tempdir.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kv::dnc::LineStatus;

// Builds a numbered part program: a header with the number and a remark, then G01 blocks N0, N1,
// and so on until the text reaches size bytes, then M30 and the tape mark. The result is slightly
// longer than size, and the same arguments always give the same text.
std::string partProgram(unsigned number, std::size_t size)
{
    std::string text = "%\nO" + std::to_string(number) + "\n(PART " + std::to_string(number) + ")\n";
    for (std::size_t i = 0; text.size() < size; ++i) text += "N" + std::to_string(i) + " G01 X" + std::to_string(i % 97) + " Y-1.5\n";
    return text + "M30\n%\n";
}

// A request as the machine punches it: 20 NULs of leader, then a program numbered 9999 by default
// whose only content besides M30 is the comment.
std::string requestProgram(const std::string& comment, unsigned number = 9999)
{
    return std::string(20, '\0') + "%\nO" + std::to_string(number) + "\n" + comment + "\nM30\n%\n";
}

// What the line brings until it has been quiet for `quietMs`, waiting at most `ms`.
std::string readUntilQuiet(const PtyPair& pty, int ms, int quietMs = 400)
{
    // The quiet time counts only after the first byte, so a line that brings nothing is read for
    // the whole ms.
    std::string got;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    auto lastByte = Clock::now();
    while (Clock::now() < end) {
        // Short reads of 20 ms let both the quiet time and the overall deadline be checked often.
        const std::string more = pty.receive(1, 20);
        if (!more.empty()) {
            got += more;
            lastByte = Clock::now();
        } else if (!got.empty() && Clock::now() - lastByte >= std::chrono::milliseconds(quietMs)) {
            break;
        }
    }
    return got;
}

class DncLines : public ::testing::Test {
protected:
    TempDir dir;
    std::string settings = dir.file("kvloader.ini");
    std::string programs = dir.file("programs");
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::mutex saidLock;
    // Messages the server reports through its callback, appended from its threads under saidLock.
    std::vector<std::string> said;
    std::unique_ptr<kv::dnc::DncServer> server;

    void SetUp() override { fs::create_directories(programs); }
    void TearDown() override
    {
        // The server goes first, so none of its threads can still be appending to said while it is
        // printed.
        server.reset();
        if (HasFailure())
            for (const std::string& line : said) std::fprintf(stderr, "said: %s\n", line.c_str());
    }

    std::string link(int n) const { return dir.file("line" + std::to_string(n)); }
    std::string received(int n) const { return dir.file("received" + std::to_string(n)); }

    // Machine n on a fresh pty behind the link lineN.
    kv::Machine machine(int n)
    {
        // ptys grows to hold index n-1, so machines may be made in any order, and making machine n
        // again replaces its pty.
        ptys.resize(std::max<std::size_t>(ptys.size(), static_cast<std::size_t>(n)));
        ptys[static_cast<std::size_t>(n - 1)] = std::make_unique<PtyPair>();
        std::error_code ignored;
        // An earlier link of the same name is removed first; the error when there is none is
        // ignored.
        fs::remove(link(n), ignored);
        fs::create_symlink(ptys[static_cast<std::size_t>(n - 1)]->path(), link(n));
        kv::Machine m = kv::newMachine("Станок " + std::to_string(n));
        m.line.device = link(n);
        m.line.rate = 115200;
        // One second of silence ends a program that comes without its end mark.
        m.line.receiveIdleSeconds = 1;
        m.dnc.served = true;
        m.dnc.receiveDir = received(n);
        m.dnc.programDirs = {programs};
        // Because of this one-second delay, the request test expects the first byte of an answer
        // between 950 and 1500 ms after the request.
        m.dnc.requestDelaySeconds = 1;
        return m;
    }
    PtyPair& pty(int n) { return *ptys[static_cast<std::size_t>(n - 1)]; }

    // Writes the machines into the settings file, starts the server reporting into said, reloads
    // it, and waits up to 5 s for each line to be listening.
    void serve(const std::vector<kv::Machine>& machines)
    {
        kv::TIniFile ini(settings);
        ASSERT_TRUE(kv::writeMachines(ini, machines));
        server = std::make_unique<kv::dnc::DncServer>(settings, dir.file("journal.sqlite3"), [this](const std::string& text) {
            std::lock_guard guard(saidLock);
            said.push_back(text);
        });
        server->Reload();
        for (const kv::Machine& m : machines) ASSERT_TRUE(waitFor([&] { return state(m.name) == "listening"; }, 5000)) << m.name;
    }

    // Finds the status by a linear search on the name; an unknown machine gives a default
    // LineStatus.
    LineStatus status(const std::string& machine) const
    {
        for (const LineStatus& s : server->Status())
            if (s.machine == machine) return s;
        return {};
    }
    std::string state(const std::string& machine) const { return status(machine).state; }
};

TEST_F(DncLines, APunchedProgramIsKeptUnderItsNumberAndTheEarlierOneAsAVersion)
{
    serve({machine(1)});
    const std::string first = partProgram(1234, 20000);
    // 30 NULs of leader go before the program, and the kept file must hold the program without
    // them.
    pty(1).send(std::string(30, '\0') + first);
    const std::string target = received(1) + "/O1234.nc";
    ASSERT_TRUE(waitFor([&] { return fs::exists(target); }, 5000));
    EXPECT_EQ(readFile(target), first);

    // The same number again, without the end mark: it ends when the line is quiet.
    std::string second = partProgram(1234, 3000);
    // Dropping the last two bytes removes the closing "%\n", so only the quiet line can end this
    // program.
    second.resize(second.size() - 2);
    pty(1).send(second);
    ASSERT_TRUE(waitFor([&] { return readFile(target) == second; }, 5000));
    std::vector<std::string> versions;
    for (const auto& entry : fs::directory_iterator(received(1) + "/versions")) versions.push_back(entry.path().string());
    // There must be exactly one earlier version, holding the first program's bytes, with a name
    // beginning "O1234.nc.".
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(readFile(versions[0]), first);
    EXPECT_EQ(fs::path(versions[0]).filename().string().rfind("O1234.nc.", 0), 0u);
    EXPECT_NE(status("Станок 1").lastResult.find("O1234.nc"), std::string::npos);
}

TEST_F(DncLines, EachFormOfARequestIsAnsweredWithTheProgramAfterTheDelay)
{
    const std::string shaft = partProgram(77, 5000);
    writeFile(programs + "/O1234.nc", partProgram(1234, 8000));
    writeFile(programs + "/shaft-2.nc", shaft);
    serve({machine(1)});
    const struct {
        const char* comment;
        std::string expected;
    } cases[] = {{"(PRG=1234)", partProgram(1234, 8000)},
                 {"(O1234)", partProgram(1234, 8000)},
                 {"(1234)", partProgram(1234, 8000)},
                 {"(prg=SHAFT-2.NC)", shaft},
                 {"(PRG=SHAFT-2)", shaft}};
    for (const auto& c : cases) {
        const auto asked = Clock::now();
        pty(1).send(requestProgram(c.comment));
        // The first byte is taken on its own, to time the delay before the rest is read.
        const std::string first = pty(1).receive(1, 5000);
        const auto firstByte = Clock::now();
        const std::string answer = first + readUntilQuiet(pty(1), 5000);
        EXPECT_EQ(answer, c.expected) << c.comment;
        EXPECT_GE(firstByte - asked, std::chrono::milliseconds(950)) << c.comment;
        EXPECT_LE(firstByte - asked, std::chrono::milliseconds(1500)) << c.comment;
    }
    // The request is punched under O9999 and must not be kept as a received program.
    EXPECT_FALSE(fs::exists(received(1) + "/O9999.nc")) << "a request is not kept as a program";
}

TEST_F(DncLines, ARequestThatCannotBeMetGetsOnlyTheShortAnswer)
{
    writeFile(programs + "/O5.nc", "%\nO5\nM30\n%\n");
    writeFile(programs + "/O5.txt", "%\nO5\nM30\n%\n");
    fs::create_directories(programs + "/sub");
    writeFile(programs + "/sub/O1.nc", "%\nO1\nM30\n%\n");
    const std::string outside = dir.file("secret.nc");
    writeFile(outside, "%\nO6\n(SECRET)\nM30\n%\n");
    // O6.nc leads outside the program folder, so "(O6)" must not send the file's SECRET remark.
    fs::create_symlink(outside, programs + "/O6.nc");
    kv::Machine m = machine(1);
    m.dnc.requestDelaySeconds = 0;
    serve({m});
    const struct {
        std::string comment;
        const char* answer;
    } cases[] = {{"(PRG=../../etc/passwd)", "REFUSED"}, {"(PRG=/etc/passwd)", "REFUSED"}, {"(PRG=sub/O1.nc)", "REFUSED"},
                 {"(PRG=A\x01" "B)", "REFUSED"},       {"(PRG=" + std::string(80, 'A') + ")", "REFUSED"},
                 {"(O6)", "NOT FOUND"},                {"(PRG=4321)", "NOT FOUND"},    {"(O5)", "AMBIGUOUS"},
                 {"(WHAT IS THIS)", "BAD REQUEST"}};
    for (const auto& c : cases) {
        pty(1).send(requestProgram(c.comment));
        const std::string answer = readUntilQuiet(pty(1), 5000);
        // Each answer starts with the O9999 header and its reason, ends with M30 and the tape
        // mark, holds only printable ASCII and newlines, and stays within 80 bytes.
        ASSERT_EQ(answer.rfind("%\nO9999\n(" + std::string(c.answer), 0), 0u) << c.comment << ": " << answer;
        EXPECT_EQ(answer.substr(answer.size() - 6), "M30\n%\n") << c.comment;
        EXPECT_EQ(answer.find("SECRET"), std::string::npos) << c.comment;
        EXPECT_TRUE(std::all_of(answer.begin(), answer.end(), [](unsigned char ch) { return ch == '\n' || (ch >= 0x20 && ch < 0x7F); }))
            << c.comment;
        EXPECT_LE(answer.size(), 80u) << c.comment;
    }
}

TEST_F(DncLines, ARequestWithARestartIsAnsweredFromThatBlock)
{
    const std::string program = "%\nO3000\nG21 G17 G90\nT4 M06\nS1500 M03\nG00 X10. Y10. Z5.\nN100 G01 Z-2. F120\nN110 X60.\n"
                                "N120 G41 D4 Y40.\nN130 X10.\nN140 G40 G00 Z5.\nM30\n%\n";
    writeFile(programs + "/O3000.nc", program);
    kv::Machine m = machine(1);
    m.dnc.requestDelaySeconds = 0;
    serve({m});
    pty(1).send(requestProgram("(PRG=3000)(RESTART=N110)"));
    // The expected text comes from planRestart itself: the restart header followed by the program
    // from N110 on.
    const kv::program::Restart restart = kv::program::planRestart(program, {kv::program::RestartAt::By::Sequence, "N110"});
    ASSERT_EQ(restart.refusal, "");
    EXPECT_EQ(readUntilQuiet(pty(1), 5000), restart.header + restart.rest);
    // Under cutter compensation: the short answer alone.
    pty(1).send(requestProgram("(PRG=3000)(RESTART=N130)"));
    // N130 comes after the G41 at N120, so this restart is refused and only the short answer goes
    // out.
    EXPECT_EQ(readUntilQuiet(pty(1), 5000), kv::dnc::answerProgram(9999, {"RESTART REFUSED N130"}));
}

TEST_F(DncLines, AListNamesTheProgramsThatMatch)
{
    for (const char* name : {"O1201.nc", "O1202.nc", "O3000.nc"}) writeFile(programs + "/" + name, "%\nO1\nM30\n%\n");
    kv::Machine m = machine(1);
    m.dnc.requestDelaySeconds = 0;
    serve({m});
    pty(1).send(requestProgram("(LIST=o12*)"));
    // Each matching name is sent as its own comment line under O9999.
    EXPECT_EQ(readUntilQuiet(pty(1), 5000), "%\nO9999\n(O1201.nc)\n(O1202.nc)\nM30\n%\n");
}

TEST_F(DncLines, ARequestWhileASendRunsIsQueuedAndSentAfterIt)
{
    // The 200000-byte program is large enough that the first send cannot finish while nothing
    // reads the pty.
    const std::string big = partProgram(1, 200000), small = partProgram(2, 500);
    writeFile(programs + "/O1.nc", big);
    writeFile(programs + "/O2.nc", small);
    kv::Machine m = machine(1);
    m.dnc.requestDelaySeconds = 0;
    serve({m});
    // The machine takes nothing for now: the first send fills the line and waits.
    pty(1).send(requestProgram("(O1)"));
    // Either state shows that the first send has begun.
    ASSERT_TRUE(waitFor([&] { return status("Станок 1").state == "sending" || status("Станок 1").state == "held"; }, 5000));
    pty(1).send(requestProgram("(O2)"));
    ASSERT_TRUE(waitFor([&] { return status("Станок 1").queued == 1; }, 5000)) << status("Станок 1").text;
    // Read with a 1.5 s quiet window, the line must bring the big program followed by the small
    // one, with nothing between them.
    const std::string both = readUntilQuiet(pty(1), 20000, 1500);
    EXPECT_EQ(both, big + small);
}

TEST_F(DncLines, ADripRequestIsHeldByTheMachineAndGoesOnWhenReleased)
{
    const std::string program = partProgram(3, 60000);
    writeFile(programs + "/O3.nc", program);
    kv::Machine m = machine(1);
    m.dnc.requestDelaySeconds = 0;
    serve({m});
    pty(1).send(requestProgram("(PRG=3)", 9998));
    // The machine reads a little, then holds the line.
    std::string got = pty(1).receive(100, 5000);
    ASSERT_TRUE(waitFor([&] { return status("Станок 1").state == "held"; }, 5000)) << status("Станок 1").text;
    // After 1.5 s without any reading, the line must still be held rather than dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(status("Станок 1").state, "held");
    got += readUntilQuiet(pty(1), 20000, 1500);
    EXPECT_EQ(got, program);
    ASSERT_TRUE(waitFor([&] { return status("Станок 1").state == "listening"; }, 5000));
    // Once the send completes, lastResult names O3.nc.
    EXPECT_NE(status("Станок 1").lastResult.find("подана O3.nc"), std::string::npos) << status("Станок 1").lastResult;
}

TEST_F(DncLines, AnAdapterPulledOutIsReopenedWhileAnotherLineReceivesUntouched)
{
    serve({machine(1), machine(2)});
    const std::string program = partProgram(4242, 30000);
    std::thread punching([&] {
        // Line 2's machine punches slowly through the whole episode.
        for (std::size_t at = 0; at < program.size(); at += 1000) {
            pty(2).send(program.substr(at, 1000));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    pty(1).hangUp();
    fs::remove(link(1));
    EXPECT_TRUE(waitFor([&] { return state("Станок 1") == "absent"; }, 3000)) << status("Станок 1").text;
    // Plugged in again (a new device behind the same name).
    ptys[0] = std::make_unique<PtyPair>();
    fs::create_symlink(pty(1).path(), link(1));
    const auto plugged = Clock::now();
    EXPECT_TRUE(waitFor([&] { return state("Станок 1") == "listening"; }, 3000));
    // The line must reopen on the new device within 2 s.
    EXPECT_LE(Clock::now() - plugged, std::chrono::milliseconds(2000));
    punching.join();
    ASSERT_TRUE(waitFor([&] { return fs::exists(received(2) + "/O4242.nc"); }, 5000));
    EXPECT_EQ(readFile(received(2) + "/O4242.nc"), program);
    // The reopened line works.
    pty(1).send(partProgram(7, 100));
    EXPECT_TRUE(waitFor([&] { return readFile(received(1) + "/O0007.nc") == partProgram(7, 100); }, 5000));
    std::lock_guard guard(saidLock);
    EXPECT_EQ(std::count_if(said.begin(), said.end(), [](const std::string& s) { return s.find("Станок 1") != std::string::npos && (s.find("нет порта") != std::string::npos || s.find("отключён") != std::string::npos); }),
              1);
}

TEST_F(DncLines, AProgramItsFolderWillNotTakeIsKeptBesideTheJournal)
{
    kv::Machine m = machine(1);
    // A plain file stands where the receive folder would be, so the program cannot be stored
    // there.
    writeFile(received(1), "a file where the folder should be");
    serve({m});
    const std::string program = partProgram(9, 2000);
    pty(1).send(program);
    // The program is kept instead in a dnc-unsaved folder beside the journal, with one subfolder
    // per machine name.
    const std::string kept = dir.file("dnc-unsaved/Станок 1/O0009.nc");
    ASSERT_TRUE(waitFor([&] { return fs::exists(kept); }, 5000)) << status("Станок 1").lastResult;
    EXPECT_EQ(readFile(kept), program);
    EXPECT_NE(status("Станок 1").lastResult.find(kept), std::string::npos) << status("Станок 1").lastResult;
}

TEST_F(DncLines, EndlessDataOnOneLineKeepsNothingAndLeavesTheOtherLineAlone)
{
    kv::TIniFile(settings).WriteString("Comm", "ReceiveLimitMB", "1");
    serve({machine(1), machine(2)});
    std::atomic<bool> flooding{true};
    // Sends 4096-byte chunks of X with no end mark until flooding is cleared.
    std::thread flood([&] {
        const std::string noise(4096, 'X');
        while (flooding) pty(1).send(noise);
    });
    const std::string program = partProgram(8, 5000);
    pty(2).send(program);
    EXPECT_TRUE(waitFor([&] { return readFile(received(2) + "/O0008.nc") == program; }, 5000));
    // The flood goes on for another 1.5 s before it stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    flooding = false;
    flood.join();
    ASSERT_TRUE(waitFor([&] { return state("Станок 1") == "listening"; }, 5000));
    EXPECT_NE(status("Станок 1").lastResult.find("больше"), std::string::npos) << status("Станок 1").lastResult;
    EXPECT_TRUE(fs::is_empty(received(1)));
}

// The server's own threads (lines, the shop's side) meeting the outcomes
// the lines report: run under ThreadSanitizer too.
TEST_F(DncLines, ASendQueuedOnTheShopsServerIsTakenAndItsOutcomeWrittenBack)
{
    PostgresServer postgres;
    postgres.createDatabase("lines");
    std::string error;
    const auto shop = kv::ShopConnection::parse(postgres.uri("lines"), error);
    ASSERT_TRUE(shop) << error;
    // The shop connection's values go into the settings file before serve, so the server starts
    // with them.
    ASSERT_TRUE(kv::TIniFile(settings).WriteValues(shop->values()));
    kv::Machine m = machine(1);
    m.dnc.requestDelaySeconds = 0;
    serve({m, machine(2)});
    kv::ShopServer office(*shop);
    // The office side opens its own connection and prepares the DNC tables before anything is
    // queued.
    ASSERT_TRUE(office.open() && kv::prepareDncTables(office)) << office.error();
    std::vector<std::int64_t> ids;
    std::string expected;
    for (int n = 1; n <= 3; ++n) {
        const std::string program = partProgram(static_cast<unsigned>(n), 3000);
        expected += program;
        // Three sends are queued for machine 1, and expected is their programs in queue order.
        const auto id = kv::queueDncSend(office, "Станок 1", "O" + std::to_string(n) + ".nc", program, false, "office");
        ASSERT_TRUE(id) << office.error();
        ids.push_back(*id);
    }
    // Meanwhile the other line receives, untouched.
    pty(2).send(partProgram(55, 20000));
    EXPECT_EQ(readUntilQuiet(pty(1), 20000, 1500), expected);
    EXPECT_TRUE(waitFor([&] { return readFile(received(2) + "/O0055.nc") == partProgram(55, 20000); }, 5000));
    for (const std::int64_t id : ids)
        EXPECT_TRUE(waitFor([&] { return kv::dncSendState(office, id) && kv::dncSendState(office, id)->state == "done"; }, 5000)) << id;
}

}  // namespace
