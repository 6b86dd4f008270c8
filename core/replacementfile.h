// Files written whole or not at all: the new content goes to a temporary
// file beside the target, which replaces the target only once complete.
//
// Where no file can be made beside the target (a folder the user cannot
// write to, holding a target the user can write), the file is refused, so
// the old content is never lost to a half-written new one; only a caller
// whose writes are small and whole (the settings file) may ask for the
// target to be rewritten in place instead.
#pragma once

#include <string>
#include <sys/types.h>

namespace kv {

// Owns a file descriptor and closes it.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    void reset(int fd)
    {
        close();
        fd_ = fd;
    }
    // False when closing reported an error (errno is set).
    bool close();

private:
    int fd_;
};

// Writes all of `size` bytes at `offset`; false with errno set otherwise.
bool writeAllAt(int fd, const void* data, std::size_t size, off_t offset);

class ReplacementFile {
public:
    // The permissions of a file that did not exist: those of a newly
    // created file (0666 less the umask), or owner-only for private files.
    enum class NewFileMode { Default, Private };
    // What happens when no temporary file can be made beside the target.
    enum class ClosedFolder { Refuse, RewriteInPlace };

    // Opens the temporary file beside `target`; a symbolic link is followed,
    // so that the file it points to is replaced, unless another user may
    // have planted it (see followLinks). Check ok().
    explicit ReplacementFile(const std::string& target, NewFileMode newMode = NewFileMode::Default,
                             ClosedFolder closedFolder = ClosedFolder::Refuse);
    // Removes the temporary file unless it was committed.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    bool ok() const { return fd_.get() >= 0; }
    int fd() const { return fd_.get(); }
    // True when the target is written in place (see above).
    bool inPlace() const { return inPlace_; }
    // Appends to what was written so far.
    bool write(const void* data, std::size_t size);
    // The system's reason for the last failure.
    const std::string& error() const { return error_; }

    // Gives the file the target's permissions (or the new-file mode), closes
    // it, optionally forces it to disk, and moves it over the target.
    bool commit(bool syncToDisk = false);

private:
    bool fail();

    std::string target_;
    std::string temporary_;
    mode_t mode_ = 0;
    FileDescriptor fd_;
    off_t written_ = 0;
    bool created_ = false;
    bool inPlace_ = false;
    bool committed_ = false;
    std::string error_;
};

}  // namespace kv
