/*
 * Shows the progress of a multi-file FTP operation for the lifetime of one object. The constructor
 * saves the client's get and put callbacks and points both at show; the destructor puts them back
 * and clears meter and status text. plan sets the totals and starts the meter, and fileEnded adds
 * each finished file's bytes. show adds the current file's byte count to that total.
 */
#include "app/ftp/setprogress.h"

#include "core/transfermeter.h"

#include <utility>

SetProgress::SetProgress(WindowShell& shell, kv::TFtpClient& ftp, QString what)
    : shell_(shell), ftp_(ftp), what_(std::move(what)), savedGet_(ftp.OnGetProgress), savedPut_(ftp.OnPutProgress)
{
    ftp_.OnGetProgress = [this](std::int64_t done) { show(done); };
    ftp_.OnPutProgress = [this](std::int64_t done) { show(done); };
    shell_.setProgressText(what_ + "…");
    shell_.repaintProgressText();
}

SetProgress::~SetProgress()
{
    ftp_.OnGetProgress = savedGet_;
    ftp_.OnPutProgress = savedPut_;
    shell_.stopMeter();
    shell_.setProgressText(QString());
}

void SetProgress::plan(int files, std::int64_t bytes)
{
    files_ = files;
    bytes_ = bytes;
    shell_.startMeter(bytes);
    show(0);
}

void SetProgress::fileEnded(std::int64_t bytes)
{
    ++filesDone_;
    bytesDone_ += bytes;
    show(0);
}

void SetProgress::show(std::int64_t inFile)
{
    const std::int64_t done = bytesDone_ + inFile;
    shell_.setProgressText(QString("%1: файл %2 из %3 · %4 из %5")
                               .arg(what_)
                               .arg(std::min(filesDone_ + 1, files_))
                               .arg(files_)
                               .arg(QString::fromStdString(kv::sizeText(done)), QString::fromStdString(kv::sizeText(bytes_))));
    shell_.showMeter(done);
    shell_.repaintProgressText();
    // Letting events run here keeps the window responsive while the transfer holds the call.
    shell_.processTransferEvents();
}

void SetProgress::loggingOnAgain(int attempt, int most)
{
    shell_.setProgressText(QString("%1: связь потеряна, вход заново (%2 из %3)…").arg(what_).arg(attempt).arg(most));
    shell_.repaintProgressText();
    shell_.processTransferEvents();
}
