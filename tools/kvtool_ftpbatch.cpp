// kvtool ftp mput and mget: many files in one session, each through the same
// path as put and get (a load under a temporary name, renamed when whole),
// each with its own journal entry and line. A file that fails does not stop
// the rest; a stop signal does.
#include "tools/kvtool.h"

#include "core/journal.h"
#include "ftp/ftpclient.h"

#include <algorithm>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string nameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The session, in `folder`: logged on again where it was lost.
bool ready(kv::TFtpClient& ftp, const std::string& folder)
{
    if (ftp.ConnectionState() == 1) return true;
    return ftp.Connect() && ftp.ChangeRemoteDir(folder);
}

// Why the batch cannot start: a name mget would look for in another folder,
// or two files mput would load under one name. Empty when it can.
std::string batchRefusal(bool loading, const std::vector<std::string>& files)
{
    std::map<std::string, std::string> byName;
    for (const std::string& file : files) {
        if (!loading && file.find('/') != std::string::npos)
            return "имя " + shownField(file) + " содержит «/»: mget берёт файлы только из папки DIR";
        const auto [other, added] = byName.emplace(nameOf(file), file);
        if (loading && !added)
            return shownField(other->second) + " и " + shownField(file) + " легли бы на станок под одним именем " +
                   shownField(other->first) + ": ничего не загружено";
    }
    return {};
}

}  // namespace

int ftpBatch(kv::TFtpClient& ftp, const std::string& action, const std::vector<std::string>& args)
{
    const bool loading = action == "mput";
    const std::string& folder = args[0];
    // mget DIR LOCALDIR NAME...: the names start after the local folder.
    const std::string localFolder = loading ? std::string() : args[1];
    const std::vector<std::string> files(args.begin() + (loading ? 1 : 2), args.end());
    if (const std::string refusal = batchRefusal(loading, files); !refusal.empty()) {
        sayLine("kvtool ftp " + action + ": " + refusal);
        return 2;
    }

    const bool sessionOpen = ftp.Connect() && ftp.ChangeRemoteDir(folder);
    // One listing teaches the server's spelling of every name.
    const bool plainAscii = std::all_of(files.begin(), files.end(), [](const std::string& file) {
        return std::all_of(file.begin(), file.end(), [](unsigned char c) { return c < 0x80; });
    });
    if (sessionOpen && !plainAscii) ftp.GetCurrentDirListing("*.*");
    int done = 0;
    for (const std::string& file : files) {
        const std::string name = nameOf(file);
        const std::string local = loading ? file : localFolder + "/" + name;
        kv::JournalRecord record("FTP", loading ? kv::journal::ToMachine : kv::journal::FromMachine, ftp.Hostname);
        record.entry.localPath = absolutePath(local);
        record.entry.remoteName = folder + "/" + name;
        bool ok = sessionOpen && ready(ftp, folder);
        if (ok && loading) {
            struct stat info {};
            record.entry.expectedBytes = ::stat(local.c_str(), &info) == 0 ? info.st_size : -1;
            ftp.OnPutProgress = progressBar(std::max<std::int64_t>(record.entry.expectedBytes, 0));
            ok = ftp.PutFile(local, name);
        } else if (ok) {
            ftp.OnGetProgress = progressBar(0);
            ok = ftp.GetFile(name, local);
        }
        endFtpTransfer(record, ftp, ok, loading ? "Загружено" : "Сохранено", loading ? record.entry.remoteName : local);
        if (ok) ++done;
        if (stopSignal != 0) return stoppedStatus();
    }
    if (done < static_cast<int>(files.size()))
        sayLine(std::string(loading ? "Загружено" : "Сохранено") + " файлов: " + std::to_string(done) + " из " +
                std::to_string(files.size()));
    return done == static_cast<int>(files.size()) ? 0 : 1;
}
