/*
 * Tests the machine list kept in the settings file. Machines are written to sections of their own
 * beside existing code page 1251, CR LF sections, read back with bad entries dropped or corrected,
 * checked for name and field problems, exported to and imported from a separate file, and merged
 * under a chosen way of handling clashing names. lathe() and mill() build the two sample machines;
 * the Machines fixture gives each test a fresh directory and settings path.
 */
#include "core/machines.h"
#include "core/settings.h"
#include "core/text.h"
#include "tempdir.h"

#include <gtest/gtest.h>

namespace {

// A settings file of the Windows loader: code page 1251, CR LF.
const std::string PartsFile = kv::utf8ToCp1251("[IPList]\r\nCount=1\r\nIP0=192.168.0.5\r\nCurrent=0\r\n"
                                               "[FTP]\r\nUser=оператор\r\nRemoteDir=/mroot/work/programm\r\n"
                                               "[Comm]\r\nBaudRate=9600\r\nDataBits=7\r\nParityType=2\r\n")
                                  .value();

// Sets every field away from its default so a round trip that loses any field shows in the checks
// below.
kv::Machine lathe()
{
    kv::Machine m = kv::newMachine("Токарный 1");
    m.note = "16К20, цех 2";
    m.ftpAddress = "192.168.0.11:2121";
    m.password = "секрет";
    m.commandPort = 6200;
    m.line.device = "/dev/ttyUSB0";
    m.line.rate = 9600;
    // parseLineFormat("7E2") sets 7 data bits, parity code 2 and stop-bit code 2, as the
    // LineFormats cases show.
    EXPECT_TRUE(kv::parseLineFormat("7E2", m.line));
    m.line.flow = 1;
    m.line.dripFeed = true;
    m.line.leader = 40;
    m.line.receiveIdleSeconds = 3;
    return m;
}

// A bracketed IPv6 address with port and no serial device, so hasSerial() is false after reading.
kv::Machine mill()
{
    kv::Machine m = kv::newMachine("Фреза 5-осевая");
    m.ftpAddress = "[fe80::1]:21";
    return m;
}

class Machines : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("kvloader.ini");
};

TEST_F(Machines, AreKeptInSectionsOfTheirOwnAndLeaveNoTraceWhenRemoved)
{
    // The file starts with the other sections so the test can check they are kept byte for byte.
    writeFile(path, PartsFile);
    kv::TIniFile ini(path);
    ASSERT_TRUE(kv::writeMachines(ini, {lathe(), mill()}));
    ASSERT_TRUE(kv::writeChosenMachine(ini, "Фреза 5-осевая"));

    const std::vector<kv::Machine> read = kv::readMachines(ini);
    ASSERT_EQ(read.size(), 2u);
    const kv::Machine& first = read[0];
    EXPECT_EQ(first.name, "Токарный 1");
    EXPECT_EQ(first.note, "16К20, цех 2");
    EXPECT_EQ(first.ftpAddress, "192.168.0.11:2121");
    EXPECT_EQ(first.password, "секрет");
    EXPECT_EQ(first.commandPort, 6200);
    // machineLineText joins device, rate, format and flow; flow 1 is shown as xonxoff.
    EXPECT_EQ(kv::machineLineText(first.line), "/dev/ttyUSB0 9600 7E2 xonxoff");
    EXPECT_TRUE(first.line.dripFeed);
    EXPECT_EQ(first.line.leader, 40);
    EXPECT_EQ(first.line.receiveIdleSeconds, 3);
    EXPECT_EQ(read[1].name, "Фреза 5-осевая");
    EXPECT_FALSE(read[1].hasSerial());
    EXPECT_EQ(kv::chosenMachineName(ini), "Фреза 5-осевая");
    // The Parts' lines come first and stay byte for byte, in code page 1251.
    const std::string written = readFile(path);
    EXPECT_EQ(written.substr(0, PartsFile.size()), PartsFile);
    // Machine names are stored in code page 1251 like the rest of the file.
    EXPECT_NE(written.find(kv::utf8ToCp1251("Name=Токарный 1").value()), std::string::npos);

    // Rewritten without one, and then without any: the file is the Parts' again.
    ASSERT_TRUE(kv::writeMachines(ini, {mill()}));
    EXPECT_EQ(kv::readMachines(ini).size(), 1u);
    // Sections are numbered Machine1 upward; after writing one machine no Machine2 section
    // remains.
    EXPECT_EQ(readFile(path).find("Machine2"), std::string::npos);
    ASSERT_TRUE(kv::writeMachines(ini, {}));
    // Writing an empty list removes every machine section, leaving the file exactly as it was.
    EXPECT_EQ(readFile(path), PartsFile);
}

TEST_F(Machines, NamesThatCannotBeUsed)
{
    const std::vector<kv::Machine> list = {lathe()};
    // Each name is paired with a fragment of the problem text: empty or blank, leading space,
    // control characters, 65 characters against the 64 limit, a duplicate differing only in case,
    // and characters with no code page 1251 form.
    const struct {
        std::string name;
        const char* problem;
    } cases[] = {
        {"", "не задано"},
        {"  ", "не задано"},
        {" Токарный", "пробелом"},
        {"Токарный\t2", "управляющие"},
        {"Токарный\n2", "управляющие"},
        {std::string(65, 'x'), "длиннее 64"},
        {"токарный 1", "уже есть"},
        {"旋盤", "1251"},
    };
    for (const auto& c : cases)
        EXPECT_NE(kv::machineNameProblem(c.name, list).find(c.problem), std::string::npos) << c.name;
    // The third argument is the index of the machine being renamed, so its own name is no clash.
    EXPECT_EQ(kv::machineNameProblem("Токарный 1", list, 0), "") << "renamed to its own name";
    EXPECT_EQ(kv::machineNameProblem("Токарный 2", list), "");
    // A taken name gets " (2)" appended.
    EXPECT_EQ(kv::freeMachineName("Токарный 1", list), "Токарный 1 (2)");
}

TEST_F(Machines, AFileWithBadEntriesGivesOnlyTheUsableOnes)
{
    // A Count far above the sections present still yields only the sections found. "a" repeats "A"
    // ignoring case and Machine3 has an empty name, so both are dropped; the out-of-range numbers
    // read back as 57600, 8, 0 and 6100.
    writeFile(path, "[Machines]\nCount=99999\n[Machine1]\nName=A\nBaudRate=-5\nDataBits=12\nFlowControl=9\n"
                    "[Machine2]\nName=a\n[Machine3]\nName=\n[Machine4]\nName=B\nCommandPort=70000\n");
    const std::vector<kv::Machine> read = kv::readMachines(kv::TIniFile(path));
    ASSERT_EQ(read.size(), 2u) << "the repeated and the empty name are left out";
    EXPECT_EQ(read[0].line.rate, 57600u);
    EXPECT_EQ(read[0].line.dataBits, 8);
    EXPECT_EQ(read[0].line.flow, 0);
    EXPECT_EQ(read[1].commandPort, 6100);
}

TEST(MachineTravel, IsMinColonMaxOrEmptyAndAnythingElseLeavesItAsItWas)
{
    // taken is parseTravel's result. Empty or blank text clears the travel, a comma is taken as
    // the decimal point and spaces are trimmed; a wrong separator, min not below max, a value past
    // the bound, trailing text or a missing min return false.
    const struct {
        const char* written;
        bool taken;
        std::optional<std::pair<double, double>> travel;
    } cases[] = {
        {"0:500", true, std::pair{0.0, 500.0}},
        {" -12,5 : 300.25 ", true, std::pair{-12.5, 300.25}},
        {"", true, std::nullopt},
        {"  ", true, std::nullopt},
        {"0;5", false, std::pair{1.0, 2.0}},
        {"5:0", false, std::pair{1.0, 2.0}},
        {"5:5", false, std::pair{1.0, 2.0}},
        {"0:2000000", false, std::pair{1.0, 2.0}},
        {"0:5x", false, std::pair{1.0, 2.0}},
        {":5", false, std::pair{1.0, 2.0}},
    };
    for (const auto& c : cases) {
        // Each case starts from {1, 2} so an untouched value can be told apart from a cleared or
        // parsed one.
        std::optional<std::pair<double, double>> travel = std::pair{1.0, 2.0};
        EXPECT_EQ(kv::parseTravel(c.written, travel), c.taken) << c.written;
        EXPECT_EQ(travel, c.travel) << c.written;
    }
}

TEST_F(Machines, LineFormats)
{
    // Parity letters map to codes N 0, o 1, E 2, S 4, in either case; stop bits "1", "1.5" and "2"
    // map to 0, 1 and 2. 9 data bits, X parity, 3 stop bits and a missing stop count are refused.
    const struct {
        const char* text;
        bool taken;
        int data, parity, stop;
    } cases[] = {
        {"8N1", true, 8, 0, 0}, {"7E2", true, 7, 2, 2}, {"5o1.5", true, 5, 1, 1}, {"8S1", true, 8, 4, 0},
        {"9N1", false, 0, 0, 0}, {"8X1", false, 0, 0, 0}, {"8N3", false, 0, 0, 0}, {"8N", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        kv::MachineLine line;
        EXPECT_EQ(kv::parseLineFormat(c.text, line), c.taken) << c.text;
        if (!c.taken) continue;
        EXPECT_EQ(line.dataBits, c.data) << c.text;
        EXPECT_EQ(line.parity, c.parity) << c.text;
        EXPECT_EQ(line.stopBits, c.stop) << c.text;
    }
}

TEST_F(Machines, ExportAndImportWithClashes)
{
    const std::string exported = dir.file("machines.ini");
    std::string error;
    ASSERT_TRUE(kv::writeMachineFile(exported, {lathe(), mill()}, error)) << error;

    // Same name as the exported lathe but another address, so the import sees a clash and each
    // merge choice can be told apart by ftpAddress.
    kv::Machine held = lathe();
    held.ftpAddress = "10.0.0.1";
    const std::vector<kv::Machine> inUse = {held};
    const kv::MachineImport plan = kv::readMachineFile(exported, inUse);
    EXPECT_TRUE(plan.refusal.empty()) << plan.refusal;
    EXPECT_EQ(plan.fresh, std::vector<std::string>{"Фреза 5-осевая"});
    EXPECT_EQ(plan.clashing, std::vector<std::string>{"Токарный 1"});

    // Replace puts the imported lathe in place of the held one, KeepBoth keeps the held one first
    // and adds a renamed copy reported as "old → new", and Skip keeps only the held one.
    const auto replaced = kv::mergeMachines(inUse, plan.machines, kv::ClashChoice::Replace).machines;
    ASSERT_EQ(replaced.size(), 2u);
    EXPECT_EQ(replaced[0].ftpAddress, "192.168.0.11:2121");
    const kv::MachineMerge both = kv::mergeMachines(inUse, plan.machines, kv::ClashChoice::KeepBoth);
    ASSERT_EQ(both.machines.size(), 3u);
    EXPECT_EQ(both.machines[0].ftpAddress, "10.0.0.1");
    EXPECT_EQ(both.machines[1].name, "Токарный 1 (2)");
    EXPECT_EQ(both.renamed, std::vector<std::string>{"Токарный 1 → Токарный 1 (2)"});
    const auto skipped = kv::mergeMachines(inUse, plan.machines, kv::ClashChoice::Skip).machines;
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].ftpAddress, "10.0.0.1");

    // Files that are no machine list are refused, and never written over.
    writeFile(dir.file("notes.txt"), "hello\n");
    writeFile(dir.file("huge.ini"), "[Machines]\nCount=100000\n");
    // 2 << 20 is 2 MiB of filler after a valid header, refused for its size; huge.ini declares
    // 100000 machines.
    writeFile(dir.file("big.ini"), "[Machines]\nCount=1\n" + std::string(2 << 20, ';'));
    for (const char* name : {"notes.txt", "huge.ini", "big.ini", "missing.ini"})
        EXPECT_FALSE(kv::readMachineFile(dir.file(name), inUse).refusal.empty()) << name;
    // A file that is not a machine list is not written over; its content stays "hello\n".
    EXPECT_FALSE(kv::writeMachineFile(dir.file("notes.txt"), inUse, error));
    EXPECT_EQ(readFile(dir.file("notes.txt")), "hello\n");
}

// A list that grows: an import past the bound is refused whole before
// anything changes; a long name kept beside its twin is shortened to fit and
// still read back; a field past its bound is refused where it is taken; and
// a write that would make the settings file unreadable is refused.
TEST_F(Machines, AListThatGrowsKeepsEveryMachineItAccepts)
{
    std::vector<kv::Machine> inUse, imported;
    for (int i = 0; i < 400; ++i) inUse.push_back(kv::newMachine("станок " + std::to_string(i)));
    for (int i = 0; i < 200; ++i) imported.push_back(kv::newMachine("новый " + std::to_string(i)));
    // 400 in use plus 200 imported is 600, past the bound, so the merge changes nothing and its
    // refusal names the total.
    const kv::MachineMerge tooMany = kv::mergeMachines(inUse, imported, kv::ClashChoice::Skip);
    EXPECT_TRUE(tooMany.machines.empty());
    EXPECT_NE(tooMany.refusal.find("600"), std::string::npos) << tooMany.refusal;

    const std::string longName(kv::machines::MaxNameLength, 'L');
    // The name already has MaxNameLength characters, so the " (2)" copy must be shortened to stay
    // a valid name.
    const kv::MachineMerge both = kv::mergeMachines({kv::newMachine(longName)}, {kv::newMachine(longName)}, kv::ClashChoice::KeepBoth);
    ASSERT_EQ(both.machines.size(), 2u);
    EXPECT_TRUE(kv::machineNameProblem(both.machines[1].name, {both.machines[0]}).empty()) << both.machines[1].name;
    kv::TIniFile ini(dir.file("kvloader.ini"));
    ASSERT_TRUE(kv::writeMachines(ini, both.machines));
    EXPECT_EQ(kv::readMachines(ini).size(), 2u) << "the shortened name is read back";

    kv::Machine wordy = kv::newMachine("wordy");
    // One byte past MaxFieldBytes is reported by machineFieldsProblem.
    wordy.folder = std::string(kv::machines::MaxFieldBytes + 1, 'f');
    EXPECT_FALSE(kv::machineFieldsProblem(wordy).empty());

    // Machines whose texts together pass the file's bound.
    std::vector<kv::Machine> heavy;
    for (int i = 0; i < 450; ++i) {
        kv::Machine m = kv::newMachine("тяжёлый " + std::to_string(i));
        // Three fields of MaxFieldBytes each across 450 machines push the file past its 1 MiB
        // bound.
        m.folder = m.adminFolder = m.password = std::string(kv::machines::MaxFieldBytes, 'x');
        heavy.push_back(m);
    }
    const std::string before = readFile(dir.file("kvloader.ini"));
    // The write is refused whole: the file and the two machines in it stay as they were.
    EXPECT_FALSE(kv::writeMachines(ini, heavy));
    EXPECT_NE(ini.WriteErrorReason().find("1 MiB"), std::string::npos) << ini.WriteErrorReason();
    EXPECT_EQ(readFile(dir.file("kvloader.ini")), before);
    EXPECT_EQ(kv::readMachines(ini).size(), 2u);
}

}  // namespace
