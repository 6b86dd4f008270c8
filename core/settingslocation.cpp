/*
 * Picks the settings file the loader uses and decides whether it may touch it. settingsLocationFor
 * tries a file beside the program first, then one under the user's configuration folder;
 * settingsLocationNamed takes the given path as it is. Both pass the result through refusalOf,
 * which checks the file's folder chain with privateFolderRefusal and, when the file is a symbolic
 * link, also checks the folder of the link's final target. A non-empty refusal holds the reason in
 * words for the operator, and the path is still filled in.
 */
#include "core/settingslocation.h"

#include "core/linkresolution.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {
namespace {

// The part of a path before its last slash: "a/b.ini" gives "a", "/b.ini" gives "/", and a bare
// "b.ini" gives ".".
std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string refusalOf(const std::string& file)
{
    if (std::string refusal = privateFolderRefusal(folderOf(file)); !refusal.empty()) return refusal;
    struct stat entry {};
    // lstat looks at the entry itself, so a link is seen as a link; a missing file, or one that is
    // not a link, needs nothing beyond the folder check above.
    if (::lstat(file.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) return {};
    const LinkResolution target = followLinks(file);
    if (!target.refusal.empty()) return target.refusal;
    // Following the link gave back the path itself, so the link names no target.
    if (target.path == file) return "файл — ссылка, которая никуда не ведёт";
    // The target's folder must be private too, or the link could lead into a folder another user
    // controls.
    if (std::string refusal = privateFolderRefusal(folderOf(target.path)); !refusal.empty())
        return "файл — ссылка на " + target.path + ", а " + refusal;
    return {};
}

}  // namespace

std::string homeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    const passwd* user = ::getpwuid(::geteuid());
    return user && user->pw_dir && *user->pw_dir ? user->pw_dir : std::string();
}

std::string privateFolderRefusal(const std::string& folder)
{
    // realpath resolves links and relative parts, so the walk upward checks the folders the file
    // really sits in.
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (!resolved) return "папка " + folder + " недоступна: " + std::strerror(errno);
    std::string path = resolved;
    ::free(resolved);
    const uid_t user = ::geteuid();
    // The first pass checks the settings folder itself and later passes its parents; only a parent
    // may belong to root, or be writable by others when it is sticky. Example: /tmp/x owned by the
    // user passes, then /tmp (root's, writable by all, sticky) passes, then / passes.
    for (bool settingsFolder = true;; settingsFolder = false) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return "папка " + path + " недоступна: " + std::strerror(errno);
        const bool owned = info.st_uid == user || (!settingsFolder && info.st_uid == 0);
        if (!owned) return "папка " + path + " принадлежит другому пользователю";
        const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (othersWrite && (settingsFolder || !(info.st_mode & S_ISVTX)))
            return "в папку " + path + " могут писать другие пользователи";
        // The walk ends at the root; folderOf of "/a" gives "/", so every absolute chain reaches
        // it.
        if (path == "/") return {};
        path = folderOf(path);
    }
}

SettingsLocation settingsLocationFor(const std::string& programPath)
{
    std::string besideProgram = programPath;
    const auto slash = besideProgram.rfind('/');
    const auto dot = besideProgram.rfind('.');
    // A dot counts as an extension only after the last slash: "./kv.bin" becomes "./kv.ini", while
    // "/opt.d/run" keeps its name and becomes "/opt.d/run.ini".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) besideProgram.erase(dot);
    besideProgram += ".ini";

    const std::string programFolder = folderOf(programPath);
    // A program installed in the system's folders never writes beside itself,
    // even for root: each user keeps settings in their own folder.
    const std::string within = programFolder + "/";
    const bool installed = within.rfind("/usr/", 0) == 0 || within.rfind("/opt/", 0) == 0 || within.rfind("/bin/", 0) == 0;
    struct stat existing {};
    SettingsLocation location;
    // lstat also finds a link that leads nowhere, so any existing entry beside the program is
    // chosen and then judged by refusalOf rather than passed over.
    if (!installed && ::lstat(besideProgram.c_str(), &existing) == 0) {
        location.path = besideProgram;
        location.refusal = refusalOf(besideProgram);
        return location;
    }
    if (!installed && ::access(programFolder.c_str(), W_OK) == 0 && privateFolderRefusal(programFolder).empty()) {
        location.path = besideProgram;
        return location;
    }

    std::string configHome;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        configHome = xdg;
    } else if (const std::string home = homeFolder(); !home.empty()) {
        configHome = home + "/.config";
    } else {
        location.refusal = "у пользователя нет домашней папки (HOME не задан, в учётной записи её нет)";
        return location;
    }
    const std::string folder = configHome + "/kvloader";
    ::mkdir(configHome.c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    location.path = folder + "/kvloader.ini";
    location.refusal = refusalOf(location.path);
    return location;
}

SettingsLocation settingsLocationNamed(const std::string& file)
{
    SettingsLocation location;
    location.path = file;
    location.refusal = refusalOf(file);
    return location;
}

}  // namespace kv
