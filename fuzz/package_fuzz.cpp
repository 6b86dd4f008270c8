// The update package checker and writer: any file is checked without harm,
// and the package written from it is recognised and holds its bytes.
#include "fuzzcheck.h"
#include "update/updatepackage.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Made once per process and named by its process id, so fuzzing processes running side by side
    // write to separate folders.
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("kvfuzz-package-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    const std::string source = (folder / "source.nc").string();
    const std::string target = (folder / "target.upd").string();
    {
        // The source file is rewritten from scratch on every input; the scope closes the stream so
        // the bytes are on disk before the check reads them.
        std::ofstream out(source, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const int check = kv::CheckUpdatePackage(source);
    // Any content at all must be answered with 0 or 1.
    FUZZ_CHECK(check == 0 || check == 1);
    FUZZ_CHECK(kv::MakeUpdatePackage(source, target) == 0);
    // The package just written from the same bytes must be recognised.
    FUZZ_CHECK(kv::CheckUpdatePackage(target) == 1);
    std::ifstream in(target, std::ios::binary);
    const std::string package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The package must hold exactly 512 bytes ahead of the data, then one byte for each input
    // byte.
    FUZZ_CHECK(package.size() == 512 + size);
    // Each stored byte is the bitwise inverse of its input byte: an input 0x0F must be stored as
    // 0xF0.
    for (std::size_t i = 0; i < size; ++i) FUZZ_CHECK(static_cast<std::uint8_t>(~package[512 + i]) == data[i]);
    return 0;
}
