// A main window test with a real FTP server serving a controller's tree.
#pragma once

#include "ftpserver.h"
#include "guifixture.h"

class ControllerWindowTest : public MainWindowTest {
protected:
    TempDir serverRoot;
    std::unique_ptr<FtpServerProcess> server;

    void SetUp() override
    {
        MainWindowTest::SetUp();
        makeControllerTree(serverRoot.path());
        server = std::make_unique<FtpServerProcess>(serverRoot.path().string());
    }
};
