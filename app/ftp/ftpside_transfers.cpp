// Loads of files to the controller and saves from it over FTP.
#include "app/ftp/ftpside.h"

#include "app/busycursor.h"
#include "app/dialogs/frmpreview.h"
#include "app/programsettings.h"
#include "app/commands/devicecommands.h"
#include "app/ftplistview.h"
#include "app/localpath.h"
#include "app/uidialogs.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>

namespace {

// The name a remote file is offered under: its last path component only, so
// that a name from the server cannot steer the save into another folder.
QString safeLocalName(const QString& remoteName)
{
    const QString name = nameOf(remoteName);
    return name == "." || name == ".." ? QString() : name;
}

}  // namespace

void FtpSide::SendFileFTP(const QString& path) { SendFilesFTP({path}); }

void FtpSide::SendFilesFTP(const QStringList& paths)
{
    // The status line ends empty, or saying how the last load was confirmed.
    struct ClearProgress {
        WindowShell& shell;
        QString last;
        ~ClearProgress()
        {
            shell.setProgressText(last);
            shell.stopMeter();
        }
    } clearProgress{shell_, QString()};
    if (!resumeSession()) return;
    // The files go to the folder the path box names: where the list shows
    // another (the box was edited, the mode changed), it goes there first.
    if (currentDir_ != listedDir_ && !goToCurrentDir()) return;
    // One bar over the whole set.
    std::int64_t total = 0;
    for (const QString& path : paths) total += std::max<qint64>(QFileInfo(path).size(), 0);
    shell_.startMeter(total);
    loadedBefore_ = 0;
    QStringList failures;
    QString lastHint;
    for (const QString& path : paths) {
        kv::JournalRecord record = journalRecord(kv::journal::ToMachine);
        record.entry.localPath = localPath(path);
        record.entry.remoteName = remotePathOf(nameOf(path));
        record.entry.expectedBytes = QFileInfo(path).size();
        const int loaded = transfer([&] { return CFTP.PutFile(localPath(path), nameOf(path).toStdString()); });
        const QString hint = loaded ? QString() : readOnlyHint();
        journalFtpTransfer(record, loaded, hint);
        if (loaded && !CFTP.VerifiedText().empty())
            clearProgress.last = "Загружено " + nameOf(path) + ": " + QString::fromStdString(CFTP.VerifiedText());
        loadedBefore_ += std::max<qint64>(record.entry.expectedBytes, 0);
        if (!loaded) {
            lastHint = hint;
            failures << ftpErrorText(hint);
        }
        // A stop ends the set; so does a session that is gone.
        if (CFTP.Stopped() || shell_.closePending() || CFTP.ConnectionState() == 0) break;
    }
    shell_.stopMeter();
    loadedBefore_ = 0;
    if (failures.size() == 1 && paths.size() == 1) {
        showFtpError(lastHint);
    } else if (!failures.isEmpty()) {
        UiDialogs::message(shell_.dialogOwner(),
                           QString("Не загружено файлов: %1 из %2\n\n").arg(failures.size()).arg(paths.size()) + failures.join("\n\n"),
                           AppTitle);
    }
    // A stopped load changed nothing there, and a closing window shows
    // nothing more: no new listing to wait for.
    if (!CFTP.Stopped() && !shell_.closePending() && Connected) btnGoClick();
}

void FtpSide::OnUploadExecute()
{
    TFtpListView& list = shell_.listView();
    const int row = list.selected();
    if (row < 0) return;
    kv::TIniFile ini = shell_.settingsFile();
    const QString remoteName = list.caption(row);
    FileDialogRequest request;
    request.kind = FileDialogRequest::Kind::Save;
    request.title = "Сохранить файл";
    request.folder = QString::fromStdString(ini.ReadString("Dir", "Last Save", ""));
    request.fileName = safeLocalName(remoteName);
    const auto path = UiDialogs::chooseFile(shell_.dialogOwner(), request);
    if (!path) return;
    {
        TBusyCursor busy;
        const QByteArray serverName = list.serverName(row);
        // The size the listing gave, where it is a number.
        bool sized = false;
        const qlonglong size = list.sizeText(row).toLongLong(&sized);
        kv::JournalRecord record = journalRecord(kv::journal::FromMachine);
        record.entry.localPath = localPath(*path);
        record.entry.remoteName = remotePathOf(remoteName);
        record.entry.expectedBytes = sized ? size : -1;
        shell_.startMeter(record.entry.expectedBytes);
        const int saved = transfer([&] {
            return serverName.isEmpty() ? CFTP.GetFile(remoteName.toStdString(), localPath(*path))
                                        : CFTP.GetFileByServerName(serverName.toStdString(), localPath(*path));
        });
        shell_.stopMeter();
        journalFtpTransfer(record, saved);
        if (!saved) showFtpError();
    }
    const std::string folder = folderOf(*path).toStdString();
    if (!ini.WriteValues({{"Dir", "Last Save", folder}, {"Dir", "Last Save File", folder}}))
        shell_.showWriteError(ini);
}

void FtpSide::OnPreviewRemoteExecute()
{
    TFtpListView& list = shell_.listView();
    const int row = list.selected();
    if (row < 0 || !Connected) return;
    constexpr qint64 MaxPreviewBytes = 256LL * 1024 * 1024;
    const QString remoteName = list.caption(row);
    bool sized = false;
    const qlonglong size = list.sizeText(row).toLongLong(&sized);
    if (sized && size > MaxPreviewBytes) {
        UiDialogs::message(shell_.dialogOwner(), remoteName + ": файл слишком велик для просмотра", "Просмотр");
        return;
    }
    // Read into a private folder of its own, gone with the view; a copy that
    // grows past the bound (a size the listing did not give) is stopped.
    QTemporaryDir folder;
    if (!folder.isValid()) {
        UiDialogs::message(shell_.dialogOwner(), "Временная папка не создана: " + folder.errorString(), "Просмотр");
        return;
    }
    const std::string copy = localPath(folder.filePath("program"));
    const QByteArray serverName = list.serverName(row);
    bool tooLarge = false;
    const auto meter = CFTP.OnGetProgress;
    CFTP.OnGetProgress = [&](std::int64_t done) {
        if (done > MaxPreviewBytes) tooLarge = true, CFTP.Cancel();
        meter(done);
    };
    shell_.startMeter(sized ? size : -1);
    const int read = ftpWait(
        [&] {
            return serverName.isEmpty() ? CFTP.GetFile(remoteName.toStdString(), copy)
                                        : CFTP.GetFileByServerName(serverName.toStdString(), copy, sized ? size : -1);
        },
        true);
    shell_.stopMeter();
    CFTP.OnGetProgress = meter;
    if (tooLarge) {
        UiDialogs::message(shell_.dialogOwner(), remoteName + ": файл слишком велик для просмотра", "Просмотр");
        return;
    }
    if (!read) {
        if (!CFTP.Stopped()) showFtpError();
        return;
    }
    auto text = std::make_unique<kv::program::TextInFile>();
    if (!text->open(copy)) {
        UiDialogs::message(shell_.dialogOwner(), remoteName + ": копия не читается", "Просмотр");
        return;
    }
    // The copy is read as the view needs it, and goes with the folder.
    TfrmPreview dialog(shell_.dialogOwner(), remoteName + " (на станке)", std::move(text),
                       machineProgramSettings(shell_.settingsFile(), shell_.machineName()));
    UiDialogs::exec(dialog);
}

void FtpSide::OnPreviewRemoteUpdate()
{
    TFtpListView& list = shell_.listView();
    const int row = list.selected();
    OnPreviewRemote->setEnabled(row >= 0 && Connected && list.image(row) == TFtpListView::imgFile);
}

void FtpSide::OnUploadUpdate() { OnUpload->setEnabled(shell_.listView().selected() >= 0 && Connected); }

QString FtpSide::readOnlyHint() const
{
    // The server's own words for a file system mounted read-only; an
    // administrator can lift that from the "Комманды" menu.
    if (!shell_.adminMode() || !QString::fromStdString(CFTP.ErrorText()).contains("Read-only file system", Qt::CaseInsensitive))
        return {};
    const bool home = currentDir_ == "/home" || currentDir_.startsWith("/home/");
    return "Запись можно разрешить: Комманды → «" + (home ? MountHomeCaption : MountRootCaption) + "».";
}

std::string FtpSide::remotePathOf(const QString& name) const
{
    return (currentDir_.endsWith('/') ? currentDir_ + name : currentDir_ + "/" + name).toStdString();
}

kv::JournalRecord FtpSide::journalRecord(const char* direction) const
{
    return kv::JournalRecord("FTP", direction, CFTP.Hostname);
}

void FtpSide::journalFtpTransfer(kv::JournalRecord& record, bool done, const QString& hint)
{
    record.entry.bytes = CFTP.LastTransfer().bytes;
    record.entry.sha256 = done ? CFTP.LastTransfer().sha256 : std::string();
    const char* result = done ? kv::journal::Done : CFTP.Stopped() ? kv::journal::Stopped : kv::journal::Failed;
    shell_.journalWrite(record, result, done ? QString::fromStdString(CFTP.VerifiedText()) : ftpErrorText(hint));
}

void FtpSide::CFTPPutProgress(std::int64_t done)
{
    shell_.setProgressText("Загрузка :" + QString::number(done) + " байт");
    shell_.showMeter(loadedBefore_ + done);
    shell_.repaintProgressText();
    shell_.processTransferEvents();
}

void FtpSide::CFTPGetProgress(std::int64_t done) { CFTPPutProgress(done); }
