#include "app/frmmain.h"

#include "app/bindbutton.h"
#include "app/commands/devicecommands.h"
#include "app/convert/updateconvert.h"
#include "app/dialogs/frmoption.h"
#include "app/ftp/ftpside.h"
#include "app/ftp/machinefolders.h"
#include "shop/shopconnection.h"
#include "shop/shoppusher.h"
#include "app/ftplistview.h"
#include "app/localpath.h"
#include "app/machines/machinepicker.h"
#include "app/modes/modesaccess.h"
#include "app/serial/serialside.h"
#include "app/busycursor.h"
#include "app/transferinput.h"
#include "app/uidialogs.h"

#include <QAbstractEventDispatcher>
#include <optional>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSpinBox>
#include <QStyle>
#include <QToolButton>

TfrmMain::TfrmMain(kv::SettingsLocation settings, QWidget* parent) : QMainWindow(parent), settings_(std::move(settings))
{
    setWindowTitle(AppTitle);
    resize(566, 389);
    ftp_ = std::make_unique<FtpSide>(*this);
    serial_ = std::make_unique<SerialSide>(*this);
    commands_ = std::make_unique<DeviceCommands>(*this);
    modes_ = std::make_unique<ModesAndAccess>(*this);
    convert_ = std::make_unique<UpdateConvert>(*this);
    picker_ = std::make_unique<MachinePicker>(*this);
    folders_ = std::make_unique<MachineFolders>(*this, *ftp_);
    OnDownload = newAction("Загрузить", [this] { OnDownloadExecute(); });
    OnDelete = newAction("Удалить", nullptr);
    OnModify = newAction("Переименовать", nullptr);
    OnJournal = newAction("Журнал передач", [this] { OnJournalExecute(); });
    OnDncLines = newAction("Линии DNC", [this] { OnDncLinesExecute(); });
    OnPreview = newAction("Просмотр программы…", [this] { OnPreviewExecute(); });
    OnDelete->setEnabled(false);
    OnModify->setEnabled(false);

    buildLayout();
    buildStatusBar();
    buildMenus();
    connectHandlers();

    connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
            &TfrmMain::UpdateActions);

    FormCreate();
    UpdateActions();
}

TfrmMain::~TfrmMain() { FormDestroy(); }

QAction* TfrmMain::newAction(const QString& caption, std::function<void()> execute)
{
    auto* action = new QAction(caption, this);
    if (execute) connect(action, &QAction::triggered, this, [this, execute] { guarded(execute); });
    return action;
}

void TfrmMain::connectHandlers()
{
    connect(mnuExit, &QAction::triggered, this, &QWidget::close);
    connect(mnuOptions, &QAction::triggered, this, [this] { guarded([this] { N13Click(); }); });

    connect(pmnuFtpList, &QMenu::aboutToShow, this, &TfrmMain::pmnuFtpListPopup);
    for (QAction* item : {pmnuIcon, pmnuSmallIcon, pmnuList, pmnuReport})
        connect(item, &QAction::triggered, this, [this, item] { pmnuClick(item); });
    connect(lswFtp, &TFtpListView::itemSelected, this, &TfrmMain::lswFtpSelectItem);
    connect(lswFtp, &TFtpListView::captionEdited, this, &TfrmMain::lswFtpEdited);
    connect(lswFtp, &TFtpListView::itemDoubleClicked, this, [this] { guarded([this] { ftp_->lswFtpDblClick(); }); });
    connect(lswFtp, &TFtpListView::contextMenuRequested, this, [this](const QPoint& pos) { lswFtpPopup->popup(pos); });
    connect(btnStop, &QPushButton::clicked, this, &TfrmMain::stopClicked);
}

void TfrmMain::guarded(const std::function<void()>& handler)
{
    ++running_;
    try {
        handler();
    } catch (const std::exception& error) {
        UiDialogs::message(this, QString::fromStdString(error.what()), AppTitle);
    }
    if (--running_ == 0 && closePending_) QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void TfrmMain::UpdateActions()
{
    ftp_->OnUpUpdate();
    ftp_->OnUploadUpdate();
    ftp_->OnPreviewRemoteUpdate();
    folders_->updateActions();
    OnDownloadUpdate();
    serial_->OnConnectRS232Update();
    serial_->OnReceiveUpdate();
    commands_->updateActions();
}

kv::TIniFile TfrmMain::settingsFile() const
{
    kv::TIniFile ini(settings_.path);
    if (!settings_.refusal.empty()) ini.Refuse(settings_.refusal);
    return ini;
}

void TfrmMain::showWriteError(const kv::TIniFile& ini)
{
    UiDialogs::message(this, QString::fromStdString(ini.WriteError()), "Error");
}

bool TfrmMain::connected() const { return ftp_->Connected; }

bool TfrmMain::adminMode() const { return modes_->AdminMode; }

bool TfrmMain::updatesMode() const { return modes_->updatesMode(); }

void TfrmMain::connectionChanged()
{
    commands_->showMenu(ftp_->Connected && modes_->AdminMode);
    // A new log-on is what the hint asked for.
    if (ftp_->Connected && sbrMain[1]->text() == ReconnectAsAdministrator) setProgressText(QString());
}

void TfrmMain::addressChanged(const std::string& address) { commands_->setAddress(address); }

const QString TfrmMain::ReconnectAsAdministrator = "Подключитесь заново для входа администратором";

void TfrmMain::updateTitle()
{
    const QString title = modes_->AdminMode ? AppTitleAdmin : AppTitle;
    setWindowTitle(machineName_.empty() ? title : title + " — " + QString::fromStdString(machineName_));
}

void TfrmMain::adminModeChanged(bool entering)
{
    const bool admin = modes_->AdminMode;
    updateTitle();
    // Leaving takes the device commands away at once, and what else the
    // mode granted: the updates mode and the administrator's log-on. Entering
    // grants them with the administrator's log-on, at the next connection.
    if (!admin) {
        commands_->showMenu(false);
        if (sbrMain[1]->text() == ReconnectAsAdministrator) setProgressText(QString());
        const bool updates = modes_->updatesMode();
        if (updates) modes_->mnuModeUP->setChecked(true);
        if (!ftp_->endAdministratorSession() && updates) ftp_->showModeFolder(false);
    }
    if (entering && ftp_->Connected) setProgressText(ReconnectAsAdministrator);
}

void TfrmMain::modeChosen() { ftp_->showModeFolder(modes_->updatesMode()); }

void TfrmMain::machineChosen()
{
    const kv::Machine* machine = picker_->chosen();
    useMachine(machine, serial_->SerialPort.GetActive());
    // Chosen again at the next start; a file without machines gets no trace.
    kv::TIniFile ini = settingsFile();
    if (!picker_->machines().empty() && !kv::writeChosenMachine(ini, machine ? machine->name : std::string()))
        showWriteError(ini);
}

void TfrmMain::useMachine(const kv::Machine* machine, bool openPort)
{
    const kv::TIniFile ini = settingsFile();
    ftp_->useMachine(machine, ini, modes_->updatesMode());
    serial_->useMachine(machine, ini, openPort);
    if (machine)
        commands_->useMachine(*machine);
    else
        commands_->readSettings(ini, ftp_->CFTP.Hostname);
    showMachineName(machine ? machine->name : std::string());
}

void TfrmMain::FormCreate()
{
    ftp_->SetConnected(false);
    try {
        kv::TIniFile ini = settingsFile();
        const QString file = QString::fromStdString(settings_.path);
        if (ini.Refused())
            UiDialogs::message(this,
                               (file.isEmpty() ? "Настройки не сохраняются: " : "Файл настроек " + file + " не используется: ") +
                                   QString::fromStdString(settings_.refusal) +
                                   ". Программа работает с настройками по умолчанию и ничего в этот файл не записывает.",
                               AppTitle);
        else if (const std::int64_t size = ini.OversizedBytes())
            UiDialogs::message(this,
                               "Файл настроек " + file + " занимает " + QString::number(size) +
                                   " байт, больше 1 МиБ: это не файл настроек загрузчика. Программа работает с настройками по "
                                   "умолчанию и этот файл не изменяет.",
                               AppTitle);
        // One read of the file for the whole start-up.
        ini.HoldReads();
        ftp_->readSettings(ini);
        picker_->readSettings(ini);
        // The machine chosen last is chosen again; the port opens as at any
        // start, its own and not the Comm section's.
        const kv::Machine* machine = picker_->chosen();
        serial_->readSettings(ini, machine == nullptr);
        commands_->readSettings(ini, ftp_->CFTP.Hostname);
        modes_->readSettings(ini);
        pgCntrl->setCurrentIndex(ini.ReadInteger("Loading", "Type", 0));
        if (machine) useMachine(machine, true);
        // With a shop's server, what waits goes now, and its machine list is
        // read, on the pusher's thread: the window does not wait.
        if (!kv::ShopConnection::read(ini).empty()) {
            startShopPusher();
            if (shopPusher_) shopPusher_->kick();
        }
    } catch (const std::exception& error) {
        UiDialogs::message(this, QString::fromStdString(error.what()), AppTitle);
    }
}

void TfrmMain::FormDestroy()
{
    if (destroyed_) return;
    destroyed_ = true;
    ftp_->CFTP.Disconnect();
    serial_->close();

    kv::TIniFile ini = settingsFile();
    // A file too large to be ours was left alone at start and stays so.
    if (ini.Refused() || ini.OversizedBytes()) return;
    ini.HoldReads();
    // While a machine is chosen, the address, the line and the folder are
    // the machine's: the file keeps the ones of no machine.
    const bool ownSettings = machineName_.empty();
    std::vector<kv::IniValue> values = {{"Loading", "Type", std::to_string(pgCntrl->currentIndex())}};
    if (ownSettings) values.push_back(ftp_->addressSetting(ini));
    if (ownSettings)
        for (kv::IniValue& line : serial_->settingsToKeep()) values.push_back(std::move(line));
    values.push_back(modes_->modeSetting());
    if (ownSettings) values.push_back(ftp_->folderSetting());
    if (!ini.WriteValues(values)) showWriteError(ini);
}

bool TfrmMain::event(QEvent* event)
{
    // Finding the icons in the desktop's icon theme takes a while: the
    // window is painted first, and they follow at once.
    if (event->type() == QEvent::Paint && !iconsLoaded_) {
        iconsLoaded_ = true;
        QMetaObject::invokeMethod(this, &TfrmMain::loadIcons, Qt::QueuedConnection);
    }
    return QMainWindow::event(event);
}

void TfrmMain::loadIcons()
{
    iconsLoaded_ = true;
    ftp_->loadIcons(style());
    btnView->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
}

void TfrmMain::closeEvent(QCloseEvent* event)
{
    // A close during a transfer (a signal, the close box while progress is
    // drawn) waits until the running operation has ended.
    if (running_ > 0) {
        closePending_ = true;
        if ((closeStopsWait_ || terminating_) && waitStop_) waitStop_();
        event->ignore();
        return;
    }
    FormDestroy();
    event->accept();
}

void TfrmMain::Terminate()
{
    terminating_ = true;
    UiDialogs::dismissAll();
    serial_->terminate();
    close();
}

void TfrmMain::N13Click()
{
    TfrmOption dialog(this, *this, *serial_, QString::fromStdString(machineName_));
    if (UiDialogs::exec(dialog) != QDialog::Accepted) return;
    SetJournalLimitMb(dialog.spnJournalLimit->value());
    ftp_->readVerifySettings(settingsFile());
    if (dialog.shopChanged()) shopChanged();
    if (machineName_.empty()) {
        FtpSide& ftp = *ftp_;
        ftp.AdminUser = dialog.edtNameAdmin->text();
        ftp.AdminPassword = dialog.edtPasswordAdmin->text();
        ftp.AdminRemoteDir = dialog.edtCatlogHome->text();
        ftp.FtpUser = dialog.edtNameUser->text();
        ftp.FtpPassword = dialog.edtPasswordUser->text();
        ftp.FtpRemoteDir = dialog.edtCatalogUP->text();
    }
    if (!dialog.machinesChanged()) return;
    // The machine in use is taken again as it now stands (when it changed),
    // or none when it is gone.
    const std::optional<kv::Machine> before = picker_->chosen() ? std::optional(*picker_->chosen()) : std::nullopt;
    // A renamed machine stays chosen, under its new name.
    const std::string renamed = dialog.machineNowNamed(machineName_);
    kv::TIniFile ini = settingsFile();
    if (before && renamed != machineName_ && !kv::writeChosenMachine(ini, renamed)) showWriteError(ini);
    picker_->readSettings(settingsFile());
    picker_->show(renamed);
    const kv::Machine* now = picker_->chosen();
    if (!before) return;
    kv::Machine unrenamed = *before;
    if (now) unrenamed.name = now->name;
    if (now && *now == unrenamed) {
        // Only its name changed: the session and the line go on.
        if (now->name != machineName_) showMachineName(now->name);
        return;
    }
    useMachine(now, serial_->SerialPort.GetActive());
    // A machine deleted while chosen leaves no address behind, least of all
    // another machine's.
    if (!now) ftp_->forgetAddress();
}

void TfrmMain::showMachineName(const std::string& name)
{
    machineName_ = name;
    updateTitle();
    const QString shown = name.empty() ? QString() : "Станок: " + QString::fromStdString(name);
    sbrMain[0]->setText(shown);
    sbrMain[0]->setToolTip(shown);
}

void TfrmMain::OnDownloadExecute()
{
    // A send over a closed port is refused before a file is chosen for it.
    if (pgCntrl->currentIndex() == 1 && !serial_->SerialPort.GetActive()) {
        UiDialogs::message(this, "Порт закрыт: нажмите «Подключить»", "Error");
        return;
    }
    kv::TIniFile ini = settingsFile();
    openDialog_.folder = QString::fromStdString(ini.ReadString("Dir", "Last Open", ""));
    openDialog_.fileName = QString::fromStdString(ini.ReadString("Dir", "Last Open File", ""));
    FileDialogRequest request;
    request.title = "Загрузить файл";
    request.folder = openDialog_.folder;
    request.fileName = openDialog_.fileName;
    request.filter = "All files|*.*";
    // Over FTP several files go in one session; the line takes one at a time.
    const bool overFtp = pgCntrl->currentIndex() == 0;
    request.several = overFtp;
    const QStringList paths = UiDialogs::chooseFiles(this, request);
    if (paths.isEmpty()) return;
    const QString& path = paths.first();
    openDialog_.fileName = path;
    {
        TBusyCursor busy;
        if (overFtp)
            ftp_->SendFilesFTP(paths);
        else
            serial_->SendFileRS232(path);
    }
    if (!ini.WriteValues({{"Dir", "Last Open", folderOf(path).toStdString()}, {"Dir", "Last Open File", nameOf(path).toStdString()}}))
        showWriteError(ini);
}

void TfrmMain::OnDownloadUpdate()
{
    // One send at a time: the action waits while a file goes over the line.
    // A session the server ended is logged on again by the load itself; a
    // load under way takes no second one.
    OnDownload->setEnabled(!serial_->Sending() && !ftp_->busy() &&
                           (ftp_->Connected || ftp_->sessionLost() || (pgCntrl->currentIndex() == 1 && serial_->canLoad())));
}

int TfrmMain::stoppableWait(const std::function<int()>& run, const std::function<void()>& stop, bool closeStopsIt)
{
    int status = 0;
    {
        // The input filter ends with the wait, before any message box.
        const TransferInput input(*btnStop, stop);
        const QScopedValueRollback waiting(waitStop_, stop);
        const QScopedValueRollback stopOnClose(closeStopsWait_, closeStopsIt);
        status = run();
    }
    // A reception or a held send may still want "Стоп".
    serial_->updateSerialStop();
    return status;
}

void TfrmMain::stopClicked()
{
    // "Стоп" ends the FTP wait when one runs; otherwise what the serial side
    // can stop.
    if (waitStop_) {
        waitStop_();
        return;
    }
    serial_->stopClicked();
}

void TfrmMain::processTransferEvents()
{
    // Input is only let through while a transfer's filter decides what of it
    // counts (Esc, "Стоп"); a close waits for the running handler.
    QCoreApplication::processEvents(waitStop_ ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
}
