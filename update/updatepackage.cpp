/*
 * Builds update packages and recognises them. MakeUpdatePackage streams the source through a
 * ChunkWriter into a ReplacementFile from offset UpdateHeaderSize, complementing and summing each
 * chunk on the way. It then checks that the source did not change while it was read, writes the
 * complemented header at offset 0, and commits. Every failure goes through failWith, which records
 * the reason in the thread's lastError. CheckUpdatePackage only complements the first eight bytes
 * and compares them with Magic.
 */
#include "update/updatepackage.h"

#include "core/localfile.h"
#include "core/replacementfile.h"
#include "core/text.h"
#include "update/chunkwriter.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kv {
namespace {

// Header layout: magic at 0, a 16-byte name at 8, size at 24, checksum at 28, mode at 32, and a
// 128-byte target path at 36. The path ends at byte 164, well inside the 512-byte header.
constexpr char Magic[8] = {'K', 'V', 'U', 'P', 'D', 'A', 'T', 'E'};
constexpr std::size_t NameFieldSize = 16;
constexpr std::size_t TargetPathSize = 128;
constexpr std::uint32_t FileMode = 0777;
// Each read asks for up to 512 KiB, and four such buffers are handed to ChunkWriter.
constexpr std::size_t ChunkSize = 512 * 1024;
constexpr std::size_t ChunkBuffers = 4;

// Thread-local, so LastUpdatePackageError reports only this thread's last failure;
// MakeUpdatePackage clears it on entry.
thread_local std::string lastError;

// Returns -1 so that callers can record the reason and fail in one statement.
int failWith(const std::string& reason)
{
    lastError = reason;
    return -1;
}

// Must run right after the failing call, before anything else can overwrite errno.
std::string systemError(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

void complement(unsigned char* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(~bytes[i]);
}

// Complements the bytes in place and returns the sum of their old values;
// one pass, written so the compiler can vectorise it.
std::uint64_t complementAndSum(unsigned char* bytes, std::size_t count)
{
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += bytes[i];
        bytes[i] = static_cast<unsigned char>(bytes[i] ^ 0xFF);
    }
    return sum;
}

// Writes the low `bytes` bytes, least significant first: 0x00012345 with 4 bytes gives 45 23 01
// 00.
void storeLittleEndian(unsigned char* out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The name as the controller reads it: code page 1251 where possible.
std::string headerName(const std::string& sourcePath)
{
    // Only the base name is kept, so "/tmp/x/a.bin" becomes "a.bin"; a name that code page 1251
    // cannot hold stays UTF-8.
    const auto slash = sourcePath.rfind('/');
    const std::string name = slash == std::string::npos ? sourcePath : sourcePath.substr(slash + 1);
    const auto cp1251 = utf8ToCp1251(name);
    return cp1251 ? *cp1251 : name;
}

std::array<unsigned char, UpdateHeaderSize> buildHeader(const std::string& name, std::uint32_t packageSize,
                                                       std::uint16_t checksum)
{
    std::array<unsigned char, UpdateHeaderSize> header{};
    std::memcpy(header.data(), Magic, sizeof Magic);
    // A name longer than 16 bytes is cut, and a name of exactly 16 bytes has no terminating zero.
    std::memcpy(header.data() + 8, name.data(), std::min(name.size(), NameFieldSize));
    storeLittleEndian(header.data() + 24, packageSize, 4);
    storeLittleEndian(header.data() + 28, checksum, 2);
    storeLittleEndian(header.data() + 32, FileMode, 4);
    std::string targetPath = "/home/" + name;
    // The path is capped at 127 bytes, so the zeroed header always leaves at least one zero byte
    // in the 128-byte field.
    if (targetPath.size() > TargetPathSize - 1) {
        targetPath.resize(TargetPathSize - 1);
        // Cut a UTF-8 name at a character boundary.
        while (!targetPath.empty() && !isValidUtf8(targetPath) && isValidUtf8(name)) targetPath.pop_back();
    }
    std::memcpy(header.data() + 36, targetPath.data(), targetPath.size());
    // The zero padding is complemented too, so unused header bytes are stored as 0xFF.
    complement(header.data(), header.size());
    return header;
}

}  // namespace

const std::string& LastUpdatePackageError() { return lastError; }

int MakeUpdatePackage(const std::string& source, const std::string& targetPath, const std::function<bool()>& stopRequested)
{
    lastError.clear();
    std::string reason;
    const FileDescriptor in(openRegularFileForReading(source, reason));
    if (in.get() < 0) return failWith("cannot open " + source + ": " + reason);
    struct stat sourceInfo {};
    if (::fstat(in.get(), &sourceInfo) != 0) return failWith(systemError("cannot read", source));
    // This early size check uses the size from fstat; the check after reading repeats it because
    // the file may have grown in the meantime.
    if (static_cast<std::uint64_t>(sourceInfo.st_size) > UINT32_MAX - UpdateHeaderSize)
        return failWith(source + " is too large for an update package");

    struct stat targetInfo {};
    // A missing target is fine. Writing over the source itself would destroy the input before it
    // was read.
    if (::stat(targetPath.c_str(), &targetInfo) == 0) {
        if (targetInfo.st_dev == sourceInfo.st_dev && targetInfo.st_ino == sourceInfo.st_ino)
            return failWith(targetPath + " is the source file itself");
        if (!S_ISREG(targetInfo.st_mode)) return failWith(targetPath + " is not a regular file");
    }

    // The header goes in last: only a whole package ever gets one, and only
    // a whole package replaces the target.
    ReplacementFile out(targetPath);
    if (!out.ok()) return failWith("cannot create " + targetPath + ": " + out.error());

    // Sums the original, uncomplemented values: the bytes FF and 02 sum to 0x101, giving a
    // checksum of 0x0101.
    std::uint64_t byteSum = 0;  // the checksum is this sum modulo 65536
    std::uint64_t length = 0;
    {
        ChunkWriter body(out.fd(), static_cast<off_t>(UpdateHeaderSize), ChunkSize, ChunkBuffers);
        for (;;) {
            // Asked before each chunk. Every early return leaves `out` uncommitted.
            if (stopRequested && stopRequested()) return failWith("stopped");
            unsigned char* chunk = body.acquire();
            if (!chunk) break;
            const ssize_t n = ::read(in.get(), chunk, ChunkSize);
            // An interrupted read hands its buffer back and is retried.
            if (n < 0 && errno == EINTR) {
                body.release(chunk);
                continue;
            }
            if (n < 0) return failWith(systemError("cannot read", source));
            if (n == 0) {
                body.release(chunk);
                break;
            }
            // The sum is taken before the bytes are complemented, and the complemented bytes are
            // what gets submitted.
            byteSum += complementAndSum(chunk, static_cast<std::size_t>(n));
            body.submit(chunk, static_cast<std::size_t>(n));
            length += static_cast<std::uint64_t>(n);
        }
        // The inner scope ends the ChunkWriter before the header is written at offset 0.
        if (!body.finish()) return failWith(systemError("cannot write", targetPath));
    }
    if (length > UINT32_MAX - UpdateHeaderSize) return failWith(source + " is too large for an update package");
    // A source written to while it was read makes no package.
    FileVersion version{sourceInfo.st_size, sourceInfo.st_mtim};
    if (const std::string changed = changedWhileRead(in.get(), version, static_cast<std::int64_t>(length)); !changed.empty())
        return failWith(source + ": " + changed);

    // The size field counts the header as well: a 1000-byte source is recorded as 1512.
    const auto header = buildHeader(headerName(source), static_cast<std::uint32_t>(length + UpdateHeaderSize),
                                    static_cast<std::uint16_t>(byteSum & 0xFFFF));
    if (!writeAllAt(out.fd(), header.data(), header.size(), 0))
        return failWith(systemError("cannot write", targetPath));
    if (!out.commit()) return failWith("cannot replace " + targetPath + ": " + out.error());
    return 0;
}

// Short reads are looped over; a file under eight bytes returns 0. Neither the checksum nor the
// size is checked.
int CheckUpdatePackage(const std::string& path)
{
    std::string reason;
    FileDescriptor in(openRegularFileForReading(path, reason));
    if (in.get() < 0) return -1;
    unsigned char start[sizeof Magic];
    std::size_t got = 0;
    while (got < sizeof start) {
        const ssize_t n = ::read(in.get(), start + got, sizeof start - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof start) return 0;
    complement(start, sizeof start);
    return std::memcmp(start, Magic, sizeof Magic) == 0 ? 1 : 0;
}

}  // namespace kv
