// Backup, compare, synchronise and the batches against FTP servers that lie
// about their folders and files, and local folders that hold links: nothing
// is written where it does not belong, and nothing lost is reported as done.
#include "ftp/ftpclient.h"
#include "ftp/ftpcompare.h"
#include "ftp/ftpsync.h"
#include "ftpserver.h"
#include "ordinaryuser.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// A controller's disk served by the test FTP server with some misbehaviour,
// and a folder on the PC.
class HostileServer {
public:
    explicit HostileServer(std::vector<std::string> options = {})
    {
        fs::create_directories(disk_.path() / "sub");
        options_ = std::move(options);
    }
    void start() { server_ = std::make_unique<FtpServerProcess>(disk_.path().string(), options_); }
    std::string address() const { return server_->address(); }
    // A file on the controller's disk, by its path there ("/sub/a.nc").
    std::string onDisk(const std::string& path) const { return (disk_.path() / path.substr(1)).string(); }
    void put(const std::string& path, const std::string& bytes) const
    {
        fs::create_directories(fs::path(onDisk(path)).parent_path());
        writeFile(onDisk(path), bytes);
    }
    std::string pc(const std::string& path = std::string()) const { return path.empty() ? pc_.path().string() : pc_.file(path); }

    ToolRun ftp(std::vector<std::string> words) const
    {
        words.insert(words.begin(), {"--no-journal", "ftp", address()});
        return kvtool(words);
    }
    // A session of this process's own client.
    std::unique_ptr<kv::TFtpClient> client() const
    {
        auto ftp = std::make_unique<kv::TFtpClient>();
        ftp->Hostname = address();
        ftp->Username = "tech";
        ftp->VerifyLoads = kv::TFtpClient::Verify::Best;
        EXPECT_TRUE(ftp->Connect()) << ftp->ErrorText();
        return ftp;
    }

private:
    TempDir disk_;
    TempDir pc_;
    std::vector<std::string> options_;
    std::unique_ptr<FtpServerProcess> server_;
};

std::vector<std::string> filesBelow(const std::string& folder)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).generic_string());
    std::sort(files.begin(), files.end());
    return files;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// A server whose PWD cannot be read, or names the same folder wherever the
// walk went, is refused as a whole: no file is saved under another's name,
// nothing is paired, and nothing on the controller is removed.
TEST(FtpTreeAgainstALyingServer, APwdThatCannotBeTrustedRefusesTheWholeWalk)
{
    for (const char* mode : {"unquoted", "error", "root", "long"}) {
        SCOPED_TRACE(mode);
        HostileServer server({"--pwd", mode});
        server.put("/keep.nc", "top\n");
        server.put("/sub/keep.nc", "inside sub\n");
        server.start();
        const std::string folder = std::string("/") + (std::string(mode) == "root" ? "" : "sub");

        const ToolRun backup = server.ftp({"backup", folder, server.pc("backup")});
        EXPECT_NE(backup.exitCode, 0) << backup.err;
        EXPECT_TRUE(contains(backup.err, "kvtool ftp backup: ")) << backup.err;
        EXPECT_TRUE(!fs::exists(server.pc("backup")) || filesBelow(server.pc("backup")).empty());

        fs::create_directories(server.pc("local/sub"));
        writeFile(server.pc("local/sub/keep.nc"), "inside sub\n");
        const ToolRun compare = server.ftp({"compare", folder, server.pc("local")});
        EXPECT_EQ(compare.exitCode, 2) << compare.err;
        EXPECT_EQ(compare.out, "");
        EXPECT_TRUE(contains(compare.err, "kvtool ftp compare: ")) << compare.err;

        const ToolRun sync = server.ftp({"sync", server.pc("local"), folder, "--delete"});
        EXPECT_EQ(sync.exitCode, 2) << sync.err;
        EXPECT_EQ(sync.out, "");
        EXPECT_TRUE(contains(sync.err, "kvtool ftp sync: ")) << sync.err;
        EXPECT_EQ(readFile(server.onDisk("/keep.nc")), "top\n");
        EXPECT_EQ(readFile(server.onDisk("/sub/keep.nc")), "inside sub\n");
    }
}

// Names the PC would store alike each get their own, listed; the
// controller's own manifest.sha256 is kept beside the backup's, and neither
// compare nor a synchronise back with --delete touches it.
TEST(FtpTreeAgainstALyingServer, NamesThatMeetOnThePcAreEachKept)
{
    HostileServer server({"--legacy"});
    server.put("/a\x01.nc", "control\n");
    server.put("/a\xE2\x90\x81.nc", "visible symbol\n");  // "a␁.nc"
    server.put("/\xD4\xEB\xE0\xED\xE5\xF6.nc", "cp1251\n");  // "Фланец.nc" in code page 1251
    server.put("/Фланец.nc", "utf-8\n");
    server.put("/manifest.sha256", "the controller's own\n");
    server.put("/sub/x.nc", "x\n");
    server.start();
    const std::string backup = server.pc("backup");

    const ToolRun saved = server.ftp({"backup", "/", backup});
    EXPECT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_TRUE(contains(saved.err, "файлов 6")) << saved.err;
    EXPECT_EQ(filesBelow(backup), (std::vector<std::string>{"a␁.nc", "a␁~2.nc", "manifest.sha256", "manifest~2.sha256", "sub/x.nc",
                                                             "Фланец.nc", "Фланец~2.nc"}));
    EXPECT_EQ(readFile(backup + "/a␁~2.nc"), "control\n");
    EXPECT_EQ(readFile(backup + "/Фланец~2.nc"), "cp1251\n");
    EXPECT_EQ(readFile(backup + "/manifest~2.sha256"), "the controller's own\n");
    EXPECT_EQ(std::system(("cd '" + backup + "' && sha256sum --quiet -c manifest.sha256").c_str()), 0);
    int renamedLines = 0;
    for (std::size_t at = saved.err.find("сохранено под другим именем"); at != std::string::npos;
         at = saved.err.find("сохранено под другим именем", at + 1))
        ++renamedLines;
    EXPECT_EQ(renamedLines, 3) << saved.err;

    const ToolRun compare = server.ftp({"compare", "/", backup});
    EXPECT_EQ(compare.exitCode, 0) << compare.out << compare.err;
    const ToolRun restore = server.ftp({"sync", backup, "/", "--delete"});
    EXPECT_EQ(restore.exitCode, 0) << restore.err;
    EXPECT_EQ(restore.out, "");
    EXPECT_EQ(readFile(server.onDisk("/manifest.sha256")), "the controller's own\n");
}

// Local links: one that stays inside the folder is compared through; one
// that leads out is not compared, and the comparison is then not whole, so
// the controller's copies are never removed for it.
TEST(FtpTreeAgainstALyingServer, LocalLinksAreFollowedInsideTheFolderOnly)
{
    HostileServer server;
    for (const char* name : {"/inside.nc", "/outside.nc", "/far/x.nc"}) server.put(name, "same\n");
    server.start();
    TempDir elsewhere;
    writeFile(elsewhere.file("outside.nc"), "same\n");
    fs::create_directories(elsewhere.path() / "far");
    writeFile(elsewhere.file("far/x.nc"), "same\n");
    const std::string local = server.pc("local");
    fs::create_directories(local + "/real");
    writeFile(local + "/real/target.nc", "same\n");
    fs::create_symlink("real/target.nc", local + "/inside.nc");
    fs::create_symlink(elsewhere.file("outside.nc"), local + "/outside.nc");
    fs::create_directory_symlink(elsewhere.file("far"), local + "/far");
    fs::create_directory_symlink(".", local + "/real/loop");

    const ToolRun compare = server.ftp({"compare", "/", local});
    EXPECT_EQ(compare.exitCode, 2) << compare.err;
    EXPECT_TRUE(contains(compare.out, "same\tinside.nc\n")) << compare.out;
    EXPECT_TRUE(contains(compare.out, "not-compared\toutside.nc\n")) << compare.out;
    EXPECT_TRUE(contains(compare.out, "not-compared\tfar/x.nc\n")) << compare.out;
    EXPECT_FALSE(contains(compare.out, "only-remote")) << compare.out;
    EXPECT_TRUE(contains(compare.err, "outside.nc: на ПК не сравнено: ссылка ведёт за пределы папки")) << compare.err;

    const ToolRun sync = server.ftp({"sync", local, "/", "--delete"});
    EXPECT_EQ(sync.exitCode, 2) << sync.err;
    EXPECT_EQ(sync.out, "");
    for (const char* name : {"/inside.nc", "/outside.nc", "/far/x.nc"}) EXPECT_TRUE(fs::exists(server.onDisk(name))) << name;
}

// Without a digest from the server, a save that brings fewer bytes than the
// listing gave fails and keeps no file; with one, a save is checked whatever
// the journal does.
TEST(FtpTreeAgainstALyingServer, AShortSaveIsNeverKept)
{
    HostileServer server({"--short", "short"});
    server.put("/short-a.nc", "eleven byte");
    server.put("/whole.nc", "whole\n");
    server.start();
    const std::string backup = server.pc("backup");
    const ToolRun saved = server.ftp({"backup", "/", backup});
    EXPECT_EQ(saved.exitCode, 1) << saved.err;
    EXPECT_TRUE(contains(saved.err, "short-a.nc: ") && contains(saved.err, "получено 3 байт, а в списке каталога 11")) << saved.err;
    EXPECT_FALSE(fs::exists(backup + "/short-a.nc"));
    EXPECT_EQ(readFile(backup + "/whole.nc"), "whole\n");
    EXPECT_FALSE(contains(readFile(backup + "/manifest.sha256"), "short-a.nc"));

    HostileServer hashing({"--short", "short", "--hash"});
    hashing.put("/short-a.nc", "eleven byte");
    hashing.start();
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--verify", "hash", "get", "/short-a.nc", hashing.pc("got.nc")},
          std::vector<std::string>{"mget", "/", hashing.pc(), "short-a.nc"}}) {
        const ToolRun got = hashing.ftp(words);
        EXPECT_EQ(got.exitCode, 1) << got.err;
        EXPECT_TRUE(contains(got.err, "Проверка не прошла")) << got.err;
        EXPECT_FALSE(fs::exists(hashing.pc("got.nc")));
        EXPECT_FALSE(fs::exists(hashing.pc("short-a.nc")));
    }
}

// A session lost under a file is had again and the backup goes on; a server
// that will not take a log-on any more leaves the rest named as never tried.
TEST(FtpTreeAgainstALyingServer, ABackupLogsOnAgainAndNamesWhatWasNeverTried)
{
    HostileServer dropping({"--lost-at", "2"});
    for (const char* name : {"/a.nc", "/b.nc", "/c.nc", "/d.nc"}) dropping.put(name, std::string(name) + "\n");
    dropping.start();
    const ToolRun saved = dropping.ftp({"backup", "/", dropping.pc("backup")});
    EXPECT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_TRUE(contains(saved.err, "вход заново (1 из 3)")) << saved.err;
    EXPECT_TRUE(contains(saved.err, "файлов 4")) << saved.err;
    EXPECT_EQ(readFile(dropping.pc("backup/b.nc")), "/b.nc\n");

    HostileServer dying({"--dead-after", "2"});
    for (const char* name : {"/a.nc", "/b.nc", "/c.nc", "/d.nc", "/e.nc"}) dying.put(name, "x\n");
    dying.start();
    const ToolRun cut = dying.ftp({"backup", "/", dying.pc("backup")});
    EXPECT_EQ(cut.exitCode, 1) << cut.err;
    EXPECT_TRUE(contains(cut.err, "файлов 2")) << cut.err;
    EXPECT_TRUE(contains(cut.err, "ошибка: c.nc: ")) << cut.err;
    for (const char* name : {"d.nc", "e.nc"}) EXPECT_TRUE(contains(cut.err, std::string("не пробовали (нет связи): ") + name)) << cut.err;
}

// A folder whose name holds a control character is entered by its own bytes,
// and a synchronise loads into it instead of making a look-alike beside it.
TEST(FtpTreeAgainstALyingServer, AFolderWithAControlCharacterIsReachedByItsBytes)
{
    HostileServer server;
    server.put("/d\x01/in.nc", "in\n");
    server.start();
    const std::string backup = server.pc("backup");
    const ToolRun saved = server.ftp({"backup", "/", backup});
    EXPECT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_EQ(readFile(backup + "/d␁/in.nc"), "in\n");

    writeFile(backup + "/d␁/new.nc", "new\n");
    const ToolRun synced = server.ftp({"sync", backup, "/"});
    EXPECT_EQ(synced.exitCode, 0) << synced.err;
    EXPECT_EQ(readFile(server.onDisk("/d\x01/new.nc")), "new\n");
    EXPECT_FALSE(fs::exists(server.onDisk("/d␁")));
}

// Batches that could only go wrong are refused before they start.
TEST(FtpTreeAgainstALyingServer, BatchesThatWouldMixFilesUpAreRefused)
{
    HostileServer server;
    server.put("/c.nc", "top\n");
    server.put("/sub/c.nc", "sub\n");
    server.start();
    const ToolRun fetched = server.ftp({"mget", "/", server.pc(), "sub/c.nc"});
    EXPECT_EQ(fetched.exitCode, 2) << fetched.err;
    EXPECT_TRUE(contains(fetched.err, "sub/c.nc")) << fetched.err;
    EXPECT_FALSE(fs::exists(server.pc("c.nc")));

    fs::create_directories(server.pc("a"));
    fs::create_directories(server.pc("b"));
    writeFile(server.pc("a/x.nc"), "first\n");
    writeFile(server.pc("b/x.nc"), "second\n");
    const ToolRun loaded = server.ftp({"mput", "/", server.pc("a/x.nc"), server.pc("b/x.nc")});
    EXPECT_EQ(loaded.exitCode, 2) << loaded.err;
    EXPECT_TRUE(contains(loaded.err, "a/x.nc") && contains(loaded.err, "b/x.nc")) << loaded.err;
    EXPECT_FALSE(fs::exists(server.onDisk("/x.nc")));
}

// A comparison cut at its bound prints what it compared, then the cut.
TEST(FtpTreeAgainstALyingServer, ACutComparisonStillPrintsWhatItCompared)
{
    HostileServer server({"--generated", "200010", "--legacy"});
    fs::create_directories(server.onDisk("/generated"));
    server.start();
    writeFile(server.pc("local.nc"), "only here\n");
    const ToolRun compare = server.ftp({"compare", "/generated", server.pc()});
    EXPECT_EQ(compare.exitCode, 2);
    EXPECT_EQ(std::count(compare.out.begin(), compare.out.end(), '\n'), kv::FtpTreeWalk::MaxEntries);
    EXPECT_TRUE(contains(compare.out, "only-remote\tprogram-0000000.nc\n"));
    EXPECT_FALSE(contains(compare.out, "local.nc")) << "past the cut nothing is known of it";
    EXPECT_TRUE(contains(compare.err, "не сравнено: больше 200000 записей")) << compare.err;
}

// A server that refuses its digest for a file has that file read instead; one
// whose digest reply holds none says what it sent; a local file that cannot
// be read is not compared.
TEST(FtpTreeAgainstALyingServer, WhatCannotBeReadIsNotComparedAndSaysWhy)
{
    HostileServer server({"--hash", "--hash-refused", "refused", "--hash-garbled", "garbled"});
    for (const char* name : {"/refused.nc", "/garbled.nc", "/locked.nc"}) server.put(name, "same\n");
    server.start();
    const std::string local = server.pc("local");
    fs::create_directories(local);
    for (const char* name : {"refused.nc", "garbled.nc", "locked.nc"}) writeFile(local + "/" + name, "same\n");
    ::chmod((local + "/locked.nc").c_str(), 0);
    handToOrdinaryUser(server.pc());
    handToOrdinaryUser(local);
    const std::string address = server.address();
    EXPECT_TRUE(asOrdinaryUser([&] {
        kv::TFtpClient ftp;
        ftp.Hostname = address;
        ftp.Username = "tech";
        if (!ftp.Connect()) return false;
        const kv::CompareResult result = kv::compareFolders(ftp, "/", local);
        const auto state = [&](const std::string& path) {
            for (const kv::ComparedName& name : result.names)
                if (name.path == path) return name.state;
            return kv::Comparison::OnlyLocal;
        };
        const bool said = std::any_of(result.failed.begin(), result.failed.end(), [](const std::string& line) {
            return line.find("garbled.nc: ") == 0 && line.find("something went wrong") != std::string::npos;
        });
        return state("refused.nc") == kv::Comparison::Same && state("garbled.nc") == kv::Comparison::NotCompared &&
               state("locked.nc") == kv::Comparison::NotCompared && said && !result.whole() &&
               kv::syncSteps(result, true).empty();
    }));
}

// Between the comparison and the synchronise: a controller file that changed
// is not removed, and a local file that became a link is not loaded.
TEST(FtpTreeAgainstALyingServer, WhatChangedSinceTheComparisonIsLeftAlone)
{
    HostileServer server;
    server.put("/old.nc", "old\n");
    server.start();
    const std::string local = server.pc("local");
    fs::create_directories(local);
    writeFile(local + "/new.nc", "new\n");
    TempDir elsewhere;
    writeFile(elsewhere.file("secret"), "not for the machine\n");

    const auto ftp = server.client();
    const kv::CompareResult compared = kv::compareFolders(*ftp, "/", local);
    ASSERT_TRUE(compared.whole());
    writeFile(server.onDisk("/old.nc"), "old, and then edited at the machine\n");
    fs::remove(local + "/new.nc");
    fs::create_symlink(elsewhere.file("secret"), local + "/new.nc");

    kv::FtpSync sync(*ftp);
    const kv::SyncResult result = sync.run(kv::syncSteps(compared, true));
    EXPECT_EQ(result.loaded + result.deleted, 0);
    ASSERT_EQ(result.failed.size(), 2u);
    EXPECT_TRUE(contains(result.failed[0], "new.nc: ") && contains(result.failed[0], "символьная ссылка")) << result.failed[0];
    EXPECT_TRUE(contains(result.failed[1], "old.nc: изменился после сравнения")) << result.failed[1];
    EXPECT_EQ(readFile(server.onDisk("/old.nc")), "old, and then edited at the machine\n");
    EXPECT_FALSE(fs::exists(server.onDisk("/new.nc")));
}
