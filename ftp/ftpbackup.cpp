#include "ftp/ftpbackup.h"

#include "core/replacementfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace kv {
namespace {

// The size a listing gave, or -1 where it gave none that reads as a number.
std::int64_t listedBytes(const std::string& size)
{
    char* end = nullptr;
    const long long bytes = std::strtoll(size.c_str(), &end, 10);
    return size.empty() || *end != '\0' || bytes < 0 ? -1 : bytes;
}

}  // namespace

std::string manifestLine(const std::string& sha256, const std::string& relativePath)
{
    if (relativePath.find_first_of("\\\n") == std::string::npos) return sha256 + "  " + relativePath + "\n";
    std::string escaped;
    for (char c : relativePath) escaped += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
    return "\\" + sha256 + "  " + escaped + "\n";
}

bool FtpBackup::logOnAgain(FtpFolderMoves& moves, int& logOnsInARow)
{
    while (logOnsInARow < MaxLogOnsInARow) {
        ++logOnsInARow;
        if (OnLogOnAgain) OnLogOnAgain(logOnsInARow, MaxLogOnsInARow);
        if (ftp_.Connect()) {
            moves.forget();
            return true;
        }
        if (ftp_.Stopped()) return false;
    }
    return false;
}

bool FtpBackup::save(FtpFolderMoves& moves, const FtpTreeEntry& file, const std::string& local, std::string& error)
{
    if (!moves.enter(*file.folder)) {
        error = moves.error();
        return false;
    }
    // Every name of the set is its own: a file already there was saved by
    // this backup, and is never written over.
    struct stat existing {};
    if (::lstat(local.c_str(), &existing) == 0) {
        error = "в копии уже есть файл с этим именем; не перезаписан";
        return false;
    }
    if (!ftp_.GetFileByServerName(file.rawName, local, listedBytes(file.shown.size))) {
        error = ftp_.ErrorText();
        return false;
    }
    return true;
}

BackupResult FtpBackup::run(const std::string& remoteFolder, const std::string& localFolder)
{
    BackupResult result;
    std::error_code error;
    if (std::filesystem::exists(localFolder, error) &&
        (!std::filesystem::is_directory(localFolder, error) || !std::filesystem::is_empty(localFolder, error))) {
        result.refusal = localFolder + " уже есть и не пуст: резервная копия пишется только в новую или пустую папку";
        return result;
    }
    if (!std::filesystem::exists(localFolder, error) && ::mkdir(localFolder.c_str(), 0700) != 0) {
        result.refusal = "не удалось создать " + localFolder + ": " + std::strerror(errno);
        return result;
    }
    const TFtpClient::OperationSet set(ftp_);
    // The manifest needs every file's digest.
    const bool digesting = ftp_.DigestTransfers;
    ftp_.DigestTransfers = true;
    std::string manifest;
    FtpTreeWalk walk(ftp_);
    walk.OnFolder = [&](const FtpTreeEntry& folder) {
        const std::string local = localFolder + "/" + folder.relative;
        if (::mkdir(local.c_str(), 0700) != 0 && errno != EEXIST) result.failed.push_back(folder.relative + ": " + std::strerror(errno));
        return true;
    };
    // The tree is listed first, so the set's size is known before its bytes move.
    std::vector<FtpTreeEntry> files;
    walk.OnFile = [&](const FtpTreeEntry& file) {
        files.push_back(file);
        return true;
    };
    if (!walk.run(remoteFolder)) {
        ftp_.DigestTransfers = digesting;
        result.refusal = walk.refusal;
        result.stopped = walk.stopped;
        return result;
    }
    // The walk also stops at its entry limit, which it says as a cut: the
    // files listed until then are saved.
    bool stopped = walk.stopped || ftp_.Stopped();
    if (!stopped && OnPlanned) {
        std::int64_t total = 0;
        for (const FtpTreeEntry& file : files) total += std::max<std::int64_t>(listedBytes(file.shown.size), 0);
        OnPlanned(static_cast<int>(files.size()), total);
    }
    int logOnsInARow = 0;
    for (std::size_t i = 0; i < files.size() && !stopped; ++i) {
        const FtpTreeEntry& file = files[i];
        const std::string local = localFolder + "/" + file.relative;
        std::string failure;
        bool saved = false;
        bool noSession = false;
        // A session lost under a file is had again, and that file tried once more.
        for (bool again = false;; again = true) {
            if (ftp_.ConnectionState() == 0 && !logOnAgain(walk.moves(), logOnsInARow)) {
                noSession = true;
                failure = ftp_.ErrorText();
                break;
            }
            saved = save(walk.moves(), file, local, failure);
            if (saved || ftp_.Stopped() || again || ftp_.ConnectionState() != 0) break;
        }
        stopped = ftp_.Stopped();
        if (stopped) break;
        if (!saved) result.failed.push_back(file.relative + ": " + failure);
        // Without a session, or with a server that says it is elsewhere, the
        // rest is not tried, and named.
        if (noSession || walk.moves().misplaced()) {
            for (std::size_t rest = i + 1; rest < files.size(); ++rest) result.untried.push_back(files[rest].relative);
            break;
        }
        if (!saved) continue;
        logOnsInARow = 0;
        ++result.files;
        result.bytes += ftp_.LastTransfer().bytes;
        manifest += manifestLine(ftp_.LastTransfer().sha256, file.relative);
        if (OnFileSaved) OnFileSaved(file.relative, ftp_.LastTransfer().bytes);
    }
    ftp_.DigestTransfers = digesting;
    result.renamed = walk.renamed;
    result.cut = walk.cut;
    result.failed.insert(result.failed.end(), walk.failed.begin(), walk.failed.end());
    result.stopped = stopped;
    ReplacementFile written(localFolder + "/" + ManifestName);
    if (!written.ok() || !written.write(manifest.data(), manifest.size()) || !written.commit(true))
        result.failed.push_back(std::string(ManifestName) + ": " + written.error());
    return result;
}

}  // namespace kv
