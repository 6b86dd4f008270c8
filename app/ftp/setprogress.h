// One bar over a set of files moved in one session (a backup, a
// synchronise): files and bytes done in the status line, the share, the rate
// and the time left on the transfer bar.
#pragma once

#include "app/windowshell.h"
#include "ftp/ftpclient.h"

#include <QString>
#include <cstdint>
#include <functional>

class SetProgress {
public:
    // Takes over the client's progress reports until it ends.
    SetProgress(WindowShell& shell, kv::TFtpClient& ftp, QString what);
    ~SetProgress();
    SetProgress(const SetProgress&) = delete;
    SetProgress& operator=(const SetProgress&) = delete;

    // The set is known: its files and their bytes.
    void plan(int files, std::int64_t bytes);
    // A file of the set has ended (done or not): its bytes count as passed.
    void fileEnded(std::int64_t bytes);
    // The session was lost and is logged on again: attempt of most.
    void loggingOnAgain(int attempt, int most);

private:
    void show(std::int64_t inFile);

    WindowShell& shell_;
    kv::TFtpClient& ftp_;
    QString what_;
    std::function<void(std::int64_t)> savedGet_, savedPut_;
    int files_ = 0, filesDone_ = 0;
    std::int64_t bytes_ = 0, bytesDone_ = 0;
};
