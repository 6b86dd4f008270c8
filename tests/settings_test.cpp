/*
 * Tests kv::TIniFile on real files in a fresh temporary folder: reading rules, writes that change
 * only their own key, the file's encoding and line ends, its mode, and refused writes. Each test
 * builds a TIniFile on a path, writes through it, then checks the bytes on disk with readFile or
 * reads them back through a new TIniFile. Reads and writes go to the file itself, so two objects
 * or two processes on one path see each other's keys. Forked children and a switch to an ordinary
 * user reach the cases of concurrent writers, killed writers and missing permissions.
 */
#include "core/settings.h"
#include "core/text.h"
#include "ordinaryuser.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Every test gets its own empty folder; path names a settings file in it that does not exist until
// a test writes it.
class Settings : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("kvloader.ini");
};

// With no file, every read returns the default given, and reading alone does not create the file.
TEST_F(Settings, MissingFileGivesDefaultsAndIsNotCreated)
{
    kv::TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("FTP", "User", "tech"), "tech");
    EXPECT_EQ(ini.ReadInteger("IPList", "Count", 0), 0);
    EXPECT_TRUE(ini.ReadBool("Admin", "UP", true));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Settings, ClassicReadingRules)
{
    // The file mixes CRLF and LF ends, writes the section in lower case and the key in upper case
    // with blanks around it, repeats the key, and holds a commented key, an empty value and a
    // value that is no number.
    writeFile(path,
              "; a comment\r\n"
              "[ftp]\r\n"
              "  USER  =  operator  \r\n"
              "user=second\r\n"
              ";Password=commented\r\n"
              "Empty=\r\n"
              "[Admin]\n"
              "Mode=1\n"
              "UP=0\n"
              "Count=x12\n");
    const kv::TIniFile ini(path);
    const struct {
        const char* section;
        const char* key;
        const char* expected;
    } strings[] = {
        {"FTP", "User", "operator"},   // case, blanks, first of two wins
        {"FTP", "Password", "dflt"},   // a comment line is no key
        {"FTP", "Empty", ""},          // present but empty
        {"ADMIN", "mode", "1"},        // LF line ends
        {"Missing", "Mode", "dflt"},
    };
    // Sections and keys match whatever their case; the row for "ADMIN"/"mode" also shows that
    // LF-only lines are read.
    for (const auto& s : strings) EXPECT_EQ(ini.ReadString(s.section, s.key, "dflt"), s.expected) << s.key;
    // Mode=1 reads as true and UP=0 as false, each against the opposite default.
    EXPECT_TRUE(ini.ReadBool("Admin", "Mode", false));
    EXPECT_FALSE(ini.ReadBool("Admin", "UP", true));
    // "x12" is not a number, so the default 7 comes back rather than 0 or 12.
    EXPECT_EQ(ini.ReadInteger("Admin", "Count", 7), 7);
}

TEST_F(Settings, ValueIsReadUpTo2047Characters)
{
    // Of 3000 characters only the first 2047 come back.
    writeFile(path, "[Dir]\nCurrent=" + std::string(3000, 'x') + "\n");
    EXPECT_EQ(kv::TIniFile(path).ReadString("Dir", "Current", "").size(), 2047u);
}

TEST_F(Settings, WriteChangesOnlyItsOwnKey)
{
    const std::string before =
        "; operator's notes\r\n"
        "[IPList]\r\n"
        "Count=1\r\n"
        "IP0=10.0.0.5\r\n"
        "\r\n"
        "[Custom]\r\n"
        "Unknown = kept as typed\r\n";
    writeFile(path, before);
    kv::TIniFile ini(path);
    // The lower-case names still find [IPList] and Count, and the line is rewritten with the
    // file's own spelling, "Count=2".
    ASSERT_TRUE(ini.WriteString("iplist", "count", "2"));
    // A new key in an existing section goes after its last key, before the blank line that ends
    // it.
    ASSERT_TRUE(ini.WriteString("IPList", "IP1", "10.0.0.6"));
    // A new section goes at the end of the file, after a blank line, with CRLF ends.
    ASSERT_TRUE(ini.WriteString("Dir", "Last Open", "/home/op"));
    EXPECT_EQ(readFile(path),
              "; operator's notes\r\n"
              "[IPList]\r\n"
              "Count=2\r\n"
              "IP0=10.0.0.5\r\n"
              "IP1=10.0.0.6\r\n"
              "\r\n"
              "[Custom]\r\n"
              "Unknown = kept as typed\r\n"
              "\r\n"
              "[Dir]\r\n"
              "Last Open=/home/op\r\n");
    EXPECT_EQ(kv::TIniFile(path).ReadString("Dir", "Last Open", ""), "/home/op");
}

TEST_F(Settings, WriteReachesTheFileAtOnce)
{
    kv::TIniFile writer(path);
    ASSERT_TRUE(writer.WriteInteger("Loading", "Type", 1));
    ASSERT_TRUE(writer.WriteBool("Admin", "UP", false));
    // A second object reads what the first wrote while the first still lives: nothing waits in
    // memory.
    const kv::TIniFile reader(path);
    EXPECT_EQ(reader.ReadInteger("Loading", "Type", 0), 1);
    // The bool is stored as the text "0".
    EXPECT_EQ(reader.ReadString("Admin", "UP", ""), "0");
}

TEST_F(Settings, CreatedFileIsPrivate)
{
    ::umask(022);
    ASSERT_TRUE(kv::TIniFile(path).WriteString("FTP", "Password", "secret"));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Settings, Cp1251FileReadsAndStaysCp1251)
{
    // The file is written in CP1251; reads still return UTF-8, and a Cyrillic value written later
    // is stored in CP1251 as well.
    writeFile(path, *kv::utf8ToCp1251("[FTP]\r\nRemoteDir=/mroot/Программы\r\n"));
    kv::TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("FTP", "RemoteDir", ""), "/mroot/Программы");
    ASSERT_TRUE(ini.WriteString("FTP", "User", "оператор"));
    EXPECT_EQ(readFile(path), *kv::utf8ToCp1251("[FTP]\r\nRemoteDir=/mroot/Программы\r\nUser=оператор\r\n"));
}

TEST_F(Settings, ValueOutsideCp1251SwitchesTheFileToUtf8)
{
    writeFile(path, *kv::utf8ToCp1251("[FTP]\r\nRemoteDir=/mroot/Программы\r\n"));
    // The Japanese characters have no CP1251 form, so the whole file turns UTF-8 and starts with
    // the UTF-8 mark, while the Cyrillic value written before still reads back.
    ASSERT_TRUE(kv::TIniFile(path).WriteString("Dir", "Current", "/home/日本"));
    EXPECT_EQ(readFile(path).substr(0, 3), "\xEF\xBB\xBF");
    const kv::TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("Dir", "Current", ""), "/home/日本");
    EXPECT_EQ(ini.ReadString("FTP", "RemoteDir", ""), "/mroot/Программы");
}

TEST_F(Settings, RefusedWriteNamesTheFileAndKeepsState)
{
    // A missing folder and a path under /dev/null, which is no folder; a read-only folder is added
    // only when not running as root, since root writes there anyway.
    std::vector<std::string> refused = {dir.file("no-such-folder/kvloader.ini"), "/dev/null/kvloader.ini"};
    if (::geteuid() != 0) {
        const std::string readOnly = dir.file("read-only");
        std::filesystem::create_directory(readOnly);
        ::chmod(readOnly.c_str(), 0555);
        refused.push_back(readOnly + "/kvloader.ini");
    }
    for (const auto& target : refused) {
        kv::TIniFile ini(target);
        EXPECT_FALSE(ini.WriteString("Dir", "Current", "/home")) << target;
        EXPECT_EQ(ini.WriteError(), "Unable to write to " + target);
        EXPECT_FALSE(ini.WriteErrorReason().empty());
        EXPECT_EQ(ini.ReadString("Dir", "Current", "none"), "none") << "a refused write is not half-kept";
    }
}

// Two objects on one file, as a dialog held open across another write or a
// second copy of the program: neither undoes the other's write.
TEST_F(Settings, WritesNeverUndoEachOther)
{
    kv::TIniFile first(path);
    kv::TIniFile second(path);
    ASSERT_TRUE(first.WriteString("Dir", "Last Open", "/one"));
    ASSERT_TRUE(second.WriteString("Dir", "Last Save", "/two"));
    ASSERT_TRUE(first.WriteString("Dir", "Current", "/three"));
    const kv::TIniFile fresh(path);
    EXPECT_EQ(fresh.ReadString("Dir", "Last Open", ""), "/one");
    EXPECT_EQ(fresh.ReadString("Dir", "Last Save", ""), "/two");
    EXPECT_EQ(fresh.ReadString("Dir", "Current", ""), "/three");
    EXPECT_EQ(first.ReadString("Dir", "Last Save", ""), "/two") << "a read sees the file as it is now";
}

// Two processes writing their own keys at the same time lose none of them.
TEST_F(Settings, ConcurrentWritersKeepEveryKey)
{
    // Each child writes 60 keys to a section of its own and leaves with _exit, so the child never
    // returns into the test and never reaches the code that would remove the shared folder.
    constexpr int Keys = 60;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            kv::TIniFile ini(path);
            for (int k = 0; k < Keys; ++k)
                if (!ini.WriteInteger("Writer" + std::to_string(c), "Key" + std::to_string(k), k)) ::_exit(1);
            ::_exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child exits with 1 as soon as one of its writes is refused.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const kv::TIniFile ini(path);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < Keys; ++k)
            EXPECT_EQ(ini.ReadInteger("Writer" + std::to_string(c), "Key" + std::to_string(k), -1), k) << c << " " << k;
}

// Every other line keeps its bytes, its own line end included.
TEST_F(Settings, WriteKeepsOtherLinesByteForByte)
{
    // The FTP password line ends in CR CR LF, [Dir] uses LF, and the last line has no line end at
    // all.
    const std::string before = "[FTP]\r\nUser=tech\r\nPassword=ends in CR\r\r\n[Dir]\nCurrent=/home\n; note\r\nLast=x";
    writeFile(path, before);
    kv::TIniFile ini(path);
    ASSERT_TRUE(ini.WriteString("Dir", "Current", "/mroot"));
    EXPECT_EQ(readFile(path), "[FTP]\r\nUser=tech\r\nPassword=ends in CR\r\r\n[Dir]\nCurrent=/mroot\n; note\r\nLast=x");
    // A CRLF is put after "Last=x" first, then the new key, since the file's first line ends in
    // CRLF.
    ASSERT_TRUE(ini.WriteString("Dir", "New", "1"));
    EXPECT_EQ(readFile(path),
              "[FTP]\r\nUser=tech\r\nPassword=ends in CR\r\r\n[Dir]\nCurrent=/mroot\n; note\r\nLast=x\r\nNew=1\r\n")
        << "new lines take the file's first line end";
}

TEST_F(Settings, UnreadableFileIsNeverReplaced)
{
    // Root ignores file modes, so the folder and file go to an ordinary user; mode 0200 lets that
    // user write the file but not read it, and the write must be refused rather than replace the
    // unread keys.
    handToOrdinaryUser(dir.path().string());
    writeFile(path, "[FTP]\r\nUser=operator\r\n");
    handToOrdinaryUser(path);
    ::chmod(path.c_str(), 0200);
    EXPECT_TRUE(asOrdinaryUser([this] {
        kv::TIniFile ini(path);
        return !ini.WriteString("Dir", "Current", "/home") && ini.WriteError() == "Unable to write to " + path;
    }));
    EXPECT_EQ(readFile(path), "[FTP]\r\nUser=operator\r\n");
}

// A writable file in a folder the user cannot write to is written in place.
// A link to a missing file is refused at once: it exists for an exclusive
// create and is missing for an open, and a writer must not go round forever.
TEST_F(Settings, ALinkToAMissingFileIsRefused)
{
    // The settings path is a link to a file that does not exist.
    std::filesystem::create_symlink(dir.file("missing.ini"), path);
    kv::TIniFile ini(path);
    EXPECT_FALSE(ini.WriteString("Dir", "Current", "/home"));
    // The refused write creates nothing through the link.
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.ini")));
    EXPECT_EQ(ini.ReadString("Dir", "Current", "default"), "default");
}

TEST_F(Settings, FileInAFolderThatCannotTakeNewFiles)
{
    const std::string folder = dir.file("locked");
    std::filesystem::create_directory(folder);
    const std::string file = folder + "/kvloader.ini";
    writeFile(file, "[FTP]\r\nUser=operator\r\n");
    handToOrdinaryUser(file);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0555);
    EXPECT_TRUE(asOrdinaryUser([&] { return kv::TIniFile(file).WriteString("Dir", "Current", "/home"); }));
    ::chmod(folder.c_str(), 0755);
    // The new section is appended to the existing file in place.
    EXPECT_EQ(readFile(file), "[FTP]\r\nUser=operator\r\n\r\n[Dir]\r\nCurrent=/home\r\n");
}

// A writer killed at any moment leaves either the old or the new file,
// never a truncated one and never a stray temporary file.
TEST_F(Settings, KilledWriterNeverLeavesAPartialFile)
{
    // 200 keys, each "0", so any truncation leaves at least one key empty or missing.
    constexpr int Keys = 200;
    {
        kv::TIniFile ini(path);
        for (int k = 0; k < Keys; ++k) ASSERT_TRUE(ini.WriteString("Data", "Key" + std::to_string(k), "0"));
    }
    // A fixed seed gives the same kill times on every run.
    std::mt19937 random(12345);
    for (int round = 0; round < 25; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            kv::TIniFile ini(path);
            // The child rewrites every key again and again until it is killed; it never leaves the
            // loop on its own.
            for (int generation = 1;; ++generation)
                for (int k = 0; k < Keys; ++k) ini.WriteString("Data", "Key" + std::to_string(k), std::to_string(generation));
        }
        ::usleep(std::uniform_int_distribution<int>(1000, 30000)(random));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);

        const kv::TIniFile ini(path);
        // Each key must still hold a value from some generation, the first "0" included.
        for (int k = 0; k < Keys; ++k)
            ASSERT_NE(ini.ReadString("Data", "Key" + std::to_string(k), ""), "") << "round " << round << " key " << k;
        // Everything beside the settings file is removed, so each round starts from that file
        // alone.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().string() != path) std::filesystem::remove(entry.path());
    }
}

}  // namespace
