/*
 * Runs whole-folder operations against the controller on the FTP side's client: a backup of a
 * folder with all sub-folders into a dated folder under a remembered root, a comparison of a local
 * folder with a controller folder, and a synchronise of the steps chosen from that comparison.
 * Each long operation runs inside ftp_.ftpWait with a SetProgress in scope, which sends the
 * client's progress to the status line and meter, and each writes journal records through the
 * shell. Compare and synchronise repeat as a loop, comparing afresh after every synchronise.
 * Afterwards btnGoClick relists the list's folder unless the window is closing.
 */
#include "app/ftp/machinefolders.h"

#include "app/dialogs/frmcompare.h"
#include "app/programsettings.h"
#include "app/ftp/ftpside.h"
#include "app/ftp/setprogress.h"
#include "app/localpath.h"
#include "app/uidialogs.h"
#include "core/text.h"
#include "core/transfermeter.h"
#include "ftp/ftpbackup.h"
#include "ftp/ftptree.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

// A titled list of lines for a message, at most `most` of them.
QString listed(const QString& title, const std::vector<std::string>& lines, std::size_t most = 15)
{
    // An empty list gives an empty string, so callers can append every list unconditionally; with
    // 20 lines and most 15, 15 lines are shown and then "… и ещё 5".
    if (lines.empty()) return {};
    QString text = "\n\n" + title + ":";
    for (std::size_t i = 0; i < std::min(most, lines.size()); ++i) text += "\n" + QString::fromStdString(kv::visibleText(lines[i]));
    if (lines.size() > most) text += QString("\n… и ещё %1").arg(lines.size() - most);
    return text;
}

}  // namespace

MachineFolders::MachineFolders(WindowShell& shell, FtpSide& ftp) : shell_(shell), ftp_(ftp)
{
    OnBackup = shell_.newAction("Резервная копия станка…", [this] { OnBackupExecute(); });
    OnCompare = shell_.newAction("Сравнить со станком…", [this] { OnCompareExecute(); });
}

void MachineFolders::updateActions()
{
    OnBackup->setEnabled(ftp_.Connected);
    OnCompare->setEnabled(ftp_.Connected);
}

// A stored root is used only while it still exists; otherwise the folder dialog opens at the
// stored root, or at the home folder when none is stored.
QString MachineFolders::backupRoot()
{
    kv::TIniFile ini = shell_.settingsFile();
    const QString root = QString::fromStdString(ini.ReadString(BackupSection, RootKey, ""));
    if (!root.isEmpty() && QDir(root).exists()) return root;
    FileDialogRequest request;
    request.kind = FileDialogRequest::Kind::Folder;
    request.title = "Папка для резервных копий станков";
    request.folder = root.isEmpty() ? QDir::homePath() : root;
    const auto chosen = UiDialogs::chooseFile(shell_.dialogOwner(), request);
    if (!chosen) return {};
    // A failed settings write is reported, but the chosen folder is still returned and the backup
    // goes on.
    if (!ini.WriteValues({{BackupSection, RootKey, localPath(*chosen)}})) shell_.showWriteError(ini);
    return *chosen;
}

QString MachineFolders::backupFolderName() const
{
    const std::string machine = shell_.machineName();
    // With no machine name the session's host name is used instead, so two backups of one
    // controller differ only in the timestamp, which is to the second.
    const std::string name = kv::localNameFor(machine.empty() ? ftp_.CFTP.Hostname : machine);
    return QString::fromStdString(name) + " " + QDateTime::currentDateTime().toString("yyyy-MM-dd HH-mm-ss");
}

void MachineFolders::OnBackupExecute()
{
    if (!ftp_.Connected) return;
    const QString root = backupRoot();
    if (root.isEmpty()) return;
    const auto folder = UiDialogs::askText(shell_.dialogOwner(), "Резервная копия станка", "Папка станка (со всеми вложенными):",
                                           ftp_.startFolder());
    // A cancelled prompt or blank text ends here with nothing journaled.
    if (!folder || folder->trimmed().isEmpty()) return;
    const QString target = QDir(root).filePath(backupFolderName());

    kv::JournalRecord record("FTP", kv::journal::FromMachine, ftp_.CFTP.Hostname);
    record.entry.remoteName = folder->toStdString();
    record.entry.localPath = localPath(target);
    // Declared outside the block so that SetProgress has restored the client's callbacks and
    // cleared the status line before the message is built.
    kv::BackupResult result;
    {
        SetProgress progress(shell_, ftp_.CFTP, "Резервная копия");
        kv::FtpBackup backup(ftp_.CFTP);
        backup.OnPlanned = [&progress](int files, std::int64_t bytes) { progress.plan(files, bytes); };
        backup.OnFileSaved = [&progress](const std::string&, std::int64_t bytes) { progress.fileEnded(bytes); };
        backup.OnLogOnAgain = [&progress](int attempt, int most) { progress.loggingOnAgain(attempt, most); };
        // The callable always returns 1, so ftpWait's result says nothing; the outcome is read
        // from result.
        ftp_.ftpWait(
            [&] {
                result = backup.run(folder->toStdString(), localPath(target));
                return 1;
            },
            true);
    }
    QString said;
    // A refusal means no backup was made, and the counts and lists are then left out of the
    // message.
    if (!result.refusal.empty()) {
        said = "Резервная копия не сделана: " + QString::fromStdString(kv::visibleText(result.refusal));
    } else {
        said = QString("Резервная копия %1 сохранена в %2\nфайлов: %3, %4")
                   .arg(*folder, target)
                   .arg(result.files)
                   .arg(QString::fromStdString(kv::sizeText(result.bytes)));
        if (result.stopped) said += "\n\nОстановлено: сохранены только целые файлы, недокачанных нет.";
        said += listed("Не сохранено", result.failed) + listed("Не пробовали: нет связи с контроллером", result.untried) +
                listed("Не взято", result.cut) + listed("Сохранено под другим именем", result.renamed);
    }
    // Renamed files do not spoil a whole backup; any refusal, failure, cut, untried file or stop
    // does. A stop is journaled as Stopped, and every other incomplete case, a refusal included,
    // as Failed.
    const bool whole = result.refusal.empty() && result.failed.empty() && result.cut.empty() && result.untried.empty() &&
                       !result.stopped;
    record.entry.bytes = result.bytes;
    shell_.journalWrite(record, whole ? kv::journal::Done : result.stopped ? kv::journal::Stopped : kv::journal::Failed,
                        said);
    // The walk left the session in another folder: the list's folder again.
    if (!shell_.closePending()) ftp_.btnGoClick();
    // The summary is shown only while the window is not closing.
    if (!shell_.closePending()) UiDialogs::message(shell_.dialogOwner(), said, AppTitle);
}

void MachineFolders::OnCompareExecute()
{
    if (!ftp_.Connected) return;
    kv::TIniFile ini = shell_.settingsFile();
    FileDialogRequest request;
    request.kind = FileDialogRequest::Kind::Folder;
    request.title = "Папка ПК для сравнения со станком";
    // The folder dialog starts at the last compared folder, or else at the backup root.
    request.folder = QString::fromStdString(ini.ReadString(BackupSection, CompareWithKey, ini.ReadString(BackupSection, RootKey, "")));
    const auto local = UiDialogs::chooseFile(shell_.dialogOwner(), request);
    if (!local) return;
    const auto remote = UiDialogs::askText(shell_.dialogOwner(), "Сравнить со станком", "Папка станка (со всеми вложенными):",
                                           ftp_.CurrentDir());
    if (!remote || remote->trimmed().isEmpty()) return;
    // The folder is remembered before comparing; a failed write is reported and the compare still
    // runs.
    if (!ini.WriteValues({{BackupSection, CompareWithKey, localPath(*local)}})) shell_.showWriteError(ini);
    compareAndSynchronise(*local, *remote);
    if (!shell_.closePending()) ftp_.btnGoClick();
}

// Returns nullopt when the window is closing or the comparison was refused, the refusal having
// been shown to the operator, so callers just stop.
std::optional<kv::CompareResult> MachineFolders::compare(const QString& localFolder, const QString& remoteFolder)
{
    shell_.setProgressText("Сравнение " + remoteFolder + " с " + localFolder + "…");
    shell_.repaintProgressText();
    kv::CompareResult result;
    ftp_.ftpWait(
        [&] {
            result = kv::compareFolders(ftp_.CFTP, remoteFolder.toStdString(), localPath(localFolder));
            return 1;
        },
        true);
    shell_.setProgressText(QString());
    if (shell_.closePending()) return std::nullopt;
    if (!result.refusal.empty()) {
        UiDialogs::message(shell_.dialogOwner(), "Сравнение не сделано: " + QString::fromStdString(kv::visibleText(result.refusal)),
                           AppTitle);
        return std::nullopt;
    }
    return result;
}

void MachineFolders::compareAndSynchronise(const QString& localFolder, const QString& remoteFolder)
{
    // The loop ends when a compare gives nothing, the dialog is not accepted or no steps are
    // chosen, the window is closing, or the connection state is 0.
    for (;;) {
        const std::optional<kv::CompareResult> result = compare(localFolder, remoteFolder);
        if (!result) return;
        TfrmCompare dialog(
            *result, localFolder, remoteFolder,
            [this](const kv::ComparedName& name, QString& error) { return controllerCopy(name, error); }, shell_.dialogOwner());
        dialog.programSettings = machineProgramSettings(shell_.settingsFile(), shell_.machineName());
        if (UiDialogs::exec(dialog) != QDialog::Accepted || dialog.chosenSteps().empty()) return;
        synchronise(dialog.chosenSteps(), localFolder, remoteFolder);
        if (shell_.closePending() || ftp_.CFTP.ConnectionState() == 0) return;
    }
}

void MachineFolders::synchronise(const std::vector<kv::SyncStep>& steps, const QString& localFolder, const QString& remoteFolder)
{
    kv::SyncResult result;
    {
        SetProgress progress(shell_, ftp_.CFTP, "Синхронизация");
        // Every step counts as a file, but only load steps add bytes, and a negative local size
        // adds 0; two loads of 100 and 200 bytes and one removal plan 3 files and 300 bytes.
        int files = 0;
        std::int64_t bytes = 0;
        for (const kv::SyncStep& step : steps) {
            files += 1;
            if (step.kind == kv::SyncStep::Kind::Load) bytes += std::max<std::int64_t>(step.name.localBytes, 0);
        }
        progress.plan(files, bytes);
        kv::FtpSync sync(ftp_.CFTP);
        // One record is shared between the two callbacks: OnStepStarting makes a fresh one for
        // each step and OnStepEnded writes it, so each end must follow its own start.
        std::unique_ptr<kv::JournalRecord> record;
        sync.OnStepStarting = [&](const kv::SyncStep& step) {
            const bool loading = step.kind == kv::SyncStep::Kind::Load;
            record = std::make_unique<kv::JournalRecord>("FTP", loading ? kv::journal::ToMachine : kv::journal::RemovedOnMachine,
                                                         ftp_.CFTP.Hostname);
            // Exactly one slash joins the controller folder and the step's relative path.
            record->entry.remoteName = (remoteFolder.endsWith('/') ? remoteFolder : remoteFolder + "/").toStdString() + step.name.path;
            if (loading) {
                record->entry.localPath = localPath(QDir(localFolder).filePath(QString::fromStdString(step.name.path)));
                record->entry.expectedBytes = step.name.localBytes;
            }
        };
        sync.OnStepEnded = [&](const kv::SyncStep& step, const std::string& error) {
            const bool loading = step.kind == kv::SyncStep::Kind::Load;
            // A step counts as done only with no error and no stop, so a stopped step is journaled
            // as Stopped even when its error text is empty.
            const bool done = error.empty() && !ftp_.CFTP.Stopped();
            record->entry.bytes = loading ? ftp_.CFTP.LastTransfer().bytes : 0;
            record->entry.sha256 = loading && done ? ftp_.CFTP.LastTransfer().sha256 : std::string();
            const QString message = !done    ? QString::fromStdString(error)
                                    : loading ? QString::fromStdString(ftp_.CFTP.VerifiedText())
                                              : QString("удалено на станке");
            shell_.journalWrite(*record, done ? kv::journal::Done : ftp_.CFTP.Stopped() ? kv::journal::Stopped : kv::journal::Failed,
                                message);
            // Removal steps advance the file count but add no bytes, matching the plan above.
            progress.fileEnded(loading ? std::max<std::int64_t>(step.name.localBytes, 0) : 0);
        };
        ftp_.ftpWait(
            [&] {
                result = sync.run(steps);
                return 1;
            },
            false);
    }
    // While the window is closing no summary is shown.
    if (shell_.closePending()) return;
    QString said = QString("Загружено на станок: %1 (%2), удалено на станке: %3")
                       .arg(result.loaded)
                       .arg(QString::fromStdString(kv::sizeText(result.bytes)))
                       .arg(result.deleted);
    if (!result.refusal.empty()) said += "\n\nСинхронизация прервана: " + QString::fromStdString(kv::visibleText(result.refusal));
    if (result.stopped) said += "\n\nОстановлено: файл, что был в пути, на станке не изменён.";
    said += listed("Не сделано", result.failed) + listed("Не пробовали", result.untried);
    UiDialogs::message(shell_.dialogOwner(), said, AppTitle);
}

std::optional<std::string> MachineFolders::controllerCopy(const kv::ComparedName& name, QString& error)
{
    // strtoll reads a non-numeric size as 0, which passes this check; the size of the local copy
    // is checked again after the read.
    if (std::strtoll(name.remoteSize.c_str(), nullptr, 10) > MaxShownBytes) {
        error = QString("Файл на станке больше %1: он не показывается").arg(QString::fromStdString(kv::sizeText(MaxShownBytes)));
        return std::nullopt;
    }
    // The temporary folder and its copy are removed on return, after the contents have been read
    // into the string.
    QTemporaryDir folder;
    const std::string copy = localPath(folder.filePath("copy"));
    const int read = ftp_.ftpWait(
        [&] {
            // The read fails without a remote folder; otherwise the session changes into that
            // folder first, then fetches by the server's name with the listed size.
            return name.remoteFolder && ftp_.CFTP.ChangeRemoteDirOnServer(name.remoteFolder->onServer) &&
                   ftp_.CFTP.GetFileByServerName(name.serverName, copy, std::strtoll(name.remoteSize.c_str(), nullptr, 10));
        },
        true);
    if (!read) {
        error = QString::fromStdString(kv::visibleText(ftp_.CFTP.ErrorText()));
        return std::nullopt;
    }
    QFile file(QString::fromStdString(copy));
    // A copy larger than MaxShownBytes is refused here too, which covers sizes the listing did not
    // give as a number.
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxShownBytes) {
        error = "Копия со станка не читается: " + file.errorString();
        return std::nullopt;
    }
    return file.readAll().toStdString();
}
