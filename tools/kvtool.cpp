// kvtool: the loader's command-line companion.
#include "tools/kvtool.h"

#include "serial/portlist.h"
#include "serial/serialline.h"
#include "update/md5.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const Usage =
    "usage: kvtool [--settings FILE] VERB ...\n"
    "\n"
    "verbs:\n"
    "  md5 TEXT                     print the loader's digest of TEXT (as stored for the\n"
    "                               administrator password)\n"
    "  ftp ADDRESS [-u USER] [-p PASSWORD] ls [DIR]\n"
    "                               list a controller folder: dir<TAB><TAB>NAME or\n"
    "                               file<TAB>SIZE<TAB>NAME\n"
    "  ftp ADDRESS [-u USER] [-p PASSWORD] put LOCAL [DIR]\n"
    "                               load a file into the controller\n"
    "  ftp ADDRESS [-u USER] [-p PASSWORD] get REMOTE LOCAL\n"
    "                               save a controller file on this computer\n"
    "  ftp ADDRESS [-u USER] [-p PASSWORD] mput DIR FILE...\n"
    "  ftp ADDRESS [-u USER] [-p PASSWORD] mget DIR LOCALDIR NAME...\n"
    "                               load or save many files in one session; each is\n"
    "                               journalled and said on its own line, a failed one\n"
    "                               does not stop the rest (status 1 unless all were done)\n"
    "  cmd [-P PORT] HOST COMMAND   send one command line to the controller's command\n"
    "                               service (port 6100 by default)\n"
    "  pack SOURCE TARGET           write the update package of SOURCE to TARGET\n"
    "  check FILE                   print 1 when FILE is an update package, 0 otherwise\n"
    "  ports                        list the serial ports found: NAME<TAB>DEVICE\n"
    "  send PORT FILE [-b RATE] [-d 5|6|7|8] [-p none|odd|even|mark|space] [-s 1|1.5|2]\n"
    "       [-f none|xonxoff|rtscts|dtrdsr] [-u] [--wait] [--drip] [--leader N]\n"
    "       [--trailer N] [--eob asis|crlf|lf|cr]\n"
    "                               send FILE over the serial line in 1024-byte chunks\n"
    "                               (57600 8N1 by default; -u converts it to an update\n"
    "                               package first and sends it byte for byte; --wait\n"
    "                               starts at the machine's XON, CTS or DSR; --drip\n"
    "                               lets the machine hold the line as long as it likes;\n"
    "                               --leader/--trailer add NUL bytes; --eob changes the\n"
    "                               end of each block on the way)\n"
    "  recv PORT FILE [line options as send] [--idle SECONDS] [--keep-leader] [--max-bytes N]\n"
    "                               write what the controller sends into FILE; ends when\n"
    "                               the line is quiet for SECONDS (5) after the first\n"
    "                               byte, or on Ctrl-C (FILE then stays as it was);\n"
    "                               leading NUL bytes are dropped unless --keep-leader;\n"
    "                               more than N bytes (64 MiB) ends it, FILE as it was\n"
    "  journal [--since YYYY-MM-DD] [--machine TEXT] [--failed] [--csv]\n"
    "                               print the transfer journal, newest first: time, channel,\n"
    "                               direction, machine, remote name, local path,\n"
    "                               bytes[/expected], result, SHA-256, message\n"
    "  --help                       show this text\n"
    "\n"
    "ADDRESS is host, host:port or [IPv6]:port; the FTP user is \"tech\" with an empty\n"
    "password unless -u and -p say otherwise.\n"
    "ftp put and get, send, recv and cmd record their work in the transfer journal\n"
    "($XDG_DATA_HOME/kvloader/journal.sqlite3), kept within the size the window sets\n"
    "(Journal/LimitMB in the loader's settings file, or in FILE after --settings);\n"
    "--no-journal skips it.\n";

int usageError(const char* message)
{
    std::fprintf(stderr, "kvtool: %s\n\n%s", message, Usage);
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    // --no-journal may stand anywhere; the verbs never see it.
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--no-journal") == 0)
            journalWanted = false;
        else
            arguments.push_back(argv[i]);
    }
    argc = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    argv = arguments.data();
    if (argc >= 2 && std::strcmp(argv[1], "--settings") == 0) {
        if (argc < 3 || !*argv[2]) return usageError("--settings needs the settings file's path");
        namedSettingsFile = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 2) return usageError("no verb given");
    handleStopSignals();
    const std::string verb = argv[1];
    if (verb == "--help" || verb == "-h" || verb == "help") {
        std::fputs(Usage, stdout);
        return 0;
    }
    if (verb == "md5") {
        if (argc != 3) return usageError("md5 takes one TEXT");
        std::printf("%s\n", kv::Md5HexDigestOfText(argv[2]).c_str());
        return 0;
    }
    if (verb == "ftp") {
        // The goodbye overlaps the last entry's write.
        const int code = kvtoolFtp(argc - 2, argv + 2);
        finishJournal();
        return code;
    }
    if (verb == "cmd") return kvtoolCmd(argc - 2, argv + 2);
    if (verb == "pack") return kvtoolPack(argc - 2, argv + 2);
    if (verb == "check") return kvtoolCheck(argc - 2, argv + 2);
    if (verb == "send") return kvtoolSend(argc - 2, argv + 2);
    if (verb == "recv") return kvtoolRecv(argc - 2, argv + 2);
    if (verb == "journal") return kvtoolJournal(argc - 2, argv + 2);
    if (verb == "ports") {
        if (argc != 2) return usageError("ports takes nothing");
        std::vector<std::string> ports;
        kv::GetPortList(ports);
        for (const auto& port : ports) std::printf("%s\t%s\n", port.c_str(), kv::serialline::devicePath(port).c_str());
        return 0;
    }
    return usageError(("unknown verb: " + verb).c_str());
}
