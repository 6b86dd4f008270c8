// An FTP client and a real FTP server (pyftpdlib) serving a controller's tree.
#pragma once

#include "ftp/ftpclient.h"
#include "ftpserver.h"

#include <gtest/gtest.h>
#include <memory>

class FtpClient : public ::testing::Test {
protected:
    TempDir serverRoot;
    TempDir local;
    std::unique_ptr<FtpServerProcess> server;
    kv::TFtpClient ftp;

    void SetUp() override
    {
        makeControllerTree(serverRoot.path());
        server = std::make_unique<FtpServerProcess>(serverRoot.path().string(), legacy());
        ftp.Hostname = server->address();
        ftp.Username = "tech";
    }
    virtual bool legacy() const { return false; }

    void connect() { ASSERT_EQ(ftp.Connect(), 1) << ftp.ErrorText(); }
    std::string remoteFile(const std::string& path) { return readFile(remote(path)); }
    std::string remote(const std::string& path) const { return (serverRoot.path() / path).string(); }
};

// The same against an older server: no MLST, no UTF8, no extended passive
// mode, names as raw bytes.
class LegacyFtpClient : public FtpClient {
protected:
    bool legacy() const override { return true; }
};
