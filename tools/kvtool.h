#pragma once

#include "core/journal.h"
#include "program/restart.h"
#include "remote/remotecommand.h"
#include "serial/serialfilereceiver.h"
#include "serial/serialfilesender.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <string>

// What each verb was given on the command line (read in tools/kvtool.cpp).
struct FtpArguments {
    std::string address;
    // The folder ls and put use, and get's name without a folder is in,
    // when none is given (a machine's folder); empty: the log-on's own.
    std::string defaultFolder;
    std::string user = "tech";
    std::string password;
    // How loads are confirmed: best, hash, read, size or none.
    std::string verify = "best";
    // ls, put, get, mput, mget, backup, compare or sync, and its own
    // arguments in order.
    std::string action;
    std::vector<std::string> args;
    // sync: say what would be done and do nothing; remove on the controller
    // what the local folder does not hold.
    bool dryRun = false;
    bool deleteOnlyRemote = false;
};
struct CmdArguments {
    // HOST COMMAND as given, or COMMAND alone with a machine.
    std::vector<std::string> words;
    int port = kv::TKVRemoteCommand::DefaultPort;
    std::string host;
    std::string command;
};
// The line settings of send and recv.
struct LineArguments {
    std::uint32_t rate = 57600;
    int dataBits = 8, parity = 0, stopBits = 0, flow = 0;
};
struct SendArguments {
    // PORT FILE as given, or FILE alone with a machine.
    std::vector<std::string> words;
    std::string port, file;
    LineArguments line;
    // The file goes as its update package.
    bool updates = false;
    kv::SendOptions options;
    // Start at a block, after a header with the machine's state there.
    std::optional<kv::program::RestartAt> restart;
    double safeHeight = 50;
    bool lathe = false;
};
struct RecvArguments {
    std::vector<std::string> words;
    std::string port, file;
    LineArguments line;
    kv::ReceiveOptions options;
    // --max-bytes was given; otherwise the window's limit holds.
    bool limitGiven = false;
};
struct JournalArguments {
    kv::JournalFilter filter;
    bool csv = false;
    // The shop's journal on its server, for one PC's name when given; or
    // what waits for the server sent to it.
    bool shop = false;
    std::string pc;
    bool push = false;
    bool pushAll = false;
};

// Each verb returns the exit code.
int kvtoolFtp(const FtpArguments& arguments);
int kvtoolCmd(const CmdArguments& arguments);
int kvtoolPack(const std::string& source, const std::string& target);
int kvtoolCheck(const std::string& file);
int kvtoolSend(SendArguments arguments);
int kvtoolRecv(RecvArguments arguments);
int kvtoolJournal(const JournalArguments& arguments);
// An entry as kvtool journal prints it: one tab-separated line, or a CSV line.
std::string journalLine(const kv::JournalEntry& entry);
std::string journalCsvText(kv::JournalEntry entry);
// YYYY-MM-DD, as --since takes it.
bool isJournalDate(const std::string& text);

namespace kv {
struct JournalEntry;
class JournalRecord;
class TFtpClient;
}

// FTP (tools/kvtool_ftp.cpp, tools/kvtool_ftpbatch.cpp).
// mput DIR FILE... and mget DIR LOCALDIR NAME... in one session.
int ftpBatch(kv::TFtpClient& ftp, const std::string& action, const std::vector<std::string>& args);
// backup DIR LOCALDIR, compare DIR LOCALDIR and sync LOCALDIR DIR
// (tools/kvtool_ftptree.cpp), each in one session.
int ftpTree(kv::TFtpClient& ftp, const FtpArguments& arguments);
// The exit status of a failed operation: 128 + signal after a stop by a
// signal, else 1.
int failureStatus(const kv::TFtpClient& ftp);
// Ends one load or save: clears the progress line, writes its journal
// entry, and says its line (done, or why not) once the entry is written.
void endFtpTransfer(kv::JournalRecord& record, const kv::TFtpClient& ftp, bool ok, const char* done, const std::string& name);
// A progress line on stderr while a person watches, for `total` bytes (0:
// not known); null when stderr is no terminal.
std::function<void(std::int64_t)> progressBar(std::int64_t total);
// The loader's settings file, as the window finds it beside itself or in
// the user's folder, or the one named by --settings; empty path when none
// may be used.
std::string settingsFilePath();
extern std::string namedSettingsFile;

// The machine named by --machine; the journal records its name with each
// entry. Empty without one.
extern std::string chosenMachine;

// False after --no-journal: the verbs then record nothing.
extern bool journalWanted;
// Writes the entry of a transfer or command into the user's journal, and
// returns once it is written; a journal that cannot be used is said on
// stderr and the verb goes on.
void recordInJournal(kv::JournalEntry& entry);
// The same while the verb goes on: `line` (if any) is said once the entry
// is written. finishJournal() waits for every entry.
void recordInJournalThenSay(const kv::JournalEntry& entry, const std::string& line);
void finishJournal();
// Prints a message on stderr as one or more lines; what came from outside
// in it (a server's reply, a name) shows its control characters visibly.
void sayLine(const std::string& message);
// The same text for stdout, where line feeds are made visible too.
std::string shownField(const std::string& text);

// The one line that ends a transfer done: "Загружено O1.nc: 263 байта за
// 0,1 с · SHA-256 …" (the digest when one was taken), after any progress
// line on a terminal.
void sayDone(const std::string& what, const std::string& name, const kv::JournalEntry& entry);
std::string doneLine(const std::string& what, const std::string& name, const kv::JournalEntry& entry);
// Clears the progress line of a terminal.
void clearProgressLine();

// The path made absolute, as the journal keeps local paths.
std::string absolutePath(const std::string& path);

// SIGINT, SIGTERM and SIGHUP end every verb within a second, with status 128 +
// signal. A verb that has something to undo (a temporary file, a transfer
// under way) calls watchStopSignals() and polls stopSignal; any other verb
// ends at once.
extern std::atomic<int> stopSignal;
void handleStopSignals();
void watchStopSignals();
int stoppedStatus();
