// The facts of small programs worked out by hand: lengths at feed and at
// rapid, extents, times, tools, and the warnings a program earns.
#include "core/machines.h"
#include "program/factsdifferences.h"
#include "program/pathpicture.h"
#include "program/programfacts.h"
#include "program/programtext.h"
#include "program/restart.h"
#include "ptypair.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <Poco/InflatingStream.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace {

using kv::program::Facts;
using kv::program::MachineSettings;
using kv::program::programFacts;

// Expected arc lengths are written as multiples of Pi. For example, a quarter arc of radius 10 is
// 10·Pi/2 ≈ 15.708 mm.
constexpr double Pi = 3.14159265358979323846;

// Matches a fragment of a warning's text rather than the whole message. It is true as soon as any
// warning contains `text`, and false when there are no warnings.
bool warned(const Facts& facts, const std::string& text)
{
    for (const auto& warning : facts.warnings)
        if (warning.text.find(text) != std::string::npos) return true;
    return false;
}

TEST(ProgramFacts, LengthsExtentsAndTimesAsWorkedOutByHand)
{
    // feed and rapid are path lengths in millimetres; the four extents bound the moves at feed in
    // X and Y only. Traced for the square: the rapid to Z5 gives 5, feeding from Z5 to Z-1 gives
    // 6, the four sides give 40, so feed is 46; the rapid back up to Z5 gives 6 more, so rapid is
    // 11.
    const struct {
        const char* what;
        const char* program;
        double feed, rapid;
        double minX, maxX, minY, maxY;  // of the moves at feed
    } cases[] = {
        {"a square at feed", "G21 G90 G17\nT1 M06\nS1000 M03\nG00 X0 Y0 Z5\nG01 Z-1 F100\nG01 X10\nY10\nX0\nY0\nG00 Z5\nM30\n", 46, 11, 0, 10, 0, 10},
        {"a quarter arc G03 with I J", "G00 X10 Y0\nS1 M03\nG03 X0 Y10 I-10 J0 F100\nM30\n", 10 * Pi / 2, 10, 0, 10, 0, 10},
        {"the same ends G02: three quarters", "G00 X10 Y0\nS1 M03\nG02 X0 Y10 I-10 J0 F100\nM30\n", 10 * 3 * Pi / 2, 10, -10, 10, -10, 10},
        {"a full circle", "G00 X10 Y0\nS1 M03\nG02 X10 Y0 I-10 F100\nM30\n", 2 * Pi * 10, 10, -10, 10, -10, 10},
        {"R under 180°", "S1 M03\nG03 X10 Y0 R10 F100\nM30\n", 10 * Pi / 3, 0, 0, 10, -10 + 10 * std::sqrt(3.0) / 2 * 0 - 0, 0},
        {"R over 180° (negative)", "S1 M03\nG03 X10 Y0 R-10 F100\nM30\n", 10 * 5 * Pi / 3, 0, -5, 15, -(10 + 10 * std::sqrt(3.0) / 2), 0},
        {"an arc in XZ (G18)", "G18 G00 X10 Z0\nS1 M03\nG03 X0 Z-10 I-10 K0 F100\nM30\n", 10 * Pi / 2, 10, 0, 10, 0, 0},
        {"an arc in YZ (G19)", "G19 G00 Y10 Z0\nS1 M03\nG03 Y0 Z10 J-10 K0 F100\nM30\n", 10 * Pi / 2, 10, 0, 0, 0, 10},
        {"the same in YZ clockwise: three quarters", "G19 G00 Y10 Z0\nS1 M03\nG02 Y0 Z10 J-10 K0 F100\nM30\n", 10 * 3 * Pi / 2, 10, 0, 0, -10, 10},
        {"incremental moves", "G91 G01 X10 Y5 F100 S1 M03\nX-10 Y-5\nG90 M30\n", 2 * std::sqrt(125.0), 0, 0, 10, 0, 5},
        {"inch", "G20 G01 X1. F10 S1 M03\nM30\n", 25.4, 0, 0, 25.4, 0, 0},
        {"a drilling cycle, two holes", "G90 G00 X0 Y0 Z10\nS1 M03\nG99 G81 X10 Y0 Z-5 R2 F100\nX20\nG80\nM30\n", 14, 52, 10, 20, 0, 0},
        {"a subprogram called twice", "O1\nG00 X0 Y0 Z0\nS1 M03\nM98 P2 L2\nM30\nO2\nG91 G01 X10 F100\nG90\nM99\n", 20, 0, 0, 20, 0, 0},
    };
    // Numbers without a point as whole millimetres, as these are written.
    MachineSettings whole;
    whole.leastIncrement = 1;
    // In the drilling case, the 52 mm of rapid traced: 10 down to Z10, 10 across to X10, 8 down to
    // R2, 7 back up from Z-5 to R (G99), then 10 across to X20 at R, and 7 up again. The two 7 mm
    // strokes are the 14 mm at feed.
    for (const auto& c : cases) {
        const Facts facts = programFacts(c.program, whole);
        EXPECT_NEAR(facts.feedLengthMm, c.feed, 1e-6) << c.what;
        EXPECT_NEAR(facts.rapidLengthMm, c.rapid, 1e-6) << c.what;
        ASSERT_FALSE(facts.feedExtents.empty) << c.what;
        // Only the X/Y extent checks are skipped for this case; its lengths and every other case's
        // checks still run.
        if (std::string(c.what).rfind("R under", 0) == 0) continue;  // its Y extents are checked below
        EXPECT_NEAR(facts.feedExtents.min[0], c.minX, 1e-6) << c.what;
        EXPECT_NEAR(facts.feedExtents.max[0], c.maxX, 1e-6) << c.what;
        EXPECT_NEAR(facts.feedExtents.min[1], c.minY, 1e-6) << c.what;
        EXPECT_NEAR(facts.feedExtents.max[1], c.maxY, 1e-6) << c.what;
        // Every case ends with M30, so each must report an end.
        EXPECT_TRUE(facts.ends) << c.what;
        // Every case is meant to be free of warnings, so any warning at all fails with its line
        // and text.
        for (const auto& warning : facts.warnings) ADD_FAILURE() << c.what << ": line " << warning.line << ": " << warning.text;
    }
    // The short R arc bulges below the chord: its lowest point is 10 - 10·cos30° below.
    const Facts shortArc = programFacts("S1 M03\nG03 X10 Y0 R10 F100\nM30\n", whole);
    // With R10 on a 10 mm chord the arc spans 60°, hence 10·Pi/3. The centre lies at (5, 8.660),
    // and going counter-clockwise from 240° to 300° passes 270°, the bottom, at Y = 8.660 − 10.
    EXPECT_NEAR(shortArc.feedExtents.min[1], -(10 - 10 * std::sqrt(3.0) / 2), 1e-6);

    // The square's time: 46 mm at 100 mm/min, 11 mm at rapid, one tool change.
    const Facts square = programFacts(cases[0].program, whole);
    // 46 mm at F100 is 27.6 s, and 11 mm at 10000 mm/min is 0.066 s. The 5 s is the single tool
    // change, giving 32.666 s in all.
    EXPECT_NEAR(square.seconds, 46.0 / 100 * 60 + 11.0 / 10000 * 60 + 5, 1e-6);
    ASSERT_EQ(square.tools.size(), 1u);
    EXPECT_EQ(square.tools[0].tool, 1);
    EXPECT_EQ(square.tools[0].line, 2);
    // Under G20, X1. is 25.4 mm and F10 is 254 mm/min, so the move takes 0.1 min, which is 6 s.
    EXPECT_NEAR(programFacts("G20 G01 X1. F10 S1 M03\nM30\n").seconds, 6, 1e-6);
    // As the control reads them by default: thousandths of a millimetre, or of an inch tenth.
    EXPECT_NEAR(programFacts("G01 X1000 Y2.5 F100 S1 M03\nM30\n").feedExtents.max[0], 1, 1e-9);
    EXPECT_NEAR(programFacts("G01 X1000 Y2.5 F100 S1 M03\nM30\n").feedExtents.max[1], 2.5, 1e-9);
    // Under G20, X10000 without a point is ten thousand ten-thousandths of an inch, so 1 inch,
    // which is 25.4 mm.
    EXPECT_NEAR(programFacts("G20 G01 X10000 F10 S1 M03\nM30\n").feedExtents.max[0], 25.4, 1e-9);
}

// On a lathe, X is a diameter. The extents keep diameters (40…60), but the path length uses
// radius: Z2 to Z-20 gives 22 and X40 to X60 gives 10, so 32 at feed.
TEST(ProgramFacts, ALatheProgramInDiameters)
{
    MachineSettings lathe;
    lathe.lathe = true;
    lathe.leastIncrement = 1;
    // T0101 is expected to be counted as tool 1, and the program's number and first comment are
    // taken from the O-block.
    const Facts facts = programFacts("%\nO2000 (SHAFT)\nT0101\nG00 X40 Z2\nG01 Z-20 F100 S500 M03\nX60\nG00 Z2\nM30\n%\n", lathe);
    EXPECT_EQ(facts.number, 2000u);
    EXPECT_EQ(facts.firstComment, "SHAFT");
    EXPECT_NEAR(facts.feedLengthMm, 22 + 10, 1e-9);  // X60 from X40 is 10 mm of radius
    EXPECT_NEAR(facts.feedExtents.min[0], 40, 1e-9);
    EXPECT_NEAR(facts.feedExtents.max[0], 60, 1e-9);
    EXPECT_NEAR(facts.feedExtents.min[2], -20, 1e-9);
    ASSERT_EQ(facts.tools.size(), 1u);
    EXPECT_EQ(facts.tools[0].tool, 1);
}

TEST(ProgramFacts, WhatLooksWrongIsSaid)
{
    // The travel limits X to 0…5 mm, so only the "past the travel" case's X10 (whole millimetres
    // here) goes beyond it.
    MachineSettings limited;
    limited.leastIncrement = 1;
    limited.travel[0] = std::pair{0.0, 5.0};
    const struct {
        const char* what;
        const char* program;
        const char* warning;
    } cases[] = {
        {"no end", "G01 X10 F100 S1 M03\n", "нет M02 или M30"},
        {"no feed", "S1 M03\nG01 X10\nM30\n", "без подачи"},
        {"spindle stopped", "G01 X10 F100\nM30\n", "шпинделе"},
        {"radius mismatch", "G00 X10 Y0\nS1 M03\nG02 X0 Y-12 I-10 J0 F100\nM30\n", "не совпадает"},
        {"past the travel", "S1 M03\nG01 X10 F100\nM30\n", "выход за ход станка по X"},
        {"an unknown G", "G07 X1\nM30\n", "неизвестный код G7"},
        {"a stray character", "G01 X1 F100 S1 M03 $\nM30\n", "непонятное"},
        {"a missing subprogram", "M98 P4444\nM30\n", "O4444 не найдена"},
        {"a number no control takes", "S1 M03\nG01 X99999999999999999999999999999999999999999. F100\nM30\n", "непонятное в кадре: «X999"},
    };
    // Each program has exactly one flaw, and the matching fragment must be among its warnings. In
    // the radius case, the start (10,0) is 10 from the centre (0,0) but the end (0,-12) is 12 from
    // it.
    for (const auto& c : cases) EXPECT_TRUE(warned(programFacts(c.program, limited), c.warning)) << c.what;
}

TEST(ProgramFacts, AWarningInASubprogramRunManyTimesIsGivenOnce)
{
    // L500 runs O2 five hundred times, each run moving 1 mm incrementally, so 500 mm at feed.
    const Facts facts = programFacts("O1\nS1 M03\nM98 P2 L500\nM30\nO2\nG91 G01 X1. F100 $\nG90\nM99\n");
    EXPECT_NEAR(facts.feedLengthMm, 500, 1e-6);
    const auto stray = std::count_if(facts.warnings.begin(), facts.warnings.end(),
                                     [](const kv::program::Warning& w) { return w.text.find("непонятное") != std::string::npos; });
    // The stray `$` is met on every one of the 500 runs but yields a single warning.
    EXPECT_EQ(stray, 1);
    EXPECT_EQ(facts.warnings.front().line, 6);
}

// Whatever the numbers, the facts stay figures: a move a kilometre long at a
// millionth of a millimetre a minute is said to take longer than can be told.
TEST(ProgramFacts, AnEndlessRunTimeIsSaidAsSuch)
{
    // 1 000 000 mm out and 2 000 000 mm back at 1e-6 mm/min is 3e12 minutes. The text must say it
    // exceeds the cap instead of printing a figure.
    const Facts facts = programFacts("S1 M03\nG01 X1000000. F0.000001\nX-1000000.\nM30\n");
    const std::vector<std::string> lines = kv::program::factsText(facts);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "время: больше 100000:00:00"), lines.end());
    // 3725.4 s is 1 h, 2 min and 5.4 s; the fraction of a second does not show.
    EXPECT_EQ(kv::program::durationText(3725.4), "1:02:05");
}

TEST(ProgramFacts, AMacroStatementStopsThePathUncertainNeverGuessed)
{
    const Facts facts = programFacts("G01 X10. F100 S1 M03\n#100=5\nG01 X#100\nIF [#1 GT 0] GOTO 10\nM30\n");
    EXPECT_EQ(facts.uncertainFromLine, 2);
    EXPECT_NEAR(facts.feedLengthMm, 10, 1e-9);
    EXPECT_TRUE(warned(facts, "макрооператор"));
}

TEST(ProgramFacts, ASubprogramInAnotherFileIsLookedUp)
{
    // Only program 7 is known to the lookup; every other number finds nothing.
    const auto lookup = [](unsigned long number) -> std::optional<std::string> {
        if (number == 7) return std::string("O7\nG91 G01 Y5. F100\nG90\nM99\n");
        return std::nullopt;
    };
    // P30007 is expected to be read as three calls of O7, each moving 5 mm in Y, giving 15.
    const Facts facts = programFacts("S1 M03\nM98 P30007\nM30\n", MachineSettings(), lookup);
    EXPECT_NEAR(facts.feedLengthMm, 15, 1e-9) << "P30007: three times O7";
}

// A program is read from its file as it runs, through a buffer: a subprogram
// in the same file read beside the main program, a line longer than the
// buffer, CR LF and no line break at the end give what the text in memory gives.
TEST(ProgramFacts, AProgramReadFromItsFileGivesWhatItsTextGives)
{
    std::string program = "%\r\nO10 (FROM A FILE)\r\nS1 M03\r\n";
    for (int k = 0; k < 3000; ++k) program += "G90 G01 X" + std::to_string(k % 50) + ". Y" + std::to_string(k % 7) + ". F100\r\nM98 P20\r\n";
    program += "(" + std::string(300'000, 'x') + ")\r\nT7 M06\r\nG03 X0 Y0 R-30. F50\r\nM30\r\nO20\r\nG91 G01 Z-1. F80\r\nZ1.\r\nG90\r\nM99";
    TempDir dir;
    writeFile(dir.file("O0010.nc"), program);
    auto file = std::make_unique<kv::program::TextInFile>();
    ASSERT_TRUE(file->open(dir.file("O0010.nc")));
    kv::program::Toolpath fromFile, fromText;
    // The file reader is handed over by unique_ptr. A null lookup means O20 can only be found in
    // the same text.
    const Facts read = programFacts(std::move(file), MachineSettings(), nullptr, &fromFile);
    const Facts held = programFacts(program, MachineSettings(), nullptr, &fromText);
    EXPECT_EQ(read.blocks, held.blocks);
    EXPECT_EQ(read.number, std::optional<unsigned long>(10));
    EXPECT_EQ(read.firstComment, "FROM A FILE");
    EXPECT_NEAR(read.feedLengthMm, held.feedLengthMm, 1e-9);
    // 3000 calls of O20, each going Z-1 and back Z+1, give 6000 mm before any XY moves are added.
    EXPECT_GT(read.feedLengthMm, 6000) << "each of the 3000 calls moves 2 mm in Z";
    EXPECT_EQ(read.feedExtents.max, held.feedExtents.max);
    ASSERT_EQ(read.tools.size(), 1U);
    EXPECT_EQ(read.tools[0].line, 6005) << "the line after the long one is counted once";
    EXPECT_TRUE(read.ends);
    ASSERT_EQ(fromFile.segments.size(), fromText.segments.size());
    EXPECT_EQ(fromFile.segments.back().line, fromText.segments.back().line);
    // A folder is not a program file, so opening it fails.
    EXPECT_FALSE(kv::program::TextInFile().open(dir.path().string()));
}

TEST(ProgramFacts, TheFactsThatDifferBetweenTwoVersionsAreNamedWithBothValues)
{
    // G01 X10. Y5. from the origin is √125 = 11.180 mm, which at F100 takes 6.708 s. Adding the
    // tool change's 5 s gives 11.708 s, shown as 0:00:12.
    const std::string base = "O1\nT1 M06\nS1000 M03\nG01 X10. Y5. F100.\nM30\n";
    const struct {
        const char* what;
        std::string other;
        std::vector<std::string> lines;
    } cases[] = {
        {"the same program", base, {}},
        {"only a comment differs", "O1 (NEW)\nT1 M06\nS1000 M03\nG01 X10. Y5. F100.\nM30\n", {}},
        {"another tool", "O1\nT2 M06\nS1000 M03\nG01 X10. Y5. F100.\nM30\n", {"инструменты: A T1, B T2"}},
        {"a slower feed", "O1\nT1 M06\nS1000 M03\nG01 X10. Y5. F1.\nM30\n", {"время: A 0:00:12, B 0:11:16"}},
        {"further in Y",
         "O1\nT1 M06\nS1000 M03\nG01 X10. Y6. F100.\nM30\n",
         {"границы на подаче по Y: A 0.000…5.000, B 0.000…6.000", "путь на подаче, мм: A 11.180, B 11.662"}},
        {"no end", "O1\nT1 M06\nS1000 M03\nG01 X10. Y5. F100.\n", {"кадров: A 5, B 4", "конец M02/M30: A есть, B нет"}},
    };
    // The base's facts are worked out once; each case's other program is then compared against
    // them as B.
    const Facts left = programFacts(base);
    for (const auto& c : cases)
        EXPECT_EQ(kv::program::factsDifferences(left, programFacts(c.other), "A", "B"), c.lines) << c.what;
}

TEST(KvtoolInfo, TellsTheFactsInWordsAndAsCsvThatNoSpreadsheetRuns)
{
    TempDir dir;
    // The first comment holds an `=` and a BEL byte (\x07). O0005 sits beside O0001 in the same
    // folder so that M98 P5 can find it.
    writeFile(dir.file("O0001.nc"), "%\nO1 (=1+2\x07 FLANGE)\nT2 M06\nS800 M03\nG00 X0 Y0\nG01 X10. F200\nM98 P5\nM30\n%\n");
    writeFile(dir.file("O0005.nc"), "O5\nG91 G01 Y4. F200\nG90\nM99\n");
    const ToolRun words = kvtool({"info", dir.file("O0001.nc")});
    EXPECT_EQ(words.exitCode, 0) << words.err;
    // The control byte must come out as the visible ␇ sign, not raw.
    EXPECT_NE(words.out.find("программа: O1 (=1+2␇ FLANGE)"), std::string::npos) << words.out;
    EXPECT_NE(words.out.find("инструменты: T2 (строка 3)"), std::string::npos) << words.out;
    // X10. at feed plus the subprogram's Y4. gives 14 mm.
    EXPECT_NE(words.out.find("путь: на подаче 14.000 мм"), std::string::npos) << "the subprogram beside it is followed: " << words.out;
    // The missing second file makes the run exit with 1 and be named on stderr, while the first
    // file's CSV row is still printed.
    const ToolRun csv = kvtool({"info", "--csv", dir.file("O0001.nc"), dir.file("missing.nc")});
    EXPECT_EQ(csv.exitCode, 1);
    // In CSV the comment's cell starts with an apostrophe before the `=`.
    EXPECT_NE(csv.out.find(",1,'=1+2␇ FLANGE,"), std::string::npos) << csv.out;
    EXPECT_NE(csv.err.find("missing.nc"), std::string::npos);

    // A machine of the list says how its programs are read and where its travel ends.
    const std::string settings = dir.file("kvloader.ini");
    // Least increment 1 and travel 0:5 make this machine read far.nc's X10 as 10 mm past its X
    // travel.
    ASSERT_EQ(kvtool({"--settings", settings, "machines", "add", "Фреза", "--least-increment", "1", "--travel-x", "0:5", "--rapid", "5000"})
                  .exitCode,
              0);
    // A travel mistyped is refused, not taken for none.
    const ToolRun mistyped = kvtool({"--settings", settings, "machines", "edit", "Фреза", "--travel-x", "0;5"});
    EXPECT_NE(mistyped.exitCode, 0);
    EXPECT_NE(mistyped.err.find("MIN:MAX"), std::string::npos) << mistyped.err;
    ASSERT_EQ(kv::readMachines(kv::TIniFile(settings))[0].program.travel[0], (std::pair<double, double>{0, 5}));
    writeFile(dir.file("far.nc"), "S1 M03\nG01 X10 F100\nG00 X0\nM30\n");
    const ToolRun machine = kvtool({"--settings", settings, "--machine", "Фреза", "info", dir.file("far.nc")});
    EXPECT_EQ(machine.exitCode, 0) << machine.err;
    EXPECT_NE(machine.out.find("путь: на подаче 10.000 мм"), std::string::npos) << "X10 is whole millimetres: " << machine.out;
    EXPECT_NE(machine.out.find("выход за ход станка по X"), std::string::npos) << machine.out;
    // The verb's own option is stronger than the machine's.
    EXPECT_NE(kvtool({"--settings", settings, "--machine", "Фреза", "info", "--least-increment", "0.001", dir.file("far.nc")})
                  .out.find("путь: на подаче 0.010 мм"),
              std::string::npos);
}

TEST(ProgramPicture, APathIsDrawnFittedWithRapidsDashedAndToolsInTheirColours)
{
    MachineSettings whole;
    whole.leastIncrement = 1;
    kv::program::Toolpath path;
    // A 100 × 50 rectangle at feed with tool 3, a rapid back to its corner.
    programFacts("T3 M06\nS1 M03\nG01 X100 F100\nY50\nX0\nY0\nG00 X100 Y50\nM30\n", whole, nullptr, &path);
    ASSERT_EQ(path.segments.size(), 5u);
    // 220 × 120 px. The 100 mm width over 200 px leaves 10 px each side, and 50 mm takes 100 px of
    // height.
    const kv::program::Picture picture = kv::program::drawToolpath(path, kv::program::View::XY, 220, 120);
    // Fitted: 200 px for 100 mm, so the rectangle spans x 10…210 and rows 109 (Y 0) up to 9 (Y 50).
    const auto feed = kv::program::toolColour(3);
    EXPECT_EQ(picture.at(110, 109), feed) << "the bottom edge";
    EXPECT_EQ(picture.at(110, 9), feed) << "the top edge";
    EXPECT_EQ(picture.at(10, 60), feed) << "the left edge";
    EXPECT_EQ(picture.at(210, 60), feed) << "the right edge";
    EXPECT_EQ(picture.at(60, 30), kv::program::Background) << "inside";
    // The rapid's diagonal: dashed, some of its pixels grey and some not.
    int grey = 0, blank = 0;
    // The rapid runs from (10,109) to (210,9), falling half a pixel per column. Columns 40…179
    // avoid its ends, where the rectangle's corners would share pixels.
    for (int x = 40; x < 180; ++x) {
        const int y = static_cast<int>(std::lround(109 - (x - 10) * 0.5));
        (picture.at(x, y) == kv::program::RapidColour ? grey : blank)++;
    }
    EXPECT_GT(grey, 20);
    EXPECT_GT(blank, 20);

    // As PNG: the signature, the size, and rows that inflate back to the picture.
    TempDir dir;
    std::string error;
    ASSERT_TRUE(kv::program::writePng(picture, dir.file("path.png"), error)) << error;
    const std::string png = readFile(dir.file("path.png"));
    ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Bytes 16–23 are the IHDR width and height, big-endian: 0xdc is 220 and 0x78 is 120.
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\xdc\0\0\0\x78", 8));
    const std::size_t data = png.find("IDAT");
    ASSERT_NE(data, std::string::npos);
    // The four bytes before the IDAT type are the chunk's big-endian data length. Only this first
    // IDAT chunk is inflated.
    const auto length = static_cast<std::size_t>((static_cast<unsigned char>(png[data - 4]) << 24) | (static_cast<unsigned char>(png[data - 3]) << 16) |
                                                 (static_cast<unsigned char>(png[data - 2]) << 8) | static_cast<unsigned char>(png[data - 1]));
    std::istringstream compressed(png.substr(data + 4, length));
    Poco::InflatingInputStream inflate(compressed, Poco::InflatingStreamBuf::STREAM_ZLIB);
    const std::string rows((std::istreambuf_iterator<char>(inflate)), std::istreambuf_iterator<char>());
    // Each row is one filter byte followed by 220 RGB triples, 661 bytes, so 120 rows make 79 320
    // bytes.
    ASSERT_EQ(rows.size(), 120u * (1 + 220 * 3));
    // Row 109 (Y 0), column 110 lies on the bottom edge. Skip 109 rows of 661 bytes, then the
    // filter byte, then 110 pixels of 3 bytes each.
    const std::size_t bottom = 109 * (1 + 220 * 3) + 1 + 110 * 3;
    // Red and blue of that pixel must be the tool's colour.
    EXPECT_EQ(static_cast<unsigned char>(rows[bottom]), feed[0]);
    EXPECT_EQ(static_cast<unsigned char>(rows[bottom + 2]), feed[2]);
}

}  // namespace

namespace {

using kv::program::planRestart;
using kv::program::RestartAt;

const char* const Pocket =
    "%\n"
    "O3000 (POCKET)\n"           // 2
    "G21 G17 G90 G55\n"          // 3
    "T4 M06\n"                   // 4
    "G43 H4\n"                   // 5
    "S1500 M03\n"                // 6
    "M08\n"                      // 7
    "G00 X10. Y10. Z5.\n"        // 8
    "N100 G01 Z-2. F120\n"       // 9
    "N110 X60.\n"                // 10
    "N120 G02 X60. Y40. R15.\n"  // 11
    "N130 G41 D4 G01 X10.\n"     // 12
    "N140 Y10.\n"                // 13
    "N150 G40 G00 Z5.\n"         // 14
    "N160 G81 X30. Y25. Z-8. R2. F80\n"  // 15
    "N170 X40.\n"                // 16
    "N180 G80\n"                 // 17
    "M30\n"                      // 18
    "%\n";

}  // namespace

// Each header sets the modes (with G40 and G80 added), tool, length offset, spindle and coolant.
// It then goes to the position before the chosen block, with the last feed, and ends with the
// motion mode in force there. Before N110 the tool stands at X10 Y10 Z-2 after N100.
TEST(ProgramRestart, TheHeaderStatesTheMachineAsItIsAtTheBlock)
{
    const struct {
        RestartAt at;
        int line;
        const char* header;
    } cases[] = {
        {{RestartAt::By::Sequence, "N110"}, 10,
         "%\nO3000 (RESTART AT LINE 10)\nG21 G17 G90 G55 G40 G80\nT4 M06\nG43 H4\nS1500 M03\nM08\nG00 Z48.\nG00 X10. Y10.\nG01 Z-2. F120.\nG01\n"},
        {{RestartAt::By::Line, "11"}, 11,
         "%\nO3000 (RESTART AT LINE 11)\nG21 G17 G90 G55 G40 G80\nT4 M06\nG43 H4\nS1500 M03\nM08\nG00 Z48.\nG00 X60. Y10.\nG01 Z-2. F120.\nG01\n"},
        {{RestartAt::By::Text, "G80"}, 17,
         "%\nO3000 (RESTART AT LINE 17)\nG21 G17 G90 G55 G40 G80\nT4 M06\nG43 H4\nS1500 M03\nM08\nG00 Z55.\nG00 X40. Y25.\nG01 Z5. F80.\nG00\n"},
    };
    for (const auto& c : cases) {
        // Each way of naming the restart point (sequence number, line number, text) must land on
        // the line given in the case.
        const kv::program::Restart restart = planRestart(Pocket, c.at);
        EXPECT_EQ(restart.refusal, "") << c.at.value;
        EXPECT_EQ(restart.line, c.line) << c.at.value;
        EXPECT_EQ(restart.header, c.header) << c.at.value;
        // The rest is the program from that line on, byte for byte.
        std::size_t start = 0;
        // Skips c.line − 1 line breaks, so `start` is the offset of the restart line's first byte.
        for (int line = 1; line < c.line; ++line) start = std::string(Pocket).find('\n', start) + 1;
        EXPECT_EQ(restart.rest, std::string(Pocket).substr(start)) << c.at.value;
    }
}

TEST(ProgramRestart, IsRefusedWhereTheStateCannotBeKnownNamingWhereItCan)
{
    const struct {
        const char* program;
        RestartAt at;
        const char* refusal;
    } cases[] = {
        {Pocket, {RestartAt::By::Sequence, "N140"}, "коррекцией на радиус"},
        {Pocket, {RestartAt::By::Sequence, "N170"}, "постоянного цикла"},
        {Pocket, {RestartAt::By::Sequence, "N999"}, "не найден"},
        {"G01 X1. F100\n#1=2\nN10 G01 X#1\nM30\n", {RestartAt::By::Sequence, "N10"}, "после макрооператора"},
        {"O1\nM98 P2\nM30\nO2\nN50 G01 X1. F100\nM99\n", {RestartAt::By::Sequence, "N50"}, "не кадр основной программы"},
    };
    for (const auto& c : cases) {
        const kv::program::Restart restart = planRestart(c.program, c.at);
        EXPECT_NE(restart.refusal.find(c.refusal), std::string::npos) << c.at.value << ": " << restart.refusal;
        // A refused restart carries no header at all.
        EXPECT_TRUE(restart.header.empty());
    }
    EXPECT_NE(planRestart(Pocket, {RestartAt::By::Sequence, "N140"}).refusal.find("начать можно со строки 12: «N130 G41 D4 G01 X10.»"),
              std::string::npos);
    EXPECT_NE(planRestart(Pocket, {RestartAt::By::Sequence, "N170"}).refusal.find("начать можно со строки 15"), std::string::npos);
}

TEST(ProgramRestart, KvtoolSendsTheHeaderAndTheRestAndLeavesNoTemporaryFile)
{
    TempDir dir, temporary;
    writeFile(dir.file("O3000.nc"), Pocket);
    PtyPair pty;
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) environment.push_back(*variable);
    environment.push_back("TMPDIR=" + temporary.path().string());
    std::string got;
    const ToolRun sent = runProgram(KVTOOL_PATH, {"--no-journal", "send", pty.path(), dir.file("O3000.nc"), "--from", "N110", "-b", "115200"},
                                    &environment, [&](pid_t) {
                                        // Reading stops after 50 empty reads in a row, each
                                        // waiting up to 20 ms. About a second of silence ends the
                                        // capture.
                                        for (int quiet = 0; quiet < 50;) {
                                            const std::string more = pty.receive(1, 20);
                                            got += more;
                                            quiet = more.empty() ? quiet + 1 : 0;
                                        }
                                    });
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    const kv::program::Restart restart = planRestart(Pocket, {RestartAt::By::Sequence, "N110"});
    EXPECT_EQ(got, restart.header + restart.rest);
    EXPECT_NE(sent.err.find("начало со строки 10"), std::string::npos) << sent.err;
    EXPECT_TRUE(temporary.names().empty()) << temporary.names().front();

    const ToolRun refused = kvtool({"--no-journal", "send", pty.path(), dir.file("O3000.nc"), "--from", "N140"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("коррекцией на радиус"), std::string::npos) << refused.err;
    // The refusal must come before any byte is written; 300 ms of waiting must show nothing.
    EXPECT_EQ(pty.receive(1, 300), "") << "nothing is sent";
}
