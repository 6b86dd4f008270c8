/*
 * Moves about a server's folder tree by the server's own paths, and walks the tree. FtpFolderMoves
 * enters a folder with a change of directory and confirms it with PWD, and it remembers in
 * current_ where the session is, so entering the same folder again costs nothing. Any doubt clears
 * current_, and a server that reports another place sets misplaced_, which stops further folder
 * work. FtpTreeWalk starts at a typed folder and lists each folder. It gives each entry a unique
 * name the PC can hold, reports files and folders through callbacks, and goes into subfolders
 * within depth and entry limits. Folders taken in full are collected in wholeFolders.
 */
#include "ftp/ftptree.h"

#include "core/text.h"

#include <algorithm>
#include <set>

namespace kv {
namespace {

std::string joinedPath(const std::string& folder, const std::string& name)
{
    // "" with "a" gives "a", "/" with "a" gives "/a", and "/x" with "a" gives "/x/a". An empty
    // name gives "/x/", which enterMade uses as a prefix.
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// "/a/b/" and "/a/b" are one folder.
std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The size check keeps "/" as it is, while "/a//" becomes "/a".
    return path;
}

// "/a/./b//c/../" as "/a/b": the folder a typed absolute path names.
std::string normalisedPath(const std::string& path)
{
    // "/a/./b//c/../" gives the parts a, b and c, and ".." then removes c, so the result is
    // "/a/b". A ".." at the top is dropped: "/../a" gives "/a". A path without a leading slash is
    // also read from the top.
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        const std::size_t end = std::min(path.find('/', begin), path.size());
        const std::string part = path.substr(begin, end - begin);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        begin = end + 1;
    }
    std::string joined;
    for (const std::string& part : parts) joined += "/" + part;
    return joined.empty() ? "/" : joined;
}

bool hasControlCharacters(const std::string& bytes)
{
    return std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// "name~N.ext" (or "name~N"): the N-th name for one the folder holds already.
std::string numberedName(const std::string& name, int number)
{
    // A leading dot is not an extension: ".nc" with 2 gives ".nc~2". Only the last dot counts:
    // "a.b.nc" gives "a.b~2.nc".
    const auto dot = name.rfind('.');
    std::string suffix(1, '~');
    suffix += std::to_string(number);
    if (dot == std::string::npos || dot == 0) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace

std::string localNameFor(const std::string& shownName)
{
    // "", "." and ".." cannot be file names on the PC: they become "__", "_._" and "_.._".
    if (shownName.empty() || shownName == "." || shownName == "..") return "_" + shownName + "_";
    std::string name = visibleText(shownName);
    // A slash would split the name into two path parts.
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

FtpFolderPath childFolder(const FtpFolder& folder, const std::string& name, const std::string& shownName)
{
    // The server path is joined from the listed bytes and the shown path from the shown name, so
    // the two can differ.
    return std::make_shared<const FtpFolder>(FtpFolder{joinedPath(folder.onServer, name), joinedPath(folder.shown, shownName)});
}

bool FtpFolderMoves::failed()
{
    error_ = ftp_.ErrorText();
    // After any failure the session's folder is unknown, so the next enter() sends its change of
    // directory again.
    current_.clear();
    return false;
}

bool FtpFolderMoves::start(const std::string& typedFolder)
{
    current_.clear();
    // The typed folder goes out as typed; the folder's real server path is known only from the PWD
    // that follows.
    if (!ftp_.ChangeRemoteDir(typedFolder)) return failed();
    const auto path = ftp_.CurrentRemoteDirOnServer();
    if (!path) return failed();
    const std::string onServer = withoutTrailingSlash(*path);
    const std::string shown = ftp_.ShownServerPath(onServer);
    // A folder typed from the top must be the one the server says it is in.
    if (!typedFolder.empty() && typedFolder.front() == '/' && shown != normalisedPath(typedFolder)) {
        error_ = "сервер назвал папку " + visibleText(typedFolder) + " как " + visibleText(shown) +
                 " (PWD): его папкам нельзя верить; если это та же папка, укажите её так";
        misplaced_ = true;
        return false;
    }
    root_ = std::make_shared<const FtpFolder>(FtpFolder{onServer, shown});
    current_ = onServer;
    return true;
}

bool FtpFolderMoves::refuseMisplaced(const std::string& expected, const std::optional<std::string>& reported)
{
    misplaced_ = true;
    error_ = "сервер не сказал, что перешёл в " + visibleText(expected) + " (" +
             (reported ? "PWD: " + visibleText(ftp_.ShownServerPath(*reported)) : ftp_.ErrorText()) +
             "): его папкам нельзя верить, работа с папками остановлена";
    current_.clear();
    return false;
}

bool FtpFolderMoves::enter(const FtpFolder& folder)
{
    // This shortcut holds only because every failed or unconfirmed move clears current_.
    if (current_ == folder.onServer) return true;
    if (!ftp_.ChangeRemoteDirOnServer(folder.onServer)) return failed();
    const auto path = ftp_.CurrentRemoteDirOnServer();
    // A PWD that fails because the session ended or was stopped is an ordinary failure; any other
    // missing or differing answer counts as a misplacement.
    if (!path && (ftp_.ConnectionState() == 0 || ftp_.Stopped())) return failed();
    if (!path || withoutTrailingSlash(*path) != folder.onServer) return refuseMisplaced(folder.shown, path);
    current_ = folder.onServer;
    return true;
}

FtpFolderPath FtpFolderMoves::enterMade(const FtpFolder& parent, const std::string& shownName)
{
    if (!enter(parent)) return nullptr;
    // Cleared before entering the child, so a failure partway through leaves no stale folder
    // behind.
    current_.clear();
    // A folder that is there already refuses MKD: entering it tells.
    if (!ftp_.ChangeRemoteDir(shownName) && (ftp_.Stopped() || ftp_.ConnectionState() == 0 || !ftp_.MakeRemoteDir(shownName) ||
                                             !ftp_.ChangeRemoteDir(shownName))) {
        // Reached when the first change of directory failed and then the run stopped, the session
        // dropped, MKD failed, or the second change failed.
        failed();
        return nullptr;
    }
    const std::string shown = joinedPath(parent.shown, shownName);
    const auto path = ftp_.CurrentRemoteDirOnServer();
    if (!path && (ftp_.ConnectionState() == 0 || ftp_.Stopped())) {
        failed();
        return nullptr;
    }
    // The prefix is the parent's path with a slash: "/nc" gives "/nc/". The reported folder must
    // be "/nc/" plus exactly one part, so "/nc/a" passes while "/nc/a/b" or "/other" is refused. A
    // parent "/" gives the prefix "/".
    const std::string prefix = joinedPath(parent.onServer, std::string());
    const std::string onServer = path ? withoutTrailingSlash(*path) : std::string();
    if (!path || onServer.size() <= prefix.size() || onServer.compare(0, prefix.size(), prefix) != 0 ||
        onServer.find('/', prefix.size()) != std::string::npos) {
        refuseMisplaced(shown, path);
        return nullptr;
    }
    current_ = onServer;
    // The server path is the one PWD reported, not one built from the name, so later steps use the
    // server's own spelling.
    return std::make_shared<const FtpFolder>(FtpFolder{onServer, shown});
}

bool FtpTreeWalk::run(const std::string& remoteFolder)
{
    if (!moves_.start(remoteFolder)) {
        refusal = moves_.error();
        // refusal holds the error text for an ordinary failure as well, so run() returns false
        // either way.
        stopped = ftp_.Stopped();
        return false;
    }
    walk(moves_.root(), std::string(), 0);
    return refusal.empty();
}

bool FtpTreeWalk::probesAsFolder(const FtpFolder& folder)
{
    // A change of directory by the link's path succeeds only for something the server treats as a
    // folder. The probe may have moved the session, which is why moves_ is told to forget.
    const bool entered = ftp_.ChangeRemoteDirOnServer(folder.onServer);
    moves_.forget();
    return entered;
}

std::vector<FtpTreeWalk::Named> FtpTreeWalk::named(std::vector<FtpTreeEntry> entries, bool walkedFolder)
{
    // In the order of the server's bytes, so that the same listing always
    // gives the same names.
    std::sort(entries.begin(), entries.end(), [](const FtpTreeEntry& a, const FtpTreeEntry& b) { return a.rawName < b.rawName; });
    std::set<std::string> taken;
    // In the top folder, BackupManifestName is reserved so that no entry takes it.
    if (walkedFolder) taken.insert(BackupManifestName);
    std::vector<Named> result(entries.size());
    std::vector<std::size_t> needingAnother;
    // Names the PC can hold as they are come first; then each other one gets
    // its substitute, numbered where another entry has that name already.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        result[i].entry = std::move(entries[i]);
        const FtpTreeEntry& entry = result[i].entry;
        const std::string name = localNameFor(entry.shown.name);
        // An entry keeps its own name in this first pass only when localNameFor leaves it
        // unchanged, its bytes hold no control characters, and no earlier entry took it. The sort
        // makes the entry whose bytes come first win a duplicate.
        if (name == entry.shown.name && !hasControlCharacters(entry.rawName) && taken.insert(name).second)
            result[i].localName = name;
        else
            needingAnother.push_back(i);
    }
    for (const std::size_t i : needingAnother) {
        const std::string name = localNameFor(result[i].entry.shown.name);
        std::string chosen = name;
        // When "a.nc" is taken, the names tried are "a~2.nc", then "a~3.nc", and so on until one
        // is free. An entry held back only for control characters can keep its free name unchanged
        // and is still marked substituted.
        for (int number = 2; !taken.insert(chosen).second; ++number) chosen = numberedName(name, number);
        result[i].localName = chosen;
        result[i].entry.substituted = true;
    }
    return result;
}

void FtpTreeWalk::walk(const FtpFolderPath& folder, const std::string& relative, int depth)
{
    // The top folder is depth 0, so a folder at depth MaxDepth + 1 is not listed and is noted in
    // cut.
    if (depth > MaxDepth) {
        cut.push_back(folder->shown + ": глубже " + std::to_string(MaxDepth) + " уровней, не взято");
        return;
    }
    if (!moves_.enter(*folder)) {
        if (moves_.misplaced()) refusal = moves_.error();
        else if (ftp_.Stopped()) stopped = true;
        else failed.push_back(folder->shown + ": " + moves_.error());
        return;
    }
    std::vector<FtpTreeEntry> entries;
    const bool listed = ftp_.ListCurrentDir([&](const FtpEntry& shown, const std::string& raw) {
        // relative is left empty here and filled in once the entry's local name is known.
        if (shown.name != "." && shown.name != "..") entries.push_back({folder, std::string(), shown, raw});
    });
    if (!listed) {
        if (ftp_.Stopped()) stopped = true;
        else failed.push_back(folder->shown + ": " + ftp_.ErrorText());
        return;
    }
    for (Named& named : named(std::move(entries), relative.empty())) {
        // Checked before each entry, so a stop, the limit or a refusal inside a subfolder also
        // ends the loop of every folder above it.
        if (stopped || full || !refusal.empty()) return;
        // entries_ counts across the whole walk, not per folder.
        if (++entries_ > MaxEntries) {
            cut.push_back("больше " + std::to_string(MaxEntries) + " записей: остальное не взято");
            full = true;
            return;
        }
        FtpTreeEntry& entry = named.entry;
        entry.relative = relative.empty() ? named.localName : relative + "/" + named.localName;
        if (entry.substituted) renamed.push_back(folder->shown + "/" + visibleText(entry.shown.name) + " → " + named.localName);
        // The child's path is built from the listed bytes, so entering it sends exactly those
        // bytes.
        const FtpFolderPath inside = childFolder(*folder, entry.rawName, entry.shown.name);
        const bool file = entry.shown.kind == FtpEntry::Kind::File;
        // A link listed as a file may lead to a folder, and from there round
        // in a circle: it is not followed, and says so.
        if (file && entry.shown.link && probesAsFolder(*inside)) {
            cut.push_back(inside->shown + ": ссылка на папку, не взята (может вести по кругу)");
            continue;
        }
        if (file) {
            // A refusing OnFile only marks the walk stopped; the check at the next entry ends the
            // loop.
            if (OnFile && !OnFile(entry)) stopped = true;
            continue;
        }
        if (OnFolder && !OnFolder(entry)) {
            stopped = true;
            return;
        }
        walk(inside, entry.relative, depth + 1);
    }
    // A subfolder that failed to list is recorded in failed and does not keep this folder out of
    // wholeFolders. The top folder is recorded under the empty relative path.
    if (!stopped && !full && refusal.empty()) wholeFolders.insert(relative);
}

}  // namespace kv
