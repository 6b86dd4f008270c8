#include "app/frmmain.h"

#include "app/ftplistview.h"
#include "core/settings.h"
#include "core/startupsettings.h"
#include "app/uidialogs.h"
#include "options/frmoption.h"
#include "serial/portlist.h"

#include <QAbstractEventDispatcher>
#include <algorithm>
#include <chrono>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QToolBar>
#include <QPixmap>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QFrame* horizontalRule(QWidget* parent)
{
    auto* rule = new QFrame(parent);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    return rule;
}

// A button that runs an action and follows its enabled state while keeping
// its own caption.
void bindButton(QAbstractButton* button, QAction* action)
{
    QObject::connect(button, &QAbstractButton::clicked, action, &QAction::trigger);
    QObject::connect(action, &QAction::changed, button, [button, action] { button->setEnabled(action->isEnabled()); });
    button->setEnabled(action->isEnabled());
}

}  // namespace

TfrmMain::TfrmMain(kv::SettingsLocation settings, QWidget* parent) : QMainWindow(parent), settings_(std::move(settings))
{
    setWindowTitle(AppTitle);
    resize(566, 389);
    buildActions();
    buildLayout();
    buildMenus();
    connectHandlers();

    setUpSerialPort();
    CFTP.OnWait = [this] { processTransferEvents(); };
    CFTP.OnPutProgress = [this](std::int64_t done) { CFTPPutProgress(done); };
    CFTP.OnGetProgress = [this](std::int64_t done) { CFTPGetProgress(done); };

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

void TfrmMain::buildActions()
{
    OnUp = newAction(QString(), [this] { OnUpExecute(); });
    OnMountHome = newAction("Разрешить запись /home", [this] { OnMountHomeExecute(); });
    OnUmountHome = newAction("Запретить запись /home", [this] { OnUmountHomeExecute(); });
    OnMountRoot = newAction("Разрешить запись /", [this] { OnMountRootExecute(); });
    OnUmountRoot = newAction("Запретить запись /", [this] { OnUmountRootExecute(); });
    OnSync = newAction("Синхронизировать", [this] { OnSyncExecute(); });
    OnUpload = newAction("Сохранить", [this] { OnUploadExecute(); });
    OnDownload = newAction("Загрузить", [this] { OnDownloadExecute(); });
    OnCmd = newAction("Комманда", [this] { OnCmdExecute(); });
    OnDelete = newAction("Удалить", nullptr);
    OnModify = newAction("Переименовать", nullptr);
    OnConnectRS232 = newAction("Подключить", [this] { OnConnectRS232Execute(); });
    OnConvertUpdate = newAction("Конвертировать", [this] { OnConvertUpdateExecute(); });
    OnReceive = newAction("Принять", [this] { OnReceiveExecute(); });
    OnJournal = newAction("Журнал передач", [this] { OnJournalExecute(); });

    OnDelete->setEnabled(false);
    OnModify->setEnabled(false);

    updateHandlers_ = {
        [this] { OnUpUpdate(); },
        [this] { OnUploadUpdate(); },
        [this] { OnDownloadUpdate(); },
        [this] { OnConnectRS232Update(); },
        [this] { OnReceiveUpdate(); },
    };
    for (QAction* command : {OnMountHome, OnUmountHome, OnMountRoot, OnUmountRoot, OnSync})
        updateHandlers_.push_back([this, command] { OnCommandUpdate(command); });
}

void TfrmMain::buildLayout()
{
    auto* toolBar = addToolBar(QString());
    toolBar->setMovable(false);
    toolBar->setContextMenuPolicy(Qt::PreventContextMenu);
    toolBar->addWidget(new QLabel("Путь:", toolBar));
    toolBar->addSeparator();
    cbxCurrentDir = new QComboBox(toolBar);
    cbxCurrentDir->setEditable(true);
    cbxCurrentDir->setInsertPolicy(QComboBox::NoInsert);
    cbxCurrentDir->setMinimumWidth(334);
    cbxCurrentDir->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    toolBar->addWidget(cbxCurrentDir);
    toolBar->addSeparator();
    // Blank icons of the right size until loadIcons() gives the real ones.
    QPixmap blank(toolBar->iconSize());
    blank.fill(Qt::transparent);
    const QIcon placeholder(blank);
    btnGo = new QToolButton(toolBar);
    btnGo->setIcon(placeholder);
    toolBar->addWidget(btnGo);
    toolBar->addSeparator();
    btnUp = new QToolButton(toolBar);
    btnUp->setIcon(placeholder);
    bindButton(btnUp, OnUp);
    toolBar->addWidget(btnUp);
    toolBar->addSeparator();
    btnView = new QToolButton(toolBar);
    btnView->setIcon(placeholder);
    btnView->setPopupMode(QToolButton::InstantPopup);
    toolBar->addWidget(btnView);

    auto* central = new QWidget(this);
    auto* layout = new QHBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    lswFtp = new TFtpListView(central);
    layout->addWidget(lswFtp, 1);

    auto* rightPanel = new QWidget(central);
    rightPanel->setFixedWidth(184);
    // Its layout sets the least height, so that no control covers another.
    auto* rightLayout = new QVBoxLayout(rightPanel);
    rightLayout->setContentsMargins(2, 2, 2, 2);
    pgCntrl = new QTabWidget(rightPanel);
    pgCntrl->setFixedHeight(185);

    tabFtp = new QWidget(pgCntrl);
    auto* ftpLayout = new QVBoxLayout(tabFtp);
    ftpLayout->addWidget(new QLabel("IP адрес  CNC", tabFtp));
    cbxIPList = new QComboBox(tabFtp);
    cbxIPList->setEditable(true);
    cbxIPList->setInsertPolicy(QComboBox::NoInsert);
    ftpLayout->addWidget(cbxIPList);
    btnConnect = new QPushButton("Подключить", tabFtp);
    ftpLayout->addWidget(btnConnect);
    ftpLayout->addWidget(horizontalRule(tabFtp));
    ftpLayout->addStretch();
    pgCntrl->addTab(tabFtp, "FTP");

    tabCom = new QWidget(pgCntrl);
    auto* comLayout = new QVBoxLayout(tabCom);
    comLayout->addWidget(new QLabel("Com port", tabCom));
    cbxPortList = new QComboBox(tabCom);
    // A device not listed (a link such as /dev/ttyUSB5, a pty) can be typed.
    cbxPortList->setEditable(true);
    cbxPortList->setInsertPolicy(QComboBox::InsertAtBottom);
    comLayout->addWidget(cbxPortList);
    btnConnectRS232 = new QPushButton(OnConnectRS232->text(), tabCom);
    bindButton(btnConnectRS232, OnConnectRS232);
    comLayout->addWidget(btnConnectRS232);
    comLayout->addWidget(horizontalRule(tabCom));
    btnConvert = new QPushButton(OnConvertUpdate->text(), tabCom);
    bindButton(btnConvert, OnConvertUpdate);
    comLayout->addWidget(btnConvert);
    btnReceive = new QPushButton(OnReceive->text(), tabCom);
    btnReceive->setToolTip("Записать в файл программу, которую передаёт станок");
    bindButton(btnReceive, OnReceive);
    comLayout->addWidget(btnReceive);
    comLayout->addStretch();
    pgCntrl->addTab(tabCom, "RS232");

    rightLayout->addWidget(pgCntrl);
    btnLoad = new QPushButton("<<<< Загрузить", rightPanel);
    bindButton(btnLoad, OnDownload);
    rightLayout->addWidget(btnLoad);
    btnUpload = new QPushButton("Сохранить >>>>", rightPanel);
    bindButton(btnUpload, OnUpload);
    rightLayout->addWidget(btnUpload);
    rightLayout->addStretch();
    layout->addWidget(rightPanel);
    setCentralWidget(central);

    // The progress panel holds the text of a 4 GiB file in the window's own
    // font; the three panels are sunken, so they stand apart.
    // The longest status of a drip feed fits as well.
    const int progressWidth = std::max(fontMetrics().horizontalAdvance(QStringLiteral("Загрузка :4294967296 байт")),
                                       fontMetrics().horizontalAdvance(QStringLiteral("Станок приостановил приём: 99999 с"))) +
                              2 * fontMetrics().averageCharWidth();
    const int panelWidths[3] = {250, std::max(150, progressWidth), 50};
    for (int i = 0; i < 3; ++i) {
        sbrMain[i] = new QLabel(this);
        sbrMain[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        // The text panel takes the width the window has to spare, so a long
        // message keeps its end (a port's name, a reason).
        if (i == 1)
            sbrMain[i]->setMinimumWidth(panelWidths[i]);
        else
            sbrMain[i]->setFixedWidth(panelWidths[i]);
        statusBar()->addWidget(sbrMain[i], i == 1 ? 1 : 0);
    }
    // The transfer bar takes the first panel's place while a transfer runs.
    barTransfer = new QProgressBar(this);
    barTransfer->setFixedWidth(panelWidths[0]);
    barTransfer->setTextVisible(true);
    barTransfer->hide();
    statusBar()->insertWidget(0, barTransfer);
    btnStop = new QPushButton("Стоп", this);
    btnStop->hide();
    statusBar()->addPermanentWidget(btnStop);
    connect(btnStop, &QPushButton::clicked, this, [this] {
        // "Стоп" ends the FTP wait when one runs; otherwise a reception, and
        // a send that waits for the machine or is a drip feed: what the line
        // has not taken is dropped.
        if (ftpWaitRunning_) {
            CFTP.Cancel();
            return;
        }
        if (Receiver.Receiving()) Receiver.Stop();
        if (Sender.Busy() && (Sender.Waiting() || ShopSendOptions.dripFeed)) {
            SerialPort.ClearTxDQueue();
            Sender.Stop();
            setProgressText("Передача остановлена");
            stopMeter();
            btnLoad->setEnabled(true);
        }
        updateSerialStop();
    });
    // The window never gets narrower than its status panels.
    statusBar()->setMinimumWidth(panelWidths[0] + panelWidths[1] + panelWidths[2] + btnStop->sizeHint().width() +
                                 5 * statusBar()->layout()->spacing() + 24);
}

void TfrmMain::buildMenus()
{
    mnuFile = menuBar()->addMenu("Файл");
    mnuFile->addAction(OnDownload);
    mnuFile->addAction(OnUpload);
    mnuFile->addSeparator();
    mnuFile->addAction(OnJournal);
    mnuFile->addSeparator();
    mnuExit = mnuFile->addAction("Выход");

    mnuCmd = menuBar()->addMenu("Комманды");
    mnuCmd->addAction(OnMountHome);
    mnuCmd->addAction(OnMountRoot);
    mnuCmd->addSeparator();
    mnuCmd->addAction(OnUmountHome);
    mnuCmd->addAction(OnUmountRoot);
    mnuCmd->addSeparator();
    mnuCmd->addAction(OnSync);
    mnuCmd->menuAction()->setVisible(false);

    // The archive menu has no behaviour and stays hidden.
    mnuArchive = menuBar()->addMenu("Архив");
    mnuArchive->addAction("Создать");
    mnuArchive->addAction("Восстановить");
    mnuArchive->menuAction()->setVisible(false);

    mnuSettings = menuBar()->addMenu("Настройки");
    mnuModeGroup = new QActionGroup(this);
    mnuModeGroup->setExclusive(true);
    mnuModeUP = mnuSettings->addAction("УП");
    mnuModeUpload = mnuSettings->addAction("Обновления");
    for (QAction* mode : {mnuModeUP, mnuModeUpload}) {
        mode->setCheckable(true);
        mnuModeGroup->addAction(mode);
    }
    mnuModeUP->setChecked(true);
    mnuModeUpload->setEnabled(false);
    mnuSettings->addSeparator();
    mnuModeAdmin = mnuSettings->addAction("Администратор");
    mnuModeAdmin->setCheckable(true);
    mnuSettings->addSeparator();
    mnuOptions = mnuSettings->addAction("Опции");

    pmnuFtpList = new QMenu(this);
    pmnuIcon = pmnuFtpList->addAction("Icon");
    pmnuSmallIcon = pmnuFtpList->addAction("Small Icon");
    pmnuList = pmnuFtpList->addAction("List");
    pmnuReport = pmnuFtpList->addAction("Report");
    int tag = 0;
    for (QAction* item : {pmnuIcon, pmnuSmallIcon, pmnuList, pmnuReport}) {
        item->setCheckable(true);
        item->setData(tag++);
    }
    btnView->setMenu(pmnuFtpList);

    pmnuFtpCommand = new QMenu(this);
    pmnuFtpCommand->addAction(OnUpload);
    pmnuFtpCommand->addSeparator();
    pmnuRename = pmnuFtpCommand->addAction("Переименовать");
    pmnuRename->setEnabled(false);
    pmnuFtpCommand->addAction(OnDelete);
    lswFtpPopup = pmnuFtpList;
}

void TfrmMain::connectHandlers()
{
    connect(mnuExit, &QAction::triggered, this, &QWidget::close);
    connect(mnuOptions, &QAction::triggered, this, [this] { guarded([this] { N13Click(); }); });
    for (QAction* mode : {mnuModeUP, mnuModeUpload})
        connect(mode, &QAction::triggered, this, [this, mode] { guarded([this, mode] { mnuModeClick(mode); }); });
    connect(mnuModeAdmin, &QAction::triggered, this, [this] { guarded([this] { mnuModeAdminClick(); }); });

    connect(pmnuFtpList, &QMenu::aboutToShow, this, &TfrmMain::pmnuFtpListPopup);
    for (QAction* item : {pmnuIcon, pmnuSmallIcon, pmnuList, pmnuReport})
        connect(item, &QAction::triggered, this, [this, item] { pmnuClick(item); });
    connect(lswFtp, &TFtpListView::itemSelected, this, &TfrmMain::lswFtpSelectItem);
    connect(lswFtp, &TFtpListView::captionEdited, this, &TfrmMain::lswFtpEdited);
    connect(lswFtp, &TFtpListView::itemDoubleClicked, this, [this] { guarded([this] { lswFtpDblClick(); }); });
    connect(lswFtp, &TFtpListView::contextMenuRequested, this, [this](const QPoint& pos) { lswFtpPopup->popup(pos); });

    connect(btnGo, &QToolButton::clicked, this, [this] { guarded([this] { btnGoClick(); }); });
    connect(cbxCurrentDir, &QComboBox::editTextChanged, this, [this] { cbxCurrentDirChange(); });
    connect(cbxCurrentDir->lineEdit(), &QLineEdit::returnPressed, this, [this] { guarded([this] { btnGoClick(); }); });
    connect(cbxIPList, &QComboBox::editTextChanged, this, [this] { cbxIPListChange(); });
    connect(cbxPortList, &QComboBox::currentIndexChanged, this, [this] { guarded([this] { cbxPortListChange(); }); });
    connect(btnConnect, &QPushButton::clicked, this, [this] { guarded([this] { btnConnectClick(); }); });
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
    for (const auto& update : updateHandlers_) update();
}

void TfrmMain::showFtpError(const QString& hint)
{
    // A wait the window's own close stopped needs no word.
    if (closePending_ && CFTP.Stopped()) return;
    UiDialogs::message(this, ftpErrorText(hint), AppTitle);
}

QString TfrmMain::ftpErrorText(const QString& hint) const
{
    const QString error = QString::fromStdString(CFTP.ErrorText());
    return hint.isEmpty() ? error : error + "\n" + hint;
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

void TfrmMain::setProgressText(const QString& text)
{
    sbrMain[1]->setText(text);
    sbrMain[1]->setToolTip(text);
}

namespace {

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void TfrmMain::startMeter(std::int64_t total)
{
    meter_.start(total, steadyMs());
    showMeter(0);
    sbrMain[0]->hide();
    barTransfer->show();
}

void TfrmMain::showMeter(std::int64_t done)
{
    meter_.update(done, steadyMs());
    const auto percent = meter_.percent();
    // Without a size the bar stays empty and says how fast bytes move.
    barTransfer->setRange(0, percent ? 100 : 1);
    barTransfer->setValue(percent.value_or(0));
    barTransfer->setFormat(QString::fromStdString(meter_.text()));
}

void TfrmMain::stopMeter()
{
    barTransfer->hide();
    sbrMain[0]->show();
}

void TfrmMain::SetCurrentDir(const QString& dir)
{
    currentDir_ = dir;
    if (cbxCurrentDir->currentText() != dir) cbxCurrentDir->setEditText(dir);
}

void TfrmMain::SetConnected(bool value)
{
    Connected = value;
    mnuCmd->menuAction()->setVisible(value && AdminMode);
}

int TfrmMain::selectedAddressIndex(const kv::TIniFile& ini) const
{
    // The stored list, which holds the addresses connected to in this run
    // too, decides: the position of the address text in it.
    const std::string address = cbxIPList->currentText().toStdString();
    const auto count = kv::parseInteger(ini.ReadString("IPList", "Count", "0"));
    const int stored = count ? static_cast<int>(std::min<long long>(*count, ini.KeyCount("IPList"))) : 0;
    for (int i = 0; i < stored; ++i)
        if (ini.ReadString("IPList", "IP" + std::to_string(i), "") == address) return i;
    const int index = cbxIPList->currentIndex();
    return index >= 0 && cbxIPList->itemText(index) == cbxIPList->currentText() ? index : -1;
}

void TfrmMain::FormCreate()
{
    SetConnected(false);
    cbxPortList->clear();
    cbxIPList->clear();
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

        {
            const QSignalBlocker quiet(cbxIPList);
            // No more addresses than the section holds, whatever Count says.
            const int count = std::min(kv::strictInteger(ini.ReadString("IPList", "Count", "0")), ini.KeyCount("IPList"));
            for (int i = 0; i < count; ++i)
                cbxIPList->addItem(QString::fromStdString(ini.ReadString("IPList", "IP" + std::to_string(i), "")));
            // No selection until Current says which: a malformed Current
            // leaves the box empty.
            cbxIPList->setCurrentIndex(-1);
            cbxIPList->setEditText(QString());
            const int current = kv::strictInteger(ini.ReadString("IPList", "Current", "0"));
            cbxIPList->setCurrentIndex(current >= 0 && current < count ? current : -1);
            if (cbxIPList->currentIndex() < 0) cbxIPList->setEditText(QString());
        }
        CFTP.Hostname = cbxIPList->currentText().toStdString();

        const bool portPresent =
            fillPortList(ini.ReadString("Comm", "Device", ""), kv::strictInteger(ini.ReadString("Comm", "Current", "0")));
        SerialPort.SetCommPort(selectedPortName().toStdString());

        LastSerialError.clear();
        SerialPort.SetBaudRate(static_cast<std::uint32_t>(
            kv::baudRateFromText(ini.ReadString("Comm", "BaudRate", kv::defaults::BaudRate))));
        const auto dataBits = static_cast<std::uint8_t>(kv::dataBitsFromText(ini.ReadString("Comm", "DataBits", kv::defaults::DataBits)));
        const auto stopBits = static_cast<std::uint8_t>(ini.ReadInteger("Comm", "StopBits", 0));
        const auto parity = static_cast<std::uint8_t>(ini.ReadInteger("Comm", "ParityType", 0));
        const bool formatTaken = SerialPort.SetLineFormat(dataBits, stopBits, parity);
        SerialPort.SetFlowControl(kv::flowCodeForIndex(ini.ReadInteger("Comm", "FlowControl", 0)));
        if (!formatTaken)
            UiDialogs::message(this,
                               "Настройки порта в файле настроек не подходят для линии: " +
                                   QString::fromStdString(kv::lineFormatText(dataBits, stopBits, parity)) + ".\nПорт работает с настройками: " +
                                   QString::fromStdString(kv::lineFormatText(SerialPort.GetDataBits(), SerialPort.GetStopBits(), SerialPort.GetParityType())) +
                                   ".",
                               AppTitle);

        remCommand.SetHost(cbxIPList->currentText().toStdString());
        remCommand.SetPortA(kv::defaults::RemoteCommandPort);

        SetAdminMode(ini.ReadBool("Admin", "Mode", false));
        const bool partPrograms = ini.ReadBool("Admin", "UP", true);
        (AdminMode && !partPrograms ? mnuModeUpload : mnuModeUP)->setChecked(true);

        AdminUser = QString::fromStdString(ini.ReadString("Admin", "RemoteUser", kv::defaults::AdminUser));
        AdminPassword = QString::fromStdString(ini.ReadString("Admin", "RemotePassword", ""));
        AdminRemoteDir = QString::fromStdString(ini.ReadString("Admin", "RemoteDir", kv::defaults::AdminRemoteDir));
        FtpUser = QString::fromStdString(ini.ReadString("FTP", "User", kv::defaults::FtpUser));
        FtpPassword = QString::fromStdString(ini.ReadString("FTP", "Password", ""));
        FtpRemoteDir = QString::fromStdString(ini.ReadString("FTP", "RemoteDir", kv::defaults::FtpRemoteDir));

        remCommand.SetPortA(ini.ReadInteger("RCommand", "Port", kv::defaults::RemoteCommandPort));
        pgCntrl->setCurrentIndex(ini.ReadInteger("Loading", "Type", 0));
        kv::readShopFloorOptions(ini, ShopSendOptions, ShopReceiveOptions);
        SetCurrentDir(QString::fromStdString(ini.ReadString("Dir", "Current", FtpRemoteDir.toStdString())));
        // A stored port that is not here is not opened, and no other port
        // is opened in its place.
        if (portPresent) SerialPort.SetActive(true);
    } catch (const std::exception& error) {
        UiDialogs::message(this, QString::fromStdString(error.what()), AppTitle);
    }
}

void TfrmMain::FormDestroy()
{
    if (destroyed_) return;
    destroyed_ = true;
    CFTP.Disconnect();
    Sender.Stop();
    Receiver.Stop();
    SerialPort.SetActive(false);

    kv::TIniFile ini = settingsFile();
    // A file too large to be ours was left alone at start and stays so.
    if (ini.Refused() || ini.OversizedBytes()) return;
    ini.HoldReads();
    const auto number = [](auto value) { return std::to_string(value); };
    const bool written = ini.WriteValues({
        {"Loading", "Type", number(pgCntrl->currentIndex())},
        {"IPList", "Current", number(selectedAddressIndex(ini))},
        {"Comm", "Current", number(cbxPortList->currentIndex())},
        {"Comm", "Device", selectedPortName().toStdString()},
        {"Comm", "BaudRate", number(static_cast<int>(SerialPort.GetBaudRate()))},
        {"Comm", "DataBits", number(SerialPort.GetDataBits())},
        {"Comm", "StopBits", number(SerialPort.GetStopBits())},
        {"Comm", "ParityType", number(SerialPort.GetParityType())},
        {"Comm", "FlowControl", number(kv::flowIndexForCode(SerialPort.GetFlowControl()))},
        {"Admin", "UP", mnuModeUP->isChecked() ? "1" : "0"},
        {"Dir", "Current", currentDir_.toStdString()},
    });
    if (!written) showWriteError(ini);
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
    OnUp->setIcon(style()->standardIcon(QStyle::SP_FileDialogToParent));
    btnUp->setIcon(OnUp->icon());
    btnGo->setIcon(style()->standardIcon(QStyle::SP_ArrowForward));
    btnView->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
}

void TfrmMain::closeEvent(QCloseEvent* event)
{
    // A close during a transfer (a signal, the close box while progress is
    // drawn) waits until the running operation has ended.
    if (running_ > 0) {
        closePending_ = true;
        if (closeStopsWait_ || terminating_) CFTP.Cancel();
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
    if (Sender.Busy()) {
        // What the driver still holds is dropped: the close must not wait
        // for a held line.
        Sender.Fail(kv::SerialFileSender::Failure::ClosedByOperator);
        SerialPort.ClearTxDQueue();
    }
    close();
}

void TfrmMain::N13Click()
{
    TfrmOption dialog(*this);
    if (UiDialogs::exec(dialog) == QDialog::Accepted) {
        AdminUser = dialog.edtNameAdmin->text();
        AdminPassword = dialog.edtPasswordAdmin->text();
        AdminRemoteDir = dialog.edtCatlogHome->text();
        FtpUser = dialog.edtNameUser->text();
        FtpPassword = dialog.edtPasswordUser->text();
        FtpRemoteDir = dialog.edtCatalogUP->text();
    }
}
