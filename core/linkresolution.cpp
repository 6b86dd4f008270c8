/*
 * Resolves a path one component at a time so that each symbolic link can be checked before it is
 * followed. A deque of pending components is fed by pushFront, first with the absolute start path,
 * then with each link's target in the link's place, so a target is walked before the rest of the
 * original path. `done` holds the resolved prefix: ".." trims it, any other component extends it,
 * and an absolute target resets it to the root. The link count and the shared-folder owner check
 * can end the walk early with a refusal.
 */
#include "core/linkresolution.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {
namespace {

// The kernel gives up after as many links in one path.
constexpr int MaxLinks = 40;

// Appends the components of `path` to the front of `pending`, in order.
void pushFront(std::deque<std::string>& pending, const std::string& path)
{
    // Components are collected apart first so they keep their order when put at the front; empty
    // pieces are dropped, so "a//b/" gives "a" and "b".
    std::deque<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        if (end > start) components.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    pending.insert(pending.begin(), components.begin(), components.end());
}

std::string parentOf(const std::string& folder)
{
    const auto slash = folder.rfind('/');
    // "/usr/lib" gives "/usr", "/usr" gives the root "", and the root stays the root, so ".."
    // never climbs above it.
    return slash == std::string::npos || slash == 0 ? std::string() : folder.substr(0, slash);
}

// A shared folder in the sense of the rule: sticky and writable by all.
bool sharedFolder(const struct stat& folder) { return (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH); }

}  // namespace

LinkResolution followLinks(const std::string& path)
{
    std::string start = path;
    if (start.empty() || start.front() != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return {path, std::string("текущая папка недоступна: ") + std::strerror(errno)};
        start = std::string(cwd) + "/" + start;
    }
    std::deque<std::string> pending;
    pushFront(pending, start);
    // The part resolved so far, without its trailing slash: "" is the root.
    std::string done;
    int links = 0;
    while (!pending.empty()) {
        const std::string component = pending.front();
        pending.pop_front();
        if (component == ".") continue;
        if (component == "..") {
            done = parentOf(done);
            continue;
        }
        const std::string candidate = done + "/" + component;
        struct stat entry {};
        // A component that is missing still extends `done`; the lstat at the end then finds
        // nothing and the path as given comes back.
        if (::lstat(candidate.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) {
            done = candidate;
            continue;
        }
        if (++links > MaxLinks) return {path, std::strerror(ELOOP)};
        struct stat folder {};
        const std::string folderPath = done.empty() ? "/" : done;
        if (::stat(folderPath.c_str(), &folder) == 0 && sharedFolder(folder) && entry.st_uid != ::geteuid() &&
            entry.st_uid != folder.st_uid)
            return {path, "ссылка " + candidate + " в общей папке " + folderPath +
                              " принадлежит другому пользователю: загрузчик по ней не пишет"};
        std::string target(static_cast<std::size_t>(entry.st_size > 0 ? entry.st_size : PATH_MAX), '\0');
        const ssize_t length = ::readlink(candidate.c_str(), target.data(), target.size());
        if (length < 0) return {path, std::strerror(errno)};
        target.resize(static_cast<std::size_t>(length));
        // A relative target is read against the link's folder, since `done` does not yet hold the
        // link's own name.
        if (!target.empty() && target.front() == '/') done.clear();
        pushFront(pending, target);
    }
    const std::string resolved = done.empty() ? "/" : done;
    struct stat there {};
    if (::lstat(resolved.c_str(), &there) != 0) return {path, {}};
    return {resolved, {}};
}

}  // namespace kv
