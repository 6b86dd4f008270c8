// The FTP session, the remote listing with its navigation, and transfers.
#include "app/frmmain.h"

#include "app/busycursor.h"
#include "app/ftplistview.h"
#include "app/localpath.h"
#include "core/settings.h"
#include "core/startupsettings.h"
#include "app/transferinput.h"
#include "app/uidialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QTabWidget>

#include <optional>

namespace {

// The name a remote file is offered under: its last path component only, so
// that a name from the server cannot steer the save into another folder.
QString safeLocalName(const QString& remoteName)
{
    const QString name = nameOf(remoteName);
    return name == "." || name == ".." ? QString() : name;
}

// "4b56" gives "KV"; anything else in the text ends it.
std::string bytesOfHex(std::string_view hex)
{
    const auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) break;
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

}  // namespace

void TfrmMain::cbxIPListChange()
{
    const std::string address = cbxIPList->currentText().toStdString();
    CFTP.Hostname = address;
    remCommand.SetHost(address);
    remCommand.SetPortA(kv::TKVRemoteCommand::DefaultPort);
}

void TfrmMain::btnConnectClick()
{
    TBusyCursor busy;
    if (Connected) {
        ftpWait(
            [this] {
                CFTP.Disconnect();
                return 1;
            },
            true);
        if (CFTP.ConnectionState() != 0) {
            showFtpError();
            return;
        }
        OnDisconnectExecute();
        return;
    }
    CFTP.Username = (AdminMode ? AdminUser : FtpUser).toStdString();
    CFTP.Password = (AdminMode ? AdminPassword : FtpPassword).toStdString();
    if (ftpWait([this] { return CFTP.Connect(); }, true))
        OnConnectedExecute();
    else
        showFtpError();
}

void TfrmMain::OnConnectedExecute()
{
    cbxIPList->setEnabled(false);
    btnConnect->setText("Отключить");
    SetConnected(true);
    kv::TIniFile ini = settingsFile();
    try {
        if (!kv::rememberAddress(ini, cbxIPList->currentText().toStdString())) {
            showWriteError(ini);
            return;
        }
    } catch (const kv::ConversionError& error) {
        UiDialogs::message(this, QString::fromStdString(error.what()), AppTitle);
        return;
    }
    btnGoClick();
}

void TfrmMain::OnDisconnectExecute()
{
    cbxIPList->setEnabled(true);
    btnConnect->setText("Подключить");
    SetConnected(false);
    lswFtp->clear();
    listedDir_.clear();
}

void TfrmMain::btnGoClick()
{
    if (!Connected) {
        btnConnectClick();
        return;
    }
    goToCurrentDir();
}

bool TfrmMain::goToCurrentDir()
{
    TBusyCursor busy;
    bool listed = false;
    const std::string path = currentDir_.toStdString();
    if (ftpWait([&] { return CFTP.ChangeRemoteDir(path); }, true)) {
        std::string listing;
        ftpWait(
            [&] {
                listing = CFTP.GetCurrentDirListing("*.*");
                return 1;
            },
            true);
        if (listing.empty()) {
            // The list must not go on showing the previous folder's items
            // under the new folder's path.
            lswFtp->clear();
            listedDir_.clear();
            showFtpError();
        } else {
            OnParseFileList(std::move(listing));
            listed = true;
        }
    } else {
        showFtpError();
    }
    // After a stop the operator waits for nothing more.
    if (CFTP.Stopped()) return false;
    OnCurrentDirExecute();
    // The path box now names the server's folder, which the list shows.
    if (listed) listedDir_ = currentDir_;
    return listed;
}

void TfrmMain::OnCurrentDirExecute()
{
    // A session that is gone has no current folder; the path box keeps its text.
    if (CFTP.ConnectionState() == 0) return;
    const QString directory = remoteDir();
    if (directory.isEmpty()) return;
    SetCurrentDir(directory);
    bool known = false;
    for (int i = 0; i < cbxCurrentDir->count() && !known; ++i)
        known = cbxCurrentDir->itemText(i).compare(directory, Qt::CaseInsensitive) == 0;
    if (!known) {
        cbxCurrentDir->addItem(directory);
        SetCurrentDir(directory);
    }
}

void TfrmMain::OnParseFileList(std::string xml)
{
    CXml.Clear();
    // A listing document spends some 60 bytes on an entry, a third of them
    // on its texts.
    FtpListRows rows;
    rows.reserve(xml.size() / 60, xml.size() / 3);
    CXml.LoadXml(std::move(xml));
    for (kv::TXmlNode node = CXml.FirstChild(); node; node = node.NextSibling()) {
        const std::string_view tag = node.Tag();
        if (tag != "file" && tag != "dir") {
            rows.add({}, {}, FtpListRows::File);
            continue;
        }
        // One pass over the children; the first of each name counts.
        std::optional<std::string_view> name, size, raw, link;
        for (kv::TXmlNode child = node.FirstChild(); child; child = child.NextSibling()) {
            const std::string_view field = child.Tag();
            std::optional<std::string_view> ignored;
            auto& value = field == "name" ? name : field == "size" ? size : field == "raw" ? raw : field == "link" ? link : ignored;
            if (!value) value = child.Content();
        }
        const std::string serverName = raw ? bytesOfHex(*raw) : std::string();
        const bool isLink = link == "1";
        if (tag == "file")
            rows.add(name.value_or(""), size.value_or(""), FtpListRows::File, serverName, isLink);
        else
            rows.add(node.Content(), "Каталог", FtpListRows::Directory, serverName, isLink);
    }
    rows.fit();
    // The document is done with once its rows are shown.
    CXml.Clear();
    lswFtp->setRows(std::move(rows));
}

void TfrmMain::lswFtpDblClick()
{
    const int row = lswFtp->selected();
    if (row < 0) return;
    if (lswFtp->image(row) == TFtpListView::imgDirectory) {
        const QString caption = lswFtp->caption(row);
        const QString folder = remoteDir();
        if (CFTP.Stopped()) return;
        SetCurrentDir(folder + "/" + caption);
        btnGoClick();
        return;
    }
    // Servers list a link to a folder as a file: try to go into it, and
    // where the server refuses, it is a file and nothing changes.
    if (!lswFtp->isLink(row)) return;
    TBusyCursor busy;
    const QString caption = lswFtp->caption(row);
    const QString folder = remoteDir();
    if (CFTP.Stopped()) return;
    const QString target = folder + "/" + caption;
    if (!ftpWait([&] { return CFTP.ChangeRemoteDir(target.toStdString()); }, true)) return;
    SetCurrentDir(target);
    btnGoClick();
}

void TfrmMain::OnUpExecute()
{
    if (CFTP.ConnectionState() == 0) return;
    const QString folder = remoteDir();
    if (CFTP.Stopped()) return;
    SetCurrentDir(folder + "/..");
    btnGoClick();
}

QString TfrmMain::remoteDir()
{
    std::string folder;
    ftpWait(
        [&] {
            folder = CFTP.GetCurrentRemoteDir();
            return 1;
        },
        true);
    return QString::fromStdString(folder);
}

void TfrmMain::OnUpUpdate() { OnUp->setEnabled(CFTP.ConnectionState() == 1); }

void TfrmMain::cbxCurrentDirChange() { currentDir_ = cbxCurrentDir->currentText(); }

void TfrmMain::OnDownloadExecute()
{
    kv::TIniFile ini = settingsFile();
    dlgOpenInitialDir_ = QString::fromStdString(ini.ReadString("Dir", "Last Open", ""));
    dlgOpenFileName_ = QString::fromStdString(ini.ReadString("Dir", "Last Open File", ""));
    FileDialogRequest request;
    request.title = "Загрузить файл";
    request.folder = dlgOpenInitialDir_;
    request.fileName = dlgOpenFileName_;
    request.filter = "All files|*.*";
    // Over FTP several files go in one session; the line takes one at a time.
    const bool overFtp = pgCntrl->currentIndex() == 0;
    request.several = overFtp;
    const QStringList paths = UiDialogs::chooseFiles(this, request);
    if (paths.isEmpty()) return;
    const QString& path = paths.first();
    dlgOpenFileName_ = path;
    {
        TBusyCursor busy;
        if (overFtp)
            SendFilesFTP(paths);
        else
            SendFileRS232(path);
    }
    if (!ini.WriteValues({{"Dir", "Last Open", folderOf(path).toStdString()}, {"Dir", "Last Open File", nameOf(path).toStdString()}}))
        showWriteError(ini);
}

void TfrmMain::OnDownloadUpdate()
{
    // One send at a time: the action waits while a file goes over the line.
    OnDownload->setEnabled(!Sending() &&
                           (Connected || (pgCntrl->currentIndex() == 1 && SerialPort.GetActive() && !Receiver.Receiving())));
}

void TfrmMain::SendFileFTP(const QString& path) { SendFilesFTP({path}); }

void TfrmMain::SendFilesFTP(const QStringList& paths)
{
    struct ClearProgress {
        TfrmMain* window;
        ~ClearProgress()
        {
            window->setProgressText(QString());
            window->stopMeter();
        }
    } clearProgress{this};
    // The files go to the folder the path box names: where the list shows
    // another (the box was edited, the mode changed), it goes there first.
    if (currentDir_ != listedDir_ && !goToCurrentDir()) return;
    // One bar over the whole set.
    std::int64_t total = 0;
    for (const QString& path : paths) total += std::max<qint64>(QFileInfo(path).size(), 0);
    startMeter(total);
    loadedBefore_ = 0;
    QStringList failures;
    QString lastHint;
    for (const QString& path : paths) {
        kv::JournalRecord record = journalRecord("FTP", kv::journal::ToMachine);
        record.entry.localPath = localPath(path);
        record.entry.remoteName = remotePathOf(nameOf(path));
        record.entry.expectedBytes = QFileInfo(path).size();
        const int loaded = transfer([&] { return CFTP.PutFile(localPath(path), nameOf(path).toStdString()); });
        const QString hint = loaded ? QString() : readOnlyHint();
        journalFtpTransfer(record, loaded, hint);
        loadedBefore_ += std::max<qint64>(record.entry.expectedBytes, 0);
        if (!loaded) {
            lastHint = hint;
            failures << ftpErrorText(hint);
        }
        // A stop ends the set; so does a session that is gone.
        if (CFTP.Stopped() || closePending_ || CFTP.ConnectionState() == 0) break;
    }
    stopMeter();
    loadedBefore_ = 0;
    if (failures.size() == 1 && paths.size() == 1) {
        showFtpError(lastHint);
    } else if (!failures.isEmpty()) {
        UiDialogs::message(this,
                           QString("Не загружено файлов: %1 из %2\n\n").arg(failures.size()).arg(paths.size()) + failures.join("\n\n"),
                           AppTitle);
    }
    // A stopped load changed nothing there, and a closing window shows
    // nothing more: no new listing to wait for.
    if (!CFTP.Stopped() && !closePending_) btnGoClick();
}

void TfrmMain::OnUploadExecute()
{
    const int row = lswFtp->selected();
    if (row < 0) return;
    kv::TIniFile ini = settingsFile();
    const QString remoteName = lswFtp->caption(row);
    FileDialogRequest request;
    request.kind = FileDialogRequest::Kind::Save;
    request.title = "Сохранить файл";
    request.folder = QString::fromStdString(ini.ReadString("Dir", "Last Save", ""));
    request.fileName = safeLocalName(remoteName);
    const auto path = UiDialogs::chooseFile(this, request);
    if (!path) return;
    {
        TBusyCursor busy;
        const QByteArray serverName = lswFtp->serverName(row);
        // The size the listing gave, where it is a number.
        bool sized = false;
        const qlonglong size = lswFtp->sizeText(row).toLongLong(&sized);
        kv::JournalRecord record = journalRecord("FTP", kv::journal::FromMachine);
        record.entry.localPath = localPath(*path);
        record.entry.remoteName = remotePathOf(remoteName);
        record.entry.expectedBytes = sized ? size : -1;
        startMeter(record.entry.expectedBytes);
        const int saved = transfer([&] {
            return serverName.isEmpty() ? CFTP.GetFile(remoteName.toStdString(), localPath(*path))
                                        : CFTP.GetFileByServerName(serverName.toStdString(), localPath(*path));
        });
        stopMeter();
        journalFtpTransfer(record, saved);
        if (!saved) showFtpError();
    }
    const std::string folder = folderOf(*path).toStdString();
    if (!ini.WriteValues({{"Dir", "Last Save", folder}, {"Dir", "Last Save File", folder}}))
        showWriteError(ini);
}

QString TfrmMain::readOnlyHint() const
{
    // The server's own words for a file system mounted read-only; an
    // administrator can lift that from the "Комманды" menu.
    if (!AdminMode || !QString::fromStdString(CFTP.ErrorText()).contains("Read-only file system", Qt::CaseInsensitive)) return {};
    const bool home = currentDir_ == "/home" || currentDir_.startsWith("/home/");
    return "Запись можно разрешить: Комманды → «" + (home ? OnMountHome : OnMountRoot)->text() + "».";
}

std::string TfrmMain::remotePathOf(const QString& name) const
{
    return (CurrentDir().endsWith('/') ? CurrentDir() + name : CurrentDir() + "/" + name).toStdString();
}

void TfrmMain::journalFtpTransfer(kv::JournalRecord& record, bool done, const QString& hint)
{
    record.entry.bytes = CFTP.LastTransfer().bytes;
    record.entry.sha256 = done ? CFTP.LastTransfer().sha256 : std::string();
    const char* result = done ? kv::journal::Done : CFTP.Stopped() ? kv::journal::Stopped : kv::journal::Failed;
    journalWrite(record, result, done ? QString() : ftpErrorText(hint));
}

void TfrmMain::OnUploadUpdate() { OnUpload->setEnabled(lswFtp->selected() >= 0 && Connected); }

void TfrmMain::CFTPPutProgress(std::int64_t done)
{
    setProgressText("Загрузка :" + QString::number(done) + " байт");
    showMeter(loadedBefore_ + done);
    sbrMain[1]->repaint();
    processTransferEvents();
}

int TfrmMain::ftpWait(const std::function<int()>& run, bool closeStopsIt)
{
    int status = 0;
    {
        // The input filter ends with the wait, before any message box.
        const TransferInput input(*btnStop, [this] { CFTP.Cancel(); });
        const QScopedValueRollback waiting(ftpWaitRunning_, true);
        const QScopedValueRollback stopOnClose(closeStopsWait_, closeStopsIt);
        status = run();
    }
    // A reception or a held send may still want "Стоп".
    updateSerialStop();
    return status;
}

void TfrmMain::processTransferEvents()
{
    // Input is only let through while a transfer's filter decides what of it
    // counts (Esc, "Стоп"); a close waits for the running handler.
    QCoreApplication::processEvents(ftpWaitRunning_ ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
}

void TfrmMain::CFTPGetProgress(std::int64_t done) { CFTPPutProgress(done); }
