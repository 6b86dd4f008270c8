// kvtool machines: the machine list of the loader's settings file; and the
// machine that --machine names, for the other verbs.
#include "tools/kvtool_machines.h"

#include "shop/shopconnection.h"
#include "shop/shopmachines.h"
#include "shop/shopserver.h"

#include "core/settings.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include <cstdio>

namespace {

// The settings file the machine list lives in; empty (and said) when none
// may be used.
std::string machineFile()
{
    // Empty when settingsFilePath finds no usable file: a named file was refused, or kvtool's own
    // path could not be read to find the loader beside it. The message says so once here, so
    // callers only need to check for an empty result.
    const std::string path = settingsFilePath();
    if (path.empty()) sayLine("kvtool machines: файл настроек загрузчика недоступен; укажите его: --settings FILE");
    return path;
}

// Builds the tail of a not-found message, so the user sees which names would have matched.
// Machines "A" and "B" give the known-names label followed by "A, B"; an empty list gives a
// sentence saying the settings file has no machines.
std::string knownNames(const std::vector<kv::Machine>& list)
{
    if (list.empty()) return "в файле настроек нет станков";
    std::string names = "известны: ";
    for (std::size_t i = 0; i < list.size(); ++i) names += (i ? ", " : "") + list[i].name;
    return names;
}

// Writes the whole list back in one writeMachines call. On failure it says the INI file's write
// error and its reason and returns false, which every caller turns into exit status 1.
bool save(kv::TIniFile& ini, const std::vector<kv::Machine>& list)
{
    if (kv::writeMachines(ini, list)) return true;
    sayLine("kvtool machines: " + ini.WriteError() + ": " + ini.WriteErrorReason());
    return false;
}

// Joins the names with commas, or gives the word for none when the vector is empty, so import's
// two report lines are never blank.
std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "нет" : text;
}

// The list is taken by value because it is moved into mergeMachines. readMachineFile sorts the
// file's machines against it into fresh and clashing names. Both groups are reported before
// anything is decided, and the file is written only after the merge succeeds.
int importMachines(kv::TIniFile& ini, std::vector<kv::Machine> list, const MachinesArguments& arguments)
{
    const kv::MachineImport plan = kv::readMachineFile(arguments.file, list);
    if (!plan.refusal.empty()) {
        sayLine("kvtool machines import: " + plan.refusal);
        return 1;
    }
    sayLine("новые: " + joined(plan.fresh));
    sayLine("уже есть: " + joined(plan.clashing));
    // A clash with no --replace, --keep-both or --skip stops the import before anything is
    // written. The two lines above have already named the clashing machines, so the user can
    // choose and run it again.
    if (!plan.clashing.empty() && !arguments.clash) {
        sayLine("kvtool machines import: ничего не добавлено; выберите --replace, --keep-both или --skip");
        return 1;
    }
    // value_or(Skip) only comes into play when no name clashes, because a clash without a choice
    // has already returned. In that case the default has nothing to decide.
    const kv::MachineMerge merged = kv::mergeMachines(std::move(list), plan.machines, arguments.clash.value_or(kv::ClashChoice::Skip));
    if (!merged.refusal.empty()) {
        sayLine("kvtool machines import: " + merged.refusal);
        return 1;
    }
    // These are the machines that came in under a new name, for example under --keep-both, so the
    // user learns each new name.
    for (const std::string& renamed : merged.renamed) sayLine("под другим именем: " + renamed);
    return save(ini, merged.machines) ? 0 : 1;
}

}  // namespace

namespace {

// Each machine becomes one tab-separated line. Every field goes through shownField, so a control
// character inside a name or address is shown visibly and cannot break the three-column layout.
void printMachines(const std::vector<kv::Machine>& list)
{
    for (const kv::Machine& m : list) {
        const std::string line =
            shownField(m.name) + "\t" + shownField(m.ftpAddress) + "\t" + shownField(kv::machineLineText(m.line)) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
}

// The server's list, kept as this PC's copy; the copy when the server is away.
int listShopMachines(const kv::TIniFile& ini)
{
    // Exit status: 2 when no shop server is set, 1 when the local copy had to be shown instead, 0
    // when the server's list was read.
    const kv::ShopConnection connection = kv::ShopConnection::read(ini);
    if (connection.empty()) {
        sayLine("kvtool machines --shop: сервер цеха не задан (kvtool shop connect CONNINFO)");
        return 2;
    }
    kv::ShopServer server(connection);
    std::optional<std::vector<kv::Machine>> list;
    std::string note;
    // list stays empty when the connection does not open or machines() yields nothing. note can
    // carry a message even when the list arrived, so it is said on either path.
    if (server.open()) list = server.machines(&note);
    if (!note.empty()) sayLine("kvtool machines --shop: " + note);
    if (!list) {
        sayLine("kvtool machines --shop: " + server.error() + "; показан список, прочитанный с сервера раньше");
        // The copy last saved on this PC is shown, but the status is still 1, so a script can tell
        // that the list may be old.
        printMachines(kv::readShopMachinesCopy());
        return 1;
    }
    // The local copy is refreshed only from a list the server actually sent. Failing to write it
    // is reported, but it does not change the exit status.
    if (!kv::writeShopMachinesCopy(*list)) sayLine("kvtool machines --shop: копия списка цеха на этом ПК не записана");
    printMachines(*list);
    return 0;
}

}  // namespace

int kvtoolMachines(const MachinesArguments& arguments)
{
    const std::string path = machineFile();
    if (path.empty()) return 1;
    kv::TIniFile ini(path);
    std::vector<kv::Machine> list = kv::readMachines(ini);
    const std::string& action = arguments.action;
    // --shop is checked before the action and returns at once, so it wins over any subcommand
    // given with it and ignores the local list just read.
    if (arguments.shop) return listShopMachines(ini);
    if (action.empty()) {
        printMachines(list);
        return 0;
    }
    if (action == "export") {
        std::string error;
        if (kv::writeMachineFile(arguments.file, list, error)) return 0;
        sayLine("kvtool machines export: " + error);
        return 1;
    }
    if (action == "import") return importMachines(ini, std::move(list), arguments);

    // The machine is looked up once for add, edit and remove, with sameMachineName rather than
    // plain ==. add uses the result only through machineNameProblem.
    const auto held = std::find_if(list.begin(), list.end(), [&](const kv::Machine& m) { return kv::sameMachineName(m.name, arguments.name); });
    // add refuses a bad name first, then a full list. It then builds the machine from newMachine's
    // defaults, applies the options, and checks the fields. The machine is appended and saved only
    // after all three checks pass, so any refusal leaves the file untouched.
    if (action == "add") {
        if (const std::string problem = kv::machineNameProblem(arguments.name, list); !problem.empty()) {
            sayLine("kvtool machines add: " + problem);
            return 1;
        }
        // Once the list already holds MaxCount machines, add is refused before a new machine is
        // even built.
        if (list.size() >= static_cast<std::size_t>(kv::machines::MaxCount)) {
            sayLine("kvtool machines add: станков уже " + std::to_string(kv::machines::MaxCount) + ", больше не помещается");
            return 1;
        }
        kv::Machine added = kv::newMachine(arguments.name);
        // Edits run in the order the options were given, so a field named twice keeps the later
        // value.
        for (const auto& edit : arguments.edits) edit(added);
        if (const std::string problem = kv::machineFieldsProblem(added); !problem.empty()) {
            sayLine("kvtool machines add: " + problem);
            return 1;
        }
        list.push_back(std::move(added));
        return save(ini, list) ? 0 : 1;
    }
    // Every action that reaches this point (edit and remove) needs an existing machine. An unknown
    // name is refused together with the list of known names.
    if (held == list.end()) {
        sayLine("kvtool machines " + action + ": станок «" + arguments.name + "» не найден; " + knownNames(list));
        return 1;
    }
    if (action == "remove") {
        // held is still valid here: nothing has changed the vector since find_if.
        list.erase(held);
    } else {
        // The options change the machine in place, inside the in-memory list. A field problem
        // returns before save, so the settings file keeps its old contents.
        for (const auto& edit : arguments.edits) edit(*held);
        if (const std::string problem = kv::machineFieldsProblem(*held); !problem.empty()) {
            sayLine("kvtool machines edit: " + problem);
            return 1;
        }
    }
    return save(ini, list) ? 0 : 1;
}

// Looks a name up across the local list and, when a shop server is configured, the shop machines
// as last read from it. When no settings file can be used, the list is empty and the message says
// there are no machines.
std::optional<kv::Machine> machineNamed(const std::string& name)
{
    const std::string path = settingsFilePath();
    std::vector<kv::Machine> list = path.empty() ? std::vector<kv::Machine>() : kv::readMachines(kv::TIniFile(path));
    // With a shop's server, its machines as last read are known too.
    if (!path.empty() && !kv::ShopConnection::read(kv::TIniFile(path)).empty())
        list = kv::withShopMachines(list, kv::readShopMachinesCopy());
    // findMachine gives a pointer into the local vector, so the match is copied out before the
    // vector goes away.
    if (const kv::Machine* found = kv::findMachine(list, name)) return *found;
    sayLine("kvtool: станок «" + name + "» не найден; " + knownNames(list));
    return std::nullopt;
}

namespace {

// An option's callback that edits one part of the machine (`part` picks it)
// with what `set` makes of the option's value.
template <typename Part>
auto partEdit(MachinesArguments& arguments, Part part)
{
    // This is curried in two steps. partEdit(arguments, part) takes a `set` function and returns
    // the option's callback. The callback copies the option's value and queues an edit that runs
    // set(part(m), value) later in kvtoolMachines. For example, --request 42 queues a closure that
    // sets m.dnc.requestNumber to 42.
    return [&arguments, part](auto set) {
        return [&arguments, part, set](const auto& value) {
            arguments.edits.push_back([part, set, value](kv::Machine& m) { set(part(m), value); });
        };
    };
}

// The DNC server's settings of a machine.
void addDncFields(CLI::App* action, MachinesArguments& arguments)
{
    // The explicit reference return type is what makes the edits land. A lambda without it would
    // return the MachineDnc by value, and every set would change a temporary copy.
    const auto edit = partEdit(arguments, [](kv::Machine& m) -> kv::MachineDnc& { return m.dnc; });
    using Dnc = kv::MachineDnc;
    // The check allows only on and off, so "off" reliably sets served to false.
    action->add_option_function<std::string>("--dnc", edit([](Dnc& d, const std::string& v) { d.served = v == "on"; }),
                                             "served by the DNC server (kvdnc): on or off")
        ->check(CLI::IsMember({"on", "off"}));
    action->add_option_function<std::string>("--receive-dir", edit([](Dnc& d, const std::string& v) { d.receiveDir = v; }),
                                             "DNC: the folder the programs the machine punches are kept in");
    // The values collected for this option replace the whole folder list; they are not added to
    // the folders already stored.
    action->add_option_function<std::vector<std::string>>(
        "--program-dir", edit([](Dnc& d, const std::vector<std::string>& v) { d.programDirs = v; }),
        "DNC: a folder requested programs are looked up in (repeat it for more, in order; they replace the list)");
    // Both request numbers are limited to 1 through 99999999; 0 is refused.
    action->add_option_function<int>("--request", edit([](Dnc& d, int v) { d.requestNumber = v; }),
                                     "DNC: the request program's number (9999)")
        ->check(CLI::Range(1, 99999999));
    action->add_option_function<int>("--drip-request", edit([](Dnc& d, int v) { d.dripRequestNumber = v; }),
                                     "DNC: the drip-feed request program's number (9998)")
        ->check(CLI::Range(1, 99999999));
    // The upper limit comes from kv::machines, so the option can never store a delay larger than
    // the settings allow.
    action->add_option_function<int>("--request-delay", edit([](Dnc& d, int v) { d.requestDelaySeconds = v; }),
                                     "DNC: seconds between a request and the send (5)")
        ->check(CLI::Range(0, kv::machines::MaxRequestDelaySeconds));
    action->add_option_function<std::string>("--name-pattern", edit([](Dnc& d, const std::string& v) { d.namePattern = v; }),
                                             "DNC: a received program's name, {number} its program number (O{number}.nc)");
}

// How the machine reads and runs programs (kvtool info, plot, a restart).
void addProgramFields(CLI::App* action, MachinesArguments& arguments)
{
    // This uses the same reference return type as the DNC fields. Without it, program settings
    // would be written into a copy and lost.
    const auto edit = partEdit(arguments, [](kv::Machine& m) -> kv::MachineProgram& { return m.program; });
    using Program = kv::MachineProgram;
    action->add_option_function<std::string>("--lathe", edit([](Program& p, const std::string& v) { p.lathe = v == "on"; }),
                                             "programs: a lathe (X a diameter, the XZ plane): on or off")
        ->check(CLI::IsMember({"on", "off"}));
    // Per its help text, with 0.001 a coordinate written without a decimal point, such as 1500,
    // means 1.5 mm. The range 1e-6 to 1.0 keeps that scale positive and at most one millimetre.
    action->add_option_function<double>("--least-increment", edit([](Program& p, double v) { p.leastIncrement = v; }),
                                        "programs: millimetres a unit of a number without a decimal point (0.001)")
        ->check(CLI::Range(1e-6, 1.0));
    action->add_option_function<double>("--rapid", edit([](Program& p, double v) { p.rapidMmPerMin = v; }),
                                        "programs: the rapid rate, mm/min (10000)")
        ->check(CLI::Range(1.0, 1e6));
    // The tool-change time is limited to 0 through 3600 seconds, so at most an hour.
    action->add_option_function<double>("--tool-change", edit([](Program& p, double v) { p.toolChangeSeconds = v; }),
                                        "programs: seconds a tool change takes (5)")
        ->check(CLI::Range(0.0, 3600.0));
    // Index 0, 1 and 2 pick the X, Y and Z options and travel[0..2]. axis is captured by value, so
    // each option's closure keeps its own index.
    const char* const axes[] = {"--travel-x", "--travel-y", "--travel-z"};
    for (std::size_t axis = 0; axis < 3; ++axis)
        action->add_option_function<std::string>(
                  axes[axis],
                  edit([axis](Program& p, const std::string& v) { kv::parseTravel(v, p.travel[axis]); }),
                  "programs: the axis's travel MIN:MAX in mm (moves past it are warned of); an empty value: none")
            ->type_name("MIN:MAX")
            ->check(
                [](const std::string& v) {
                    // The check parses into a throwaway value so that bad text is refused while
                    // the command line is parsed, before any edit is queued. The queued edit
                    // parses the same text again into the machine's own travel.
                    std::optional<std::pair<double, double>> travel;
                    return kv::parseTravel(v, travel) ? std::string() : "MIN:MAX in mm, MIN below MAX, or empty for none";
                },
                "MIN:MAX");
}

}  // namespace

void addMachinesVerb(CLI::App& tool, MachinesArguments& arguments)
{
    CLI::App* verb = tool.add_subcommand("machines", "the machine list: NAME<TAB>FTP ADDRESS<TAB>SERIAL LINE, or an action on it");
    // This works like partEdit, but on the whole machine and always with a string. Any conversion,
    // such as stoi or stoul, happens only when the queued edit runs in kvtoolMachines.
    const auto field = [&arguments](CLI::App* action, const char* option, const char* description, auto set) {
        return action->add_option_function<std::string>(
            option, [&arguments, set](const std::string& value) { arguments.edits.push_back([set, value](kv::Machine& m) { set(m, value); }); },
            description);
    };
    const auto withFields = [&](CLI::App* action) {
        // Only add and edit take a NAME here; remove declares its own NAME below.
        action->add_option("NAME", arguments.name, "the machine's name")->required();
        field(action, "--ftp", "FTP address: host, host:port or [IPv6]:port", [](kv::Machine& m, const std::string& v) { m.ftpAddress = v; });
        field(action, "--user", "the operator's FTP user", [](kv::Machine& m, const std::string& v) { m.user = v; });
        field(action, "--password", "the operator's FTP password", [](kv::Machine& m, const std::string& v) { m.password = v; });
        field(action, "--folder", "the operator's start folder", [](kv::Machine& m, const std::string& v) { m.folder = v; });
        field(action, "--admin-user", "the administrator's FTP user", [](kv::Machine& m, const std::string& v) { m.adminUser = v; });
        field(action, "--admin-password", "the administrator's FTP password",
              [](kv::Machine& m, const std::string& v) { m.adminPassword = v; });
        field(action, "--admin-folder", "the administrator's start folder", [](kv::Machine& m, const std::string& v) { m.adminFolder = v; });
        // std::stoi runs when the edit is applied. By then the Range check has already refused
        // text that is not a number in 1 to 65535.
        field(action, "--command-port", "the command service's port (6100)", [](kv::Machine& m, const std::string& v) { m.commandPort = std::stoi(v); })
            ->check(CLI::Range(1, 65535));
        field(action, "--serial", "the serial port: COMn, a device name or a path", [](kv::Machine& m, const std::string& v) { m.line.device = v; });
        // The range tops out at 100000000, which fits in uint32_t, so the cast after stoul never
        // truncates an accepted rate.
        field(action, "--rate", "rate in bit/s", [](kv::Machine& m, const std::string& v) { m.line.rate = static_cast<std::uint32_t>(std::stoul(v)); })
            ->check(CLI::Range(1u, 100000000u));
        field(action, "--format", "data bits, parity and stop bits: 8N1, 7E2, …",
              [](kv::Machine& m, const std::string& v) { kv::parseLineFormat(v, m.line); })
            ->check(CLI::Validator(
                [](std::string& text) {
                    // Like the travel check, this validator parses into a throwaway line only to
                    // accept or refuse the text. The real parse into m.line happens when the edit
                    // runs.
                    kv::MachineLine line;
                    return kv::parseLineFormat(text, line) ? std::string() : "not a line format such as 8N1 or 7E2: " + text;
                },
                "", "FORMAT"));
        // IsMember guarantees that flowIndexNamed only ever receives one of the four listed names.
        field(action, "--flow", "flow control: none, xonxoff, rtscts or dtrdsr",
              [](kv::Machine& m, const std::string& v) { m.line.flow = kv::flowIndexNamed(v); })
            ->check(CLI::IsMember({"none", "xonxoff", "rtscts", "dtrdsr"}));
        field(action, "--note", "model, place", [](kv::Machine& m, const std::string& v) { m.note = v; });
        // add and edit both accept the DNC and program options, so edit can change any of them
        // later.
        addDncFields(action, arguments);
        addProgramFields(action, arguments);
    };
    // Each subcommand's callback records its name in arguments.action, which is the value
    // kvtoolMachines dispatches on.
    withFields(verb->add_subcommand("add", "add a machine")->callback([&arguments] { arguments.action = "add"; }));
    withFields(verb->add_subcommand("edit", "change the fields given")->callback([&arguments] { arguments.action = "edit"; }));
    // remove declares no field options, so its edits list stays empty.
    CLI::App* remove = verb->add_subcommand("remove", "remove a machine")->callback([&arguments] { arguments.action = "remove"; });
    remove->add_option("NAME", arguments.name, "the machine's name")->required();
    CLI::App* exported = verb->add_subcommand("export", "write the machine list to FILE")->callback([&arguments] { arguments.action = "export"; });
    exported->add_option("FILE", arguments.file, "the list's file")->required();
    CLI::App* imported = verb->add_subcommand("import", "add the machines of FILE; says which are new and which the list has")
                             ->callback([&arguments] { arguments.action = "import"; });
    imported->add_option("FILE", arguments.file, "a file machines export wrote")->required();
    // The three clash flags exclude one another in pairs, so at most one is set. With none of
    // them, clash stays empty and a clashing import is refused.
    auto* replace = imported->add_flag_callback("--replace", [&arguments] { arguments.clash = kv::ClashChoice::Replace; },
                                                "a machine of the same name is replaced");
    auto* both = imported->add_flag_callback("--keep-both", [&arguments] { arguments.clash = kv::ClashChoice::KeepBoth; },
                                             "it comes in under a new name");
    auto* skip = imported->add_flag_callback("--skip", [&arguments] { arguments.clash = kv::ClashChoice::Skip; }, "it stays out");
    replace->excludes(both)->excludes(skip);
    both->excludes(skip);
    // --shop belongs to the machines verb itself, not to any subcommand.
    verb->add_flag("--shop", arguments.shop,
                   "list the shop's machines from its server (or, when it is away, as last read from it)");
    // Zero subcommands means list the machines, and no more than one subcommand is accepted.
    verb->require_subcommand(0, 1);
}
