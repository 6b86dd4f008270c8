/*
 * Tests how MakeUpdatePackage turns a source file into a package and how CheckUpdatePackage
 * recognises one. A package is a 512-byte header followed by the source's bytes, with every byte
 * stored complemented, so the tests undo that with plain() and then read the header fields at
 * fixed offsets. The other tests cover targets and sources that must be refused: the source itself
 * reached by another path, folders, devices, FIFOs, an unwritable folder, a short write and a
 * source that changes while it is read. In each refused case the test checks that the old target
 * still holds its old bytes and that dir.names() shows no leftover file.
 */
#include "ordinaryuser.h"
#include "tempdir.h"
#include "update/updatepackage.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The package with every byte complemented back.
std::string plain(const std::string& package)
{
    // Complementing is its own inverse, so one pass turns the stored bytes back into the header
    // and body.
    std::string bytes = package;
    for (char& c : bytes) c = static_cast<char>(~c);
    return bytes;
}

// Little-endian: bytes[offset] is the lowest byte, so the bytes 00 02 00 00 read as 512.
std::uint32_t read32(const std::string& bytes, std::size_t offset)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

// Little-endian like read32, so the bytes 00 FC read as 0xFC00.
std::uint16_t read16(const std::string& bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                      static_cast<unsigned char>(bytes[offset + 1]) << 8);
}

// The zero-terminated text at an offset.
std::string textAt(const std::string& bytes, std::size_t offset, std::size_t field)
{
    // When the field holds no zero byte, find gives npos and the whole field is kept.
    const std::string raw = bytes.substr(offset, field);
    return raw.substr(0, raw.find('\0'));
}

class UpdatePackage : public ::testing::Test {
protected:
    // Each test gets its own fresh folder, so dir.names() lists only what that test made.
    TempDir dir;
};

TEST_F(UpdatePackage, HeaderAndBodyReadBackFieldByField)
{
    const std::string source = dir.file("program.nc");
    const std::string content = "G0 X10\nM30\n";
    writeFile(source, content);
    ASSERT_EQ(kv::MakeUpdatePackage(source, dir.file("program.upd")), 0) << kv::LastUpdatePackageError();
    const std::string package = readFile(dir.file("program.upd"));
    // The body follows the 512-byte header directly, with no padding after it.
    ASSERT_EQ(package.size(), 512 + content.size());
    // These are the stored bytes; once complemented they must read KVUPDATE, as the next check
    // shows.
    EXPECT_EQ(package.substr(0, 8), "\xB4\xA9\xAA\xAF\xBB\xBE\xAB\xBA");
    const std::string header = plain(package);
    EXPECT_EQ(header.substr(0, 8), "KVUPDATE");
    // The name field is 16 bytes: the 10 bytes of "program.nc" and then 6 zero bytes.
    EXPECT_EQ(header.substr(8, 16), std::string("program.nc") + std::string(6, '\0'));
    // The size counts the header as well: 512 + 11 = 523.
    EXPECT_EQ(read32(header, 24), 512 + content.size());
    // The checksum is the body bytes added into a 16-bit sum that wraps around.
    std::uint16_t sum = 0;
    for (unsigned char c : content) sum = static_cast<std::uint16_t>(sum + c);
    EXPECT_EQ(read16(header, 28), sum);
    EXPECT_EQ(read16(header, 30), 0);
    EXPECT_EQ(read32(header, 32), 0777u);
    EXPECT_EQ(textAt(header, 36, 128), "/home/program.nc");
    // Everything after the target path is zero, so the header depends only on the source.
    EXPECT_EQ(header.substr(164, 348), std::string(348, '\0')) << "equal sources give equal packages";
    EXPECT_EQ(header.substr(512), content);
    EXPECT_EQ(kv::CheckUpdatePackage(dir.file("program.upd")), 1);
}

TEST_F(UpdatePackage, EmptySourceAndAllOnes)
{
    writeFile(dir.file("empty"), "");
    ASSERT_EQ(kv::MakeUpdatePackage(dir.file("empty"), dir.file("empty.upd")), 0);
    const std::string empty = plain(readFile(dir.file("empty.upd")));
    EXPECT_EQ(empty.size(), 512u);
    EXPECT_EQ(read32(empty, 24), 512u);
    EXPECT_EQ(read16(empty, 28), 0);

    writeFile(dir.file("ones"), std::string(1024, '\xFF'));
    ASSERT_EQ(kv::MakeUpdatePackage(dir.file("ones"), dir.file("ones.upd")), 0);
    const std::string ones = readFile(dir.file("ones.upd"));
    // 1024 × 0xFF = 261120 = 0x3FC00, and the 16-bit sum keeps only 0xFC00.
    EXPECT_EQ(read16(plain(ones), 28), 0xFC00);
    // 0xFF body bytes are stored complemented, as zero bytes.
    EXPECT_EQ(ones.substr(512), std::string(1024, '\0'));
}

// A 20-byte name is cut to 16 in the name field but kept whole in the target. The nine Cyrillic
// letters take one byte each, so 12 bytes plus 4 zero bytes fill the name field. A 200-byte name
// gives "/home/" plus 121 bytes, which is 127 bytes before the closing zero.
TEST_F(UpdatePackage, NamesInTheNameFieldAndTargetPath)
{
    const struct {
        std::string name;
        std::string nameField;
        std::string target;
    } cases[] = {
        {"abcdefghijklmnopqrst", "abcdefghijklmnop", "/home/abcdefghijklmnopqrst"},
        {"Программа.nc", std::string("\xCF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE0.nc") + std::string(4, '\0'),
         "/home/\xCF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE0.nc"},
        {std::string(200, 'n'), std::string(16, 'n'), "/home/" + std::string(121, 'n')},
    };
    for (const auto& c : cases) {
        const std::string source = dir.file(c.name);
        writeFile(source, "x");
        ASSERT_EQ(kv::MakeUpdatePackage(source, dir.file("out.upd")), 0) << kv::LastUpdatePackageError();
        const std::string header = plain(readFile(dir.file("out.upd")));
        EXPECT_EQ(header.substr(8, 16), c.nameField);
        EXPECT_EQ(textAt(header, 36, 128), c.target);
        EXPECT_EQ(header[36 + 127], '\0') << "the target path always ends in a zero byte";
        // Each case removes its own source; out.upd is simply overwritten by the next case.
        std::filesystem::remove(source);
    }
}

TEST_F(UpdatePackage, ExistingLongerTargetIsReplacedWhole)
{
    writeFile(dir.file("p.nc"), "short");
    writeFile(dir.file("p.upd"), std::string(100000, 'o'));
    ::chmod(dir.file("p.upd").c_str(), 0640);
    ASSERT_EQ(kv::MakeUpdatePackage(dir.file("p.nc"), dir.file("p.upd")), 0);
    // 517 = 512 + the 5 bytes of "short": nothing of the old 100000-byte file is left after the
    // new package.
    EXPECT_EQ(readFile(dir.file("p.upd")).size(), 517u);
    struct stat info {};
    ::stat(dir.file("p.upd").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << "the target keeps its permissions";
}

TEST_F(UpdatePackage, TargetThatIsTheSourceIsRefused)
{
    const std::string source = dir.file("p.nc");
    writeFile(source, "operator's program");
    std::filesystem::create_directory(dir.path() / "sub");
    std::filesystem::create_hard_link(source, dir.file("hard.nc"));
    std::filesystem::create_symlink(source, dir.file("soft.nc"));
    // The same file reached by its own path, a path through sub/.., a hard link and a symbolic
    // link: each must be refused, and the source must keep its bytes.
    for (const std::string& target : {source, dir.file("sub/../p.nc"), dir.file("hard.nc"), dir.file("soft.nc")}) {
        EXPECT_EQ(kv::MakeUpdatePackage(source, target), -1) << target;
        EXPECT_EQ(readFile(source), "operator's program") << target;
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"hard.nc", "p.nc", "soft.nc", "sub"}));
}

TEST_F(UpdatePackage, TargetsThatCannotTakeAPackage)
{
    writeFile(dir.file("p.nc"), "x");
    std::filesystem::create_directory(dir.path() / "folder");
    // A folder, a device and a path inside a folder that does not exist.
    for (const std::string& target : {dir.file("folder"), std::string("/dev/null"), dir.file("missing/p.upd")})
        EXPECT_EQ(kv::MakeUpdatePackage(dir.file("p.nc"), target), -1) << target;
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder")));
    EXPECT_EQ(kv::MakeUpdatePackage(dir.file("missing.nc"), dir.file("p.upd")), -1);
    EXPECT_EQ(kv::MakeUpdatePackage(dir.file("folder"), dir.file("p.upd")), -1) << "a folder is no source";
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"folder", "p.nc"}));
}

TEST_F(UpdatePackage, UnwritableFolderIsRefused)
{
    writeFile(dir.file("p.nc"), "x");
    std::filesystem::create_directory(dir.path() / "ro");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(dir.file("p.nc").c_str(), 0644);
    ::chmod(dir.file("ro").c_str(), 0555);
    EXPECT_TRUE(asOrdinaryUser([&] { return kv::MakeUpdatePackage(dir.file("p.nc"), dir.file("ro/p.upd")) == -1; }));
    EXPECT_FALSE(std::filesystem::exists(dir.file("ro/p.upd")));
}

// A file-size limit stands in for a full disk: the write comes up short.
TEST_F(UpdatePackage, ShortWriteLeavesNothingBehind)
{
    // A 300-byte limit stops the write partway through the header and body, and a 100000-byte
    // limit stops it partway through the 200000-byte body.
    writeFile(dir.file("big.nc"), std::string(200000, 'b'));
    writeFile(dir.file("old.upd"), "previous package");
    for (rlim_t limit : {300, 100000}) {
        // The file-size limit is set in a forked child so that the test process itself is not
        // limited; exit code 0 means the package was refused.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing
            // the child.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit small{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &small);
            ::_exit(kv::MakeUpdatePackage(dir.file("big.nc"), dir.file("old.upd")) == -1 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "limit " << limit;
        // The refused write leaves the old package whole and no temporary file next to it.
        EXPECT_EQ(readFile(dir.file("old.upd")), "previous package");
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"big.nc", "old.upd"}));
    }
}

TEST_F(UpdatePackage, Checker)
{
    writeFile(dir.file("plain.nc"), "G0 X0 Y0 Z0");
    writeFile(dir.file("short"), "\xB4\xA9\xAA");
    writeFile(dir.file("magic-only"), "\xB4\xA9\xAA\xAF\xBB\xBE\xAB\xBA");
    writeFile(dir.file("uncomplemented"), "KVUPDATE and more");
    const struct {
        std::string path;
        int result;
    } cases[] = {
        {dir.file("plain.nc"), 0}, {dir.file("short"), 0},     {dir.file("magic-only"), 1},
        {dir.file("uncomplemented"), 0}, {dir.file("missing"), -1}, {dir.path().string(), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::CheckUpdatePackage(c.path), c.result) << c.path;
}

// A FIFO (or a device) chosen as a source is refused at once instead of
// waiting for a writer that never comes.
TEST_F(UpdatePackage, SpecialFilesAreRefusedWithoutBlocking)
{
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(kv::CheckUpdatePackage(fifo), -1);
    EXPECT_EQ(kv::MakeUpdatePackage(fifo, dir.file("out.upd")), -1);
    // The error text names what kind of special file the source is.
    EXPECT_NE(kv::LastUpdatePackageError().find("канал (FIFO)"), std::string::npos) << kv::LastUpdatePackageError();
    EXPECT_EQ(kv::MakeUpdatePackage("/dev/zero", dir.file("out.upd")), -1);
    EXPECT_NE(kv::LastUpdatePackageError().find("устройство"), std::string::npos) << kv::LastUpdatePackageError();
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.upd")));
}

// A target name near the longest a folder takes still gets its package.
TEST_F(UpdatePackage, LongestTargetNamesWork)
{
    writeFile(dir.file("p.nc"), "G1");
    // Target names of 248, 251 and 255 bytes; 255 is the longest file name that common Linux file
    // systems accept.
    for (std::size_t length : {248u, 251u, 255u}) {
        const std::string target = dir.file(std::string(length - 4, 'n') + ".upd");
        ASSERT_EQ(kv::MakeUpdatePackage(dir.file("p.nc"), target), 0) << length << ": " << kv::LastUpdatePackageError();
        EXPECT_EQ(kv::CheckUpdatePackage(target), 1);
    }
}

// A source written to while it is packed makes no package; the old one stays.
TEST_F(UpdatePackage, ASourceThatChangesWhilePackedMakesNoPackage)
{
    for (const off_t changedTo : {off_t(1000), off_t(30 << 20)}) {
        SCOPED_TRACE(changedTo);
        // The source is written again each round because the previous round truncated it.
        writeFile(dir.file("big.nc"), std::string(16 << 20, 'b'));
        writeFile(dir.file("old.upd"), "previous package");
        bool changed = false;
        // The first time MakeUpdatePackage calls it, changeOnce cuts the 16 MiB source to 1000
        // bytes or stretches it to 30 MiB, and it returns false every time; both a shrinking and a
        // growing source must be caught.
        const auto changeOnce = [&] {
            if (!changed) changed = ::truncate(dir.file("big.nc").c_str(), changedTo) == 0;
            return false;
        };
        EXPECT_EQ(kv::MakeUpdatePackage(dir.file("big.nc"), dir.file("old.upd"), changeOnce), -1);
        EXPECT_NE(kv::LastUpdatePackageError().find("файл изменился во время передачи"), std::string::npos)
            << kv::LastUpdatePackageError();
        EXPECT_EQ(readFile(dir.file("old.upd")), "previous package");
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"big.nc", "old.upd"}));
    }
}

}  // namespace
