/*
 * Keeps the machine list in the settings file and in exported files of the same format.
 * readMachine and machineValues map one Machine to and from the keys of a MachineN section,
 * listValues adds the [Machines] count and chosen name, and writeMachines hands all of it to
 * ReplaceSections with isMachineSection choosing the sections it replaces. Values read back are
 * bounded: a number out of range or malformed takes its default, and a machine whose name fails
 * machineNameProblem is left out. Imported lists are read into MachineImport and folded into the
 * list in use by mergeMachines under a ClashChoice.
 */
#include "core/machines.h"

#include "core/startupsettings.h"
#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <sys/stat.h>

namespace kv {
namespace {

// Indexed by the codes kept in MachineLine: parity 0 to 4 picks a letter of this string, stopBits
// 0 to 2 and flow 0 to 3 pick an entry of the arrays below.
const char* const Parities = "NOEMS";
const char* const StopBits[] = {"1", "1.5", "2"};
const char* const Flows[] = {"none", "xonxoff", "rtscts", "dtrdsr"};

// Index 0 is section "Machine1": sections count from one.
std::string sectionOf(std::size_t index) { return "Machine" + std::to_string(index + 1); }

bool isMachineSection(const std::string& section)
{
    if (equalsIgnoringCase(section, machines::ListSection)) return true;
    // "Machine" alone is refused by the length test and "Machine2a" by the digit test; the letter
    // case of "Machine" does not matter.
    if (section.size() <= 7 || !equalsIgnoringCase(section.substr(0, 7), "Machine")) return false;
    return std::all_of(section.begin() + 7, section.end(), [](unsigned char c) { return std::isdigit(c); });
}

// An integer key within its range, else the default.
int boundedInteger(const TIniFile& ini, const std::string& section, const std::string& key, int fallback, int least, int most)
{
    const int value = ini.ReadInteger(section, key, fallback);
    // With least 5 and most 8, a stored 9 gives the fallback, not 8.
    return value >= least && value <= most ? value : fallback;
}

Machine readMachine(const TIniFile& ini, const std::string& section)
{
    const auto text = [&](const char* key, const std::string& fallback = std::string()) { return ini.ReadString(section, key, fallback); };
    // Starting from newMachine means a key missing from the section keeps the default passed as
    // fallback, as FtpUser does with m.user.
    Machine m = newMachine(text("Name"));
    m.note = utf8Prefix(text("Note"), machines::MaxNoteLength);
    m.ftpAddress = text("FtpAddress");
    m.user = text("FtpUser", m.user);
    m.password = text("FtpPassword");
    m.folder = text("FtpFolder", m.folder);
    m.adminUser = text("AdminUser", m.adminUser);
    m.adminPassword = text("AdminPassword");
    m.adminFolder = text("AdminFolder", m.adminFolder);
    m.commandPort = boundedInteger(ini, section, "CommandPort", defaults::RemoteCommandPort, 1, 65535);
    MachineLine& line = m.line;
    line.device = text("SerialDevice");
    line.rate = static_cast<std::uint32_t>(boundedInteger(ini, section, "BaudRate", 57600, 1, 100000000));
    line.dataBits = boundedInteger(ini, section, "DataBits", 8, 5, 8);
    line.parity = boundedInteger(ini, section, "ParityType", 0, 0, 4);
    line.stopBits = boundedInteger(ini, section, "StopBits", 0, 0, 2);
    line.flow = boundedInteger(ini, section, "FlowControl", 0, 0, 3);
    line.waitForMachine = ini.ReadBool(section, "WaitForMachine", false);
    line.dripFeed = ini.ReadBool(section, "DripFeed", false);
    line.leader = boundedInteger(ini, section, "Leader", 0, 0, 100000);
    line.trailer = boundedInteger(ini, section, "Trailer", 0, 0, 100000);
    line.endOfBlock = boundedInteger(ini, section, "EndOfBlock", 0, 0, 3);
    line.receiveIdleSeconds = boundedInteger(ini, section, "ReceiveIdle", 5, 1, 86400);
    line.keepLeader = ini.ReadBool(section, "KeepLeader", false);
    MachineDnc& dnc = m.dnc;
    dnc.served = ini.ReadBool(section, "DncServed", false);
    dnc.receiveDir = text("DncReceiveDir");
    // The count is capped at MaxProgramDirs and empty entries are skipped, so three counted
    // folders with one blank give two.
    const int dirs = boundedInteger(ini, section, "DncProgramDirs", 0, 0, static_cast<int>(machines::MaxProgramDirs));
    for (int i = 1; i <= dirs; ++i)
        if (std::string dir = text(("DncProgramDir" + std::to_string(i)).c_str()); !dir.empty()) dnc.programDirs.push_back(std::move(dir));
    dnc.requestNumber = boundedInteger(ini, section, "DncRequest", 9999, 1, 99999999);
    dnc.dripRequestNumber = boundedInteger(ini, section, "DncDripRequest", 9998, 1, 99999999);
    dnc.requestDelaySeconds = boundedInteger(ini, section, "DncRequestDelay", 5, 0, machines::MaxRequestDelaySeconds);
    dnc.namePattern = text("DncNamePattern", dnc.namePattern);
    // The fallback above covers only a missing key; a key written empty is also put back to the
    // default pattern.
    if (dnc.namePattern.empty()) dnc.namePattern = MachineDnc().namePattern;
    MachineProgram& program = m.program;
    // The whole text must be a number: "0.01mm" leaves `end` on "m" and gives the fallback, as do
    // an empty text and a value outside the range, NaN included since it fails both comparisons.
    const auto real = [&](const char* key, double fallback, double least, double most) {
        const std::string text = ini.ReadString(section, key, "");
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        return !text.empty() && end && *end == '\0' && value >= least && value <= most ? value : fallback;
    };
    program.lathe = ini.ReadBool(section, "ProgramLathe", false);
    program.leastIncrement = real("ProgramLeastIncrement", program.leastIncrement, 1e-6, 1);
    program.rapidMmPerMin = real("ProgramRapid", program.rapidMmPerMin, 1, 1e6);
    program.toolChangeSeconds = real("ProgramToolChange", program.toolChangeSeconds, 0, 3600);
    static const char* const travelKeys[3][2] = {{"TravelXMin", "TravelXMax"}, {"TravelYMin", "TravelYMax"}, {"TravelZMin", "TravelZMax"}};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        // NaN as fallback marks an end that is missing or bad; travel is set only when both ends
        // are good and low is below high, otherwise the axis stays unset.
        const double low = real(travelKeys[axis][0], NAN, -machines::MaxTravelMm, machines::MaxTravelMm),
                     high = real(travelKeys[axis][1], NAN, -machines::MaxTravelMm, machines::MaxTravelMm);
        if (!std::isnan(low) && !std::isnan(high) && low < high) program.travel[axis] = std::pair{low, high};
    }
    return m;
}

std::vector<IniValue> machineValues(const Machine& m, const std::string& section)
{
    // Generic so it takes the int fields and the size_t count of folders alike.
    const auto number = [](auto value) { return std::to_string(value); };
    const auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
    const MachineLine& line = m.line;
    std::vector<IniValue> values = {
        {section, "Name", m.name},
        {section, "Note", m.note},
        {section, "FtpAddress", m.ftpAddress},
        {section, "FtpUser", m.user},
        {section, "FtpPassword", m.password},
        {section, "FtpFolder", m.folder},
        {section, "AdminUser", m.adminUser},
        {section, "AdminPassword", m.adminPassword},
        {section, "AdminFolder", m.adminFolder},
        {section, "CommandPort", number(m.commandPort)},
        {section, "SerialDevice", line.device},
        {section, "BaudRate", number(line.rate)},
        {section, "DataBits", number(line.dataBits)},
        {section, "ParityType", number(line.parity)},
        {section, "StopBits", number(line.stopBits)},
        {section, "FlowControl", number(line.flow)},
        {section, "WaitForMachine", flag(line.waitForMachine)},
        {section, "DripFeed", flag(line.dripFeed)},
        {section, "Leader", number(line.leader)},
        {section, "Trailer", number(line.trailer)},
        {section, "EndOfBlock", number(line.endOfBlock)},
        {section, "ReceiveIdle", number(line.receiveIdleSeconds)},
        {section, "KeepLeader", flag(line.keepLeader)},
    };
    const MachineDnc& dnc = m.dnc;
    // DncProgramDirs carries the count readMachine uses to know how many DncProgramDirN keys to
    // read.
    values.insert(values.end(), {
        {section, "DncServed", flag(dnc.served)},
        {section, "DncReceiveDir", dnc.receiveDir},
        {section, "DncProgramDirs", number(dnc.programDirs.size())},
        {section, "DncRequest", number(dnc.requestNumber)},
        {section, "DncDripRequest", number(dnc.dripRequestNumber)},
        {section, "DncRequestDelay", number(dnc.requestDelaySeconds)},
        {section, "DncNamePattern", dnc.namePattern},
    });
    for (std::size_t i = 0; i < dnc.programDirs.size(); ++i)
        values.push_back({section, "DncProgramDir" + number(i + 1), dnc.programDirs[i]});
    const MachineProgram& program = m.program;
    // Up to ten significant digits, the shortest form when fewer do: 0.001 is written "0.001" and
    // 10000 "10000".
    const auto real = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.10g", value);
        return std::string(text);
    };
    values.insert(values.end(), {
        {section, "ProgramLathe", flag(program.lathe)},
        {section, "ProgramLeastIncrement", real(program.leastIncrement)},
        {section, "ProgramRapid", real(program.rapidMmPerMin)},
        {section, "ProgramToolChange", real(program.toolChangeSeconds)},
    });
    static const char* const travelKeys[3][2] = {{"TravelXMin", "TravelXMax"}, {"TravelYMin", "TravelYMax"}, {"TravelZMin", "TravelZMax"}};
    // An unset axis writes no keys, and readMachine reads their absence back as unset.
    for (std::size_t axis = 0; axis < 3; ++axis)
        if (program.travel[axis]) {
            values.push_back({section, travelKeys[axis][0], real(program.travel[axis]->first)});
            values.push_back({section, travelKeys[axis][1], real(program.travel[axis]->second)});
        }
    return values;
}

// The whole list as the file's values: count, chosen machine, sections.
std::vector<IniValue> listValues(const std::vector<Machine>& list, const std::string& chosen)
{
    // No machines leave no trace in the file.
    if (list.empty()) return {};
    // Count is the list's size, so the sections written below are Machine1 to MachineN with no
    // gaps.
    std::vector<IniValue> values = {{machines::ListSection, "Count", std::to_string(list.size())}};
    // Current is written only when it names a machine of the list, in any letter case; otherwise
    // no Current key is among the values.
    if (!chosen.empty() && findMachine(list, chosen)) values.push_back({machines::ListSection, "Current", chosen});
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::vector<IniValue> machine = machineValues(list[i], sectionOf(i));
        values.insert(values.end(), machine.begin(), machine.end());
    }
    return values;
}

}  // namespace

Machine newMachine(const std::string& name)
{
    Machine m;
    m.name = name;
    m.user = defaults::FtpUser;
    m.folder = defaults::FtpRemoteDir;
    m.adminUser = defaults::AdminUser;
    m.adminFolder = defaults::AdminRemoteDir;
    m.commandPort = defaults::RemoteCommandPort;
    return m;
}

std::vector<Machine> readMachines(const TIniFile& file)
{
    // One read of the file for the whole list.
    TIniFile ini = file;
    ini.HoldReads();
    std::vector<Machine> list;
    // Count is clamped to 0 to MaxCount, so a negative count reads no machines and a count of 900
    // reads at most 500 sections.
    const int count = std::clamp(ini.ReadInteger(machines::ListSection, "Count", 0), 0, machines::MaxCount);
    for (int i = 0; i < count; ++i) {
        Machine m = readMachine(ini, sectionOf(static_cast<std::size_t>(i)));
        // Each name is checked against the machines kept so far: a section missing its Name gives
        // an empty name and is left out, and of "Lathe" and "lathe" the first wins.
        if (machineNameProblem(m.name, list).empty()) list.push_back(std::move(m));
    }
    return list;
}

bool writeMachines(TIniFile& ini, const std::vector<Machine>& list)
{
    // The chosen name is read before the sections are replaced, and listValues writes it back only
    // if a machine of that name remains.
    return ini.ReplaceSections(isMachineSection, listValues(list, chosenMachineName(ini)));
}

std::string chosenMachineName(const TIniFile& ini) { return ini.ReadString(machines::ListSection, "Current", ""); }

bool writeChosenMachine(TIniFile& ini, const std::string& name) { return ini.WriteString(machines::ListSection, "Current", name); }

std::string machineNameProblem(const std::string& name, const std::vector<Machine>& list, int renamed)
{
    // The checks run in this order and the first failure is the answer: blank, padded, control
    // characters, too long, not writable in code page 1251, taken. `renamed` skips the machine's
    // own entry, so renaming "Lathe" to "lathe" passes.
    if (trimBlanks(name).empty()) return "имя станка не задано";
    if (trimBlanks(name) != name) return "имя станка начинается или кончается пробелом";
    if (!isValidUtf8(name) || visibleText(name) != name) return "в имени станка есть управляющие символы";
    if (utf8Length(name) > machines::MaxNameLength)
        return "имя станка длиннее " + std::to_string(machines::MaxNameLength) + " знаков";
    if (!utf8ToCp1251(name)) return "имя станка «" + name + "» нельзя записать в кодировке 1251 файла настроек";
    for (std::size_t i = 0; i < list.size(); ++i)
        if (static_cast<int>(i) != renamed && sameMachineName(list[i].name, name)) return "Станок «" + name + "» уже есть";
    return {};
}

std::string freeMachineName(const std::string& name, const std::vector<Machine>& list)
{
    if (!findMachine(list, name)) return name;
    // Each n gives a new name and the list is finite, so the loop ends. For "Mill" with "Mill" and
    // "Mill (2)" taken, it returns "Mill (3)".
    for (int n = 2;; ++n) {
        const std::string suffix = " (" + std::to_string(n) + ")";
        // The name is cut to MaxNameLength less the suffix's length, 60 characters for " (2)", and
        // blanks left at the cut are trimmed before the suffix goes on.
        const std::string candidate = trimBlanks(utf8Prefix(name, machines::MaxNameLength - suffix.size())) + suffix;
        if (!findMachine(list, candidate)) return candidate;
    }
}

std::string machineFieldsProblem(const Machine& m)
{
    // These texts may hold any character but a line break; the DNC texts below refuse every
    // control character.
    const std::pair<const char*, const std::string*> fields[] = {
        {"адрес FTP", &m.ftpAddress},   {"пользователь", &m.user},        {"пароль", &m.password},
        {"папка", &m.folder},           {"администратор", &m.adminUser}, {"пароль администратора", &m.adminPassword},
        {"папка администратора", &m.adminFolder}, {"порт", &m.line.device}};
    for (const auto& [what, value] : fields) {
        if (value->size() > machines::MaxFieldBytes)
            return std::string(what) + " станка «" + m.name + "» длиннее " + std::to_string(machines::MaxFieldBytes) + " байт";
        if (value->find_first_of("\r\n") != std::string::npos) return std::string(what) + " станка «" + m.name + "» в несколько строк";
    }
    std::vector<std::pair<std::string, const std::string*>> dncFields = {{"папка принятых программ", &m.dnc.receiveDir},
                                                                         {"шаблон имени", &m.dnc.namePattern}};
    // The pointers point into `m`, which outlives the loop below.
    for (const std::string& dir : m.dnc.programDirs) dncFields.push_back({"папка программ", &dir});
    for (const auto& [what, value] : dncFields) {
        if (value->size() > machines::MaxFieldBytes)
            return what + " станка «" + m.name + "» длиннее " + std::to_string(machines::MaxFieldBytes) + " байт";
        if (visibleText(*value) != *value) return what + " станка «" + m.name + "»: управляющие символы";
    }
    if (m.dnc.programDirs.size() > machines::MaxProgramDirs)
        return "папок программ станка «" + m.name + "» больше " + std::to_string(machines::MaxProgramDirs);
    if (m.dnc.namePattern.find('/') != std::string::npos || m.dnc.namePattern.empty())
        return "шаблон имени станка «" + m.name + "» должен давать имя файла, без «/»";
    // The two request numbers must differ, and a served machine needs both a serial port and a
    // receive folder.
    if (m.dnc.requestNumber == m.dnc.dripRequestNumber)
        return "номера запроса и запроса подачи станка «" + m.name + "» совпадают";
    if (m.dnc.served && (!m.hasSerial() || m.dnc.receiveDir.empty()))
        return "станку «" + m.name + "» для DNC нужны порт и папка принятых программ";
    if (utf8Length(m.note) > machines::MaxNoteLength)
        return "заметка станка «" + m.name + "» длиннее " + std::to_string(machines::MaxNoteLength) + " знаков";
    return {};
}

bool sameMachineName(const std::string& a, const std::string& b) { return foldCase(a) == foldCase(b); }

const Machine* findMachine(const std::vector<Machine>& list, const std::string& name)
{
    for (const Machine& m : list)
        if (sameMachineName(m.name, name)) return &m;
    return nullptr;
}

std::string lineFormat(const MachineLine& line)
{
    // Out-of-range codes are clamped to the tables' ends; dataBits 7, parity 2, stopBits 2 give
    // "7E2".
    return std::to_string(line.dataBits) + Parities[std::clamp(line.parity, 0, 4)] + StopBits[std::clamp(line.stopBits, 0, 2)];
}

std::string machineLineText(const MachineLine& line)
{
    if (line.device.empty()) return {};
    return line.device + " " + std::to_string(line.rate) + " " + lineFormat(line) + " " + flowName(line.flow);
}

bool parseLineFormat(const std::string& text, MachineLine& line)
{
    if (text.size() < 3 || text[0] < '5' || text[0] > '8') return false;
    // The letter is upper-cased, so "8n1" is taken. strchr also matches the string's terminating
    // NUL, which `!*parity` turns away.
    const char* parity = std::strchr(Parities, std::toupper(static_cast<unsigned char>(text[1])));
    if (!parity || !*parity) return false;
    // What follows must be exactly "1", "1.5" or "2", so "8N1.0" fails; `line` changes only when
    // all three parts pass.
    const std::string stop = text.substr(2);
    for (int i = 0; i < 3; ++i) {
        if (stop == StopBits[i]) {
            line.dataBits = text[0] - '0';
            line.parity = static_cast<int>(parity - Parities);
            line.stopBits = i;
            return true;
        }
    }
    return false;
}

int flowIndexNamed(const std::string& name)
{
    for (int i = 0; i < 4; ++i)
        if (name == Flows[i]) return i;
    return -1;
}

const char* flowName(int index) { return Flows[std::clamp(index, 0, 3)]; }

std::string machineInJournal(const std::string& machineName, const std::string& where)
{
    return machineName.empty() ? where : machineName + " (" + where + ")";
}

MachineImport readMachineFile(const std::string& path, const std::vector<Machine>& inUse)
{
    MachineImport result;
    struct stat info {};
    // Only a regular file is read, following links; a missing file and a folder get the same
    // refusal.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        result.refusal = "файл " + path + " не прочитан";
        return result;
    }
    TIniFile file(path);
    file.HoldReads();
    if (file.OversizedBytes()) {
        result.refusal = "файл " + path + " больше 1 МиБ: это не список станков";
        return result;
    }
    // Unlike readMachines, which clamps, an import needs Count present, numeric and within 0 to
    // MaxCount, else the file is not taken as a list.
    const auto count = parseInteger(file.ReadString(machines::ListSection, "Count", ""));
    if (!count || *count < 0 || *count > machines::MaxCount) {
        result.refusal = "в файле " + path + " нет списка станков (раздел [Machines] с числом станков до " +
                         std::to_string(machines::MaxCount) + ")";
        return result;
    }
    for (const Machine& m : readMachines(file)) {
        (findMachine(inUse, m.name) ? result.clashing : result.fresh).push_back(m.name);
        result.machines.push_back(m);
    }
    return result;
}

bool writeMachineFile(const std::string& path, const std::vector<Machine>& list, std::string& error)
{
    TIniFile file(path);
    // A file that is not a machine list is never written over.
    struct stat info {};
    // Refused only when the file exists, is not empty and has no [Machines] Count; a missing file,
    // an empty one and an earlier export are all written.
    if (::stat(path.c_str(), &info) == 0 && file.ReadString(machines::ListSection, "Count", "").empty() && info.st_size > 0) {
        error = "файл " + path + " уже есть и это не список станков: он не изменён";
        return false;
    }
    std::vector<IniValue> values = listValues(list, std::string());
    // An empty list still writes Count 0, which readMachineFile needs to take the file as a list.
    if (values.empty()) values.push_back({machines::ListSection, "Count", "0"});
    if (file.ReplaceSections(isMachineSection, values)) return true;
    error = file.WriteError() + ": " + file.WriteErrorReason();
    return false;
}

MachineMerge mergeMachines(std::vector<Machine> inUse, const std::vector<Machine>& imported, ClashChoice choice)
{
    MachineMerge merge;
    for (Machine m : imported) {
        // The search runs over the growing list, so a second imported machine of the same name
        // clashes with the first one merged. Under Skip neither branch below runs and the machine
        // is left out.
        const auto same = std::find_if(inUse.begin(), inUse.end(), [&](const Machine& held) { return sameMachineName(held.name, m.name); });
        if (same == inUse.end()) {
            inUse.push_back(std::move(m));
        } else if (choice == ClashChoice::Replace) {
            *same = std::move(m);
        } else if (choice == ClashChoice::KeepBoth) {
            // The free name is sought among the list as merged so far: "Mill" clashing with "Mill"
            // arrives as "Mill (2)" and is recorded as "Mill → Mill (2)".
            const std::string given = freeMachineName(m.name, inUse);
            merge.renamed.push_back(m.name + " → " + given);
            m.name = given;
            inUse.push_back(std::move(m));
        }
    }
    // The bound is checked after the whole merge, so nothing is half added: the refusal comes with
    // no machines and no renamed entries.
    if (inUse.size() > static_cast<std::size_t>(machines::MaxCount)) {
        merge.refusal = "станков стало бы " + std::to_string(inUse.size()) + ", а в списке их может быть не больше " +
                        std::to_string(machines::MaxCount) + ": ничего не добавлено";
        merge.renamed.clear();
        return merge;
    }
    merge.machines = std::move(inUse);
    return merge;
}

bool parseTravel(std::string_view text, std::optional<std::pair<double, double>>& travel)
{
    // Blank input clears the travel; otherwise a comma is read as a decimal point, so " -12,5 :
    // 300 " gives -12.5 to 300.
    std::string written = trimBlanks(text);
    if (written.empty()) {
        travel.reset();
        return true;
    }
    std::replace(written.begin(), written.end(), ',', '.');
    const std::size_t colon = written.find(':');
    if (colon == std::string::npos) return false;
    const auto number = [](const std::string& part, double& value) {
        char* end = nullptr;
        value = std::strtod(part.c_str(), &end);
        return !part.empty() && end && *end == '\0' && std::abs(value) <= machines::MaxTravelMm;
    };
    double low = 0, high = 0;
    // Each side must parse in full as a number within MaxTravelMm and low must be below high;
    // "300:0" fails and `travel` is not touched.
    if (!number(trimBlanks(written.substr(0, colon)), low) || !number(trimBlanks(written.substr(colon + 1)), high) || !(low < high))
        return false;
    travel = std::pair{low, high};
    return true;
}

}  // namespace kv
