// kvtool's machine list, and --machine against a simulator of three
// controllers, each with its own ports and line.
#include "controllersimulator.h"
#include "core/machines.h"
#include "core/settings.h"
#include "toolrun.h"

#include <gtest/gtest.h>

namespace {

// The folder on a simulated controller where an FTP put without a target folder lands (see the
// shop.file check below).
const std::string Programs = "/mroot/work/programm";

// Kept first in the settings file, byte for byte, whatever the machines do.
const std::string PartsKeys = "[FTP]\r\nUser=tech\r\n[Comm]\r\nBaudRate=57600\r\n";

class KvtoolMachines : public ::testing::Test {
protected:
    TempDir dir;
    std::string settings = dir.file("kvloader.ini");
    // Puts --settings in front of every argument list, so each run reads and writes this fixture's
    // file.
    ToolRun run(std::vector<std::string> args, const std::function<void(pid_t)>& whileRunning = nullptr)
    {
        args.insert(args.begin(), {"--settings", settings});
        return kvtool(args, whileRunning);
    }
};

TEST_F(KvtoolMachines, AreAddedEditedListedRemovedAndCarriedToAnotherPc)
{
    writeFile(settings, PartsKeys);
    // Adds a machine with an FTP address, a serial line (9600, 7E2, XON/XOFF) and a note.
    ASSERT_EQ(run({"machines", "add", "Токарный 1", "--ftp", "192.168.0.11", "--serial", "/dev/ttyS0", "--rate", "9600",
                   "--format", "7E2", "--flow", "xonxoff", "--note", "16К20"})
                  .exitCode,
              0);
    // An IPv6 address with a port has to be given in brackets. This machine has no serial line.
    ASSERT_EQ(run({"machines", "add", "Фреза", "--ftp", "[fe80::1]:2121", "--command-port", "6200"}).exitCode, 0);
    // Listing shows name, FTP address and serial line, separated by tabs, in the order added. The
    // note and command port are not shown, and a machine without a serial line has an empty third
    // column.
    EXPECT_EQ(run({"machines"}).out, "Токарный 1\t192.168.0.11\t/dev/ttyS0 9600 7E2 xonxoff\nФреза\t[fe80::1]:2121\t\n");
    // "фреза" finds "Фреза", so names match regardless of case. No rate is given, and the listing
    // then shows 57600, the BaudRate in PartsKeys.
    ASSERT_EQ(run({"machines", "edit", "фреза", "--serial", "COM3", "--format", "8N2", "--flow", "rtscts"}).exitCode, 0);
    EXPECT_NE(run({"machines"}).out.find("Фреза\t[fe80::1]:2121\tCOM3 57600 8N2 rtscts\n"), std::string::npos);

    // Refused values end with exit 1 and malformed option values or missing arguments with exit 2.
    // In each case stderr must contain the "said" fragment.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* said;
    } refused[] = {
        {{"machines", "add", "токарный 1"}, 1, "уже есть"},
        {{"machines", "add", "Станок\t2"}, 1, "управляющие"},
        {{"machines", "add", ""}, 1, "не задано"},
        {{"machines", "edit", "Нет такого", "--rate", "9600"}, 1, "известны: Токарный 1, Фреза"},
        {{"machines", "add", "X", "--format", "9Q1"}, 2, "--format"},
        {{"machines", "add", "X", "--flow", "sideways"}, 2, "--flow"},
        {{"--machine", "Нет такого", "ftp", "ls"}, 2, "известны: Токарный 1, Фреза"},
        {{"ftp", "ls"}, 2, "ADDRESS"},
        {{"--machine", "Фреза", "send", "part.nc"}, 1, "COM3"},
    };
    for (const auto& r : refused) {
        const ToolRun result = run(r.args);
        EXPECT_EQ(result.exitCode, r.exitCode) << r.said;
        EXPECT_NE(result.err.find(r.said), std::string::npos) << result.err;
    }
    // None of the adds, edits or refusals may touch the leading keys.
    EXPECT_EQ(readFile(settings).substr(0, PartsKeys.size()), PartsKeys);

    // Carried to a second PC that has a "Фреза" of its own.
    const std::string exported = dir.file("machines.ini");
    ASSERT_EQ(run({"machines", "export", exported}).exitCode, 0);
    const std::string secondPc = dir.file("second.ini");
    ASSERT_EQ(kvtool({"--settings", secondPc, "machines", "add", "Фреза", "--ftp", "10.0.0.9"}).exitCode, 0);
    // An import that meets an existing name asks for a choice: it exits 1, names the new and
    // clashing machines, and adds nothing.
    const ToolRun asked = kvtool({"--settings", secondPc, "machines", "import", exported});
    EXPECT_EQ(asked.exitCode, 1);
    EXPECT_NE(asked.err.find("новые: Токарный 1"), std::string::npos) << asked.err;
    EXPECT_NE(asked.err.find("уже есть: Фреза"), std::string::npos) << asked.err;
    EXPECT_EQ(kvtool({"--settings", secondPc, "machines"}).out, "Фреза\t10.0.0.9\t\n") << "nothing added before a choice";
    const struct {
        const char* choice;
        const char* listed;
    } choices[] = {
        {"--skip", "Фреза\t10.0.0.9\t\nТокарный 1\t"},
        {"--replace", "Фреза\t[fe80::1]:2121\t"},
        {"--keep-both", "Фреза (2)\t[fe80::1]:2121\t"},
    };
    for (const auto& c : choices) {
        // Round one (--skip) finds no "Токарный 1" to remove, so that remove exits 1. Every later
        // round removes the copy the previous import brought in, so the import always has a new
        // machine.
        ASSERT_EQ(kvtool({"--settings", secondPc, "machines", "remove", "Токарный 1"}).exitCode, c.choice == choices[0].choice ? 1 : 0);
        ASSERT_EQ(kvtool({"--settings", secondPc, "machines", "import", exported, c.choice}).exitCode, 0) << c.choice;
        // --skip keeps 10.0.0.9. --replace takes the imported address. --keep-both keeps the
        // existing "Фреза", by then the replaced one, and names the imported one "Фреза (2)".
        EXPECT_NE(kvtool({"--settings", secondPc, "machines"}).out.find(c.listed), std::string::npos) << c.choice;
    }
    // A file with no machine list must be refused with "нет списка станков".
    writeFile(dir.file("notes.txt"), "no list\n");
    EXPECT_NE(kvtool({"--settings", secondPc, "machines", "import", dir.file("notes.txt")}).err.find("нет списка станков"),
              std::string::npos);
}

// Three controllers, each with a line of its own: --machine carries every
// channel to the right one, at the right line.
TEST_F(KvtoolMachines, GetTheDncServersSettingsAndRefuseOnesItCouldNotServe)
{
    writeFile(settings, PartsKeys);
    // --program-dir given twice builds a list in the order given. The other options fill the
    // machine's DNC settings, read back below straight from the INI file.
    ASSERT_EQ(run({"machines", "add", "Токарный 1", "--serial", "/dev/ttyUSB0", "--dnc", "on", "--receive-dir", "/srv/dnc/in",
                   "--program-dir", "/srv/dnc/programs", "--program-dir", "/srv/dnc/old", "--request", "8999", "--drip-request",
                   "8998", "--request-delay", "7", "--name-pattern", "T1-{number}.nc"})
                  .exitCode,
              0);
    const std::vector<kv::Machine> list = kv::readMachines(kv::TIniFile(settings));
    ASSERT_EQ(list.size(), 1u);
    const kv::MachineDnc& dnc = list[0].dnc;
    EXPECT_TRUE(dnc.served);
    EXPECT_EQ(dnc.receiveDir, "/srv/dnc/in");
    EXPECT_EQ(dnc.programDirs, (std::vector<std::string>{"/srv/dnc/programs", "/srv/dnc/old"}));
    EXPECT_EQ(dnc.requestNumber, 8999);
    EXPECT_EQ(dnc.dripRequestNumber, 8998);
    EXPECT_EQ(dnc.requestDelaySeconds, 7);
    EXPECT_EQ(dnc.namePattern, "T1-{number}.nc");
    // The starts-with check shows that adding DNC settings leaves the leading keys in place.
    EXPECT_EQ(readFile(settings).rfind(PartsKeys, 0), 0u) << "the Parts' keys stay first, untouched";

    const struct {
        std::vector<std::string> edit;
        const char* said;
    } refused[] = {{{"--request", "9998", "--drip-request", "9998"}, "совпадают"},
                   {{"--name-pattern", "../{number}.nc"}, "без «/»"},
                   {{"--receive-dir", ""}, "папка принятых программ"},
                   {{"--request-delay", "100000"}, "request-delay"}};
    // Each refused edit adds its options to "machines edit Токарный 1" and must exit nonzero with
    // the fragment in stderr.
    for (const auto& c : refused) {
        std::vector<std::string> args = {"machines", "edit", "Токарный 1"};
        args.insert(args.end(), c.edit.begin(), c.edit.end());
        const ToolRun edited = run(args);
        EXPECT_NE(edited.exitCode, 0) << c.said;
        EXPECT_NE(edited.err.find(c.said), std::string::npos) << edited.err;
    }
    // Comparing the whole Machine with operator== shows that none of the four refused edits wrote
    // anything.
    EXPECT_EQ(kv::readMachines(kv::TIniFile(settings))[0], list[0]) << "a refused edit changes nothing";
    ASSERT_EQ(run({"machines", "edit", "Токарный 1", "--dnc", "off"}).exitCode, 0);
    EXPECT_FALSE(kv::readMachines(kv::TIniFile(settings))[0].dnc.served);
}

TEST_F(KvtoolMachines, EachChannelGoesToTheChosenMachine)
{
    // Each --machine-line gives one simulated machine a rate:format:flow. The three arrays below
    // repeat them by index k (0 to 2) so every added machine matches its line.
    ControllerSimulator shop({"--machines", "3", "--machine-line", "9600:7E2:xonxoff", "--machine-line", "57600:8N1:rtscts",
                              "--machine-line", "115200:8N1:none", "--idle", "0.5"});
    const char* const flows[] = {"xonxoff", "rtscts", "none"};
    const char* const formats[] = {"7E2", "8N1", "8N1"};
    const char* const rates[] = {"9600", "57600", "115200"};
    for (int k = 0; k < 3; ++k) {
        const SimulatedMachine& controller = shop.machines()[static_cast<std::size_t>(k)];
        ASSERT_EQ(run({"machines", "add", "Станок " + std::to_string(k + 1), "--ftp", controller.ftpAddress, "--command-port",
                       std::to_string(controller.commandPort), "--serial", controller.serialPath, "--rate", rates[k],
                       "--format", formats[k], "--flow", flows[k]})
                      .exitCode,
                  0);
    }
    TempDir local;
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        const std::string machine = "Станок " + std::to_string(k);
        // Simulator events for machine k are prefixed "[k] ". This keeps a transfer that reached
        // the wrong machine from satisfying waitForEvent.
        const std::string tag = "[" + std::to_string(k) + "] ";
        const std::string program = "%\nO100" + std::to_string(k) + "\nG0 X" + std::to_string(k) + "\nM30\n%\n";
        writeFile(local.file("O100" + std::to_string(k) + ".nc"), program);

        // No address is given. --machine supplies the FTP address, and shop.file(k, …) reads the
        // copy on machine k.
        const ToolRun put = run({"--machine", machine, "ftp", "put", local.file("O100" + std::to_string(k) + ".nc")});
        ASSERT_EQ(put.exitCode, 0) << put.err;
        EXPECT_EQ(readFile(shop.file(k, Programs + "/O100" + std::to_string(k) + ".nc").string()), program);
        EXPECT_FALSE(shop.waitForEvent(tag + "ftp received").empty());

        // No port is given either. The command goes to the machine's command port.
        const ToolRun command = run({"--machine", machine, "cmd", "sync"});
        EXPECT_EQ(command.exitCode, 0) << command.err;
        EXPECT_FALSE(shop.waitForEvent(tag + "command \"sync\"").empty());

        writeFile(local.file("line.nc"), "%\nO200" + std::to_string(k) + "\nG1 X10\nM30\n%\n");
        // The line settings come from the machine. The event must not report garbling, and it
        // names O200k.nc, which follows the program's O-number, not the local file name line.nc.
        const ToolRun send = run({"--machine", machine, "send", local.file("line.nc")});
        ASSERT_EQ(send.exitCode, 0) << send.err;
        const std::string received = shop.waitForEvent(tag + "serial received");
        EXPECT_NE(received.find("O200" + std::to_string(k) + ".nc"), std::string::npos) << received;
        EXPECT_EQ(received.find("garbled"), std::string::npos) << received;

        // While recv waits, the simulator is asked to punch a file from machine k. --idle 1 lets
        // the reception end on its own with exit 0.
        const ToolRun receive = run({"--machine", machine, "recv", local.file("got.nc"), "--idle", "1"},
                                    [&](pid_t) { shop.request(std::to_string(k) + " punch Фланец.nc"); });
        ASSERT_EQ(receive.exitCode, 0) << receive.err;
        EXPECT_FALSE(shop.waitForEvent(tag + "serial punched").empty());
        EXPECT_NE(readFile(local.file("got.nc")).find("G"), std::string::npos);
    }
    // An option on the line wins over the machine's: the wrong rate garbles.
    writeFile(local.file("wrong.nc"), "%\nO3001\nM30\n%\n");
    // -b 57600 overrides machine 1's 9600. The send itself still exits 0; the mismatch shows only
    // as the simulator's "line settings differ" event.
    ASSERT_EQ(run({"--no-journal", "--machine", "Станок 1", "send", local.file("wrong.nc"), "-b", "57600"}).exitCode, 0);
    EXPECT_FALSE(shop.waitForEvent("[1] serial line settings differ").empty());
    // The journal names the machine with its address.
    const ToolRun journal = run({"journal", "--machine", "Станок 2"});
    // A journal entry made through --machine names the machine followed by its FTP address in
    // parentheses.
    EXPECT_NE(journal.out.find("Станок 2 (" + shop.machines()[1].ftpAddress + ")"), std::string::npos) << journal.out;
}

}  // namespace
