/*
 * Exercises kv::TFtpClient against the real server of the FtpClient fixture and its legacy
 * variant. It covers connecting and the reasons a connect fails, listings read through entriesOf,
 * refused folder changes, byte-exact puts and gets with their progress reports, loads whose source
 * changes midway, saves into a planted link, lost sessions and silent servers. Each TEST_F gets a
 * fresh server tree and local folder from the fixture's SetUp, and most start with connect(),
 * which asserts that Connect returns 1. The last test checks kv::splitHostPort on its own, with no
 * server.
 */
#include "ftp/ftpclient.h"
#include "ftp/xmldocument.h"
#include "ftpclientfixture.h"
#include "ordinaryuser.h"
#include "core/tcpconnect.h"

#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <thread>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One listing row as the tests compare it: kind is the XML tag ("dir" or the tag of a file node),
// and size stays empty for folders. The defaulted == lets whole vectors be compared with
// EXPECT_EQ.
struct Entry {
    std::string kind;
    std::string name;
    std::string size;
    bool operator==(const Entry&) const = default;
};

// Prints an Entry as kind:name:size, so gtest shows readable rows when two listings differ.
std::ostream& operator<<(std::ostream& out, const Entry& e) { return out << e.kind << ":" << e.name << ":" << e.size; }

// Turns the XML text from GetCurrentDirListing into Entry values sorted by name, so the expected
// vectors do not depend on the order in which the server listed them.
std::vector<Entry> entriesOf(const std::string& document)
{
    kv::TXmlDocument xml;
    // A document that fails to parse is reported with its text, but the helper goes on and returns
    // whatever rows it found.
    EXPECT_TRUE(xml.LoadXml(document)) << document;
    std::vector<Entry> entries;
    for (auto node = xml.FirstChild(); node; node = node.NextSibling()) {
        // A dir node holds the folder name as its own content. Every other node holds name and
        // size in child elements.
        if (node.Tag() == "dir")
            entries.push_back({"dir", std::string(node.Content()), ""});
        else
            entries.push_back(
                {std::string(node.Tag()), std::string(node.ChildContent("name")), std::string(node.ChildContent("size"))});
    }
    // Names are compared as bytes. That puts "<&>.nc" (0x3C) before ASCII letters, and the UTF-8
    // Cyrillic and Japanese names after all ASCII names, as in the expected list below.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}


// ConnectionState is 1 while a session is open and 0 after Disconnect, and a fresh session starts
// in the server root.
TEST_F(FtpClient, ConnectsAndDisconnects)
{
    connect();
    EXPECT_EQ(ftp.ConnectionState(), 1);
    EXPECT_EQ(ftp.GetCurrentRemoteDir(), "/");
    ftp.Disconnect();
    EXPECT_EQ(ftp.ConnectionState(), 0);
}

// Each failing connect needs only a substring of ErrorText. The five failures are an empty host, a
// closed local port, a wrong root password (the server's 530), a port that is not a number, and a
// host under the reserved .invalid domain, which does not resolve.
TEST_F(FtpClient, ConnectFailuresSayWhy)
{
    const struct {
        const char* host;
        const char* user;
        const char* password;
        const char* expected;
    } cases[] = {
        {"", "tech", "", "Не указан адрес контроллера"},
        {"127.0.0.1:1", "tech", "", "Connection refused"},
        {nullptr, "root", "wrong", "530"},
        {"host:port", "tech", "", "неверен"},
        {"no-such-host.invalid", "tech", "", "no-such-host.invalid"},
    };
    for (const auto& c : cases) {
        // A null host stands for the fixture server's own address, so in that case only the
        // credentials are wrong.
        ftp.Hostname = c.host ? c.host : server->address();
        ftp.Username = c.user;
        ftp.Password = c.password;
        // Connect returns 0 on failure, and the next line checks that it leaves no open session
        // behind.
        EXPECT_EQ(ftp.Connect(), 0) << ftp.Hostname;
        EXPECT_EQ(ftp.ConnectionState(), 0);
        EXPECT_NE(ftp.ErrorText().find(c.expected), std::string::npos) << ftp.ErrorText();
    }
    // After all these failures the same client object still connects with good root credentials,
    // so no failed attempt blocks the next one.
    ftp.Hostname = server->address();
    ftp.Username = "root";
    ftp.Password = "rootpw";
    EXPECT_EQ(ftp.Connect(), 1) << ftp.ErrorText();
}

TEST_F(FtpClient, ListsTheControllerFolder)
{
    connect();
    // The expected rows follow entriesOf's byte order. Sizes are byte counts as text, and folders
    // have none.
    ASSERT_EQ(ftp.ChangeRemoteDir("/mroot/work/programm"), 1) << ftp.ErrorText();
    const std::vector<Entry> expected = {
        {"file", "<&>.nc", "6"},
        {"file", "big.bin", std::to_string(bigFileContent().size())},
        {"dir", "empty", ""},
        {"dir", "locked", ""},
        {"dir", "nested", ""},
        {"file", "program.nc", "13"},
        {"dir", "readonly", ""},
        {"file", "with spaces.nc", "6"},
        {"file", "Программа.nc", "8"},
        {"file", "日本.nc", "22"},
    };
    EXPECT_EQ(entriesOf(ftp.GetCurrentDirListing("*.*")), expected);
    // A relative folder name is taken from the current folder, and an empty folder lists as an
    // empty vector.
    ASSERT_EQ(ftp.ChangeRemoteDir("empty"), 1);
    EXPECT_EQ(entriesOf(ftp.GetCurrentDirListing("*.*")), std::vector<Entry>{});
}

TEST_F(FtpClient, RefusedFolderChangeKeepsTheSession)
{
    connect();
    ASSERT_EQ(ftp.ChangeRemoteDir("/mroot/work/programm"), 1);
    // A refused CWD returns 0, and its ErrorText carries both the folder name and the server's
    // 550.
    EXPECT_EQ(ftp.ChangeRemoteDir("locked"), 0);
    EXPECT_NE(ftp.ErrorText().find("locked"), std::string::npos) << ftp.ErrorText();
    EXPECT_NE(ftp.ErrorText().find("550"), std::string::npos) << ftp.ErrorText();
    // Neither refusal drops the session or moves the current folder, as the following checks show.
    EXPECT_EQ(ftp.ChangeRemoteDir("no-such-folder"), 0);
    EXPECT_EQ(ftp.ConnectionState(), 1);
    EXPECT_EQ(ftp.GetCurrentRemoteDir(), "/mroot/work/programm");
    // The server resolves ".." in a full path, and the client then reports the parent folder.
    ASSERT_EQ(ftp.ChangeRemoteDir("/mroot/work/programm/.."), 1);
    EXPECT_EQ(ftp.GetCurrentRemoteDir(), "/mroot/work");
}

TEST_F(FtpClient, PutAndGetAreByteExact)
{
    connect();
    ASSERT_EQ(ftp.ChangeRemoteDir("/home"), 1);
    std::vector<std::int64_t> putProgress, getProgress;
    // The progress callbacks record the byte counts reported so far. The last count must equal the
    // file size, and get counts must never go down.
    ftp.OnPutProgress = [&](std::int64_t done) { putProgress.push_back(done); };
    ftp.OnGetProgress = [&](std::int64_t done) { getProgress.push_back(done); };
    // Three contents cover the edges: an empty file, a single NUL byte, and the fixture's big
    // file. Each is sent to /home, fetched back and compared byte for byte.
    for (const std::string& content : {std::string(), std::string("\x00", 1), bigFileContent()}) {
        SCOPED_TRACE(content.size());
        putProgress.clear();
        getProgress.clear();
        const std::string source = local.file("source.bin");
        writeFile(source, content);
        ASSERT_EQ(ftp.PutFile(source, "sent.bin"), 1) << ftp.ErrorText();
        EXPECT_EQ(remoteFile("home/sent.bin"), content);
        ASSERT_EQ(ftp.GetFile("sent.bin", local.file("back.bin")), 1) << ftp.ErrorText();
        EXPECT_EQ(readFile(local.file("back.bin")), content);
        ASSERT_FALSE(putProgress.empty());
        ASSERT_FALSE(getProgress.empty());
        EXPECT_EQ(putProgress.back(), static_cast<std::int64_t>(content.size()));
        EXPECT_EQ(getProgress.back(), static_cast<std::int64_t>(content.size()));
        EXPECT_TRUE(std::is_sorted(getProgress.begin(), getProgress.end()));
    }
    // Only the two files the test wrote remain locally, so neither put nor get leaves a temporary
    // file behind.
    EXPECT_EQ(local.names(), (std::vector<std::string>{"back.bin", "source.bin"})) << "no temporary files stay behind";
}

// A file written to while it is loaded is neither the old content nor the
// new: the load fails, the controller's program stays and its temporary
// copy goes, whether the bytes pass a digest or go by sendfile.
TEST_F(FtpClient, AFileThatChangesWhileLoadedFailsTheLoad)
{
    // 8 << 20 is 8 MiB. The shrink cuts the file to 2 MiB, the growth writes four bytes just past
    // its end, and the in-place change rewrites its last byte.
    constexpr off_t Size = 8 << 20;
    const struct {
        const char* what;
        std::function<void(int fd)> change;
    } cases[] = {
        {"shrinks", [](int fd) { ASSERT_EQ(::ftruncate(fd, 2 << 20), 0); }},
        {"grows", [](int fd) { ASSERT_EQ(::pwrite(fd, "more", 4, Size), 4); }},
        {"is rewritten in place", [](int fd) { ASSERT_EQ(::pwrite(fd, "x", 1, Size - 1), 1); }},
    };
    connect();
    ASSERT_EQ(ftp.ChangeRemoteDir("/home"), 1);
    // Each of the three changes runs once on each transfer path, six loads in all.
    for (const bool digest : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (digest ? ", digested" : ", by sendfile"));
            writeFile(remote("home/p.nc"), "the program on the machine");
            const std::string source = local.file("p.nc");
            writeFile(source, std::string(Size, 'p'));
            // Both file times are set far in the past, so any write made during the transfer
            // changes the modification time.
            const timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), longAgo, 0), 0);
            ftp.DigestTransfers = digest;
            bool changed = false;
            // The change is made only once, on the first progress report, so the transfer is
            // already under way when the file is altered.
            ftp.OnPutProgress = [&](std::int64_t) {
                if (changed) return;
                changed = true;
                const int fd = ::open(source.c_str(), O_WRONLY);
                c.change(fd);
                ::close(fd);
            };
            // The load must fail with "file changed during transfer" and with "p.nc on the
            // controller is not changed".
            EXPECT_EQ(ftp.PutFile(source, "p.nc"), 0);
            EXPECT_NE(ftp.ErrorText().find("файл изменился во время передачи"), std::string::npos) << ftp.ErrorText();
            EXPECT_NE(ftp.ErrorText().find("p.nc на контроллере не изменён"), std::string::npos) << ftp.ErrorText();
            EXPECT_EQ(remoteFile("home/p.nc"), "the program on the machine");
            // No name starting with ".kvload" may remain in the server folder after the failed
            // load.
            for (const auto& entry : std::filesystem::directory_iterator(serverRoot.path() / "home"))
                EXPECT_EQ(entry.path().filename().string().rfind(".kvload", 0), std::string::npos) << entry.path();
        }
    }
}

TEST_F(FtpClient, FailedGetLeavesTheLocalFileAlone)
{
    connect();
    const std::string target = local.file("keep.nc");
    writeFile(target, "operator's own file");
    // Fetching a missing remote name returns 0 and names the file. The local target keeps its
    // content, no other local file appears, and the session stays open.
    EXPECT_EQ(ftp.GetFile("no-such-file.nc", target), 0);
    EXPECT_NE(ftp.ErrorText().find("no-such-file.nc"), std::string::npos) << ftp.ErrorText();
    EXPECT_EQ(readFile(target), "operator's own file");
    EXPECT_EQ(local.names(), std::vector<std::string>{"keep.nc"});
    EXPECT_EQ(ftp.ConnectionState(), 1);
}

TEST_F(FtpClient, GetIntoAFolderOrMissingFolderFails)
{
    connect();
    ASSERT_EQ(ftp.ChangeRemoteDir("/mroot/work/programm"), 1);
    // Neither a local folder itself nor a path inside a missing folder can take the file, and the
    // second error names the missing folder.
    EXPECT_EQ(ftp.GetFile("program.nc", local.path().string()), 0);
    EXPECT_EQ(ftp.GetFile("program.nc", local.file("missing/program.nc")), 0);
    EXPECT_NE(ftp.ErrorText().find("missing"), std::string::npos) << ftp.ErrorText();
}

// A save into a folder like /tmp does not follow a link another user
// planted there under the chosen name: their file stays as it was.
TEST_F(FtpClient, ASaveDoesNotFollowALinkPlantedInASharedFolder)
{
    // Only root can hand the link to another user with lchown, so the test is skipped for everyone
    // else.
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user can only be made as root";
    connect();
    ASSERT_EQ(ftp.ChangeRemoteDir("/mroot/work/programm"), 1);
    TempDir shared;
    // All permissions plus the sticky bit make the folder shared in the way /tmp is.
    std::filesystem::permissions(shared.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const std::string victim = local.file("victim.nc");
    writeFile(victim, "another user's file");
    const std::string planted = shared.file("program.nc");
    std::filesystem::create_symlink(victim, planted);
    // The link is owned by OrdinaryUser, and the expected error says the target belongs to another
    // user.
    ASSERT_EQ(::lchown(planted.c_str(), OrdinaryUser, OrdinaryUser), 0);
    EXPECT_EQ(ftp.GetFile("program.nc", planted), 0);
    EXPECT_NE(ftp.ErrorText().find("принадлежит другому пользователю"), std::string::npos) << ftp.ErrorText();
    EXPECT_EQ(readFile(victim), "another user's file");
    EXPECT_EQ(ftp.ConnectionState(), 1);
}

TEST_F(FtpClient, PutFailuresSayWhy)
{
    connect();
    // A read-only server folder refuses the upload with 550. A missing local file fails with the
    // system's "No such file" text.
    ASSERT_EQ(ftp.ChangeRemoteDir("/mroot/work/programm/readonly"), 1);
    const std::string source = local.file("p.nc");
    writeFile(source, "G1");
    EXPECT_EQ(ftp.PutFile(source, "p.nc"), 0);
    EXPECT_NE(ftp.ErrorText().find("550"), std::string::npos) << ftp.ErrorText();
    EXPECT_EQ(ftp.PutFile(local.file("missing.nc"), "missing.nc"), 0);
    EXPECT_NE(ftp.ErrorText().find("No such file"), std::string::npos) << ftp.ErrorText();
    EXPECT_EQ(ftp.ConnectionState(), 1);
}

TEST_F(FtpClient, NameOutsideCodePage1251ListsAndSaves)
{
    connect();
    ASSERT_EQ(ftp.ChangeRemoteDir("/mroot/work/programm"), 1);
    // The listing is read before the Japanese name is used, first for a get and then for a put
    // under a new name.
    ftp.GetCurrentDirListing("*.*");
    ASSERT_EQ(ftp.GetFile("日本.nc", local.file("日本.nc")), 1) << ftp.ErrorText();
    EXPECT_EQ(readFile(local.file("日本.nc")), "outside code page 1251");
    ASSERT_EQ(ftp.PutFile(local.file("日本.nc"), "日本-2.nc"), 1) << ftp.ErrorText();
    EXPECT_EQ(remoteFile("mroot/work/programm/日本-2.nc"), "outside code page 1251");
}

TEST_F(FtpClient, StoppedServerIsNoticedByTheNextOperation)
{
    connect();
    // The first command after the server stops finds the session lost and drops it. The next call
    // fails at once with "no connection" and an empty listing.
    server->stop();
    EXPECT_EQ(ftp.ChangeRemoteDir("/home"), 0);
    EXPECT_NE(ftp.ErrorText().find("потеряна"), std::string::npos) << ftp.ErrorText();
    EXPECT_EQ(ftp.ConnectionState(), 0);
    EXPECT_EQ(ftp.GetCurrentDirListing("*.*"), "");
    EXPECT_NE(ftp.ErrorText().find("нет подключения"), std::string::npos) << ftp.ErrorText();
}

TEST_F(FtpClient, SilentServerTimesOut)
{
    // The kernel completes the TCP connection into the listen queue, but nothing ever sends a
    // greeting, so Connect waits out the 1 s ReplyTimeout and says so.
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
    ftp.Hostname = "127.0.0.1:" + std::to_string(silent.address().port());
    ftp.ReplyTimeout = 1;
    EXPECT_EQ(ftp.Connect(), 0);
    EXPECT_NE(ftp.ErrorText().find("нет полного ответа за 1 с"), std::string::npos) << ftp.ErrorText();
}


// The old server also lacks extended passive mode: transfers fall back to PASV.
TEST_F(LegacyFtpClient, ListsWithLsStyleLinesAndKeepsCodePage1251Names)
{
    const std::string cp1251Name = "\xCF\xF0\xE8\xE2\xEE\xE4.nc";  // "Привод.nc"
    writeFile((serverRoot.path() / "home" / cp1251Name).string(), "legacy");
    // In the ls-style listing the link counts as a file of size 10, the length of its target name
    // "update.upd".
    std::filesystem::create_symlink("update.upd", serverRoot.path() / "home/link.upd");
    connect();
    ASSERT_EQ(ftp.ChangeRemoteDir("/home"), 1) << ftp.ErrorText();
    const auto entries = entriesOf(ftp.GetCurrentDirListing("*.*"));
    const std::vector<Entry> expected = {
        {"file", "link.upd", "10"},
        {"file", "update.upd", "3"},
        {"file", "Привод.nc", "6"},
    };
    EXPECT_EQ(entries, expected);
    // A name stored in code page 1251 is shown and asked for by its Cyrillic form.
    ASSERT_EQ(ftp.GetFile("Привод.nc", local.file("got.nc")), 1) << ftp.ErrorText();
    EXPECT_EQ(readFile(local.file("got.nc")), "legacy");
    writeFile(local.file("Новый.nc"), "new");
    ASSERT_EQ(ftp.PutFile(local.file("Новый.nc"), "Новый.nc"), 1) << ftp.ErrorText();
    EXPECT_EQ(remoteFile("home/\xCD\xEE\xE2\xFB\xE9.nc"), "new") << "a new name follows the server's code page";
}

TEST(FtpAddress, Forms)
{
    const struct {
        const char* text;
        const char* host;
        int port;
    } cases[] = {
        {"cnc", "cnc", 21},           {"10.0.0.5:2121", "10.0.0.5", 2121}, {"[::1]:2121", "::1", 2121},
        {"[fe80::1]", "fe80::1", 21}, {"::1", "::1", 21},                  {"cnc:", "cnc", 21},
    };
    for (const auto& c : cases) {
        // 21 is the default port, used when no port is given or the part after the colon is empty.
        // A bare "::1" without brackets is read as a host with no port.
        const auto parsed = kv::splitHostPort(c.text, 21);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->host, c.host) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
    }
    // The rejects are a port that is not a number, a port above 65535, an unclosed bracket, text
    // after the bracket, and a negative port.
    for (const char* bad : {"cnc:abc", "cnc:70000", "[::1", "[::1]x", "cnc:-1"})
        EXPECT_FALSE(kv::splitHostPort(bad, 21)) << bad;
}

}  // namespace
