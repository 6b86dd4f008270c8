/*
 * Builds the options dialog: user and administrator log-on data, FTP verification and backup
 * folder, serial line, shop-floor send and receive options, the machine list and the shop's
 * server. The constructor creates every widget, then FormCreate fills them from the settings file
 * and from SerialSide's live port and options. Saving runs btnOkClick, which gathers the controls
 * into one batch of settings writes, then writes the machine list, then applies the port. When a
 * machine in use is named, its line belongs to the "Станки" tab, so the RS232 and line-option
 * controls are disabled and show the file's values.
 */
#include "app/dialogs/frmoption.h"

#include "app/dialogs/frmpassword.h"
#include "app/dialogs/machinestab.h"
#include "app/dialogs/shoptab.h"
#include "app/ftp/ftpside.h"
#include "app/ftp/machinefolders.h"
#include "app/localpath.h"
#include "app/serial/serialside.h"
#include "app/uidialogs.h"
#include "core/machines.h"
#include "core/settings.h"
#include "core/startupsettings.h"
#include "serial/portlist.h"
#include "serial/serialport.h"
#include "serial/serialsettings.h"
#include "update/md5.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// Adds a labelled edit row to `form` and returns the edit; the form reparents it to its own
// widget. Masked rows hide the typed text with the password echo mode.
QLineEdit* addField(QFormLayout* form, const QString& label, bool masked = false)
{
    auto* edit = new QLineEdit;
    if (masked) {
        edit->setEchoMode(QLineEdit::Password);
        edit->setStyleSheet("lineedit-password-character: 42");  // "*"
    }
    form->addRow(label, edit);
    return edit;
}

}  // namespace

TfrmOption::TfrmOption(QWidget* owner, WindowShell& shell, SerialSide& serial, const QString& machineInUse)
    : QDialog(owner), shell_(shell), serial_(serial), machineInUse_(machineInUse)
{
    setWindowTitle("Опции");
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
    auto* layout = new QVBoxLayout(this);
    pgcOption = new QTabWidget(this);
    layout->addWidget(pgcOption);

    tabUser = new QWidget;
    auto* userForm = new QFormLayout(tabUser);
    edtNameUser = addField(userForm, "Имя :");
    edtPasswordUser = addField(userForm, "Пароль :", true);
    edtCatalogUP = addField(userForm, "Каталог УП :");
    pgcOption->addTab(tabUser, "Пользователь");

    tabAdmin = new QWidget;
    auto* adminForm = new QFormLayout(tabAdmin);
    btnSetPassword = new QPushButton("Пароль");
    chkStartAdmin = new QCheckBox("Запускать в режиме администратора");
    adminForm->addRow(btnSetPassword);
    adminForm->addRow(chkStartAdmin);
    edtNameAdmin = addField(adminForm, "Имя :");
    edtPasswordAdmin = addField(adminForm, "Пароль :", true);
    edtCatlogHome = addField(adminForm, "Каталог для обновления :");
    pgcOption->addTab(tabAdmin, "Администратор");

    // Nothing reads the rename option or the proxy fields; the proxy group
    // is never shown.
    tabFtp = new QWidget;
    auto* ftpLayout = new QVBoxLayout(tabFtp);
    CheckBox1 = new QCheckBox("Разрешено переименование");
    ftpLayout->addWidget(CheckBox1);
    auto* verifyForm = new QFormLayout;
    spnReadBack = new QSpinBox;
    spnReadBack->setRange(0, FtpSide::MaxReadBackMb);
    spnReadBack->setSuffix(" МБ");
    spnReadBack->setToolTip("Загруженная копия сверяется с файлом по SHA-256 сервера; если сервер его не даёт, копия "
                            "до этого размера читается обратно, больше — сверяется по размеру. 0: только по размеру.");
    verifyForm->addRow("Проверять загрузку чтением до", spnReadBack);
    edtBackupRoot = new QLineEdit;
    btnBackupRoot = new QPushButton("…");
    btnBackupRoot->setToolTip("Выбрать папку");
    // The chooser opens at the folder now typed; when it yields no choice the field keeps its
    // text.
    connect(btnBackupRoot, &QPushButton::clicked, this, [this] {
        FileDialogRequest request;
        request.kind = FileDialogRequest::Kind::Folder;
        request.title = "Папка для резервных копий станков";
        request.folder = edtBackupRoot->text();
        if (const auto chosen = UiDialogs::chooseFile(this, request)) edtBackupRoot->setText(*chosen);
    });
    auto* backupRow = new QHBoxLayout;
    backupRow->addWidget(edtBackupRoot, 1);
    backupRow->addWidget(btnBackupRoot);
    verifyForm->addRow("Резервные копии станков в", backupRow);
    ftpLayout->addLayout(verifyForm);
    GroupBox1 = new QGroupBox("Прокси");
    auto* proxyForm = new QFormLayout(GroupBox1);
    Edit1 = addField(proxyForm, "Сервер:");
    Edit2 = addField(proxyForm, "Порт:");
    GroupBox1->setVisible(false);
    ftpLayout->addWidget(GroupBox1);
    ftpLayout->addStretch();
    pgcOption->addTab(tabFtp, "FTP");

    // The serial line: lists to choose from, no typing.
    tabCom = new QWidget;
    auto* comForm = new QFormLayout(tabCom);
    const auto addList = [comForm](const QString& label, const QStringList& items) {
        auto* list = new QComboBox;
        list->addItems(items);
        comForm->addRow(label, list);  // the row's label takes the list as its buddy
        return list;
    };
    // The ports found when the dialog opens; a configured port missing from this list is appended
    // by ShowPortSettings.
    QStringList ports;
    {
        std::vector<std::string> found;
        kv::GetPortList(found);
        for (const auto& port : found) ports << QString::fromStdString(port);
    }
    CBPort = addList("&Port", ports);
    // Parity and stop-bit items are read and set by position: an item's index is the port's code
    // for it, in both ShowPortSettings and ApplyPortSettings, so their order must not change.
    CBParity = addList("Pari&ty", {"None (*)", "Odd", "Even", "Mark", "Space"});
    // Data bits are matched by their text ("8 Bit"), so position matters only for the fallback to
    // index 4 in ShowPortSettings.
    CBData = addList("&Databits", {"4 Bit", "5 Bit", "6 Bit", "7 Bit", "8 Bit"});
    // Rates are matched by text and parsed back to a number on save; a rate not listed is appended
    // when shown.
    CBBaud = addList("&Baudrate", {"110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200", "38400", "56000",
                                   "57600", "115200", "128000", "256000"});
    CBFlow = addList("&Flowcontrol", {"None (*)", "XOn-XOff", "RTS-CTS", "DSR-DTR"});
    CBStop = addList("&Stop", {"1 Bit (*)", "1,5 Bits", "2 Bits"});
    pgcOption->addTab(tabCom, "RS232");

    tabMachine = new QWidget;
    auto* machineForm = new QFormLayout(tabMachine);
    chkWaitForMachine = new QCheckBox("Ждать станок: начинать по его XON, CTS или DSR");
    chkDripFeed = new QCheckBox("Подача без ограничения: станок держит линию сколько нужно");
    machineForm->addRow(chkWaitForMachine);
    machineForm->addRow(chkDripFeed);
    // A labelled spin box from 0 to `most` with a unit suffix.
    const auto addCount = [machineForm](const QString& label, int most, const QString& suffix) {
        auto* box = new QSpinBox;
        box->setRange(0, most);
        box->setSuffix(suffix);
        machineForm->addRow(label, box);
        return box;
    };
    spnLeader = addCount("Нули перед программой", 100000, " байт");
    spnTrailer = addCount("Нули после программы", 100000, " байт");
    cbxEndOfBlock = new QComboBox;
    // Positions are cast straight to and from kv::EndOfBlock in FormCreate and btnOkClick, so the
    // order must follow that enumeration.
    cbxEndOfBlock->addItems({"как в файле", "CR LF", "LF", "CR"});
    machineForm->addRow("Конец кадра", cbxEndOfBlock);
    spnReceiveIdle = addCount("Приём кончается после тишины", 3600, " с");
    // Raised after addCount set 0 as the floor, so zero seconds is not offered; the receive and
    // journal limits below get the same floor of 1.
    spnReceiveIdle->setMinimum(1);
    chkKeepLeader = new QCheckBox("Сохранять нули перед принятой программой");
    machineForm->addRow(chkKeepLeader);
    spnReceiveLimit = addCount("Принимаемая программа не больше", kv::MaxReceiveLimitMb, " МБ");
    spnReceiveLimit->setMinimum(1);
    spnJournalLimit = addCount("Журнал передач не больше", 100000, " МБ");
    spnJournalLimit->setMinimum(1);
    pgcOption->addTab(tabMachine, "Станок");

    // The tab starts from the machine list as the settings file holds it now; the list is written
    // back only by btnOkClick, and only when the tab reports a change.
    tabMachines = new MachinesTab(kv::readMachines(shell_.settingsFile()), serial_);
    // The tab opens on the machine in use.
    tabMachines->choose(machineInUse_.toStdString());
    pgcOption->addTab(tabMachines, "Станки");
    {
        // One settings-file snapshot feeds both the shop connection and the machine list, with the
        // PC name stored under the shop's section.
        const kv::TIniFile ini = shell_.settingsFile();
        tabShop = new ShopTab(kv::ShopConnection::read(ini), kv::readMachines(ini), shell_.adminMode(),
                              ini.ReadString(kv::ShopConnection::Section, "PcName", ""));
    }
    pgcOption->addTab(tabShop, "Цех");

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    btnOk = new QPushButton("Сохранить");
    btnCancel = new QPushButton("Отмена");
    // Enter in any box saves; "Пароль" is pressed only on purpose.
    btnOk->setDefault(true);
    btnSetPassword->setAutoDefault(false);
    btnCancel->setAutoDefault(false);
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);
    layout->addLayout(buttons);

    // The OK result stands even when saving fails part-way.
    connect(btnOk, &QPushButton::clicked, this, [this] {
        setResult(QDialog::Accepted);
        btnOkClick();
        accept();
    });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnSetPassword, &QPushButton::clicked, this, &TfrmOption::btnSetPasswordClick);

    pgcOption->setCurrentIndex(0);
    // A fixed frame: no resizing, no maximise button on any window manager.
    setFixedSize(sizeHint().expandedTo(QSize(367, 248)));
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    // Must come last: it fills and enables widgets that all the code above creates.
    FormCreate();
}

void TfrmOption::FormCreate()
{
    // The administrator tab is shown only in administrator mode; outside it the program folder is
    // visible but not editable.
    pgcOption->setTabVisible(pgcOption->indexOf(tabAdmin), shell_.adminMode());
    edtCatalogUP->setEnabled(shell_.adminMode());

    const kv::TIniFile ini = shell_.settingsFile();
    chkStartAdmin->setChecked(ini.ReadBool("Admin", "Mode", false));
    // Kept as read and written back as it is unless "Пароль" sets a new digest.
    PasswordDigest = ini.ReadString("Admin", "Password", "");
    edtNameAdmin->setText(QString::fromStdString(ini.ReadString("Admin", "RemoteUser", kv::defaults::AdminUser)));
    edtPasswordAdmin->setText(QString::fromStdString(ini.ReadString("Admin", "RemotePassword", "")));
    edtCatlogHome->setText(QString::fromStdString(ini.ReadString("Admin", "RemoteDir", kv::defaults::AdminRemoteDir)));
    edtNameUser->setText(QString::fromStdString(ini.ReadString("FTP", "User", kv::defaults::FtpUser)));
    edtPasswordUser->setText(QString::fromStdString(ini.ReadString("FTP", "Password", "")));
    edtCatalogUP->setText(QString::fromStdString(ini.ReadString("FTP", "RemoteDir", kv::defaults::FtpRemoteDir)));
    // The live port's settings, not the file's.
    ShowPortSettings(serial_.SerialPort);
    // Copies, so the branch below can replace them with the file's values without touching the
    // live options.
    kv::SendOptions shownSend = serial_.ShopSendOptions;
    kv::ReceiveOptions shownReceive = serial_.ShopReceiveOptions;
    if (!machineInUse_.isEmpty()) {
        // The machine's line is its own; these show the one line setup.
        kv::readShopFloorOptions(ini, shownSend, shownReceive);
        const QString note = "Линия станка «" + machineInUse_ + "» задаётся на вкладке «Станки»";
        tabCom->setEnabled(false);
        tabCom->setToolTip(note);
        for (QWidget* own : std::initializer_list<QWidget*>{chkWaitForMachine, chkDripFeed, spnLeader, spnTrailer, cbxEndOfBlock,
                                                            spnReceiveIdle, chkKeepLeader}) {
            own->setEnabled(false);
            own->setToolTip(note);
        }
    }

    const kv::SendOptions& send = shownSend;
    chkWaitForMachine->setChecked(send.waitForMachine);
    chkDripFeed->setChecked(send.dripFeed);
    spnLeader->setValue(send.leader);
    spnTrailer->setValue(send.trailer);
    cbxEndOfBlock->setCurrentIndex(static_cast<int>(send.endOfBlock));
    // Milliseconds shown as whole seconds: 2500 ms shows 2 s; the box's floor of 1 lifts a stored
    // 0 to 1.
    spnReceiveIdle->setValue(shownReceive.idleMs / 1000);
    chkKeepLeader->setChecked(shownReceive.keepLeader);
    // Bytes shown as whole mebibytes: 5,242,880 bytes shows 5.
    spnReceiveLimit->setValue(static_cast<int>(shownReceive.maxBytes / (1024 * 1024)));
    spnJournalLimit->setValue(ini.ReadInteger("Journal", "LimitMB", kv::defaults::JournalLimitMb));
    spnReadBack->setValue(ini.ReadInteger(FtpSide::VerifySection, FtpSide::ReadBackKey, FtpSide::DefaultReadBackMb));
    edtBackupRoot->setText(QString::fromStdString(ini.ReadString(MachineFolders::BackupSection, MachineFolders::RootKey, "")));
}

void TfrmOption::ShowPortSettings(const kv::TSerialPort& port)
{
    // The present port and rate stay selectable even when the lists do not
    // hold them, so that "Сохранить" without a change keeps them.
    const QString portName = QString::fromStdString(port.GetCommPort());
    // MatchFixedString compares whole text without case, so "com3" finds "COM3".
    int index = CBPort->findText(portName, Qt::MatchFixedString);
    // An empty name is not appended, leaving index -1 and no port selected.
    if (index < 0 && !portName.isEmpty()) {
        CBPort->addItem(portName);
        index = CBPort->count() - 1;
    }
    CBPort->setCurrentIndex(index);
    const QString rate = QString::number(port.GetBaudRate());
    index = CBBaud->findText(rate);
    if (index < 0) {
        CBBaud->addItem(rate);
        index = CBBaud->count() - 1;
    }
    CBBaud->setCurrentIndex(index);
    index = CBData->findText(QString::number(port.GetDataBits()) + " Bit");
    // A data-bit count not in the list falls back to index 4, "8 Bit".
    CBData->setCurrentIndex(index >= 0 ? index : 4);
    // A stop-bit or parity code beyond the list clears the selection (-1).
    CBStop->setCurrentIndex(port.GetStopBits() < CBStop->count() ? port.GetStopBits() : -1);
    CBParity->setCurrentIndex(port.GetParityType() < CBParity->count() ? port.GetParityType() : -1);
    CBFlow->setCurrentIndex(kv::flowIndexForCode(port.GetFlowControl()));
}

void TfrmOption::ApplyPortSettings(kv::TSerialPort& port)
{
    // Cleared first so that only errors raised by the calls below are reported.
    serial_.LastSerialError.clear();
    port.SetCommPort(CBPort->currentText().toStdString());
    bool isNumber = false;
    const uint rate = CBBaud->currentText().toUInt(&isNumber);
    // A rate that is not a number falls back to 9600.
    port.SetBaudRate(isNumber ? rate : 9600);
    port.SetLineFormat(static_cast<std::uint8_t>(kv::dataBitsFromText(CBData->currentText().toStdString())),
                       static_cast<std::uint8_t>(CBStop->currentIndex()), static_cast<std::uint8_t>(CBParity->currentIndex()));
    port.SetFlowControl(kv::flowCodeForIndex(CBFlow->currentIndex()));
    port.SetActive(true);
    // The component refuses what the line cannot take; the operator is told.
    if (!serial_.LastSerialError.isEmpty())
        UiDialogs::message(this, "Порт " + CBPort->currentText() + " не принял настройки:\n" + serial_.LastSerialError, "Ошибка");
}

void TfrmOption::btnSetPasswordClick()
{
    // The typed text is hashed only when the dialog is accepted; otherwise PasswordDigest stays as
    // it was.
    TfrmPassword dialog(this);
    if (UiDialogs::exec(dialog) == QDialog::Accepted)
        PasswordDigest = kv::Md5HexDigestOfText(dialog.edtPassword->text().toStdString());
}

void TfrmOption::btnOkClick()
{
    // All keys go through one WriteValues call; if it fails, the machine list is not written and
    // the port is not reconfigured.
    kv::TIniFile ini = shell_.settingsFile();
    const auto text = [](const QLineEdit* edit) { return edit->text().toStdString(); };
    kv::SendOptions send;
    send.waitForMachine = chkWaitForMachine->isChecked();
    send.dripFeed = chkDripFeed->isChecked();
    send.leader = spnLeader->value();
    send.trailer = spnTrailer->value();
    send.endOfBlock = static_cast<kv::EndOfBlock>(cbxEndOfBlock->currentIndex());
    kv::ReceiveOptions receive;
    // Seconds to milliseconds: 30 s becomes 30000.
    receive.idleMs = spnReceiveIdle->value() * 1000;
    receive.keepLeader = chkKeepLeader->isChecked();
    // Widened to 64 bits before multiplying: 2048 MB gives 2,147,483,648 bytes, one past the int
    // range.
    receive.maxBytes = static_cast<std::int64_t>(spnReceiveLimit->value()) * 1024 * 1024;
    // A machine in use keeps its own line options; the size limit is the
    // window's.
    if (machineInUse_.isEmpty()) {
        serial_.ShopSendOptions = send;
        serial_.ShopReceiveOptions = receive;
    } else {
        // Only the size limit reaches the live receive options; the machine's send options and
        // idle time stay as they are.
        serial_.ShopReceiveOptions.maxBytes = receive.maxBytes;
    }
    std::vector<kv::IniValue> values = {
        {"Admin", "Mode", chkStartAdmin->isChecked() ? "1" : "0"},
        {"Admin", "Password", PasswordDigest},
        {"Admin", "RemoteUser", text(edtNameAdmin)},
        {"Admin", "RemotePassword", text(edtPasswordAdmin)},
        {"Admin", "RemoteDir", text(edtCatlogHome)},
        {"FTP", "User", text(edtNameUser)},
        {"FTP", "Password", text(edtPasswordUser)},
        {"FTP", "RemoteDir", text(edtCatalogUP)},
    };
    // Built from the controls even with a machine in use, when they show the file's values.
    const std::vector<kv::IniValue> shopFloor = kv::shopFloorValues(send, receive);
    values.insert(values.end(), shopFloor.begin(), shopFloor.end());
    values.push_back({"Journal", "LimitMB", std::to_string(spnJournalLimit->value())});
    // Written only once changed: a file from before keeps no key of it.
    if (spnReadBack->value() != ini.ReadInteger(FtpSide::VerifySection, FtpSide::ReadBackKey, FtpSide::DefaultReadBackMb))
        values.push_back({FtpSide::VerifySection, FtpSide::ReadBackKey, std::to_string(spnReadBack->value())});
    // The text passed through localPath is both what is compared and what is stored.
    if (localPath(edtBackupRoot->text()) != ini.ReadString(MachineFolders::BackupSection, MachineFolders::RootKey, ""))
        values.push_back({MachineFolders::BackupSection, MachineFolders::RootKey, localPath(edtBackupRoot->text())});
    // The server's keys are written only once it changed: a file without
    // one gets no trace of it.
    shopSaved_ = tabShop->changed();
    if (shopSaved_) {
        const std::vector<kv::IniValue> shop = tabShop->connection().values();
        values.insert(values.end(), shop.begin(), shop.end());
    }
    const bool written = ini.WriteValues(values);
    if (!written) {
        UiDialogs::message(this, QString::fromStdString(ini.WriteError()), "Error");
        return;
    }
    // Written in a second step, after the other keys, and only when the tab changed;
    // machinesSaved_ turns true only when that write succeeds.
    if (tabMachines->changed()) {
        if (!kv::writeMachines(ini, tabMachines->machines())) {
            // This message carries the write error and its reason.
            UiDialogs::message(this, QString::fromStdString(ini.WriteError() + ": " + ini.WriteErrorReason()), "Error");
            return;
        }
        machinesSaved_ = true;
    }
    // Reconfigured only without a machine in use, and only once every write above succeeded;
    // ApplyPortSettings reports any refusal itself.
    if (machineInUse_.isEmpty()) ApplyPortSettings(serial_.SerialPort);
}

// Answered by the machines tab from the renames made in it.
std::string TfrmOption::machineNowNamed(const std::string& name) const { return tabMachines->renamedTo(name); }
