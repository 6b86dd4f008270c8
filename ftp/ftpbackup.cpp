#include "ftp/ftpbackup.h"

#include "core/replacementfile.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace kv {

std::string localNameFor(const std::string& shownName)
{
    if (shownName.empty() || shownName == "." || shownName == "..") return "_" + shownName + "_";
    std::string name = visibleText(shownName);
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

std::string manifestLine(const std::string& sha256, const std::string& relativePath)
{
    if (relativePath.find_first_of("\\\n") == std::string::npos) return sha256 + "  " + relativePath + "\n";
    std::string escaped;
    for (char c : relativePath) escaped += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
    return "\\" + sha256 + "  " + escaped + "\n";
}

BackupResult FtpBackup::run(const std::string& remoteFolder, const std::string& localFolder)
{
    result_ = {};
    visited_.clear();
    entries_ = 0;
    manifest_.clear();
    std::error_code error;
    if (std::filesystem::exists(localFolder, error) &&
        (!std::filesystem::is_directory(localFolder, error) || !std::filesystem::is_empty(localFolder, error))) {
        result_.refusal = localFolder + " уже есть и не пуст: резервная копия пишется только в новую или пустую папку";
        return result_;
    }
    if (!std::filesystem::exists(localFolder, error) && ::mkdir(localFolder.c_str(), 0700) != 0) {
        result_.refusal = "не удалось создать " + localFolder + ": " + std::strerror(errno);
        return result_;
    }
    if (!ftp_.ChangeRemoteDir(remoteFolder)) {
        result_.refusal = ftp_.ErrorText();
        return result_;
    }
    // The manifest needs every file's digest.
    const bool digesting = ftp_.DigestTransfers;
    ftp_.DigestTransfers = true;
    cwd_ = ftp_.GetCurrentRemoteDir();
    walk(cwd_, localFolder, std::string(), 0);
    ftp_.DigestTransfers = digesting;
    ReplacementFile manifest(localFolder + "/" + ManifestName);
    if (!manifest.ok() || !manifest.write(manifest_.data(), manifest_.size()) || !manifest.commit(true))
        result_.failed.push_back(std::string(ManifestName) + ": " + manifest.error());
    return result_;
}

void FtpBackup::walk(std::string remoteFolder, const std::string& localFolder, const std::string& relative, int depth)
{
    if (result_.stopped) return;
    if (depth > MaxDepth) {
        result_.cut.push_back(remoteFolder + ": глубже " + std::to_string(MaxDepth) + " уровней, не сохранено");
        return;
    }
    // A folder met again (a link that loops) is saved once.
    if (std::find(visited_.begin(), visited_.end(), remoteFolder) != visited_.end()) {
        result_.cut.push_back(remoteFolder + ": папка уже сохранена (ссылка по кругу), пропущена");
        return;
    }
    visited_.push_back(remoteFolder);

    struct Entry {
        FtpEntry shown;
        std::string raw;
    };
    std::vector<Entry> entries;
    const bool listed = ftp_.ListCurrentDir([&](const FtpEntry& shown, const std::string& raw) {
        if (shown.name == "." || shown.name == "..") return;
        entries.push_back({shown, raw});
    });
    if (!listed) {
        if (ftp_.Stopped()) result_.stopped = true;
        result_.failed.push_back(remoteFolder + ": " + ftp_.ErrorText());
        return;
    }
    for (const Entry& entry : entries) {
        if (result_.stopped) return;
        if (++entries_ > MaxEntries) {
            result_.cut.push_back("больше " + std::to_string(MaxEntries) + " записей: остальное не сохранено");
            result_.stopped = true;
            return;
        }
        const std::string name = localNameFor(entry.shown.name);
        // The listing shows a name's control characters visibly already: the
        // server's own bytes tell whether the PC gets another name.
        const bool controls = std::any_of(entry.raw.begin(), entry.raw.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        });
        if (name != entry.shown.name || controls) result_.renamed.push_back(remoteFolder + "/" + visibleText(entry.shown.name) + " → " + name);
        const std::string local = localFolder + "/" + name;
        const std::string inBackup = relative.empty() ? name : relative + "/" + name;
        // A link listed as a file may lead to a folder, and from there round
        // in a circle: it is not followed, and says so.
        const std::string folder = (remoteFolder == "/" ? std::string() : remoteFolder) + "/" + entry.shown.name;
        if (entry.shown.kind == FtpEntry::Kind::File && entry.shown.link && ftp_.ChangeRemoteDir(folder)) {
            cwd_ = folder;
            result_.cut.push_back(folder + ": ссылка на папку, не сохранена (может вести по кругу)");
            continue;
        }
        if (entry.shown.kind == FtpEntry::Kind::File) {
            // A file is fetched from its folder; the walk into a sub-folder
            // left the session elsewhere.
            if (cwd_ != remoteFolder) {
                if (!ftp_.ChangeRemoteDir(remoteFolder)) {
                    result_.failed.push_back(remoteFolder + ": " + ftp_.ErrorText());
                    return;
                }
                cwd_ = remoteFolder;
            }
            saveFile(entry.shown.name, entry.raw, local, inBackup);
            continue;
        }
        if (::mkdir(local.c_str(), 0700) != 0 && errno != EEXIST) {
            result_.failed.push_back(inBackup + ": " + std::strerror(errno));
            continue;
        }
        if (!ftp_.ChangeRemoteDir(folder)) {
            // Where a refused change of folder left the session is not known.
            cwd_.clear();
            if (ftp_.Stopped()) result_.stopped = true;
            result_.failed.push_back(folder + ": " + ftp_.ErrorText());
            continue;
        }
        cwd_ = ftp_.GetCurrentRemoteDir();
        walk(cwd_, local, inBackup, depth + 1);
    }
}

void FtpBackup::saveFile(const std::string& shownName, const std::string& rawName, const std::string& local,
                         const std::string& relative)
{
    const bool saved = rawName.empty() ? ftp_.GetFile(shownName, local) : ftp_.GetFileByServerName(rawName, local);
    if (!saved) {
        if (ftp_.Stopped()) {
            result_.stopped = true;
            return;
        }
        result_.failed.push_back(relative + ": " + ftp_.ErrorText());
        return;
    }
    ++result_.files;
    result_.bytes += ftp_.LastTransfer().bytes;
    manifest_ += manifestLine(ftp_.LastTransfer().sha256, relative);
    if (OnFileSaved) OnFileSaved(relative, ftp_.LastTransfer().bytes);
}

}  // namespace kv
