// kvtool ftp and kvtool cmd: the controller's FTP server and command service.
#include "tools/kvtool.h"

#include "core/journal.h"
#include "core/text.h"

#include "core/transfermeter.h"

#include "ftp/ftpclient.h"
#include "ftp/ftpnames.h"
#include "remote/remotecommand.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Says why the operation ended; its exit status.
int failed(const kv::TFtpClient& ftp)
{
    sayLine(ftp.ErrorText());
    return failureStatus(ftp);
}

// Ends a load or save: its journal entry, its last line, and the exit code.
int journalled(kv::JournalRecord& record, const kv::TFtpClient& ftp, bool ok, const char* done, const std::string& name)
{
    endFtpTransfer(record, ftp, ok, done, name);
    return ok ? 0 : failureStatus(ftp);
}

}  // namespace

int failureStatus(const kv::TFtpClient& ftp) { return ftp.Stopped() && stopSignal != 0 ? stoppedStatus() : 1; }

void endFtpTransfer(kv::JournalRecord& record, const kv::TFtpClient& ftp, bool ok, const char* done, const std::string& name)
{
    record.entry.bytes = ftp.LastTransfer().bytes;
    record.entry.sha256 = ok ? ftp.LastTransfer().sha256 : std::string();
    const char* result = ok ? kv::journal::Done : ftp.Stopped() ? kv::journal::Stopped : kv::journal::Failed;
    // A confirmed load says how, in its line and its journal entry.
    const std::string verified = ok ? ftp.VerifiedText() : std::string();
    record.finish(result, ok ? verified : ftp.ErrorText());
    clearProgressLine();
    const std::string line = doneLine(done, name, record.entry);
    recordInJournalThenSay(record.entry, ok ? (verified.empty() ? line : line + " · " + verified) : ftp.ErrorText());
}

std::function<void(std::int64_t)> progressBar(std::int64_t total)
{
    if (!::isatty(STDERR_FILENO)) return nullptr;
    const auto nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    auto meter = std::make_shared<kv::TransferMeter>();
    meter->start(total > 0 ? total : -1, nowMs());
    return [total, meter, nowMs](std::int64_t done) {
        meter->update(done, nowMs());
        // The rate and the time left follow the bar, which shows the share.
        std::string details = meter->text();
        const std::string separator = " · ";
        if (total > 0) {
            const auto after = details.find(separator);
            details = after == std::string::npos ? std::string() : details.substr(after + separator.size());
            const int percent = static_cast<int>(done * 100 / total);
            const int filled = percent / 5;
            std::fprintf(stderr, "\r[%-20s] %3d%% %s %s\033[K", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                         percent, kv::sizeText(done).c_str(), details.c_str());
        } else {
            std::fprintf(stderr, "\r%s %s\033[K", kv::sizeText(done).c_str(), details.c_str());
        }
        std::fflush(stderr);
    };
}

namespace {

// Entries are printed as they arrive, so a folder of any size costs no more
// memory than a small one.
int list(kv::TFtpClient& ftp)
{
    std::string line;
    const int listed = ftp.ListCurrentDir([&line](const kv::FtpEntry& entry, const std::string&) {
        line = entry.kind == kv::FtpEntry::Kind::Directory ? "dir\t\t" : "file\t" + kv::displayName(entry.size) + "\t";
        line += entry.name;
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    });
    return listed ? 0 : failed(ftp);
}

// A name that is not plain ASCII is spelled the way the server spells its
// names; the current folder's listing teaches the client that spelling.
void learnHowTheServerSpells(kv::TFtpClient& ftp, const std::string& name)
{
    const bool plainAscii = std::all_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x80; });
    if (!plainAscii) ftp.GetCurrentDirListing("*.*");
}

}  // namespace

int kvtoolFtp(const FtpArguments& arguments)
{
    kv::TFtpClient ftp;
    ftp.Hostname = arguments.address;
    ftp.Username = arguments.user;
    ftp.Password = arguments.password;
    const std::string& action = arguments.action;
    const std::vector<std::string>& args = arguments.args;
    // A signal stops whatever the client waits for; a load leaves the
    // controller's file as it was, a save the local one.
    watchStopSignals();
    ftp.DigestTransfers = journalWanted;
    using Verify = kv::TFtpClient::Verify;
    ftp.VerifyLoads = arguments.verify == "none" ? Verify::None
                      : arguments.verify == "size" ? Verify::Size
                      : arguments.verify == "read" ? Verify::Read
                      : arguments.verify == "hash" ? Verify::Hash
                                                   : Verify::Best;
    ftp.OnWait = [&ftp, cancelled = false]() mutable {
        if (stopSignal == 0 || cancelled) return;
        cancelled = true;  // once: what follows the stop (removing a temporary copy) runs
        ftp.Cancel();
    };

    // The folder a command goes to when it names none: the one given, or
    // else the log-on's own.
    const auto into = [&](const std::string& folder) {
        const std::string& chosen = folder.empty() ? arguments.defaultFolder : folder;
        return chosen.empty() || ftp.ChangeRemoteDir(chosen);
    };
    if (action == "ls") {
        if (!ftp.Connect() || !into(args.empty() ? std::string() : args[0])) return failed(ftp);
        return list(ftp);
    }
    if (action == "mput" || action == "mget") return ftpBatch(ftp, action, args);
    if (action == "backup" || action == "compare" || action == "sync") return ftpTree(ftp, arguments);
    // A load or save is recorded from before the log-on: a refused one too.
    if (action == "put") {
        const std::string& local = args[0];
        const auto slash = local.rfind('/');
        const std::string name = slash == std::string::npos ? local : local.substr(slash + 1);
        kv::JournalRecord record("FTP", kv::journal::ToMachine, ftp.Hostname);
        record.entry.localPath = absolutePath(local);
        const std::string folder = args.size() == 2 ? args[1] : arguments.defaultFolder;
        record.entry.remoteName = folder.empty() ? name : folder + "/" + name;
        struct stat info {};
        const std::int64_t size = ::stat(local.c_str(), &info) == 0 ? info.st_size : 0;
        record.entry.expectedBytes = size;
        int ok = ftp.Connect() && into(args.size() == 2 ? args[1] : std::string());
        if (ok) {
            ftp.OnPutProgress = progressBar(size);
            learnHowTheServerSpells(ftp, name);
            ok = ftp.PutFile(local, name);
        }
        return journalled(record, ftp, ok, "Загружено", record.entry.remoteName);
    }
    // The file is fetched from inside its folder.
    const std::string& remote = args[0];
    const auto slash = remote.rfind('/');
    const std::string name = slash == std::string::npos ? remote : remote.substr(slash + 1);
    kv::JournalRecord record("FTP", kv::journal::FromMachine, ftp.Hostname);
    record.entry.localPath = absolutePath(args[1]);
    record.entry.remoteName = slash == std::string::npos && !arguments.defaultFolder.empty() ? arguments.defaultFolder + "/" + remote : remote;
    int ok = ftp.Connect() && into(slash == std::string::npos ? std::string() : slash == 0 ? "/" : remote.substr(0, slash));
    if (ok) {
        learnHowTheServerSpells(ftp, name);
        ftp.OnGetProgress = progressBar(0);
        ok = ftp.GetFile(name, args[1]);
    }
    return journalled(record, ftp, ok, "Сохранено", args[1]);
}

int kvtoolCmd(const CmdArguments& arguments)
{
    kv::TKVRemoteCommand command;
    command.SetHost(arguments.host);
    command.SetPortA(arguments.port);
    command.StringCommand = arguments.command;
    kv::JournalRecord record("command", kv::journal::ToMachine, arguments.host + ":" + std::to_string(command.GetPort()));
    record.entry.remoteName = command.StringCommand;
    command.Execute();
    const bool ok = command.CommandDone();
    const std::string said = ok ? std::string() : "Error execute command!\n" + command.OutcomeText();
    recordInJournal(record.finish(ok ? kv::journal::Done : kv::journal::Failed, said));
    if (!ok) {
        sayLine(said);
        return 1;
    }
    return 0;
}
