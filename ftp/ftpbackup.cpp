#include "ftp/ftpbackup.h"

#include "core/replacementfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace kv {

std::string manifestLine(const std::string& sha256, const std::string& relativePath)
{
    if (relativePath.find_first_of("\\\n") == std::string::npos) return sha256 + "  " + relativePath + "\n";
    std::string escaped;
    for (char c : relativePath) escaped += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
    return "\\" + sha256 + "  " + escaped + "\n";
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
    const bool entered = walk.run(remoteFolder);
    // The walk also stops at its entry limit, which it says as a cut: the
    // files listed until then are saved.
    bool stopped = ftp_.Stopped();
    if (entered && !stopped && OnPlanned) {
        std::int64_t total = 0;
        for (const FtpTreeEntry& file : files) total += std::max<std::int64_t>(std::strtoll(file.shown.size.c_str(), nullptr, 10), 0);
        OnPlanned(static_cast<int>(files.size()), total);
    }
    for (const FtpTreeEntry& file : files) {
        if (stopped) break;
        if (!walk.enter(file.folder)) {
            stopped = ftp_.Stopped();
            if (stopped) break;
            result.failed.push_back(file.relative + ": " + ftp_.ErrorText());
            continue;
        }
        const std::string local = localFolder + "/" + file.relative;
        const bool saved = file.rawName.empty() ? ftp_.GetFile(file.shown.name, local) : ftp_.GetFileByServerName(file.rawName, local);
        if (!saved) {
            stopped = ftp_.Stopped();
            if (stopped) break;
            result.failed.push_back(file.relative + ": " + ftp_.ErrorText());
            continue;
        }
        ++result.files;
        result.bytes += ftp_.LastTransfer().bytes;
        manifest += manifestLine(ftp_.LastTransfer().sha256, file.relative);
        if (OnFileSaved) OnFileSaved(file.relative, ftp_.LastTransfer().bytes);
    }
    ftp_.DigestTransfers = digesting;
    if (!entered) {
        result.refusal = ftp_.ErrorText();
        return result;
    }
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
