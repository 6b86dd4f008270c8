// The main window's shell: menus, tool bar, the remote file list with its
// styles, the channel tabs, the status bar with the transfer bar and "Стоп",
// start-up and shutdown. Each channel is a part of its own (the FTP side,
// the serial side, the device commands, the modes and access, the convert
// action) that owns its engine objects, controls and handlers, and reaches
// the window through the WindowShell interface.
#pragma once

#include "app/windowshell.h"
#include "core/journal.h"
#include "core/settings.h"
#include "core/settingslocation.h"
#include "core/transfermeter.h"

#include <QMainWindow>
#include <functional>
#include <memory>

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QToolButton;
class TFtpListView;
class FtpSide;
class SerialSide;
class DeviceCommands;
class ModesAndAccess;
class UpdateConvert;
class MachinePicker;
class MachineFolders;
namespace kv {
struct Machine;
class ShopPusher;
}

class TfrmMain : public QMainWindow, public WindowShell {
    Q_OBJECT
public:
    // The status line's word after administrator mode was entered while connected.
    static const QString ReconnectAsAdministrator;
    explicit TfrmMain(kv::SettingsLocation settings, QWidget* parent = nullptr);
    ~TfrmMain() override;

    // --- the parts -----------------------------------------------------------
    FtpSide& ftp() { return *ftp_; }
    SerialSide& serial() { return *serial_; }
    DeviceCommands& commands() { return *commands_; }
    ModesAndAccess& modes() { return *modes_; }
    UpdateConvert& convert() { return *convert_; }
    MachinePicker& machines() { return *picker_; }
    MachineFolders& folders() { return *folders_; }

    const std::string& settingsPath() const { return settings_.path; }

    // --- controls --------------------------------------------------------
    QToolButton* btnView;
    TFtpListView* lswFtp;
    QTabWidget* pgCntrl;
    QWidget* tabFtp;
    QWidget* tabCom;
    QPushButton* btnLoad;
    QPushButton* btnUpload;
    QLabel* sbrMain[3];
    // Shown on the status line while a transfer runs; stops it.
    QPushButton* btnStop;
    // The running transfer's share, rate and time left.
    QProgressBar* barTransfer;

    QMenu* mnuFile;
    QMenu* mnuArchive;
    QMenu* mnuSettings;
    QAction* mnuExit;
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
    QAction* OnDownload;
    QAction* OnDelete;
    QAction* OnModify;
    QAction* OnJournal;
    // The DNC server's lines.
    QAction* OnDncLines;
    // A part program on the PC, its toolpath and facts.
    QAction* OnPreview;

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
    // Настройки → Опции.
    void N13Click();

    // --- loading a file, over the channel of the tab shown ----------------
    void OnDownloadExecute();
    void OnDownloadUpdate();

    // --- view (app/frmmain_view.cpp) ---------------------------------------
    void pmnuFtpListPopup();
    void pmnuClick(QAction* item);
    void lswFtpSelectItem(bool selected);
    void lswFtpEdited(int row, const QString& caption);

    // --- transfer journal (app/frmmain_journal.cpp) -------------------------
    void OnJournalExecute();
    void OnDncLinesExecute();
    void OnPreviewExecute();
    // The journal's size limit from now on (Journal/LimitMB).
    void SetJournalLimitMb(int megabytes);
    // The journal, opened at its first use; null when it cannot be used
    // (said once).
    kv::Journal* journal();
    // The shop's server as the settings file now has it: the pusher made
    // anew (or none) at the next entry.
    void shopChanged();
    void startShopPusher();

    // The tool bar's icons; shown windows get them right after their first
    // paint.
    void loadIcons();

    // --- what the parts have of the shell -------------------------------------
    QWidget* dialogOwner() override { return this; }
    kv::TIniFile settingsFile() const override;
    void showWriteError(const kv::TIniFile& ini) override;
    void guarded(const std::function<void()>& handler) override;
    QAction* newAction(const QString& caption, std::function<void()> execute) override;
    void setProgressText(const QString& text) override;
    QString progressText() const override;
    void repaintProgressText() override;
    void startMeter(std::int64_t total) override;
    void showMeter(std::int64_t done) override;
    void stopMeter() override;
    void setMeterText(const QString& text) override;
    void showSerialStop(bool stoppable) override;
    int stoppableWait(const std::function<int()>& run, const std::function<void()>& stop, bool closeStopsIt) override;
    void processTransferEvents() override;
    bool closePending() const override { return closePending_; }
    void setLoadEnabled(bool enabled) override;
    TFtpListView& listView() override { return *lswFtp; }
    OpenDialogMemory& openDialogMemory() override { return openDialog_; }
    bool connected() const override;
    std::string machineName() const override { return machineName_; }
    bool adminMode() const override;
    bool updatesMode() const override;
    void journalWrite(kv::JournalRecord& record, const char* result, const QString& message) override;
    void connectionChanged() override;
    void addressChanged(const std::string& address) override;
    void adminModeChanged(bool entering) override;
    void modeChosen() override;
    void machineChosen() override;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildLayout();
    void buildStatusBar();
    void buildMenus();
    void connectHandlers();
    // "Стоп": the running wait's stop, else the serial side's.
    void stopClicked();
    // Every channel takes the machine's settings (the settings file's for
    // none); the port opened when `openPort`.
    void useMachine(const kv::Machine* machine, bool openPort);
    // The title: the access level, and the machine chosen.
    void updateTitle();
    // The chosen machine's name in the title and the status line.
    void showMachineName(const std::string& name);

    std::unique_ptr<FtpSide> ftp_;
    std::unique_ptr<SerialSide> serial_;
    std::unique_ptr<DeviceCommands> commands_;
    std::unique_ptr<ModesAndAccess> modes_;
    std::unique_ptr<UpdateConvert> convert_;
    std::unique_ptr<MachinePicker> picker_;
    std::unique_ptr<MachineFolders> folders_;
    // The name of the machine in use; empty for none.
    std::string machineName_;

    std::unique_ptr<kv::Journal> journal_;
    bool journalNoticeShown_ = false;
    // Sends the journal's entries to the shop's server, when one is set.
    std::unique_ptr<kv::ShopPusher> shopPusher_;
    bool shopRead_ = false;

    kv::SettingsLocation settings_;
    OpenDialogMemory openDialog_;
    bool destroyed_ = false;
    // Handlers running now; a close asked for meanwhile waits for them.
    int running_ = 0;
    bool closePending_ = false;
    bool terminating_ = false;
    // The stop of the wait running now; empty while none runs.
    std::function<void()> waitStop_;
    // The wait running now ends when the window is closed.
    bool closeStopsWait_ = false;
    bool iconsLoaded_ = false;
    kv::TransferMeter meter_;
};
