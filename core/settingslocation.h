// Where the loader keeps its settings file, and whether it may use it.
#pragma once

#include <string>

namespace kv {

struct SettingsLocation {
    SettingsLocation() = default;
    // A file chosen by the caller (tests, tools): used as it is.
    SettingsLocation(std::string file) : path(std::move(file)) {}

    std::string path;
    // Why the file must be left alone, in words for the operator: the
    // program then runs on the defaults and writes no settings. Empty when
    // the file may be used.
    std::string refusal;
};

// The settings file for a program not in the system's folders (/usr, /opt,
// /bin): the program's path with ".ini" when that file exists, or when the
// program's folder is writable and private to the user; otherwise
// kvloader/kvloader.ini in the user's configuration folder (XDG_CONFIG_HOME,
// else .config in the home folder from HOME or the user database).
//
// The file is refused when its folder, or a folder above it, is someone
// else's or writable by others (another user could put a link there in its
// place), when it is a link into a folder the user does not own, or when the
// user has no home folder. There is no shared fallback.
SettingsLocation settingsLocationFor(const std::string& programPath);

// A settings file the user names (kvloader --settings FILE), under the same
// rule: refused when someone else could put it there.
SettingsLocation settingsLocationNamed(const std::string& file);

// The user's home folder: HOME, else the user database; empty when neither
// names one.
std::string homeFolder();

// Why `folder` is no private folder of the user, or empty when it is: it
// and every folder above it belong to the user or to root, and none can be
// written by others except a sticky one above it (like /tmp).
std::string privateFolderRefusal(const std::string& folder);

}  // namespace kv
