#include "ftp/ftptree.h"

#include "core/text.h"

#include <algorithm>

namespace kv {

std::string localNameFor(const std::string& shownName)
{
    if (shownName.empty() || shownName == "." || shownName == "..") return "_" + shownName + "_";
    std::string name = visibleText(shownName);
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

bool FtpTreeWalk::enter(const std::string& folder)
{
    if (cwd_ == folder) return true;
    if (ftp_.ChangeRemoteDir(folder)) {
        cwd_ = folder;
        return true;
    }
    // Where a refused change of folder left the session is not known.
    cwd_.clear();
    if (ftp_.Stopped()) stopped = true;
    return false;
}

bool FtpTreeWalk::run(const std::string& remoteFolder)
{
    if (!ftp_.ChangeRemoteDir(remoteFolder)) return false;
    cwd_ = ftp_.GetCurrentRemoteDir();
    walk(cwd_, std::string(), 0);
    return true;
}

void FtpTreeWalk::walk(std::string remoteFolder, const std::string& relative, int depth)
{
    if (depth > MaxDepth) {
        cut.push_back(remoteFolder + ": глубже " + std::to_string(MaxDepth) + " уровней, не взято");
        return;
    }
    std::vector<FtpTreeEntry> entries;
    const bool listed = ftp_.ListCurrentDir([&](const FtpEntry& shown, const std::string& raw) {
        if (shown.name != "." && shown.name != "..") entries.push_back({remoteFolder, std::string(), shown, raw});
    });
    if (!listed) {
        if (ftp_.Stopped()) stopped = true;
        failed.push_back(remoteFolder + ": " + ftp_.ErrorText());
        return;
    }
    for (FtpTreeEntry& entry : entries) {
        if (stopped) return;
        if (++entries_ > MaxEntries) {
            cut.push_back("больше " + std::to_string(MaxEntries) + " записей: остальное не взято");
            stopped = true;
            return;
        }
        const std::string name = localNameFor(entry.shown.name);
        // The listing shows a name's control characters visibly already: the
        // server's own bytes tell whether the PC gets another name.
        const bool controls = std::any_of(entry.rawName.begin(), entry.rawName.end(),
                                          [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
        entry.substituted = name != entry.shown.name || controls;
        if (entry.substituted) renamed.push_back(remoteFolder + "/" + visibleText(entry.shown.name) + " → " + name);
        entry.relative = relative.empty() ? name : relative + "/" + name;
        // A link listed as a file may lead to a folder, and from there round
        // in a circle: it is not followed, and says so.
        const std::string folder = (remoteFolder == "/" ? std::string() : remoteFolder) + "/" + entry.shown.name;
        const bool file = entry.shown.kind == FtpEntry::Kind::File;
        if (file && entry.shown.link && enter(folder)) {
            cut.push_back(folder + ": ссылка на папку, не взята (может вести по кругу)");
            continue;
        }
        if (file) {
            if (!enter(remoteFolder)) {
                failed.push_back(remoteFolder + ": " + ftp_.ErrorText());
                return;
            }
            if (OnFile && !OnFile(entry)) stopped = true;
            continue;
        }
        if (OnFolder && !OnFolder(entry)) {
            stopped = true;
            return;
        }
        if (!enter(folder)) {
            failed.push_back(folder + ": " + ftp_.ErrorText());
            continue;
        }
        cwd_ = ftp_.GetCurrentRemoteDir();
        walk(cwd_, entry.relative, depth + 1);
    }
}

}  // namespace kv
