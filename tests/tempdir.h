// A temporary folder removed with its contents at the end of a test.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

class TempDir {
public:
    // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder, so pattern
    // must be a writable buffer.
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvtest.XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        // Owner permissions go back on first so a test that locked the folder can still have it
        // removed; errors land in ignored so the destructor never throws.
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    // Copying is forbidden because each copy would remove the same folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The names of the entries in the folder, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> list;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) list.push_back(entry.path().filename().string());
        // directory_iterator gives no set order, so sorting keeps comparisons stable.
        std::sort(list.begin(), list.end());
        return list;
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::string& path, const std::string& bytes)
{
    // trunc replaces any earlier content, and binary keeps bytes such as \r\n unchanged.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads every byte up to the end of the file; a file that cannot be opened gives an empty
    // string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
