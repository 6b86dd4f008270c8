// What the DNC service reads in a program from the line: the program number
// a punched program is saved under, and the request an operator typed at the
// controller, with the program folders looked up only by plain names.
#include "dnc/dncrequest.h"
#include "dnc/programcatcher.h"
#include "dnc/programnumber.h"
#include "dnc/programstore.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

// Each case gives a program text and the number programNumber should find. Leaders, "%", remark
// lines and blank lines before the first block are passed over, and leading zeros drop. A first
// block that is not a number, an empty number, nine digits or empty input each give nothing.
TEST(DncProgramNumber, TheFirstBlockNamesTheProgram)
{
    using namespace std::string_literals;
    const struct {
        std::string program;
        std::optional<unsigned long> number;
    } cases[] = {
        {"%\nO1234\nG0 X0\nM30\n%\n", 1234},
        {"%\r\nO01234 (SHAFT)\r\nM30\r\n", 1234},
        {":0012\nM30\n", 12},
        {"\0\0\0%\n(PROGRAM FOR LATHE)\n\no5678\n"s, 5678},  // a NUL leader
        {"%\n; first a remark\nO77\n", 77},
        {"%\nG0 X0\nO1234\n", std::nullopt},  // the program began without a number
        {"%\nO\nM30\n", std::nullopt},
        {"%\nO123456789\n", std::nullopt},  // longer than any control's numbers
        {"", std::nullopt},
    };
    // The program text is printed with a failing case so it shows which case failed.
    for (const auto& c : cases) EXPECT_EQ(kv::dnc::programNumber(c.program), c.number) << c.program;
}

// The default pattern pads to four digits (12 gives O0012.nc) without cutting longer numbers. A
// custom pattern puts the number where {number} stands, and with no number the name starts with
// "received-".
TEST(DncProgramNumber, TheNameFollowsThePatternOrTheTime)
{
    EXPECT_EQ(kv::dnc::receivedName(1234, kv::dnc::DefaultNamePattern, 0), "O1234.nc");
    EXPECT_EQ(kv::dnc::receivedName(12, kv::dnc::DefaultNamePattern, 0), "O0012.nc");
    EXPECT_EQ(kv::dnc::receivedName(123456, "P{number}.min", 0), "P123456.min");
    EXPECT_EQ(kv::dnc::receivedName(std::nullopt, kv::dnc::DefaultNamePattern, 0).rfind("received-", 0), 0u);
}

// Each case pairs a program text with the expected request kind, or none, and the wanted text. A
// comment on the first block or on its own line, "O1234" or a bare number are all read as a
// program request, and a PRG= with nothing after it is no request.
TEST(DncRequest, EachFormAnOperatorTypesIsRead)
{
    using Kind = kv::dnc::Request::Kind;
    const struct {
        const char* program;
        std::optional<Kind> kind;
        const char* wanted;
    } cases[] = {
        {"%\nO9999 (PRG=1234)\nM30\n%\n", Kind::Program, "1234"},
        {"%\nO9999\n(O1234)\nM30\n%\n", Kind::Program, "1234"},
        {"%\nO9999(1234)\n%\n", Kind::Program, "1234"},
        {"%\nO9999 (prg=SHAFT-2.NC)\n%\n", Kind::Program, "SHAFT-2.NC"},
        {"%\nO9999 (LIST)\n%\n", Kind::List, ""},
        {"%\nO9999 (LIST=12*)\n%\n", Kind::List, "12*"},
        {"%\nO9999\nM30\n%\n", std::nullopt, ""},
        {"%\nO9999 (PLEASE SEND)\n%\n", std::nullopt, ""},
        {"%\nO9999 (PRG=)\n%\n", std::nullopt, ""},
    };
    // ASSERT ends the test at the first case whose presence differs, so *c.kind below is read only
    // when both sides hold a value.
    for (const auto& c : cases) {
        const auto request = kv::dnc::parseRequest(c.program);
        ASSERT_EQ(request.has_value(), c.kind.has_value()) << c.program;
        if (!request) continue;
        EXPECT_EQ(request->kind, *c.kind) << c.program;
        EXPECT_EQ(request->wanted, c.wanted) << c.program;
    }
}

// Found by number in any usual spelling, the first folder first; anything
// like a path, a link out of the folder, or two matches sends nothing.
TEST(DncRequest, ProgramsAreFoundByPlainNamesOnly)
{
    // outside holds a file that lies beyond both program folders and is reachable from them only
    // through a link.
    TempDir shop, outside;
    const std::string first = shop.file("first"), second = shop.file("second");
    fs::create_directories(first);
    fs::create_directories(second + "/sub");
    // O1234 lies in both folders, with .nc in the first and .NC in the second, so "1234" shows
    // that the first folder is searched first.
    writeFile(first + "/O1234.nc", "first 1234");
    writeFile(second + "/O1234.NC", "second 1234");
    writeFile(second + "/SHAFT-2.NC", "shaft");
    // This name has no extension and has leading zeros, and "77" still has to find it.
    writeFile(second + "/O0077", "seventy-seven");
    writeFile(second + "/sub/O1.nc", "below");
    writeFile(second + "/O5.nc", "five");
    // O5.nc and o5.txt in the same folder make "5" match twice.
    writeFile(second + "/o5.txt", "five again");
    writeFile(outside.file("secret"), "not for the machine");
    // O66.nc leads out of the folder, while O88.nc below points at a file beside it.
    fs::create_symlink(outside.file("secret"), second + "/O66.nc");
    fs::create_symlink("SHAFT-2.NC", second + "/O88.nc");
    // The order of the folders is the order of the search.
    const std::vector<std::string> folders = {first, second};

    const struct {
        const char* wanted;
        const char* found;     // the file's content, or null
        const char* problem;   // part of the reason, when nothing is found
    } cases[] = {
        {"1234", "first 1234", nullptr},
        {"77", "seventy-seven", nullptr},
        {"shaft-2.nc", "shaft", nullptr},
        {"SHAFT-2", "shaft", nullptr},
        {"88", "shaft", nullptr},  // a link that stays inside the folder
        {"66", nullptr, "не найдена"},  // a link leading out of it
        {"5", nullptr, "неоднозначно"},
        {"4321", nullptr, "не найдена"},
        {"99999999999999999999999999999", nullptr, "не найдена"},  // a number no integer holds
        {"../../etc/passwd", nullptr, "путём"},
        {"/etc/passwd", nullptr, "путём"},
        {"sub/O1.nc", nullptr, "путём"},
        {"..", nullptr, ".."},
        {"O1\x1b[2J", nullptr, "управляющие"},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", nullptr, "длиннее"},
    };
    // A found program has an empty problem and the file's content. A refusal has an empty path and
    // a problem containing the case's fragment, which is printed in full on failure.
    for (const auto& c : cases) {
        const kv::dnc::Lookup lookup = kv::dnc::findRequestedProgram(folders, c.wanted);
        if (c.found) {
            EXPECT_EQ(lookup.problem, "") << c.wanted;
            EXPECT_EQ(readFile(lookup.path), c.found) << c.wanted;
        } else {
            EXPECT_TRUE(lookup.path.empty()) << c.wanted;
            EXPECT_NE(lookup.problem.find(c.problem), std::string::npos) << c.wanted << ": " << lookup.problem;
        }
    }

    std::size_t more = 0;
    // The lowercase pattern matches both O1234 files, one from each folder; more counts the
    // matches beyond the cap.
    EXPECT_EQ(kv::dnc::listPrograms(folders, "o12*", more), (std::vector<std::string>{"O1234.NC", "O1234.nc"}));
    EXPECT_EQ(more, 0u);
    // The 250 names P1000 to P1249 all match "P*". The list stops at MaxListedNames and more is
    // 50, so the two expectations hold together only with a cap of 200.
    for (int i = 0; i < 250; ++i) writeFile(first + "/P" + std::to_string(1000 + i), "");
    EXPECT_EQ(kv::dnc::listPrograms(folders, "P*", more).size(), kv::dnc::MaxListedNames);
    EXPECT_EQ(more, 50u);
}

// Each text becomes a comment block under the given number, closed by M30 and the tape mark.
TEST(DncRequest, TheAnswerIsAProgramAControlCanShow)
{
    EXPECT_EQ(kv::dnc::answerProgram(9999, {"NOT FOUND 1234"}), "%\nO9999\n(NOT FOUND 1234)\nM30\n%\n");
    // Bytes a control could not show become '?': the six bytes of the three Cyrillic letters, both
    // parentheses and the escape byte. The space and the 1 are left as they are.
    EXPECT_EQ(kv::dnc::answerProgram(9999, {"НЕТ (1)\x1b"}), "%\nO9999\n(" "??????" " ?1?" "?" ")\nM30\n%\n");
}

// A program received again under the same name keeps the earlier one as a
// version, however many land in one second; what cannot be a name is not
// written at all.
TEST(DncProgramStore, AnEarlierProgramIsKeptAsAVersion)
{
    TempDir folder;
    const std::string receive = folder.path().string();
    // The fourth argument is 1000 for all three stores, so versions made in the same second must
    // still get their own names.
    const kv::dnc::Stored first = kv::dnc::storeReceived(receive, "O1234.nc", "%\nO1234\nfirst\n%\n", 1000);
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(first.earlierKept, "");
    EXPECT_EQ(readFile(first.path), "%\nO1234\nfirst\n%\n");

    std::vector<std::string> versions;
    for (const char* body : {"second", "third"}) {
        const kv::dnc::Stored again = kv::dnc::storeReceived(receive, "O1234.nc", std::string("%\nO1234\n") + body + "\n%\n", 1000);
        ASSERT_EQ(again.error, "");
        EXPECT_EQ(readFile(receive + "/O1234.nc"), std::string("%\nO1234\n") + body + "\n%\n");
        versions.push_back(again.earlierKept);
    }
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_NE(versions[0], versions[1]) << "two in one second each keep their own";
    EXPECT_EQ(readFile(versions[0]), "%\nO1234\nfirst\n%\n");
    EXPECT_EQ(readFile(versions[1]), "%\nO1234\nsecond\n%\n");
    // Earlier versions go into a VersionsFolder subfolder of the receive folder.
    EXPECT_EQ(fs::path(versions[0]).parent_path().filename(), kv::dnc::VersionsFolder);

    // A name with a path part, an empty name and ".." each give an error.
    for (const char* name : {"../O1.nc", "", ".."}) EXPECT_NE(kv::dnc::storeReceived(receive, name, "x", 0).error, "") << name;
    // A folder that already bears the target name makes the store fail and is left in place.
    fs::create_directory(receive + "/O9.nc");
    const kv::dnc::Stored onAFolder = kv::dnc::storeReceived(receive, "O9.nc", "x", 0);
    EXPECT_NE(onAFolder.error, "");
    EXPECT_TRUE(fs::is_directory(receive + "/O9.nc"));
}

namespace {

// The i-th entry in ends is the reason the i-th program ended.
struct Caught {
    std::vector<std::string> programs;
    std::vector<kv::dnc::ProgramCatcher::End> ends;
};

// Feeds `chunks` one at a time (1 ms apart), then lets the line fall quiet.
Caught catchAll(const std::vector<std::string>& chunks, std::int64_t limit = 1000)
{
    Caught caught;
    // The ticks below fall 50 ms and 600 ms after the last chunk, one on either side of the 500
    // given here. The limit bounds a program's size, and is 1000 bytes by default.
    kv::dnc::ProgramCatcher catcher(500, limit);
    catcher.OnProgram = [&](std::string program, kv::dnc::ProgramCatcher::End why) {
        caught.programs.push_back(std::move(program));
        caught.ends.push_back(why);
    };
    std::int64_t now = 0;
    // The chunks arrive at 1, 2, 3 ms and so on.
    for (const std::string& chunk : chunks) catcher.Received(chunk, ++now);
    catcher.Tick(now + 50);
    catcher.Tick(now + 600);
    return caught;
}

}  // namespace

// NUL leaders and trailers are dropped, and a tape mark ends a program even when it is split
// across chunks. Two programs in one chunk come out separately, and a program without a mark ends
// when the line is quiet. A lone XON with a line end and blanks yields nothing, and an oversized
// program is reported with an empty text.
TEST(DncProgramCatcher, ProgramsEndAtTheirMarkOrAQuietLineAndKeepTheirBytes)
{
    using End = kv::dnc::ProgramCatcher::End;
    const struct {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> programs;
        std::vector<End> ends;
    } cases[] = {
        {"leader dropped, mark with LF", {std::string(5, '\0') + "%\nO1\nM30\n%\n"}, {"%\nO1\nM30\n%\n"}, {End::TapeMark}},
        {"mark with CR LF split", {"%\r\nO1\r\n%", "\r", "\n"}, {"%\r\nO1\r\n%\r\n"}, {End::TapeMark}},
        {"trailer after the mark", {"%\nO1\n%\n" + std::string(8, '\0')}, {"%\nO1\n%\n"}, {End::TapeMark}},
        {"two programs in one chunk", {"%\nO1\n%\n%\nO2\n%\n"}, {"%\nO1\n%\n", "%\nO2\n%\n"}, {End::TapeMark, End::TapeMark}},
        {"no mark: ends when quiet", {"O1\nG0 X1\n", "M30\n"}, {"O1\nG0 X1\nM30\n"}, {End::QuietLine}},
        {"an XON and blanks are no program", {"\x11\r\n  \0"}, {}, {}},
        {"too large: nothing kept", {"%\n" + std::string(2000, 'X') + "\n%\n"}, {""}, {End::TooLarge}},
    };
    // Each case runs on a fresh catcher.
    for (const auto& c : cases) {
        const Caught caught = catchAll(c.chunks);
        EXPECT_EQ(caught.programs, c.programs) << c.what;
        EXPECT_EQ(caught.ends, c.ends) << c.what;
    }
}
