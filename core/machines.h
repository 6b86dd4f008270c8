// The shop's machines: each controller with its FTP address and log-ons, its
// command port and its serial line, kept in the settings file in sections of
// their own ([Machines] and [Machine1] … [MachineN]) that no other key uses.
// Without machines the file holds none of these sections.
#pragma once

#include "core/settings.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// A machine's serial line: the port and the values the RS232 tab and the
// shop-floor options keep (the same codes as the Comm section).
struct MachineLine {
    std::string device;  // empty: the machine has no serial line
    std::uint32_t rate = 57600;
    int dataBits = 8;
    int parity = 0;    // none, odd, even, mark, space
    int stopBits = 0;  // 1, 1.5, 2
    int flow = 0;      // none, XON/XOFF, RTS/CTS, DTR/DSR
    bool waitForMachine = false;
    bool dripFeed = false;
    int leader = 0;
    int trailer = 0;
    int endOfBlock = 0;  // as is, CR LF, LF, CR
    int receiveIdleSeconds = 5;
    bool keepLeader = false;

    bool operator==(const MachineLine&) const = default;
};

// How the DNC server (kvdnc) serves a machine's serial line.
struct MachineDnc {
    bool served = false;
    // Where the programs the machine punches are kept.
    std::string receiveDir;
    // Where requested programs are looked up, in this order.
    std::vector<std::string> programDirs;
    // The program numbers of the request programs an operator sends: one
    // for a plain send, one for a drip feed.
    int requestNumber = 9999;
    int dripRequestNumber = 9998;
    // Between a request and the send, so the control can be switched to input.
    int requestDelaySeconds = 5;
    // How a received program is named ({number}: its program number).
    std::string namePattern = "O{number}.nc";

    bool operator==(const MachineDnc&) const = default;
};

// How the machine reads and runs part programs (for their facts, pictures
// and restarts).
struct MachineProgram {
    bool lathe = false;
    // Millimetres a unit of a number without a decimal point.
    double leastIncrement = 0.001;
    double rapidMmPerMin = 10000;
    double toolChangeSeconds = 5;
    // The travel of X, Y and Z (min < max), none where not set.
    std::array<std::optional<std::pair<double, double>>, 3> travel{};

    bool operator==(const MachineProgram&) const = default;
};

struct Machine {
    std::string name;
    std::string note;
    // FTP; an empty address: the machine has no FTP.
    std::string ftpAddress;
    std::string user, password, folder;
    std::string adminUser, adminPassword, adminFolder;
    int commandPort = 6100;
    MachineLine line;
    MachineDnc dnc;
    MachineProgram program;

    bool operator==(const Machine&) const = default;
    bool hasFtp() const { return !ftpAddress.empty(); }
    bool hasSerial() const { return !line.device.empty(); }
};

namespace machines {
inline constexpr int MaxCount = 500;
inline constexpr std::size_t MaxNameLength = 64;
inline constexpr std::size_t MaxNoteLength = 256;
// Every other text of a machine (address, log-ons, folders, the port), in bytes.
inline constexpr std::size_t MaxFieldBytes = 1024;
inline constexpr std::size_t MaxProgramDirs = 8;
inline constexpr int MaxRequestDelaySeconds = 600;
// A travel's ends lie within a kilometre either way.
inline constexpr double MaxTravelMm = 1e6;
// The section that holds the count and the machine chosen last.
inline const std::string ListSection = "Machines";
}  // namespace machines

// A machine with the defaults of the Parts' keys (user "tech", its folder,
// the administrator's, 57600 8N1).
Machine newMachine(const std::string& name);

// The machines in the file, in their order. A section that is missing or
// whose name is empty, repeated or unusable is left out; the count is bounded.
std::vector<Machine> readMachines(const TIniFile& ini);
// Replaces the file's machine sections by these, in one write; the machine
// chosen last is kept when it is still there. False when the file refused.
bool writeMachines(TIniFile& ini, const std::vector<Machine>& machines);
// The name of the machine chosen last ([Machines] Current); empty for none.
std::string chosenMachineName(const TIniFile& ini);
bool writeChosenMachine(TIniFile& ini, const std::string& name);

// What is wrong with a name for a machine among `machines` (the one at
// `renamed` excepted, -1 for none): empty when it can be used.
std::string machineNameProblem(const std::string& name, const std::vector<Machine>& machines, int renamed = -1);
// What is wrong with a machine's other texts (too long, a line break):
// empty when it can be kept.
std::string machineFieldsProblem(const Machine& machine);
// `name` if free among `machines`, else "name (2)", "name (3)", …, the name
// shortened where that would pass the name's bound.
std::string freeMachineName(const std::string& name, const std::vector<Machine>& machines);
// Names are the same when they differ in letter case only.
bool sameMachineName(const std::string& a, const std::string& b);
// The machine of that name, or nullptr.
const Machine* findMachine(const std::vector<Machine>& machines, const std::string& name);

// An axis's travel written "MIN:MAX" in millimetres (MIN below MAX, each
// within a kilometre; a decimal comma taken too), or empty for none. False
// when it is neither: `travel` is then left as it was.
bool parseTravel(std::string_view text, std::optional<std::pair<double, double>>& travel);

// The line as "PORT RATE 8N1 FLOW" with FLOW none, xonxoff, rtscts or dtrdsr;
// empty for a machine without one.
std::string machineLineText(const MachineLine& line);
// "8N1", "7E2", "8O1.5": data bits, parity letter, stop bits; false for
// anything else.
bool parseLineFormat(const std::string& text, MachineLine& line);
std::string lineFormat(const MachineLine& line);
// none, xonxoff, rtscts, dtrdsr: the index, or -1.
int flowIndexNamed(const std::string& name);
const char* flowName(int index);

// The journal's machine field: the address or line, after the machine's
// name when one is chosen ("Токарный 1 (192.168.0.11)").
std::string machineInJournal(const std::string& machineName, const std::string& where);

// A machine list read from an exported file, and how it meets the list in use.
struct MachineImport {
    std::vector<Machine> machines;
    std::vector<std::string> fresh;     // names not in the list in use
    std::vector<std::string> clashing;  // names a machine in use already has
    std::string refusal;                // why the file is no machine list
};
MachineImport readMachineFile(const std::string& path, const std::vector<Machine>& inUse);
// Writes the list as a file of its own (the settings file's format).
bool writeMachineFile(const std::string& path, const std::vector<Machine>& machines, std::string& error);

enum class ClashChoice { Replace, KeepBoth, Skip };
struct MachineMerge {
    std::vector<Machine> machines;
    // "NAME → NEW NAME" for each machine that came in under another name.
    std::vector<std::string> renamed;
    // Why nothing was merged (the list would pass its bound); empty when done.
    std::string refusal;
};
// The list in use with the imported machines added: a clashing one replaces
// the machine of its name, comes in under a free name, or stays out. A
// merge that would pass machines::MaxCount is refused whole.
MachineMerge mergeMachines(std::vector<Machine> inUse, const std::vector<Machine>& imported, ClashChoice choice);

}  // namespace kv
