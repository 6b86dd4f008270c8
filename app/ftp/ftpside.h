// The FTP side of the window: the controller's address and the session, the
// remote folder with its navigation, and loads and saves of files.
#pragma once

#include "app/windowshell.h"
#include "core/machines.h"
#include "core/settings.h"
#include "ftp/ftpclient.h"
#include "ftp/xmldocument.h"

#include <QObject>
#include <QStringList>
#include <cstdint>
#include <string>

class QAction;
class QComboBox;
class QPushButton;
class QSocketNotifier;
class QTimer;
class QStyle;
class QToolBar;
class QToolButton;
class QVBoxLayout;
class QWidget;

class FtpSide : public QObject {
public:
    // Verify/ReadBackMB: loads up to this size are read back when the server
    // gives no digest (0: none is read back, the size is checked).
    static constexpr const char* VerifySection = "Verify";
    static constexpr const char* ReadBackKey = "ReadBackMB";
    static constexpr int DefaultReadBackMb = 64;
    static constexpr int MaxReadBackMb = 4096;

    explicit FtpSide(WindowShell& shell);

    // --- state -----------------------------------------------------------
    bool Connected = false;
    QString FtpUser, FtpPassword, FtpRemoteDir;
    QString AdminUser, AdminPassword, AdminRemoteDir;

    const QString& CurrentDir() const { return currentDir_; }
    void SetCurrentDir(const QString& dir);
    void SetConnected(bool value);

    // --- owned components --------------------------------------------------
    kv::TFtpClient CFTP;
    kv::TXmlDocument CXml;

    // --- controls and actions ---------------------------------------------------
    // The path bar: the remote folder, "go" and "up".
    QComboBox* cbxCurrentDir = nullptr;
    QToolButton* btnGo = nullptr;
    QToolButton* btnUp = nullptr;
    // The FTP tab: the controller's address and "Подключить".
    QComboBox* cbxIPList = nullptr;
    QPushButton* btnConnect = nullptr;
    QAction* OnUp;
    QAction* OnUpload;
    QAction* OnPreviewRemote;

    // Puts the path bar's controls on the tool bar.
    void addPathBar(QToolBar* toolBar);
    // Puts the address and "Подключить" on the FTP tab.
    void addTabControls(QWidget* tab, QVBoxLayout* layout);
    void loadIcons(QStyle* style);

    // --- settings ----------------------------------------------------------
    // The addresses, the log-ons of both access levels and the folder.
    void readSettings(const kv::TIniFile& ini);
    // The address, log-ons and folder of a machine, or of the settings file
    // for none; an open session is closed first.
    void useMachine(const kv::Machine* machine, const kv::TIniFile& ini, bool updates);
    // Empties the address box (a machine deleted while chosen).
    void forgetAddress();
    // How loads are confirmed, from the Verify section.
    void readVerifySettings(const kv::TIniFile& ini);
    // What is written at the end: the chosen address's place, the folder.
    kv::IniValue addressSetting(const kv::TIniFile& ini) const;
    kv::IniValue folderSetting() const;

    // --- session and listing -----------------------------------------------
    void cbxIPListChange();
    void btnConnectClick();
    void OnConnectedExecute();
    void OnDisconnectExecute();
    void btnGoClick();
    void OnCurrentDirExecute();
    void OnParseFileList(std::string xml);
    void lswFtpDblClick();
    void OnUpExecute();
    void OnUpUpdate();
    void cbxCurrentDirChange();
    // The mode's folder, listed when connected.
    void showModeFolder(bool updates);
    // Administrator mode was left: a session logged on as the administrator
    // is logged on again as the operator, in the operator's folder (or
    // closed when that fails), said on the status line. True when it was.
    bool endAdministratorSession();

    // --- transfers -----------------------------------------------------------
    void OnUploadExecute();
    void OnUploadUpdate();
    // The selected controller file in the program view, read first into a
    // private temporary file with the bar and "Стоп".
    void OnPreviewRemoteExecute();
    void OnPreviewRemoteUpdate();
    void SendFileFTP(const QString& path);
    // Several files into the server's folder in one session, with one bar
    // over the set; each is journalled, and a failed one does not stop the rest.
    void SendFilesFTP(const QStringList& paths);
    void CFTPPutProgress(std::int64_t done);
    void CFTPGetProgress(std::int64_t done);

    // Runs FTP requests that Esc and "Стоп" can stop. A session the server
    // ended on the way shows as disconnected at once (see sessionLost()).
    int ftpWait(const std::function<int()>& run, bool closeStopsIt);
    // The server ended the session (it was not closed here): the window shows
    // it disconnected, and the next action logs on again by itself, once.
    bool sessionLost() const { return lost_; }
    // A request to the server runs.
    bool busy() const { return waiting_ > 0; }
    // Connected, or logged on again after a lost session (said on the
    // status line); false when neither.
    bool resumeSession();
    // How often an idle session is kept alive (NOOP), in milliseconds: well
    // inside the idle limits servers set (300 s is common, 60 s seen).
    int KeepAliveMs = 45000;
    // The folder the session starts in for the current mode's log-on.
    QString startFolder() const;

private:
    // Shows the FTP component's last error with the application title, and
    // what may help after it.
    void showFtpError(const QString& hint = QString());
    // The FTP component's last error, and the hint below it if any.
    QString ftpErrorText(const QString& hint) const;
    // After a load the server refused as read-only, what lifts that.
    QString readOnlyHint() const;
    // The remote path of a name in the current folder, as the journal keeps it.
    std::string remotePathOf(const QString& name) const;
    // A journal record of a transfer starting now, naming the address.
    kv::JournalRecord journalRecord(const char* direction) const;
    // Writes the journal entry of a load or save that has ended.
    // `hint`: what the operator was told may help, after the error.
    void journalFtpTransfer(kv::JournalRecord& record, bool done, const QString& hint = QString());
    // Says goodbye to the server, with "Стоп" offered.
    void closeSession();
    // A transfer of a file: a close waits for its end.
    int transfer(const std::function<int()>& run) { return ftpWait(run, false); }
    // The server's current folder, asked with "Стоп" offered; empty when it
    // could not be had.
    QString remoteDir();
    // Goes to the folder in the path box and lists it; false when the folder
    // could not be listed (the path box then names the server's folder).
    bool goToCurrentDir();
    // The position of the address text among the stored addresses, or -1.
    int selectedAddressIndex(const kv::TIniFile& ini) const;

    // A session the server ended: shown disconnected, said, kept to be
    // resumed by the next action.
    void noticeLostSession();
    // The idle session's keep-alive and the watch on what the server sends
    // unasked, while no request runs.
    void watchIdleSession(bool connected);
    void idleServerSpoke();

    WindowShell& shell_;
    QTimer* keepAlive_ = nullptr;
    QSocketNotifier* serverSpeaks_ = nullptr;
    int waiting_ = 0;
    bool closing_ = false;
    bool lost_ = false;
    // The open session logged on with the administrator's log-on.
    bool adminSession_ = false;
    QString currentDir_;
    // The folder whose listing the list shows, as the server names it;
    // empty when the list shows none.
    QString listedDir_;
    // A machine gives the address: it is not added to the remembered ones.
    bool machineChosen_ = false;
    // The bytes of a set's files already loaded, for its one bar.
    std::int64_t loadedBefore_ = 0;
};
