// The main window: menus, tool bar, remote file list, channel tabs, status
// bar and the actions through which the operator works. The window holds only
// the shell; each subsystem's handlers are defined in that subsystem's folder.
#pragma once

#include "core/journal.h"
#include "core/settings.h"
#include "core/settingslocation.h"
#include "core/transfermeter.h"
#include "ftp/ftpclient.h"
#include "ftp/xmldocument.h"
#include "remote/remotecommand.h"
#include "serial/serialfilereceiver.h"
#include "serial/serialfilesender.h"
#include "serial/serialport.h"
#include "serial/serialsettings.h"

#include <QMainWindow>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QActionGroup;
class QComboBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;
class QToolButton;
class TFtpListView;

namespace kv {
}

inline const QString AppTitle = QStringLiteral("Загрузчик файлов");
inline const QString AppTitleAdmin = QStringLiteral("Загрузчик файлов (Администратор)");

class TfrmMain : public QMainWindow {
    Q_OBJECT
public:
    explicit TfrmMain(kv::SettingsLocation settings, QWidget* parent = nullptr);
    ~TfrmMain() override;

    // --- state -----------------------------------------------------------
    bool AdminMode = false;
    bool Connected = false;
    QString FtpUser, FtpPassword, FtpRemoteDir;
    QString AdminUser, AdminPassword, AdminRemoteDir;

    const QString& CurrentDir() const { return currentDir_; }
    void SetCurrentDir(const QString& dir);
    void SetConnected(bool value);
    void SetAdminMode(bool value);

    const std::string& settingsPath() const { return settings_.path; }
    // The settings file, left alone when its location was refused.
    kv::TIniFile settingsFile() const;

    // --- owned components --------------------------------------------------
    kv::TFtpClient CFTP;
    kv::TXmlDocument CXml;
    kv::TKVRemoteCommand remCommand;
    // The serial port and the send that runs over it.
    kv::TSerialPort SerialPort;
    kv::SerialFileSender Sender{SerialPort};
    bool Sending() const { return Sender.Sending(); }
    // A program taken from the machine ("Принять").
    kv::SerialFileReceiver Receiver{SerialPort};
    // The shop-floor options of RS232 sends and receptions (Comm section).
    kv::SendOptions ShopSendOptions;
    kv::ReceiveOptions ShopReceiveOptions;
    // The port's last error report, for a dialog that must say why the port
    // refused its settings; the window itself shows none.
    QString LastSerialError;

    // --- controls --------------------------------------------------------
    QComboBox* cbxCurrentDir;
    QToolButton* btnGo;
    QToolButton* btnUp;
    QToolButton* btnView;
    TFtpListView* lswFtp;
    QTabWidget* pgCntrl;
    QWidget* tabFtp;
    QWidget* tabCom;
    QComboBox* cbxIPList;
    QPushButton* btnConnect;
    QComboBox* cbxPortList;
    QPushButton* btnConnectRS232;
    QPushButton* btnConvert;
    QPushButton* btnReceive;
    QPushButton* btnLoad;
    QPushButton* btnUpload;
    QLabel* sbrMain[3];
    // Shown on the status line while a transfer runs; stops it.
    QPushButton* btnStop;
    // The running transfer's share, rate and time left.
    QProgressBar* barTransfer;

    QMenu* mnuFile;
    QMenu* mnuCmd;
    QMenu* mnuArchive;
    QMenu* mnuSettings;
    QAction* mnuExit;
    QAction* mnuModeUP;
    QAction* mnuModeUpload;
    QActionGroup* mnuModeGroup;
    QAction* mnuModeAdmin;
    QAction* mnuOptions;

    QMenu* pmnuFtpList;
    QAction* pmnuIcon;
    QAction* pmnuSmallIcon;
    QAction* pmnuList;
    QAction* pmnuReport;
    QMenu* pmnuFtpCommand;
    QAction* pmnuRename;
    // The popup the list view shows: pmnuFtpList or pmnuFtpCommand.
    QMenu* lswFtpPopup;

    // --- actions ---------------------------------------------------------
    QAction* OnUp;
    QAction* OnMountHome;
    QAction* OnUmountHome;
    QAction* OnMountRoot;
    QAction* OnUmountRoot;
    QAction* OnSync;
    QAction* OnUpload;
    QAction* OnDownload;
    QAction* OnCmd;
    QAction* OnDelete;
    QAction* OnModify;
    QAction* OnConnectRS232;
    QAction* OnConvertUpdate;
    QAction* OnReceive;
    QAction* OnJournal;

    // Runs every action's update handler, as the event loop does when idle.
    void UpdateActions();

    // --- start-up and shutdown (app/frmmain.cpp) ---------------------------
    void FormCreate();
    void FormDestroy();
    // The program is ending (a termination signal): open dialogs close as
    // cancelled, a running FTP wait or transfer stops (a load leaves the
    // controller's file as it was), a serial send stops, and the window
    // closes as its close box does.
    void Terminate();
    void N13Click();

    // --- view (app/frmmain_view.cpp) ---------------------------------------
    void pmnuFtpListPopup();
    void pmnuClick(QAction* item);
    void lswFtpSelectItem(bool selected);
    void lswFtpEdited(int row, const QString& caption);

    // --- FTP session, listing, transfers (ftp/frmmain_ftp.cpp) -------------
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
    void OnDownloadExecute();
    void OnDownloadUpdate();
    void OnUploadExecute();
    void OnUploadUpdate();
    void SendFileFTP(const QString& path);
    // Several files into the server's folder in one session, with one bar
    // over the set; each is journalled, and a failed one does not stop the rest.
    void SendFilesFTP(const QStringList& paths);
    // After a load the server refused as read-only, what lifts that.
    QString readOnlyHint() const;
    // The remote path of a name in the current folder, as the journal keeps it.
    std::string remotePathOf(const QString& name) const;
    // Writes the journal entry of a load or save that has ended.
    // `hint`: what the operator was told may help, after the error.
    void journalFtpTransfer(kv::JournalRecord& record, bool done, const QString& hint = QString());
    void CFTPPutProgress(std::int64_t done);
    void CFTPGetProgress(std::int64_t done);

    // --- RS232 (serial/frmmain_serial.cpp) -----------------------------------
    void cbxPortListChange();
    void OnConnectRS232Execute();
    void OnConnectRS232Update();
    void SendFileRS232(const QString& path);
    void OnReceiveExecute();
    void OnReceiveUpdate();
    void ReceptionEnded(kv::SerialFileReceiver::End why);
    // Shows "Стоп" while a serial transfer can be stopped with it.
    void updateSerialStop();
    void SerialPortRxClusterEvent();
    void SerialPortWriteDone();
    void SerialPortLineErrorEvent();
    void SerialPortProcessError(std::uint32_t place, std::uint32_t code, const std::string& msg, std::uint8_t noise);
    void SerialPortLost(int error);
    void SerialTransferError(kv::SerialFileSender::Failure why);
    // Writes the running send's journal entry, once.
    void journalSendEnded(const char* result, const QString& message);
    // The port the operator has chosen: a listed port's name, or a typed path.
    QString selectedPortName() const;

    // --- device commands (remote/frmmain_commands.cpp) ---------------------
    void OnMountHomeExecute();
    void OnMountRootExecute();
    void OnUmountHomeExecute();
    void OnUmountRootExecute();
    void OnSyncExecute();
    void OnCmdExecute();
    void OnCommandUpdate(QAction* sender);

    // --- transfer journal (app/frmmain_journal.cpp) -------------------------
    void OnJournalExecute();
    // The journal's size limit from now on (Journal/LimitMB).
    void SetJournalLimitMb(int megabytes);
    // The journal, opened at its first use; null when it cannot be used
    // (said once).
    kv::Journal* journal();
    // A record of an operation starting now on `channel` ("FTP", "RS232",
    // "command"), naming the machine: the address, or the port with its line.
    kv::JournalRecord journalRecord(const std::string& channel, const char* direction);
    // Ends the record and writes it, with the mode and access level.
    void journalWrite(kv::JournalRecord& record, const char* result, const QString& message);

    // --- update packages (update/frmmain_convert.cpp) ----------------------
    void OnConvertUpdateExecute();

    // --- modes and administrator access (options/frmmain_modes.cpp) --------
    void mnuModeClick(QAction* sender);
    void mnuModeAdminClick();

    // The tool bar's icons; shown windows get them right after their first
    // paint.
    void loadIcons();

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildLayout();
    void buildMenus();
    void buildActions();
    void connectHandlers();
    QAction* newAction(const QString& caption, std::function<void()> execute);
    // Runs a handler; an error that escapes it is shown and the program goes on.
    void guarded(const std::function<void()>& handler);
    // Shows the FTP component's last error with the application title, and
    // what may help after it.
    void showFtpError(const QString& hint = QString());
    // The FTP component's last error, and the hint below it if any.
    QString ftpErrorText(const QString& hint) const;
    // Shows a settings write the file system refused.
    void showWriteError(const kv::TIniFile& ini);
    void setProgressText(const QString& text);
    // The transfer bar: shown for a transfer of `total` bytes (< 0: not
    // known), moved with the bytes done, hidden at the end.
    void startMeter(std::int64_t total);
    void showMeter(std::int64_t done);
    void stopMeter();
    // Keeps the window drawn and counting during a transfer.
    void processTransferEvents();
    // Runs FTP requests that Esc and "Стоп" can stop; their status. A close
    // of the window meanwhile stops them too when `closeStopsIt`, and waits
    // for their end otherwise (a file on its way).
    int ftpWait(const std::function<int()>& run, bool closeStopsIt);
    // A transfer of a file: a close waits for its end.
    int transfer(const std::function<int()>& run) { return ftpWait(run, false); }
    // The server's current folder, asked with "Стоп" offered; empty when it
    // could not be had.
    QString remoteDir();
    // Goes to the folder in the path box and lists it; false when the folder
    // could not be listed (the path box then names the server's folder).
    bool goToCurrentDir();
    // The folder whose listing the list shows, as the server names it;
    // empty when the list shows none.
    QString listedDir_;
    // The position of the address text among the stored addresses, or -1.
    int selectedAddressIndex(const kv::TIniFile& ini) const;
    // The form's values of the serial port and its handlers.
    void setUpSerialPort();
    // Fills the port list and selects the stored port: the device kept in
    // the settings, else the place in the list. False when the stored
    // device is not on this machine (it is listed as absent).
    bool fillPortList(const std::string& storedDevice, int storedIndex);
    // The port box shows the end of a long path, the whole in its tool tip.
    void showPortEnd();
    // Lists a port under its caption; its index.
    int addPort(const std::string& name, bool present);
    // Drives the send's progress and its end while it runs.
    QTimer* senderTick_ = nullptr;
    QString portLostText_;
    // Where the running reception writes, as the operator chose it.
    QString receiveTarget_;
    std::unique_ptr<kv::Journal> journal_;
    bool journalNoticeShown_ = false;
    // The running send's and reception's journal records.
    std::optional<kv::JournalRecord> sendRecord_;
    std::optional<kv::JournalRecord> receiveRecord_;

    kv::SettingsLocation settings_;
    QString currentDir_;
    // The shared open dialog keeps its folder and last chosen file between uses.
    QString dlgOpenInitialDir_;
    QString dlgOpenFileName_;
    bool destroyed_ = false;
    // Handlers running now; a close asked for meanwhile waits for them.
    int running_ = 0;
    bool closePending_ = false;
    bool terminating_ = false;
    // The FTP wait running now ends when the window is closed.
    bool closeStopsWait_ = false;
    // An FTP wait runs: "Стоп" and Esc are its.
    bool ftpWaitRunning_ = false;
    bool iconsLoaded_ = false;
    kv::TransferMeter meter_;
    // The bytes of a set's files already loaded, for its one bar.
    std::int64_t loadedBefore_ = 0;
    std::vector<std::function<void()>> updateHandlers_;
};
