// A real FTP server (pyftpdlib) on a loopback port, serving a folder tree
// laid out like a controller's.
#pragma once

#include "tempdir.h"

#include <string>
#include <sys/types.h>
#include <vector>

// Builds the controller tree under `root`:
//   /mroot/work/programm: program.nc, "with spaces.nc", "<&>.nc",
//       "Программа.nc", "日本.nc", big.bin (several MiB), empty/, nested/deeper/inner.nc,
//       locked/ (cannot be entered), readonly/ (cannot be written)
//   /home: update.upd
void makeControllerTree(const std::filesystem::path& root);

// The bytes of big.bin.
std::string bigFileContent();

class FtpServerProcess {
public:
    // `legacy`: no MLST, no UTF8, names as raw bytes. `port` 0 picks a free
    // one. `emptyIsError`: the listing of an empty folder is refused with 550.
    explicit FtpServerProcess(const std::string& root, bool legacy = false, int port = 0, bool emptyIsError = false);
    // With the server's own options (ftpserver.py: --pwd, --hash, --short, ...).
    FtpServerProcess(const std::string& root, const std::vector<std::string>& options);
    ~FtpServerProcess();
    FtpServerProcess(const FtpServerProcess&) = delete;
    FtpServerProcess& operator=(const FtpServerProcess&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void stop();

private:
    pid_t pid_ = -1;
    int port_ = 0;
};
