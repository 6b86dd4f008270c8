/*
 * Writes the received bytes through a ReplacementFile, then, before committing, keeps any program
 * already under that name in the versions folder, by a hard link or a copy. The rename into place
 * happens only after that succeeds, so when keeping fails the earlier program stays under its name
 * and nothing new is committed.
 */
#include "dnc/programstore.h"

#include "core/replacementfile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::dnc {
namespace {

std::string stampOf(std::time_t when)
{
    char stamp[32];
    std::tm local{};
    ::localtime_r(&when, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return stamp;
}

// Keeps the file at `path` also as `version`: a second link where the file
// system has them, else a copy.
bool keepAs(const std::string& path, const std::string& version, std::string& error)
{
    // A hard link is a second name for the same file, so the later rename over the name leaves the
    // old program reachable in versions.
    if (::link(path.c_str(), version.c_str()) == 0) return true;
    // EEXIST means the version name was taken after the access() check; that is an error here, and
    // nothing is overwritten.
    if (errno == EEXIST) {
        error = version + ": уже есть";
        return false;
    }
    std::error_code copied;
    // copy_options::none makes the copy fail rather than overwrite an existing version.
    std::filesystem::copy_file(path, version, std::filesystem::copy_options::none, copied);
    if (!copied) return true;
    error = version + ": " + copied.message();
    return false;
}

}  // namespace

Stored storeReceived(const std::string& folder, const std::string& name, std::string_view bytes, std::time_t when)
{
    Stored stored;
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        stored.error = "имя «" + name + "» не годится для файла";
        return stored;
    }
    const std::string target = folder + "/" + name;
    ReplacementFile out(target);
    // The new bytes are written before the old program is touched, so a failed write leaves that
    // program as it was.
    if (!out.ok() || !out.write(bytes.data(), bytes.size())) {
        stored.error = target + ": " + out.error();
        return stored;
    }
    struct stat earlier {};
    // lstat does not follow a symbolic link, so a link at the target counts as not a plain file
    // and is refused.
    if (::lstat(target.c_str(), &earlier) == 0) {
        if (!S_ISREG(earlier.st_mode)) {
            stored.error = target + ": там не файл программы; принятое не записано";
            return stored;
        }
        const std::string versions = folder + "/" + VersionsFolder;
        if (::mkdir(versions.c_str(), 0755) != 0 && errno != EEXIST) {
            stored.error = versions + ": " + std::strerror(errno);
            return stored;
        }
        const std::string base = versions + "/" + name + "." + stampOf(when);
        std::string version = base;
        // A name already in use gets -2, -3 and so on: NAME.STAMP, then NAME.STAMP-2.
        for (int n = 2; ::access(version.c_str(), F_OK) == 0; ++n) version = base + "-" + std::to_string(n);
        if (!keepAs(target, version, stored.error)) return stored;
        stored.earlierKept = version;
    }
    if (!out.commit(true)) {
        stored.error = target + ": " + out.error();
        return stored;
    }
    stored.path = target;
    return stored;
}

}  // namespace kv::dnc
