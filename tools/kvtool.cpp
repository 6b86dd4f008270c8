// kvtool: the loader's command-line companion. The command line is read by
// CLI11: each verb is a subcommand with its own --help, and a wrong option
// or value is named and ends the run with status 2.
#include "tools/kvtool.h"
#include "tools/kvtool_shop.h"
#include "tools/kvtool_dnc.h"
#include "tools/kvtool_info.h"
#include "tools/kvtool_machines.h"

#include "serial/endofblock.h"
#include "serial/portlist.h"
#include "serial/serialline.h"
#include "update/md5.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Set as the top-level app's footer in main, after every verb has been added; it describes the
// defaults that several verbs share rather than any single verb.
const char* const Footer =
    "ADDRESS is host, host:port or [IPv6]:port; the FTP user is \"tech\" with an empty\n"
    "password unless -u and -p say otherwise.\n"
    "ftp put and get, send, recv and cmd record their work in the transfer journal\n"
    "($XDG_DATA_HOME/kvloader/journal.sqlite3), kept within the size the window sets\n"
    "(Journal/LimitMB in the loader's settings file, or in FILE after --settings);\n"
    "--no-journal skips it.\n"
    "Each verb has its own help: kvtool VERB --help.";

// Takes one of an option's words in place of its value; any other word,
// the value itself included, is refused.
template <typename Value>
CLI::Validator words(std::map<std::string, Value> table)
{
    // Joins the table's words with "|" in the map's sorted key order, for the refusal text; for
    // example {"none",0},{"odd",1},{"even",2} gives "even|none|odd".
    std::string names;
    for (const auto& [word, value] : table) names += (names.empty() ? "" : "|") + word;
    // Used through transform, so the lambda may rewrite the text: the word becomes its value's
    // integer text, which CLI11 then converts into the option's int or enum field. For example "-p
    // even" leaves "2" to be parsed.
    return CLI::Validator(
        [table = std::move(table), names](std::string& text) -> std::string {
            // The lookup is exact and case-sensitive, so "Even" is refused, and so is a bare
            // number such as "2".
            const auto found = table.find(text);
            if (found == table.end()) return "not one of " + names + ": " + text;
            text = std::to_string(static_cast<int>(found->second));
            return {};
        },
        "", "words");
}

void addLineOptions(CLI::App& verb, LineArguments& line)
{
    // A rate of 0 or above 100000000 is refused at parse time; the rate's default comes from the
    // field's initializer, not from this call.
    verb.add_option("-b", line.rate, "rate in bit/s (57600)")->type_name("RATE")->check(CLI::Range(1u, 100000000u));
    verb.add_option("-d", line.dataBits, "data bits (8)")
        ->type_name("5|6|7|8")
        ->transform(words<int>({{"5", 5}, {"6", 6}, {"7", 7}, {"8", 8}}));
    verb.add_option("-p", line.parity, "parity (none)")
        ->type_name("none|odd|even|mark|space")
        ->transform(words<int>({{"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}}));
    // Stop bits are stored as codes, not counts: "1" becomes 0, "1.5" becomes 1 and "2" becomes 2,
    // so LineArguments' default stopBits of 0 means one stop bit.
    verb.add_option("-s", line.stopBits, "stop bits (1)")->type_name("1|1.5|2")->transform(words<int>({{"1", 0}, {"1.5", 1}, {"2", 2}}));
    verb.add_option("-f", line.flow, "flow control (none)")
        ->type_name("none|xonxoff|rtscts|dtrdsr")
        ->transform(words<int>({{"none", 0}, {"xonxoff", 1}, {"rtscts", 2}, {"dtrdsr", 3}}));
}

void addFtpVerb(CLI::App& tool, FtpArguments& ftp)
{
    // The ftp verb itself does nothing; require_subcommand(1) below forces exactly one action, and
    // that action's callback records which one it was.
    CLI::App* verb = tool.add_subcommand("ftp", "the controller's FTP server: list, load and save files");
    verb->add_option("ADDRESS", ftp.address, "the controller: host, host:port or [IPv6]:port (none after --machine)");
    verb->add_option("-u", ftp.user, "user (tech)")->type_name("USER");
    verb->add_option("-p", ftp.password, "password (empty)")->type_name("PASSWORD");
    verb->add_option("--verify", ftp.verify,
                     "how a load's copy is confirmed before it takes its name: hash (the server's SHA-256), read "
                     "(read back), size, none; best (the default): the server's digest, else read back up to 64 MiB, "
                     "else size")
        ->type_name("best|hash|read|size|none")
        ->check(CLI::IsMember({"best", "hash", "read", "size", "none"}));
    verb->require_subcommand(1);
    // Builds one action subcommand whose callback stores the given literal as ftp.action once that
    // action is parsed; for example "ftp put" leaves action "put".
    const auto action = [verb, &ftp](const char* name, const char* description) {
        CLI::App* sub = verb->add_subcommand(name, description);
        sub->callback([&ftp, name] { ftp.action = name; });
        return sub;
    };
    // Each action's arguments land in `args`, in the order they are defined.
    const auto argument = [&ftp](CLI::App* sub, const char* name, const char* description) {
        // An optional positional that is not given appends nothing, so args can be shorter than
        // the defined list: "ftp ls" leaves args empty, and "ftp put a.nc" leaves only {"a.nc"}.
        return sub->add_option_function<std::string>(name, [&ftp](const std::string& value) { ftp.args.push_back(value); },
                                                     description);
    };
    // A vector positional takes every remaining word, so it is defined last on its action; "ftp
    // mput /nc a.nc b.nc" gives args {"/nc","a.nc","b.nc"}.
    const auto arguments = [&ftp](CLI::App* sub, const char* name, const char* description) {
        return sub->add_option_function<std::vector<std::string>>(
            name, [&ftp](const std::vector<std::string>& values) { ftp.args.insert(ftp.args.end(), values.begin(), values.end()); },
            description);
    };
    CLI::App* ls = action("ls", "list a controller folder: dir<TAB><TAB>NAME or file<TAB>SIZE<TAB>NAME");
    argument(ls, "DIR", "the folder (the log-on's folder)");
    CLI::App* put = action("put", "load a file into the controller");
    argument(put, "LOCAL", "the file to load")->required();
    argument(put, "DIR", "the controller's folder (the log-on's folder)");
    CLI::App* get = action("get", "save a controller file on this computer");
    argument(get, "REMOTE", "the controller's file")->required();
    argument(get, "LOCAL", "where it is saved")->required();
    CLI::App* mput = action("mput",
                            "load many files in one session; each is journalled and said on its own line, a failed one "
                            "does not stop the rest (status 1 unless all were done)");
    argument(mput, "DIR", "the controller's folder")->required();
    arguments(mput, "FILE", "the files to load")->required();
    CLI::App* mget = action("mget", "save many files in one session, as mput loads them");
    argument(mget, "DIR", "the controller's folder")->required();
    argument(mget, "LOCALDIR", "the folder they are saved in")->required();
    arguments(mget, "NAME", "the files to save")->required();
    CLI::App* backup = action("backup",
                              "save a controller folder with every sub-folder into LOCALDIR (new or empty), with "
                              "LOCALDIR/manifest.sha256 as sha256sum -c checks it");
    argument(backup, "DIR", "the controller's folder")->required();
    argument(backup, "LOCALDIR", "the new folder of the backup")->required();
    CLI::App* compare = action("compare",
                               "compare a controller folder with a local one, with every sub-folder: one line a name, "
                               "same|differs|only-local|only-remote<TAB>PATH; status 0 when all are the same, 1 when any "
                               "differ, 2 on an error");
    argument(compare, "DIR", "the controller's folder")->required();
    argument(compare, "LOCALDIR", "the local folder (a backup, or the programs of this PC)")->required();
    CLI::App* sync = action("sync",
                            "load into DIR what differs from LOCALDIR or is only there, each file as put loads it; "
                            "one line a step, load|delete<TAB>PATH, status 0 when all were done, 1 when any failed, "
                            "2 when the folders could not be compared");
    // sync takes LOCALDIR first and DIR second, the reverse of backup and compare, so for sync
    // args[0] is the local folder.
    argument(sync, "LOCALDIR", "the local folder (a backup restores the controller)")->required();
    argument(sync, "DIR", "the controller's folder")->required();
    // These two flags exist only on sync and write straight into FtpArguments; the other actions
    // leave them false.
    sync->add_flag("--dry-run", ftp.dryRun, "say what would be done, change nothing");
    sync->add_flag("--delete", ftp.deleteOnlyRemote, "also remove on the controller the files LOCALDIR does not hold");
}

void addSerialVerbs(CLI::App& tool, SendArguments& send, RecvArguments& recv)
{
    CLI::App* sendVerb = tool.add_subcommand(
        "send", "send FILE over the serial line in 1024-byte chunks (57600 8N1 by default)");
    // One or two words are kept as given; splitting them into port and file waits until main knows
    // whether --machine supplies the port (see splitWords).
    sendVerb->add_option("PORT_FILE", send.words, "PORT FILE: COMn, a device name or a path, and the file to send (FILE alone after --machine)")
        ->required()
        ->expected(1, 2);
    addLineOptions(*sendVerb, send.line);
    sendVerb->add_flag("-u", send.updates, "convert FILE to an update package first and send it byte for byte");
    sendVerb->add_flag("--wait", send.options.waitForMachine, "start at the machine's XON, CTS or DSR");
    sendVerb->add_flag("--drip", send.options.dripFeed, "let the machine hold the line as long as it likes");
    // Leader and trailer counts are limited to 0..100000 NUL bytes; when the option is absent and
    // --machine is given, takeMachineSend fills them from the machine.
    sendVerb->add_option("--leader", send.options.leader, "NUL bytes before the file")->type_name("N")->check(CLI::Range(0, 100000));
    sendVerb->add_option("--trailer", send.options.trailer, "NUL bytes after the file")->type_name("N")->check(CLI::Range(0, 100000));
    // words<kv::EndOfBlock> turns the word into the enum's integer text, and CLI11 converts it
    // back into the SendOptions enum field.
    sendVerb->add_option("--eob", send.options.endOfBlock, "the end of each block on the way")
        ->type_name("asis|crlf|lf|cr")
        ->transform(words<kv::EndOfBlock>(
            {{"asis", kv::EndOfBlock::AsIs}, {"crlf", kv::EndOfBlock::CrLf}, {"lf", kv::EndOfBlock::Lf}, {"cr", kv::EndOfBlock::Cr}}));
    // A restart at a block: the state there as a header, then the rest of the program.
    using By = kv::program::RestartAt::By;
    // All three --from options write the same send.restart optional, each with its own By; the
    // excludes below keep more than one of them from being given.
    auto* fromSequence = sendVerb->add_option_function<std::string>(
        "--from", [&send](const std::string& value) { send.restart = kv::program::RestartAt{By::Sequence, value}; },
        "start at the block of this sequence number (N100), after a header with the state there");
    auto* fromLine = sendVerb->add_option_function<std::string>(
        "--from-line", [&send](const std::string& value) { send.restart = kv::program::RestartAt{By::Line, value}; },
        "start at the block on this line of FILE");
    auto* fromText = sendVerb->add_option_function<std::string>(
        "--from-text", [&send](const std::string& value) { send.restart = kv::program::RestartAt{By::Text, value}; },
        "start at the first block holding this text");
    // These three exclusions cover every pair of the three restart options.
    fromSequence->excludes(fromLine)->excludes(fromText);
    fromLine->excludes(fromText);
    // The safe height is limited to 0..10000 mm; SendArguments defaults it to 50.
    sendVerb->add_option("--safe-height", send.safeHeight, "a restart's approach height above the start point, mm (50)")
        ->check(CLI::Range(0.0, 10000.0));
    sendVerb->add_flag("--lathe", send.lathe, "a restart on a lathe: X a diameter, T0101 tools");

    CLI::App* recvVerb = tool.add_subcommand(
        "recv", "write what the controller sends into FILE; ends when the line is quiet after the first byte, "
                "or on Ctrl-C (FILE then stays as it was)");
    recvVerb->add_option("PORT_FILE", recv.words, "PORT FILE: COMn, a device name or a path, and the file written (FILE alone after --machine)")
        ->required()
        ->expected(1, 2);
    addLineOptions(*recvVerb, recv.line);
    // Seconds are converted to whole milliseconds by truncation: "2.5" gives idleMs 2500.
    recvVerb->add_option_function<double>(
                "--idle", [&recv](double seconds) { recv.options.idleMs = static_cast<int>(seconds * 1000); },
                "quiet seconds that end the reception (5)")
        ->type_name("SECONDS")
        ->check(CLI::Validator(
            [](std::string& text) {
                // strtod yields 0 for text that is not a number, and the > 0 test then refuses it;
                // the upper bound is one day.
                const double seconds = std::strtod(text.c_str(), nullptr);
                return seconds > 0 && seconds <= 86400 ? std::string() : "not a time from 0 to 86400 seconds: " + text;
            },
            "", "SECONDS"));
    recvVerb->add_flag("--keep-leader", recv.options.keepLeader, "keep the leading NUL bytes");
    // Besides the value, the callback sets limitGiven, which is what tells the receiver that the
    // command line overrides the window's limit.
    recvVerb->add_option_function<std::int64_t>(
                "--max-bytes",
                [&recv](std::int64_t most) {
                    recv.options.maxBytes = most;
                    recv.limitGiven = true;
                },
                "more ends the reception, FILE as it was (the window's limit, 64 MiB)")
        ->type_name("N")
        ->check(CLI::Range(std::int64_t{1}, std::numeric_limits<std::int64_t>::max()));
}

void addJournalVerb(CLI::App& tool, JournalArguments& journal)
{
    CLI::App* verb = tool.add_subcommand("journal",
                                         "print the transfer journal, newest first: time, channel, direction, machine, "
                                         "remote name, local path, bytes[/expected], result, SHA-256, message");
    // The date text is kept as given once isJournalDate accepts it; anything else stops the parse
    // with the message below.
    verb->add_option("--since", journal.filter.since, "entries from this day on")
        ->type_name("YYYY-MM-DD")
        ->check(CLI::Validator([](std::string& text) { return isJournalDate(text) ? std::string() : "not a date YYYY-MM-DD: " + text; },
                               "", "YYYY-MM-DD"));
    verb->add_option("--machine", journal.filter.machine, "entries whose machine holds TEXT")->type_name("TEXT");
    // --failed stores a result text in the filter instead of a bool, so only entries whose result
    // is "not done" are listed.
    verb->add_flag_callback("--failed", [&journal] { journal.filter.result = "not done"; }, "only what was not done");
    verb->add_flag("--csv", journal.csv, "CSV for a spreadsheet");
    // --pc needs --shop, --push excludes --shop, and --all needs --push; CLI11 reports any other
    // combination as a parse error.
    CLI::Option* shop = verb->add_flag("--shop", journal.shop, "the shop's journal on its server, the PC's name first");
    verb->add_option("--pc", journal.pc, "with --shop: the entries of the PC of this name")->type_name("NAME")->needs(shop);
    CLI::Option* push =
        verb->add_flag("--push", journal.push, "send what waits to the shop's server; prints how many went")->excludes(shop);
    verb->add_flag("--all", journal.pushAll, "with --push: every entry of this PC's journal, those written before a server was set too")
        ->needs(push);
}

// A first word that names no verb is said as such, not as a missing verb.
bool namesAVerb(const CLI::App& tool, int argc, char* argv[])
{
    // Scans the words after the program name before parsing. The values of --settings and
    // --machine, the only top-level options here that take a value, are skipped, and so is every
    // option word; the first remaining word must name a verb. For example "kvtool --machine sned x
    // y" skips "sned" as the machine and checks "x". When no such word exists, the result is true
    // and CLI11 reports what is wrong.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--settings" || word == "--machine") {
            ++i;
            continue;
        }
        if (word.empty() || word[0] == '-') continue;
        // get_subcommands with an empty filter lists every registered verb, the ones added by the
        // other files included.
        for (const CLI::App* verb : tool.get_subcommands({}))
            if (verb->get_name() == word) return true;
        std::fprintf(stderr, "kvtool: unknown verb: %s\nRun kvtool --help for the verbs.\n", word.c_str());
        return false;
    }
    return true;
}

// The words before the last are the channel's end (an address, a port);
// with a machine and one word, the machine's. False (said) when neither.
bool splitWords(const std::vector<std::string>& words, const char* verb, const char* what, const std::string& machineValue,
                std::string& first, std::string& last)
{
    // words is never empty, because the option is required and expects one or two words; its last
    // word is always the file or command.
    last = words.back();
    if (words.size() == 2) {
        first = words.front();
        return true;
    }
    // With one word, the machine's value supplies the first part: "cmd reset" with --machine M
    // gives host = M's FTP address and command "reset".
    if (!machineValue.empty()) {
        first = machineValue;
        return true;
    }
    // Reached when only one word was given and the machine value is empty, which also covers the
    // case where no --machine was given.
    std::fprintf(stderr, "kvtool %s: %s is required (or --machine NAME with one)\n", verb, what);
    return false;
}

// The machine's line and shop-floor options where the line names none.
void takeMachineLine(const CLI::App& verb, const kv::MachineLine& machine, LineArguments& line)
{
    // count() is zero only when the option was absent from the command line, so an explicit "-b
    // 9600" wins over the machine's rate; each field is decided on its own.
    if (verb.count("-b") == 0) line.rate = machine.rate;
    if (verb.count("-d") == 0) line.dataBits = machine.dataBits;
    if (verb.count("-p") == 0) line.parity = machine.parity;
    if (verb.count("-s") == 0) line.stopBits = machine.stopBits;
    if (verb.count("-f") == 0) line.flow = machine.flow;
}

void takeMachineSend(const CLI::App& verb, const kv::MachineLine& machine, kv::SendOptions& options)
{
    if (verb.count("--wait") == 0) options.waitForMachine = machine.waitForMachine;
    if (verb.count("--drip") == 0) options.dripFeed = machine.dripFeed;
    if (verb.count("--leader") == 0) options.leader = machine.leader;
    if (verb.count("--trailer") == 0) options.trailer = machine.trailer;
    // The machine keeps its end of block as a number, which is cast to the enum that --eob would
    // otherwise have set.
    if (verb.count("--eob") == 0) options.endOfBlock = static_cast<kv::EndOfBlock>(machine.endOfBlock);
}

void takeMachineReceive(const CLI::App& verb, const kv::MachineLine& machine, kv::ReceiveOptions& options)
{
    // The machine's idle time is in whole seconds, so 5 becomes 5000 ms.
    if (verb.count("--idle") == 0) options.idleMs = machine.receiveIdleSeconds * 1000;
    if (verb.count("--keep-leader") == 0) options.keepLeader = machine.keepLeader;
}

}  // namespace

int main(int argc, char* argv[])
{
    // The tool's options, verbs and their argument structs are all built in main before the single
    // parse, so every callback writes into a struct that outlives the parse.
    CLI::App tool("kvtool: the loader's command-line companion", "kvtool");
    tool.get_formatter()->label("Usage", "usage");
    tool.get_formatter()->column_width(30);
    // Options of the whole tool may also follow the verb.
    tool.fallthrough();
    tool.require_subcommand(1);
    // namedSettingsFile is the global that settingsFilePath consults; an empty path given
    // explicitly is refused.
    tool.add_option("--settings", namedSettingsFile, "the loader's settings file to use")
        ->type_name("FILE")
        ->check(CLI::Validator([](std::string& path) { return path.empty() ? "the settings file's path is empty" : ""; }, "", "FILE"));
    bool noJournal = false;
    tool.add_flag("--no-journal", noJournal, "record nothing in the transfer journal");
    std::string machineName;
    tool.add_option("--machine", machineName, "take the address, log-on, folder, command port and line of this machine")
        ->type_name("NAME");

    // Plain strings filled by the md5, pack and check verbs, which have no argument struct of
    // their own.
    std::string text, source, target, file;
    CLI::App* md5 = tool.add_subcommand("md5", "print the loader's digest of TEXT (as stored for the administrator password)");
    md5->add_option("TEXT", text)->required();
    FtpArguments ftp;
    addFtpVerb(tool, ftp);
    CmdArguments cmd;
    CLI::App* cmdVerb = tool.add_subcommand("cmd", "send one command line to the controller's command service");
    cmdVerb->add_option("-P", cmd.port, "the service's port (6100)")->type_name("PORT")->check(CLI::Range(0, 65535));
    cmdVerb->add_option("HOST_COMMAND", cmd.words, "HOST COMMAND: the controller and the command line (COMMAND alone after --machine)")
        ->required()
        ->expected(1, 2);
    CLI::App* pack = tool.add_subcommand("pack", "write the update package of SOURCE to TARGET");
    pack->add_option("SOURCE", source)->required();
    pack->add_option("TARGET", target)->required();
    CLI::App* check = tool.add_subcommand("check", "print 1 when FILE is an update package, 0 otherwise");
    check->add_option("FILE", file)->required();
    CLI::App* ports = tool.add_subcommand("ports", "list the serial ports found: NAME<TAB>DEVICE");
    SendArguments send;
    RecvArguments recv;
    addSerialVerbs(tool, send, recv);
    JournalArguments journal;
    addJournalVerb(tool, journal);
    MachinesArguments machines;
    addMachinesVerb(tool, machines);
    ShopArguments shop;
    addShopVerb(tool, shop);
    DncArguments dnc;
    addDncVerb(tool, dnc);
    InfoArguments info;
    addInfoVerb(tool, info);
    PlotArguments plot;
    addPlotVerb(tool, plot);

    // The footer is set after all verbs exist; the verbs' own --help pages are built by their
    // subcommands.
    tool.footer(Footer);

    // "kvtool help" is "kvtool --help".
    std::vector<char*> arguments(argv, argv + argc);
    // A writable array, since the copied argument vector holds char*. Only the exact form "kvtool
    // help" becomes "--help", and namesAVerb therefore never sees "help" as an unknown verb.
    char help[] = "--help";
    if (argc == 2 && std::strcmp(argv[1], "help") == 0) arguments[1] = help;
    // Checked before namesAVerb, which would return true on an empty command line and leave the
    // complaint to CLI11.
    if (argc < 2) {
        std::fprintf(stderr, "kvtool: no verb given\nRun kvtool --help for the verbs.\n");
        return 2;
    }
    if (!namesAVerb(tool, argc, arguments.data())) return 2;
    try {
        tool.parse(static_cast<int>(arguments.size()), arguments.data());
    } catch (const CLI::CallForHelp& asked) {
        // CLI11's exit prints the help asked for and returns its status, 0 for help.
        return tool.exit(asked);
    } catch (const CLI::ParseError& wrong) {
        // A word where an action was wanted is named, not the missing action.
        const std::vector<std::string> left = tool.remaining(true);
        // A RequiredError with words left over, such as "kvtool ftp lss" where ftp needs an
        // action, is reported with the first unparsed word in front of CLI11's own message.
        const std::string said = dynamic_cast<const CLI::RequiredError*>(&wrong) && !left.empty()
                                     ? "not understood: " + left.front() + " (" + wrong.what() + ")"
                                     : wrong.what();
        std::fprintf(stderr, "kvtool: %s\nRun kvtool --help, or kvtool VERB --help, for the usage.\n", said.c_str());
        return 2;
    }
    // The journal switch and the signal handlers are set only after a successful parse, and before
    // any verb runs.
    journalWanted = !noJournal;
    handleStopSignals();

    std::optional<kv::Machine> machine;
    if (!machineName.empty()) {
        // An unknown name ends the run with status 2; otherwise chosenMachine carries the name
        // into every journal entry.
        machine = machineNamed(machineName);
        if (!machine) return 2;
        chosenMachine = machine->name;
    }
    // A default Machine stands in when --machine is absent, so chosen's fields can always be read;
    // splitWords relies on this, because it reads chosen's address or device without checking
    // machine.
    const kv::Machine none;
    const kv::Machine& chosen = machine ? *machine : none;

    // md5 returns before any journal work, so it records nothing.
    if (md5->parsed()) {
        std::printf("%s\n", kv::Md5HexDigestOfText(text).c_str());
        return 0;
    }
    if (tool.got_subcommand("ftp")) {
        CLI::App& verb = *tool.get_subcommand("ftp");
        if (machine) {
            // An explicit ADDRESS, -u or -p wins over the machine's; the default folder is taken
            // from the machine whenever one is given.
            if (ftp.address.empty()) ftp.address = chosen.ftpAddress;
            if (verb.count("-u") == 0) ftp.user = chosen.user;
            if (verb.count("-p") == 0) ftp.password = chosen.password;
            ftp.defaultFolder = chosen.folder;
        }
        if (ftp.address.empty()) {
            std::fprintf(stderr, "kvtool ftp: ADDRESS is required (or --machine NAME with an FTP address)\n");
            return 2;
        }
        // The goodbye overlaps the last entry's write.
        const int code = kvtoolFtp(ftp);
        // kvtoolFtp may return with journal entries still being written; finishJournal waits for
        // them before the status is returned.
        finishJournal();
        return code;
    }
    if (cmdVerb->parsed()) {
        if (!splitWords(cmd.words, "cmd", "HOST", chosen.ftpAddress, cmd.host, cmd.command)) return 2;
        // An explicit -P wins; otherwise the machine's command port replaces the service's default
        // port.
        if (machine && cmdVerb->count("-P") == 0) cmd.port = chosen.commandPort;
        const int code = kvtoolCmd(cmd);
        finishJournal();
        return code;
    }
    // pack and check neither take machine values nor use the journal.
    if (pack->parsed()) return kvtoolPack(source, target);
    if (check->parsed()) return kvtoolCheck(file);
    if (tool.got_subcommand("send")) {
        // Without a second word, the port is the device of the machine's line.
        if (!splitWords(send.words, "send", "PORT", chosen.line.device, send.port, send.file)) return 2;
        const CLI::App& verb = *tool.get_subcommand("send");
        if (machine) takeMachineLine(verb, chosen.line, send.line);
        if (machine) takeMachineSend(verb, chosen.line, send.options);
        // The arguments are moved into kvtoolSend, which takes them by value; send is not used
        // afterwards.
        const int code = kvtoolSend(std::move(send));
        finishJournal();
        return code;
    }
    if (tool.got_subcommand("recv")) {
        if (!splitWords(recv.words, "recv", "PORT", chosen.line.device, recv.port, recv.file)) return 2;
        const CLI::App& verb = *tool.get_subcommand("recv");
        if (machine) takeMachineLine(verb, chosen.line, recv.line);
        if (machine) takeMachineReceive(verb, chosen.line, recv.options);
        const int code = kvtoolRecv(std::move(recv));
        finishJournal();
        return code;
    }
    // These verbs read no --machine values here and return without calling finishJournal.
    if (tool.got_subcommand("machines")) return kvtoolMachines(machines);
    if (tool.got_subcommand("journal")) return kvtoolJournal(journal);
    if (tool.got_subcommand("shop")) return kvtoolShop(shop);
    if (tool.got_subcommand("dnc")) return kvtoolDnc(dnc);
    if (tool.got_subcommand("info")) {
        // The machine's program values are applied only when --machine was given.
        if (machine) takeMachineProgram(*tool.get_subcommand("info"), chosen.program, info.machine);
        return kvtoolInfo(info);
    }
    if (tool.got_subcommand("plot")) {
        if (machine) takeMachineProgram(*tool.get_subcommand("plot"), chosen.program, plot.machine);
        return kvtoolPlot(plot);
    }
    if (ports->parsed()) {
        std::vector<std::string> found;
        kv::GetPortList(found);
        // Each name from GetPortList is printed with the device path it resolves to,
        // tab-separated.
        for (const auto& port : found) std::printf("%s\t%s\n", port.c_str(), kv::serialline::devicePath(port).c_str());
        return 0;
    }
    // Reached only when no branch above matched a parsed verb.
    return 2;
}
