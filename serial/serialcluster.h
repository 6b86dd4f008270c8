// A block of bytes received in one read, with the line error word of the
// status poll it was read after.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace kv {

class TSerialCluster {
public:
    // Takes ownership of `data` (nullptr for an empty cluster).
    TSerialCluster(std::unique_ptr<char[]> data, std::int32_t size, std::uint32_t ccError)
        : data_(std::move(data)), size_(size), ccError_(ccError)
    {
    }

    std::int32_t GetSize() const { return size_; }
    std::uint32_t GetCCError() const { return ccError_; }
    // Copies the bytes to `dest` when it is not null.
    void GetData(void* dest) const
    {
        if (dest && size_ > 0) std::memcpy(dest, data_.get(), static_cast<std::size_t>(size_));
    }
    std::string GetDataAsString() const { return size_ > 0 ? std::string(data_.get(), static_cast<std::size_t>(size_)) : std::string(); }
    // Copies the bytes and a zero byte (Size + 1 bytes) to `dest`; returns dest.
    char* GetDataAsPChar(char* dest) const
    {
        if (!dest) return nullptr;
        GetData(dest);
        dest[size_ > 0 ? size_ : 0] = '\0';
        return dest;
    }

private:
    std::unique_ptr<char[]> data_;
    std::int32_t size_;
    std::uint32_t ccError_;
};

}  // namespace kv
