#include "ftpserver.h"

#include <csignal>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

std::string bigFileContent()
{
    // Each byte is computed from its offset, so separate calls give identical bytes. The i / 4096
    // term adds the block number to each 4096-byte block, so neighbouring blocks differ: byte 0 is
    // 0 and byte 4096 is 1.
    std::string bytes(5 * 1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    return bytes;
}

void makeControllerTree(const fs::path& root)
{
    const fs::path programs = root / "mroot/work/programm";
    for (const char* folder : {"empty", "nested/deeper", "locked", "readonly"}) fs::create_directories(programs / folder);
    fs::create_directories(root / "home");
    writeFile((programs / "program.nc").string(), "G0 X0 Y0\nM30\n");
    writeFile((programs / "with spaces.nc").string(), "spaces");
    writeFile((programs / "<&>.nc").string(), "markup");
    writeFile((programs / "Программа.nc").string(), "cyrillic");
    writeFile((programs / "日本.nc").string(), "outside code page 1251");
    writeFile((programs / "big.bin").string(), bigFileContent());
    writeFile((programs / "nested/deeper/inner.nc").string(), "inner");
    writeFile((programs / "locked/secret.nc").string(), "secret");
    writeFile((root / "home/update.upd").string(), "upd");
}

namespace {

// A port of 0 is still passed, as "--port 0".
std::vector<std::string> serverOptions(bool legacy, int port, bool emptyIsError)
{
    std::vector<std::string> options = {"--port", std::to_string(port)};
    if (legacy) options.push_back("--legacy");
    if (emptyIsError) options.push_back("--empty-is-error");
    return options;
}

}  // namespace

FtpServerProcess::FtpServerProcess(const std::string& root, bool legacy, int port, bool emptyIsError)
    : FtpServerProcess(root, serverOptions(legacy, port, emptyIsError))
{
}

FtpServerProcess::FtpServerProcess(const std::string& root, const std::vector<std::string>& options)
{
    // The pipe carries only the child's stdout, and the parent reads just its first line.
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(KV_TEST_SOURCE_DIR) + "/ftpserver.py";
    pid_ = ::fork();
    // In the child, _exit(127) runs only if execv fails, so the child never returns into the
    // parent's code.
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<const char*> args = {"python3", script.c_str(), root.c_str()};
        for (const std::string& option : options) args.push_back(option.c_str());
        args.push_back(nullptr);
        ::execv("/usr/bin/python3", const_cast<char* const*>(args.data()));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // An empty line means the child closed stdout or failed before writing anything, so it is
    // killed and reaped before the throw.
    if (line.empty()) {
        stop();
        throw std::runtime_error("the FTP server did not start (is python3-pyftpdlib installed?)");
    }
    // "127.0.0.1:PORT"
    port_ = std::stoi(line.substr(line.rfind(':') + 1));
}

FtpServerProcess::~FtpServerProcess() { stop(); }

void FtpServerProcess::stop()
{
    // A pid_ of -1, from a failed fork or an earlier stop, makes a second stop, such as the
    // destructor's, do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}
