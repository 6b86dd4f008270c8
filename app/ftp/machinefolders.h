// A controller's folders as a whole, on the FTP side's session: a backup of
// a folder with every sub-folder, a comparison with a local folder, and a
// synchronise of the controller from it (a restore from a backup is one).
#pragma once

#include "app/windowshell.h"
#include "ftp/ftpcompare.h"
#include "ftp/ftpsync.h"

#include <QString>
#include <optional>
#include <string>
#include <vector>

class FtpSide;
class QAction;

class MachineFolders {
public:
    // Backup/Root: the folder every machine's backups go under.
    static constexpr const char* BackupSection = "Backup";
    static constexpr const char* RootKey = "Root";
    // Backup/CompareWith: the local folder compared last.
    static constexpr const char* CompareWithKey = "CompareWith";
    // A controller's file is shown beside the PC's up to this size.
    static constexpr std::int64_t MaxShownBytes = 16LL * 1024 * 1024;

    MachineFolders(WindowShell& shell, FtpSide& ftp);

    QAction* OnBackup;
    QAction* OnCompare;
    // Both need the session.
    void updateActions();

    void OnBackupExecute();
    void OnCompareExecute();

    // The controller's copy of a compared file; nullopt (with `error`) when
    // it could not be read.
    std::optional<std::string> controllerCopy(const kv::ComparedName& name, QString& error);

private:
    // The backup root, asked for once when none is set (or it is gone).
    QString backupRoot();
    // "NAME 2026-12-13 10-42-05": the machine, or the address, and now.
    QString backupFolderName() const;
    // Compares and shows the result until the operator closes it; a
    // synchronise chosen there runs here and the folders are compared again.
    void compareAndSynchronise(const QString& localFolder, const QString& remoteFolder);
    std::optional<kv::CompareResult> compare(const QString& localFolder, const QString& remoteFolder);
    void synchronise(const std::vector<kv::SyncStep>& steps, const QString& localFolder, const QString& remoteFolder);

    WindowShell& shell_;
    FtpSide& ftp_;
};
