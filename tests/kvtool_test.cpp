/*
 * Runs the built kvtool and kvloader programs as child processes and checks their exit status,
 * standard output and standard error. The far ends are local: a pty pair for serial lines, a
 * command listener for controller commands, and an FTP server process over a temporary controller
 * tree. Each test builds its own temporary directories and helpers before the tool runs, because
 * the tool is pointed at their path, port or address. Status 0 means done, 1 a failed action, 2 a
 * wrong command line or argument, and 128 plus the signal number a run stopped by that signal.
 */
#include "commandlistener.h"
#include "ftpserver.h"
#include "ptypair.h"
#include "toolrun.h"
#include "core/journal.h"
#include "core/text.h"
#include "update/updatepackage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace {

// The loader without a display it can open ends with a line of its own and
// status 1, never the toolkit's abort.
TEST(Loader, WithoutADisplayEndsWithOneLine)
{
    // A fresh HOME directory so the run does not depend on the settings of the user running the
    // tests.
    TempDir home;
    // A null display stands for DISPLAY being unset. The second case names a display nobody
    // serves, so its message is checked only up to the ": " that precedes the failure reason.
    const struct {
        const char* display;
        const char* message;
    } cases[] = {
        {nullptr, "kvloader: no display to open the window on (DISPLAY is not set)\n"},
        {":97", "kvloader: cannot open the display \":97\": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display ? c.display : "none");
        std::vector<std::string> environment = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
        // DISPLAY is listed only for the second case; the first relies on the variable being
        // absent from the child's environment.
        if (c.display) environment.push_back(std::string("DISPLAY=") + c.display);
        const ToolRun run = runProgram(KVLOADER_PATH, {}, &environment);
        EXPECT_EQ(run.exitCode, 1);
        // rfind with position 0 searches only at the start, so comparing with 0 is a starts-with
        // test.
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
        // Exactly one newline in standard error proves the message is the only line written.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

TEST(Kvtool, Md5)
{
    // These are the digests the md5 library tests expect, so the verb prints the library's
    // uppercase digest plus a newline. The Cyrillic argument gives the code page 1251 digest of
    // Md5HexDigestOfText, not the digest of its UTF-8 bytes.
    EXPECT_EQ(kvtool({"md5", ""}).out, "B4463A5E1729721822DDAF8FF9762707\n");
    EXPECT_EQ(kvtool({"md5", "abc"}).out, "390486D8D565733445FE147594AB8CEC\n");
    EXPECT_EQ(kvtool({"md5", "Пароль"}).out, "AEE84A7D1B9D5DCE0384C0AE41193826\n");
}

TEST(Kvtool, HelpAndUsage)
{
    const auto help = kvtool({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // Each verb is looked for with two leading spaces, the indent of the verb list in the help
    // text.
    for (const char* verb : {"md5", "ftp", "cmd", "pack", "check"})
        EXPECT_NE(help.out.find(std::string("  ") + verb), std::string::npos) << verb;
    // An unknown verb and no verb at all are both usage errors.
    EXPECT_EQ(kvtool({"frobnicate"}).exitCode, 2);
    EXPECT_EQ(kvtool({}).exitCode, 2);
}

// Each verb has a help of its own; a wrong option or value is named and ends
// the run with status 2 before anything is done.
TEST(Kvtool, EachVerbsHelpAndItsWrongOptions)
{
    // Each entry pairs an argument list with a word its help must show. The put case shows that
    // --help is honoured after a verb's own operands.
    const struct {
        std::vector<std::string> args;
        const char* shown;
    } helps[] = {
        {{"ftp", "--help"}, "ADDRESS"},        {{"ftp", "host", "put", "--help"}, "LOCAL"},
        {{"send", "--help"}, "--eob"},         {{"recv", "--help"}, "--max-bytes"},
        {{"cmd", "--help"}, "-P"},             {{"journal", "--help"}, "--since"},
        {{"help"}, "journal"},
    };
    for (const auto& h : helps) {
        const auto result = kvtool(h.args);
        EXPECT_EQ(result.exitCode, 0) << h.args.front();
        EXPECT_NE(result.out.find(h.shown), std::string::npos) << result.out;
    }
    // Each entry names the text the error must contain: an unknown option, an unreadable or
    // out-of-range value (port 70000 is above 65535, idle and max-bytes must be above zero), a
    // missing or unknown operand, or an empty settings path.
    const struct {
        std::vector<std::string> args;
        const char* named;
    } wrong[] = {
        {{"send", "COM1", "part.nc", "--bogus"}, "--bogus"},
        {{"send", "COM1", "part.nc", "-b", "fast"}, "-b"},
        {{"send", "COM1", "part.nc", "-p", "2"}, "-p"},
        {{"send", "COM1", "part.nc", "--leader", "-1"}, "--leader"},
        {{"recv", "COM1", "part.nc", "--idle", "0"}, "--idle"},
        {{"recv", "COM1", "part.nc", "--max-bytes", "0"}, "--max-bytes"},
        {{"cmd", "-P", "70000", "host", "sync"}, "-P"},
        {{"journal", "--since", "13.12.2026"}, "--since"},
        {{"ftp", "host", "put"}, "LOCAL"},
        {{"ftp", "host", "rename", "a", "b"}, "rename"},
        {{"md5", "a", "b"}, "b"},
        {{"--settings", "", "ports"}, "--settings"},
    };
    for (const auto& w : wrong) {
        const auto result = kvtool(w.args);
        EXPECT_EQ(result.exitCode, 2) << w.named;
        EXPECT_NE(result.err.find(w.named), std::string::npos) << result.err;
        // Empty standard output shows the run stopped at the argument check before doing anything.
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
}

TEST(Kvtool, PackAndCheck)
{
    TempDir dir;
    writeFile(dir.file("p.nc"), "G0");
    EXPECT_EQ(kvtool({"pack", dir.file("p.nc"), dir.file("p.upd")}).exitCode, 0);
    // check prints 1 for an update package and 0 for any other file that exists; a missing file is
    // an argument error with status 2.
    EXPECT_EQ(kvtool({"check", dir.file("p.upd")}).out, "1\n");
    EXPECT_EQ(kvtool({"check", dir.file("p.nc")}).out, "0\n");
    const auto missing = kvtool({"check", dir.file("missing")});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("missing"), std::string::npos);
    // Packing a file onto its own path would overwrite the input, so it is refused as a failed
    // action, status 1.
    const auto self = kvtool({"pack", dir.file("p.nc"), dir.file("p.nc")});
    EXPECT_EQ(self.exitCode, 1);
    EXPECT_NE(self.err.find("source file itself"), std::string::npos) << self.err;
}

TEST(Kvtool, Cmd)
{
    CommandListener listener;
    EXPECT_EQ(kvtool({"cmd", "-P", std::to_string(listener.port()), "127.0.0.1", "sync"}).exitCode, 0);
    ASSERT_EQ(listener.requests().size(), 1u);
    // substr(8) skips the first 8 bytes of the request; the command text follows them with its
    // terminating zero byte.
    EXPECT_EQ(listener.requests()[0].substr(8), std::string("sync") + '\0');
    // Port 1 refuses the connection, so the error starts with the fixed line followed by host:port
    // and the reason.
    const auto failed = kvtool({"cmd", "-P", "1", "127.0.0.1", "sync"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.err.rfind("Error execute command!\n127.0.0.1:1: ", 0), 0u) << failed.err;
}

// A command the controller answers with a status other than 0 did not run.
TEST(Kvtool, ACommandTheControllerDidNotRunFails)
{
    CommandListener listener(CommandListener::Answer::NotRun);
    const auto refused = kvtool({"cmd", "-P", std::to_string(listener.port()), "127.0.0.1", "rm -rf /"});
    EXPECT_EQ(refused.exitCode, 1);
    // The whole message is compared, so it must hold the status the listener answered, 127 here.
    EXPECT_EQ(refused.err, "Error execute command!\nконтроллер не выполнил команду: статус 127\n");
}

TEST(Kvtool, Ports)
{
    const auto listed = kvtool({"ports"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    // Splits standard output at newlines; each line must hold a tab followed by a device path
    // starting with "/". An empty list passes, as no line is checked.
    std::size_t start = 0;
    while (start < listed.out.size()) {
        const auto end = listed.out.find('\n', start);
        const std::string line = listed.out.substr(start, end - start);
        EXPECT_NE(line.find("\t/"), std::string::npos) << "NAME<TAB>DEVICE: " << line;
        start = end + 1;
    }
    EXPECT_EQ(kvtool({"ports", "extra"}).exitCode, 2);
}

// kvtool send runs the window's loop: the far end of a pty gets the file.
TEST(Kvtool, Send)
{
    PtyPair pty;
    TempDir local;
    std::string content(5000, '\0');
    // Byte i is i*13 modulo 256; since 13 is odd, the first 256 bytes take every value once,
    // including zero and the XON and XOFF bytes, which must reach the far end unchanged even with
    // xonxoff flow control.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
    writeFile(local.file("part.nc"), content);
    std::string received;
    // The reader drains the pty while kvtool writes; without it the writer blocks, as the
    // far-end-that-does-not-read test shows.
    std::thread reader([&] { received = pty.receive(content.size(), 10000); });
    const auto sent = kvtool({"send", pty.path(), local.file("part.nc"), "-b", "115200", "-f", "xonxoff"});
    reader.join();
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing 5000 binary bytes; only
    // the size is shown.
    EXPECT_TRUE(received == content) << received.size();

    // -u sends the update package of a plain file.
    std::thread packageReader([&] { received = pty.receive(content.size() + 512, 10000); });
    EXPECT_EQ(kvtool({"send", pty.path(), local.file("part.nc"), "-u"}).exitCode, 0);
    packageReader.join();
    EXPECT_TRUE(received == readFile(local.file("part.upd")));

    // The -d 5 -s 2 case passes the argument check but is refused when the port is set up, so its
    // status is 1, not 2 like the wrong parity word.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    } failures[] = {
        {{"send", "/dev/no-such-port", local.file("part.nc")}, 1, "Error reopening Port"},
        {{"send", pty.path(), local.file("missing.nc")}, 1, "Can't open File!"},
        {{"send", pty.path(), local.file("part.nc"), "-d", "5", "-s", "2"}, 1, "Error setting CommState"},
        {{"send", pty.path(), local.file("part.nc"), "-p", "sideways"}, 2, "usage"},
    };
    for (const auto& f : failures) {
        const auto result = kvtool(f.args);
        EXPECT_EQ(result.exitCode, f.exitCode) << f.message;
        EXPECT_NE(result.err.find(f.message), std::string::npos) << result.err;
    }
}

// kvtool recv writes what the far end sends once the line is quiet; Ctrl-C
// (or SIGTERM) leaves the old file as it was, with the signal's status.
TEST(Kvtool, Recv)
{
    PtyPair pty;
    TempDir local;
    const std::string target = local.file("backup.nc");
    const std::string program = "%\r\nO0001\r\nG01 X10\r\nM30\r\n%";
    // The callback waits 300 ms so kvtool has opened the pty first. The 20 zero bytes lead the
    // program and must not reach the file; with --idle 0.3 the receive ends 0.3 s after the last
    // byte.
    const auto received = kvtool({"recv", pty.path(), target, "-b", "115200", "--idle", "0.3"}, [&](pid_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pty.send(std::string(20, '\0') + program);
    });
    EXPECT_EQ(received.exitCode, 0) << received.err;
    EXPECT_EQ(readFile(target), program);
    // The byte count is formatted with kv::bytesCountText, the same function the tool uses, so the
    // check does not depend on its wording.
    EXPECT_NE(received.err.find("Принято " + target + ": " + kv::bytesCountText(static_cast<std::int64_t>(program.size())) + " за "),
              std::string::npos)
        << received.err;

    // 130 is 128 plus SIGINT (2) and 143 is 128 plus SIGTERM (15).
    for (const auto& [signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        // An idle time of 5 s outlasts the callback's 600 ms, so the signal arrives while a line
        // has been received and the receive is still open.
        const auto stopped = kvtool({"recv", pty.path(), target, "--idle", "5"}, [&](pid_t pid) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            pty.send("N10 G00 X0\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(pid, signal);
        });
        EXPECT_EQ(stopped.exitCode, status) << stopped.err;
        // The target still holds the program from the first receive, and no partial file is left
        // in the directory.
        EXPECT_EQ(readFile(target), program) << "the old file is whole";
        EXPECT_EQ(local.names(), std::vector<std::string>{"backup.nc"}) << "nothing is left beside it";
    }
}

// A far end that never reads: the chunk times out and kvtool says so.
TEST(Kvtool, SendToAFarEndThatDoesNotRead)
{
    PtyPair pty;
    TempDir local;
    // 400000 bytes at 256000 baud to a pty nobody reads fills its buffer, so a chunk cannot be
    // written in time and the run fails with status 1.
    writeFile(local.file("big.nc"), std::string(400000, 'x'));
    const auto result = kvtool({"send", pty.path(), local.file("big.nc"), "-b", "256000"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("Ошибка передачи данных"), std::string::npos) << result.err;
}

TEST(Kvtool, Ftp)
{
    TempDir root, local;
    // The listing format is type, size and name separated by tabs, with an empty size for
    // directories; update.upd holds the 3 bytes "upd".
    makeControllerTree(root.path());
    FtpServerProcess server(root.path().string());
    const auto listing = kvtool({"ftp", server.address(), "ls", "/mroot/work/programm/nested"});
    EXPECT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_EQ(listing.out, "dir\t\tdeeper\n");
    const auto files = kvtool({"ftp", server.address(), "ls", "/home"});
    EXPECT_EQ(files.out, "file\t3\tupdate.upd\n");

    writeFile(local.file("Деталь.nc"), "G1 X1");
    EXPECT_EQ(kvtool({"ftp", server.address(), "put", local.file("Деталь.nc"), "/home"}).exitCode, 0);
    EXPECT_EQ(readFile((root.path() / "home/Деталь.nc").string()), "G1 X1");
    // Explicit -u and -p give the credentials; a wrong password brings the server's 530 reply into
    // the error text.
    EXPECT_EQ(kvtool({"ftp", server.address(), "-u", "root", "-p", "rootpw", "get", "/home/Деталь.nc",
                      local.file("back.nc")})
                  .exitCode,
              0);
    EXPECT_EQ(readFile(local.file("back.nc")), "G1 X1");

    const auto refused = kvtool({"ftp", server.address(), "-p", "wrong", "ls"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("530"), std::string::npos) << refused.err;
    const auto missing = kvtool({"ftp", server.address(), "get", "/home/none.nc", local.file("none.nc")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("none.nc"), std::string::npos) << missing.err;
    // get needs a remote and a local operand; one alone is a usage error.
    EXPECT_EQ(kvtool({"ftp", server.address(), "get", "only-one"}).exitCode, 2);

    // A local file whose name carries a second command line.
    writeFile(local.file("x.nc\r\nDELE update.upd"), "G0");
    // The name is refused with status 1 and update.upd still holds "upd", so no DELE line reached
    // the server.
    const auto injected = kvtool({"ftp", server.address(), "put", local.file("x.nc\r\nDELE update.upd"), "/home"});
    EXPECT_EQ(injected.exitCode, 1);
    EXPECT_NE(injected.err.find("возврат каретки (CR)"), std::string::npos) << injected.err;
    EXPECT_EQ(readFile((root.path() / "home/update.upd").string()), "upd");
}

// Many files in one session: each through its temporary name, each with its
// line and journal entry; a refused name and an unreadable file fail alone.
TEST(Kvtool, ManyFilesInOneSession)
{
    TempDir root, local, data, back;
    makeControllerTree(root.path());
    FtpServerProcess server(root.path().string());
    // XDG_DATA_HOME points the journal into the data directory, at kvloader/journal.sqlite3 as
    // read back below.
    const std::vector<std::string> environment = {"XDG_DATA_HOME=" + data.path().string(), "PATH=/usr/bin:/bin"};
    const struct {
        std::string name;
        bool loads;
    } files[] = {
        {"O1.nc", true},
        {"x.nc\r\nDELE update.upd", false},  // refused before it reaches the server
        {"missing.nc", false},                 // not there to read
        {"Деталь.nc", true},
    };
    // mput takes the remote directory first and then the local files, which are loaded and
    // journalled in that order.
    std::vector<std::string> args = {"ftp", server.address(), "mput", "/home"};
    for (const auto& f : files) {
        if (f.name != "missing.nc") writeFile(local.file(f.name), "G1 " + f.name);
        args.push_back(local.file(f.name));
    }
    const ToolRun loaded = runProgram(KVTOOL_PATH, args, &environment);
    // Two of four files fail, so the session ends with status 1, yet the other two are loaded.
    EXPECT_EQ(loaded.exitCode, 1) << loaded.err;
    for (const auto& f : files) {
        if (!f.loads) continue;
        EXPECT_EQ(readFile((root.path() / "home" / f.name).string()), "G1 " + f.name);
        EXPECT_NE(loaded.err.find("Загружено /home/" + f.name + ": "), std::string::npos) << loaded.err;
    }
    EXPECT_NE(loaded.err.find("возврат каретки (CR)"), std::string::npos) << loaded.err;
    EXPECT_NE(loaded.err.find("Загружено файлов: 2 из 4"), std::string::npos) << loaded.err;
    EXPECT_EQ(readFile((root.path() / "home/update.upd").string()), "upd");
    // Files are uploaded under temporary names starting with ".kvload"; none may be left after the
    // session.
    for (const auto& entry : std::filesystem::directory_iterator(root.path() / "home"))
        EXPECT_EQ(entry.path().filename().string().rfind(".kvload", 0), std::string::npos) << entry.path();
    const auto entries = kv::Journal(data.file("kvloader/journal.sqlite3")).entries();
    // One journal entry per file in argument order, including the name refused before any
    // transfer.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].result, "done");
    EXPECT_EQ(entries[1].result, "failed");
    EXPECT_EQ(entries[2].result, "failed");
    EXPECT_EQ(entries[3].result, "done");

    // mget takes the remote directory, a local directory and the names; none.nc does not exist, so
    // 2 of 3 are saved and the status is 1.
    const ToolRun saved = runProgram(KVTOOL_PATH, {"ftp", server.address(), "mget", "/home", back.path().string(), "O1.nc",
                                                   "Деталь.nc", "none.nc"}, &environment);
    EXPECT_EQ(saved.exitCode, 1) << saved.err;
    EXPECT_EQ(readFile(back.file("O1.nc")), "G1 O1.nc");
    EXPECT_EQ(readFile(back.file("Деталь.nc")), "G1 Деталь.nc");
    EXPECT_NE(saved.err.find("Сохранено файлов: 2 из 3"), std::string::npos) << saved.err;
}

}  // namespace
