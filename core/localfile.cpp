/*
 * Checks local files around a transfer. A descriptor is opened only on a regular file,
 * readFileVersion records its size and change time before reading, and changedWhileRead compares
 * them, and the count read, afterwards; targetCanBeReplaced guards the file to be written.
 */
#include "core/localfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {
namespace {

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode)) return "каталог";
    if (S_ISFIFO(mode)) return "канал (FIFO)";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "устройство";
    if (S_ISSOCK(mode)) return "сокет";
    return "не обычный файл";
}

}  // namespace

int openRegularFileForReading(const std::string& path, std::string& reason, bool followLinks)
{
    // O_NONBLOCK keeps open from waiting on a FIFO with no writer; with O_NOFOLLOW a link as the
    // last component fails with ELOOP, which gets its own reason below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        reason = !followLinks && errno == ELOOP ? "это символьная ссылка, а не файл" : std::strerror(errno);
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // The type is checked on the opened descriptor, and only after it passes is O_NONBLOCK cleared
    // so reads of the file block as usual.
    if (!S_ISREG(info.st_mode)) {
        reason = std::string("это ") + kindOf(info.st_mode) + ", а не файл";
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool readFileVersion(int fd, FileVersion& version)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    version.size = info.st_size;
    version.modified = info.st_mtim;
    return true;
}

std::string changedWhileRead(int fd, const FileVersion& before, std::int64_t bytesRead)
{
    FileVersion now;
    if (!readFileVersion(fd, now)) return std::string("файл не читается: ") + std::strerror(errno);
    const bool sameTime = now.modified.tv_sec == before.modified.tv_sec && now.modified.tv_nsec == before.modified.tv_nsec;
    // All three must hold: a file of 100 bytes read as 90 is reported even when its size and time
    // are unchanged.
    if (now.size == before.size && sameTime && bytesRead == before.size) return {};
    return "файл изменился во время передачи (было " + std::to_string(before.size) + " байт, прочитано " +
           std::to_string(bytesRead) + ", сейчас " + std::to_string(now.size) + (sameTime ? "" : ", изменён") + ")";
}

bool targetCanBeReplaced(const std::string& path, std::string& reason)
{
    struct stat info {};
    // A path that does not exist yet may be created; stat follows links, so a link to a folder is
    // refused.
    if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return true;
    reason = std::string("это ") + kindOf(info.st_mode);
    return false;
}

}  // namespace kv
