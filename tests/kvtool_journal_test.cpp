// kvtool's transfers as the journal keeps them, against the simulated
// controller.
#include "commandlistener.h"
#include "controllersimulator.h"
#include "scriptedftpserver.h"
#include "core/journal.h"
#include "core/sha256.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <thread>

namespace {

// Hashes the whole string in one update and returns the hex digest, so the test can compare
// kvtool's printed digest and the journal's sha256 field against bytes it knows.
std::string sha256Of(const std::string& bytes)
{
    kv::Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.hex();
}

// The journal file is opened straight from data's kvloader/journal.sqlite3, so kvtool has to be
// writing its journal under XDG_DATA_HOME for entries() to see anything.
class KvtoolJournal : public ::testing::Test {
protected:
    TempDir data, local;
    ControllerSimulator controller {{"--idle", "0.5", "--drain-rate", "20000"}};

    // The third argument 1 overwrites any XDG_DATA_HOME already set, so the kvtool runs in each
    // test use the fresh data directory and never a shared one.
    void SetUp() override { ::setenv("XDG_DATA_HOME", data.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

    // Reads back every entry kvtool wrote. The expected table below is the reverse of the order
    // the runs happen in, so entries() gives the newest entry first.
    std::vector<kv::JournalEntry> entries() const
    {
        kv::Journal journal(data.file("kvloader/journal.sqlite3"));
        return journal.entries();
    }
};

TEST_F(KvtoolJournal, EachTransferIsRecordedWithTheDigestOfItsBytes)
{
    // 31 bytes: "%\n" is 2, "O7000 (JOURNAL)\n" is 16, "G00 X0\n" is 7, "M30\n" is 4 and the
    // closing "%\n" is 2. This matches the "31 байт" the put and send messages must start with.
    const std::string program = "%\nO7000 (JOURNAL)\nG00 X0\nM30\n%\n";
    writeFile(local.file("O7000.nc"), program);
    // Each transfer done ends with one line: the name, the bytes, the time,
    // the digest, and for a load how its copy was confirmed.
    const ToolRun put = kvtool({"ftp", controller.ftpAddress(), "put", local.file("O7000.nc")});
    ASSERT_EQ(put.exitCode, 0) << put.err;
    // rfind with position 0 only matches at the start, so comparing it with 0 is a starts-with
    // check. The elapsed time after "за" varies and is left unchecked.
    EXPECT_EQ(put.err.rfind("Загружено O7000.nc: 31 байт за ", 0), 0u) << put.err;
    EXPECT_NE(put.err.find(" · SHA-256 " + sha256Of(program) + " · проверено по SHA-256 сервера\n"), std::string::npos) << put.err;
    // O1000.nc is a file the simulator already serves. Its 263 bytes are checked only through the
    // message; the journal entry is compared with the saved copy.
    const ToolRun get = kvtool({"ftp", controller.ftpAddress(), "get", "O1000.nc", local.file("saved.nc")});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(get.err.rfind("Сохранено " + local.file("saved.nc") + ": 263 байта за ", 0), 0u) << get.err;
    const ToolRun send = kvtool({"send", controller.serialPath(), local.file("O7000.nc"), "-f", "xonxoff"});
    ASSERT_EQ(send.exitCode, 0) << send.err;
    EXPECT_EQ(send.err.rfind("Передано " + local.file("O7000.nc") + ": 31 байт за ", 0), 0u) << send.err;
    // The command remounts /home read-only on the simulated controller. The root put that follows
    // then fails, and its journal entry must carry "550 Read-only file system".
    ASSERT_EQ(kvtool({"cmd", "-P", std::to_string(controller.commandPort()), "127.0.0.1", "mount /home -o remount,ro"}).exitCode, 0);
    EXPECT_NE(kvtool({"ftp", controller.ftpAddress(), "-u", "root", "put", local.file("O7000.nc")}).exitCode, 0);
    // The recv is stopped by SIGINT after 300 ms. 128 + 2 gives exit 130, and the stop is still
    // journaled, as "stopped".
    const ToolRun stopped = kvtool({"recv", controller.serialPath(), local.file("got.nc")}, [](pid_t pid) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(pid, SIGINT);
    });
    EXPECT_EQ(stopped.exitCode, 130);
    // --no-journal is accepted both after "ftp ADDRESS" here and before the verb on the next line.
    // Neither run adds an entry, which is why six entries are expected and not eight.
    EXPECT_EQ(kvtool({"ftp", controller.ftpAddress(), "--no-journal", "ls"}).exitCode, 0);
    EXPECT_EQ(kvtool({"--no-journal", "ftp", controller.ftpAddress(), "get", "O1001.nc", local.file("quiet.nc")}).exitCode, 0);

    const auto e = entries();
    ASSERT_EQ(e.size(), 6u);
    // When digestOf is empty, the digest and byte count are not checked. An empty messagePart
    // always matches, because find("") returns 0.
    const struct {
        const char* channel;
        const char* direction;
        const char* result;
        std::string digestOf;
        std::string messagePart;
    } expected[] = {
        {"RS232", "from machine", "stopped", "", "Приём остановлен"},
        {"FTP", "to machine", "failed", "", "550 Read-only file system"},
        {"command", "to machine", "done", "", ""},
        {"RS232", "to machine", "done", program, ""},
        {"FTP", "from machine", "done", readFile(local.file("saved.nc")), ""},
        {"FTP", "to machine", "done", program, ""},
    };
    for (std::size_t i = 0; i < e.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(e[i].channel, expected[i].channel);
        EXPECT_EQ(e[i].direction, expected[i].direction);
        EXPECT_EQ(e[i].result, expected[i].result) << e[i].message;
        if (!expected[i].digestOf.empty()) {
            EXPECT_EQ(e[i].sha256, sha256Of(expected[i].digestOf));
            EXPECT_EQ(e[i].bytes, static_cast<std::int64_t>(expected[i].digestOf.size()));
        }
        EXPECT_NE(e[i].message.find(expected[i].messagePart), std::string::npos) << e[i].message;
        // Every entry's UTC time must be exactly 20 characters long, whatever the channel or
        // result.
        EXPECT_EQ(e[i].timeUtc.size(), 20u) << e[i].timeUtc;
    }
    // e[5] is the oldest entry, the first successful put. It keeps the local path and the expected
    // size of 31 bytes.
    EXPECT_EQ(e[5].localPath, local.file("O7000.nc"));
    EXPECT_EQ(e[5].expectedBytes, static_cast<std::int64_t>(program.size()));
    // A command entry stores the command text itself as its remoteName.
    EXPECT_EQ(e[2].remoteName, "mount /home -o remount,ro");
    // Only the flow was given on the send line, yet the machine description also carries the rate
    // 57600 and the format 8N1 that kvtool used.
    EXPECT_NE(e[3].machine.find(controller.serialPath() + " 57600 8N1 XON/XOFF"), std::string::npos) << e[3].machine;

    // Of the six entries, one is failed and one is stopped. --failed must reduce the listing to
    // exactly two output lines.
    const ToolRun failedOnly = kvtool({"journal", "--failed"});
    EXPECT_EQ(failedOnly.exitCode, 0);
    EXPECT_EQ(std::count(failedOnly.out.begin(), failedOnly.out.end(), '\n'), 2) << failedOnly.out;
    // Filtering on the FTP address keeps the two successful transfers and the failed put. Together
    // with the CSV header that makes four lines; the unjournaled get is not there.
    const ToolRun csv = kvtool({"journal", "--machine", controller.ftpAddress(), "--csv"});
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 4) << "a header and three FTP entries:\n" << csv.out;
    // An unparsable --since value is treated as a usage error with exit code 2, not as an empty
    // result.
    EXPECT_EQ(kvtool({"journal", "--since", "yesterday"}).exitCode, 2);
}



// kvtool on its own journal and peers of the test's making.
class KvtoolOutput : public ::testing::Test {
protected:
    TempDir data;

    void SetUp() override { ::setenv("XDG_DATA_HOME", data.path().c_str(), 1); }
    // The variable is restored to KV_TEST_DATA_HOME instead of being unset, unlike the other
    // fixture.
    void TearDown() override { ::setenv("XDG_DATA_HOME", KV_TEST_DATA_HOME, 1); }

    std::string journalPath() const { return data.file("kvloader/journal.sqlite3"); }
};

// Bytes that would drive a terminal (escape sequences, a bell, C1 controls)
// are shown, never sent to it.
bool holdsTerminalControls(const std::string& text)
{
    // Flags any C0 control except newline and tab, DEL (0x7F), and a C1 control in its UTF-8 form.
    // For example, "\xc2\x9b" is U+009B, and a lone CR (0x0D) also counts.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return true;
        // The i + 1 bound keeps a trailing 0xC2 from reading past the end of the string.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

TEST_F(KvtoolOutput, TextsFromOutsideShowTheirControlCharacters)
{
    const struct {
        const char* what;
        std::string text;
        std::string shown;
    } cases[] = {
        {"ESC retitling the terminal", "\x1b]0;owned\x07", "␛]0;owned␇"},
        {"ESC hiding what follows", "\x1b[8mhidden", "␛[8mhidden"},
        {"DEL", "a\x7f" "b", "a␡b"},
        {"C1 CSI", "\xc2\x9b" "31m", "<U+009B>31m"},
        {"CR over the line", "O1.nc\rdone", "O1.nc␍done"},
    };
    {
        // The inner block closes this writer before kvtool opens the same file.
        kv::Journal journal(journalPath());
        for (const auto& c : cases) {
            kv::JournalEntry e;
            e.channel = "FTP";
            e.direction = kv::journal::FromMachine;
            // The raw text is put into every free-text field, so each field's display path gets
            // exercised.
            e.machine = c.text;
            e.remoteName = c.text;
            e.localPath = "/tmp/" + c.text;
            e.result = kv::journal::Failed;
            e.message = "550 " + c.text;
            ASSERT_TRUE(journal.record(e));
        }
    }
    const ToolRun listed = kvtool({"journal"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_FALSE(holdsTerminalControls(listed.out)) << listed.out;
    // Each control is expected to show as its visible symbol, or as <U+009B> for the C1 byte,
    // right after "550 " in the message column.
    for (const auto& c : cases) EXPECT_NE(listed.out.find("550 " + c.shown), std::string::npos) << c.what << "\n" << listed.out;
    // CSV the same, its own CR LF line ends apart.
    const ToolRun csv = kvtool({"journal", "--csv"});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    std::string cells = csv.out;
    // CSV rows end in CR LF, and a bare CR would count as a control. Each pair is rewritten to LF
    // before the scan; the search restarts from the front, which terminates because every
    // replacement removes a CR.
    for (auto end = cells.find("\r\n"); end != std::string::npos; end = cells.find("\r\n")) cells.replace(end, 2, "\n");
    EXPECT_FALSE(holdsTerminalControls(cells)) << csv.out;
    // The shown forms are searched in the raw CSV, since none of them contains CR LF.
    for (const auto& c : cases) EXPECT_NE(csv.out.find("550 " + c.shown), std::string::npos) << c.what << "\n" << csv.out;

    // A server's reply is shown the same way.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The script sends a greeting, reads the USER line, refuses with the case's text and reads
        // one more line. The refusal reaches kvtool's stderr unchanged.
        ScriptedFtpServer server([&](ScriptedPeer& peer) {
            peer.send("220 ready\r\n");
            peer.readLine();  // USER
            peer.send("530 " + c.text + "\r\n");
            peer.readLine();
        });
        // With --no-journal the listing above is not affected. A refused login must end with exit
        // code 1.
        const ToolRun refused = kvtool({"--no-journal", "ftp", server.address(), "ls"});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_FALSE(holdsTerminalControls(refused.err)) << refused.err;
        EXPECT_NE(refused.err.find(c.shown), std::string::npos) << refused.err;
    }
}

// kvtool keeps the journal within the limit the window sets in the same
// settings file, not its own.
TEST_F(KvtoolOutput, TheJournalKeepsTheWindowsLimit)
{
    // Two rounds: a 200 MB limit keeps every entry, and a 1 MB limit must trim some.
    for (const auto& [limitMb, trimmed] : {std::pair{200, false}, std::pair{1, true}}) {
        SCOPED_TRACE(limitMb);
        std::filesystem::remove_all(data.file("kvloader"));
        {
            // The writer is opened with its own 200 MiB limit (200 << 20), so these 1500 entries
            // of about 1000 bytes each, roughly 1.5 MB, are all stored before kvtool runs.
            kv::Journal journal(journalPath(), 200LL << 20);
            for (int i = 0; i < 1500; ++i) {
                kv::JournalEntry e;
                e.channel = "FTP";
                e.result = kv::journal::Done;
                e.message = std::string(1000, 'm');
                ASSERT_TRUE(journal.record(e));
            }
        }
        const std::string settings = data.file("kvloader.ini");
        // The limit is written in the [Journal] section of the settings file passed with
        // --settings, in INI form with CR LF line ends.
        writeFile(settings, "[Journal]\r\nLimitMB=" + std::to_string(limitMb) + "\r\n");
        CommandListener listener;
        // The journaled cmd adds entry 1501. That gives the count to expect when nothing is
        // trimmed.
        const ToolRun sent = kvtool({"--settings", settings, "cmd", "-P", std::to_string(listener.port()), "127.0.0.1", "sync"});
        ASSERT_EQ(sent.exitCode, 0) << sent.err;
        const auto kept = kv::Journal(journalPath()).entries().size();
        if (trimmed)
            EXPECT_LT(kept, 1501u);
        else
            EXPECT_EQ(kept, 1501u);
    }
}

}  // namespace
