/*
 * Replaces a target's content through a temporary file in its folder, which commit renames over
 * the target only after the file is complete and optionally synced. The constructor resolves
 * links, chooses the permissions and creates the temporary. Where the folder forbids that, it
 * refuses or, if allowed, truncates an existing regular target and writes it directly. Failures
 * keep the errno text.
 */
#include "core/replacementfile.h"

#include "core/linkresolution.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {
namespace {

mode_t newFileMode(ReplacementFile::NewFileMode kind)
{
    if (kind == ReplacementFile::NewFileMode::Private) return S_IRUSR | S_IWUSR;
    // The umask can only be read by setting it, so it is restored at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

bool FileDescriptor::close()
{
    if (fd_ < 0) return true;
    // Clearing fd_ first means a failing close is never retried on a reused descriptor.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
}

bool writeAllAt(int fd, const void* data, std::size_t size, off_t offset)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes still leaves a reason in errno.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

ReplacementFile::ReplacementFile(const std::string& target, NewFileMode newMode, ClosedFolder closedFolder)
{
    const LinkResolution resolution = followLinks(target);
    target_ = resolution.path;
    if (!resolution.refusal.empty()) {
        error_ = resolution.refusal;
        return;
    }
    struct stat existing {};
    // An existing target keeps all its permission bits, including the setuid, setgid and sticky
    // bits.
    mode_ = ::stat(target_.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : newFileMode(newMode);

    const auto slash = target_.rfind('/');
    // "/a/b" gives folder "/a", "/b" gives "/", and "b" gives ".".
    const std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    // ".NAME.XXXXXX", with NAME shortened so the whole stays a valid name.
    constexpr std::size_t MaxNameLength = 255;
    constexpr std::size_t Decoration = 8;
    // 255 less 8 leaves 247 characters of the name, and the dot and ".XXXXXX" make 255.
    temporary_ = folder + "/." + name.substr(0, MaxNameLength - Decoration) + ".XXXXXX";
    fd_.reset(::mkostemp(temporary_.data(), O_CLOEXEC));
    created_ = ok();
    if (created_) return;
    // Saved because the fallback open may overwrite errno.
    const int folderError = errno;
    const bool folderClosed = folderError == EACCES || folderError == EPERM || folderError == EROFS;
    if (folderClosed && closedFolder == ClosedFolder::Refuse) {
        error_ = "в папке " + folder + " нельзя создать временный файл (" + std::strerror(folderError) +
                 "): файл не пишется, чтобы не потерять прежний до того, как новый готов целиком";
        return;
    }
    if (folderClosed) {
        // Only an existing regular file is rewritten in place, and O_NOFOLLOW refuses a link
        // there.
        if (S_ISREG(existing.st_mode)) {
            fd_.reset(::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
            inPlace_ = ok();
            if (inPlace_) return;
        }
    }
    // The reported error is the folder's, not the fallback's.
    errno = folderError;
    fail();
}

bool ReplacementFile::write(const void* data, std::size_t size)
{
    if (!writeAllAt(fd_.get(), data, size, written_)) return fail();
    written_ += static_cast<off_t>(size);
    return true;
}

ReplacementFile::~ReplacementFile()
{
    if (created_ && !committed_) ::unlink(temporary_.c_str());
}

bool ReplacementFile::fail()
{
    error_ = std::strerror(errno);
    return false;
}

bool ReplacementFile::commit(bool syncToDisk)
{
    if (inPlace_) {
        if (syncToDisk && ::fsync(fd_.get()) != 0) return fail();
        if (!fd_.close()) return fail();
        committed_ = true;
        return true;
    }
    // Set before the rename so the target never appears with mkostemp's owner-only mode.
    if (::fchmod(fd_.get(), mode_) != 0) return fail();
    if (syncToDisk && ::fsync(fd_.get()) != 0) return fail();
    if (!fd_.close()) return fail();
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail();
    committed_ = true;
    if (syncToDisk) {
        const auto slash = target_.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash == 0 ? 1 : slash);
        // Syncing the folder makes the rename itself durable; its failure is ignored because the
        // rename has already happened.
        const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }
    return true;
}

}  // namespace kv
