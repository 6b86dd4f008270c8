/*
 * Builds the machine tab's form and moves values between it and one kv::Machine. machines_ is the
 * edited list, original_ the list as given, and shown_ the index of the machine whose values the
 * form holds. A change of list row first stores the form into the machine at shown_ and only then
 * reads the newly chosen one, so storeFields must run before code that reads machines_ or moves
 * shown_. showList rebuilds the list with signals blocked and shown_ at -1, so the rebuild never
 * writes the form into a machine whose index has changed.
 */
#include "app/dialogs/machinestab.h"

#include "core/text.h"
#include "serial/portlist.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// Adds a labelled line edit; a masked one shows bullets but stores its text as typed.
QLineEdit* addText(QFormLayout* form, const QString& label, bool masked = false)
{
    auto* edit = new QLineEdit;
    if (masked) edit->setEchoMode(QLineEdit::Password);
    // Within the bound of a machine's texts, whatever the letters' bytes;
    // wide enough for a controller's usual folder.
    edit->setMaxLength(static_cast<int>(kv::machines::MaxFieldBytes / 4));
    edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance("/mroot/work/programm/") + 16);
    form->addRow(label, edit);
    return edit;
}

QComboBox* addList(QFormLayout* form, const QString& label, const QStringList& items)
{
    auto* list = new QComboBox;
    list->addItems(items);
    form->addRow(label, list);
    return list;
}

// The box clamps its value to least..most; the suffix is only shown.
QSpinBox* addCount(QFormLayout* form, const QString& label, int least, int most, const QString& suffix = QString())
{
    auto* box = new QSpinBox;
    box->setRange(least, most);
    box->setSuffix(suffix);
    form->addRow(label, box);
    return box;
}

// Overloads for UTF-8 conversion both ways: a stored string to show, a field's contents to store.
QString text(const std::string& value) { return QString::fromStdString(value); }
std::string text(const QLineEdit* edit) { return edit->text().toStdString(); }

}  // namespace

// original_ is declared after machines_, so it copies the list already moved in; changed()
// compares against it.
MachinesTab::MachinesTab(std::vector<kv::Machine> machines, const SerialSide& serial)
    : machines_(std::move(machines)), original_(machines_), serial_(serial)
{
    auto* layout = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    lstMachines = new QListWidget;
    lstMachines->setMinimumWidth(150);
    left->addWidget(lstMachines, 1);
    const auto button = [left](const QString& caption) {
        auto* pushed = new QPushButton(caption);
        // Not auto-default, so these buttons never take Enter pressed in a field.
        pushed->setAutoDefault(false);
        left->addWidget(pushed);
        return pushed;
    };
    btnAdd = button("Добавить…");
    btnCopy = button("Копировать…");
    btnRename = button("Переименовать…");
    btnDelete = button("Удалить");
    btnCheck = button("Проверить");
    btnExport = button("Экспорт…");
    btnImport = button("Импорт…");
    layout->addLayout(left);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    fields_ = buildFields();
    scroll->setWidget(fields_);
    scroll->setMinimumWidth(fields_->sizeHint().width() + 24);
    layout->addWidget(scroll, 1);

    // Store before show: shown_ still names the machine that was on screen, so its edits are saved
    // before showFields moves shown_ to the new row.
    connect(lstMachines, &QListWidget::currentRowChanged, this, [this] {
        storeFields();
        showFields();
    });
    connect(btnAdd, &QPushButton::clicked, this, &MachinesTab::btnAddClick);
    connect(btnCopy, &QPushButton::clicked, this, &MachinesTab::btnCopyClick);
    connect(btnRename, &QPushButton::clicked, this, &MachinesTab::btnRenameClick);
    connect(btnDelete, &QPushButton::clicked, this, &MachinesTab::btnDeleteClick);
    connect(btnCheck, &QPushButton::clicked, this, &MachinesTab::btnCheckClick);
    connect(btnExport, &QPushButton::clicked, this, &MachinesTab::btnExportClick);
    connect(btnImport, &QPushButton::clicked, this, &MachinesTab::btnImportClick);
    // Row 0 when there are machines, otherwise -1, which leaves the form disabled.
    showList(machines_.empty() ? -1 : 0);
}

QWidget* MachinesTab::buildFields()
{
    auto* fields = new QWidget;
    auto* form = new QFormLayout(fields);
    edtNote = addText(form, "Примечание");
    form->addRow(new QLabel("<b>FTP</b>"));
    edtFtpAddress = addText(form, "Адрес");
    edtFtpAddress->setPlaceholderText("host, host:port, [IPv6]:port");
    edtUser = addText(form, "Пользователь");
    edtPassword = addText(form, "Пароль", true);
    edtFolder = addText(form, "Каталог УП");
    edtAdminUser = addText(form, "Администратор");
    edtAdminPassword = addText(form, "Пароль администратора", true);
    edtAdminFolder = addText(form, "Каталог обновлений");
    spnCommandPort = addCount(form, "Порт команд", 1, 65535);
    form->addRow(new QLabel("<b>RS232</b>"));
    // The first entry is empty, the choice for a machine without RS232.
    QStringList ports = {QString()};
    {
        std::vector<std::string> found;
        kv::GetPortList(found);
        for (const auto& port : found) ports << text(port);
    }
    cbxDevice = addList(form, "Порт", ports);
    if (cbxDevice->lineEdit()) cbxDevice->lineEdit()->setMaxLength(static_cast<int>(kv::machines::MaxFieldBytes / 4));
    cbxDevice->setEditable(true);
    cbxDevice->setToolTip("Пусто: у станка нет линии RS232");
    // Editable, so any rate can be typed; storeFields takes it only when it is a number in range.
    cbxRate = addList(form, "Скорость", {"110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200", "38400", "57600",
                                         "115200", "230400"});
    cbxRate->setEditable(true);
    // Index is data bits minus 5: "8" sits at index 3, and storeFields adds the 5 back.
    cbxDataBits = addList(form, "Биты данных", {"5", "6", "7", "8"});
    cbxParity = addList(form, "Чётность", {"нет", "нечёт", "чёт", "маркер", "пробел"});
    // The chosen index is stored as it is, so index 1 stands for 1.5 stop bits; the order here
    // must match the stored values.
    cbxStopBits = addList(form, "Стоповые биты", {"1", "1,5", "2"});
    cbxFlow = addList(form, "Управление потоком", {"нет", "XON/XOFF", "RTS/CTS", "DTR/DSR"});
    chkWait = new QCheckBox("Ждать станок: начинать по его XON, CTS или DSR");
    chkDrip = new QCheckBox("Подача без ограничения");
    form->addRow(chkWait);
    form->addRow(chkDrip);
    spnLeader = addCount(form, "Нули перед программой", 0, 100000, " байт");
    spnTrailer = addCount(form, "Нули после программы", 0, 100000, " байт");
    // Index 0 keeps each block's ending as the file has it.
    cbxEndOfBlock = addList(form, "Конец кадра", {"как в файле", "CR LF", "LF", "CR"});
    spnIdle = addCount(form, "Приём кончается после тишины", 1, 3600, " с");
    chkKeepLeader = new QCheckBox("Сохранять нули перед принятой программой");
    form->addRow(chkKeepLeader);
    form->addRow(buildDncGroup());
    form->addRow(buildProgramGroup());
    return fields;
}

QWidget* MachinesTab::buildProgramGroup()
{
    auto* group = new QGroupBox("Программы: как станок их читает");
    auto* form = new QFormLayout(group);
    chkProgramLathe = new QCheckBox("Токарный: плоскость XZ, X — диаметр, U и W — приращения");
    form->addRow(chkProgramLathe);
    spnLeastIncrement = new QDoubleSpinBox;
    spnLeastIncrement->setDecimals(6);
    spnLeastIncrement->setRange(0.000001, 1);
    spnLeastIncrement->setSuffix(" мм");
    spnLeastIncrement->setToolTip("Единица числа без десятичной точки: 0,001 мм обычно, 1 — целые миллиметры");
    form->addRow("Число без точки — единиц по", spnLeastIncrement);
    spnRapid = new QDoubleSpinBox;
    spnRapid->setDecimals(1);
    spnRapid->setRange(1, 1000000);
    spnRapid->setSuffix(" мм/мин");
    form->addRow("Быстрый ход", spnRapid);
    spnToolChange = new QDoubleSpinBox;
    spnToolChange->setDecimals(3);
    spnToolChange->setRange(0, 3600);
    spnToolChange->setSuffix(" с");
    form->addRow("Смена инструмента", spnToolChange);
    static const char* const axes[] = {"Ход X", "Ход Y", "Ход Z"};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        edtTravel[axis] = addText(form, axes[axis]);
        edtTravel[axis]->setPlaceholderText("мин:макс в мм; пусто — не задан");
    }
    return group;
}

QWidget* MachinesTab::buildDncGroup()
{
    grpDnc = new QGroupBox("DNC: линию держит сервер DNC (kvdnc)");
    // The group's check box is the machine's dnc.served.
    grpDnc->setCheckable(true);
    auto* form = new QFormLayout(grpDnc);
    edtDncReceiveDir = addText(form, "Папка принятых программ");
    edtDncProgramDirs = new QPlainTextEdit;
    edtDncProgramDirs->setToolTip("По одной папке в строке, в порядке поиска");
    edtDncProgramDirs->setFixedHeight(edtDncProgramDirs->fontMetrics().lineSpacing() * 3 + 12);
    form->addRow("Папки программ для запросов", edtDncProgramDirs);
    spnDncRequest = addCount(form, "Номер программы-запроса", 1, 99999999);
    spnDncDripRequest = addCount(form, "Номер запроса подачи", 1, 99999999);
    spnDncDelay = addCount(form, "Пауза перед отправкой", 0, kv::machines::MaxRequestDelaySeconds, " с");
    edtDncNamePattern = addText(form, "Имя принятой программы");
    edtDncNamePattern->setToolTip("{number}: номер программы, например O{number}.nc");
    return grpDnc;
}

// Null when shown_ is -1 or past the end, as while showList rebuilds the list.
kv::Machine* MachinesTab::current() { return shown_ >= 0 && shown_ < static_cast<int>(machines_.size()) ? &machines_[static_cast<std::size_t>(shown_)] : nullptr; }

void MachinesTab::showList(int selected)
{
    // Cleared first, so with no current machine nothing is stored while the list is rebuilt; the
    // blocker also keeps currentRowChanged from running storeFields and showFields for each row
    // added.
    shown_ = -1;
    {
        const QSignalBlocker quiet(lstMachines);
        lstMachines->clear();
        for (const kv::Machine& machine : machines_) lstMachines->addItem(text(machine.name));
        lstMachines->setCurrentRow(selected);
    }
    // showFields reads the row back from the list, so shown_ follows `selected`.
    showFields();
}

void MachinesTab::showFields()
{
    shown_ = lstMachines->currentRow();
    const kv::Machine* machine = current();
    fields_->setEnabled(machine != nullptr);
    for (QPushButton* needsOne : {btnCopy, btnRename, btnDelete, btnCheck}) needsOne->setEnabled(machine != nullptr);
    // With no machine, a new unnamed machine's defaults fill the disabled form, so no field keeps
    // the last machine's values.
    const kv::Machine shown = machine ? *machine : kv::newMachine(std::string());
    edtNote->setText(text(shown.note));
    edtFtpAddress->setText(text(shown.ftpAddress));
    edtUser->setText(text(shown.user));
    edtPassword->setText(text(shown.password));
    edtFolder->setText(text(shown.folder));
    edtAdminUser->setText(text(shown.adminUser));
    edtAdminPassword->setText(text(shown.adminPassword));
    edtAdminFolder->setText(text(shown.adminFolder));
    spnCommandPort->setValue(shown.commandPort);
    const kv::MachineLine& line = shown.line;
    cbxDevice->setEditText(text(line.device));
    cbxRate->setEditText(QString::number(line.rate));
    cbxDataBits->setCurrentIndex(line.dataBits - 5);
    cbxParity->setCurrentIndex(line.parity);
    cbxStopBits->setCurrentIndex(line.stopBits);
    cbxFlow->setCurrentIndex(line.flow);
    chkWait->setChecked(line.waitForMachine);
    chkDrip->setChecked(line.dripFeed);
    spnLeader->setValue(line.leader);
    spnTrailer->setValue(line.trailer);
    cbxEndOfBlock->setCurrentIndex(line.endOfBlock);
    spnIdle->setValue(line.receiveIdleSeconds);
    chkKeepLeader->setChecked(line.keepLeader);
    const kv::MachineDnc& dnc = shown.dnc;
    grpDnc->setChecked(dnc.served);
    edtDncReceiveDir->setText(text(dnc.receiveDir));
    QStringList dirs;
    for (const std::string& dir : dnc.programDirs) dirs << text(dir);
    edtDncProgramDirs->setPlainText(dirs.join('\n'));
    spnDncRequest->setValue(dnc.requestNumber);
    spnDncDripRequest->setValue(dnc.dripRequestNumber);
    spnDncDelay->setValue(dnc.requestDelaySeconds);
    edtDncNamePattern->setText(text(dnc.namePattern));
    const kv::MachineProgram& program = shown.program;
    chkProgramLathe->setChecked(program.lathe);
    spnLeastIncrement->setValue(program.leastIncrement);
    spnRapid->setValue(program.rapidMmPerMin);
    spnToolChange->setValue(program.toolChangeSeconds);
    for (std::size_t axis = 0; axis < 3; ++axis)
        edtTravel[axis]->setText(program.travel[axis] ? QString("%1:%2").arg(program.travel[axis]->first).arg(program.travel[axis]->second)
                                                      : QString());
}

void MachinesTab::storeFields()
{
    kv::Machine* machine = current();
    // Nothing shown, nothing to store.
    if (!machine) return;
    // The note is cut to MaxNoteLength on a UTF-8 boundary; address, device, DNC folders and
    // pattern are trimmed, while user names, passwords and FTP folders are kept as typed.
    machine->note = kv::utf8Prefix(text(edtNote), kv::machines::MaxNoteLength);
    machine->ftpAddress = kv::trimBlanks(text(edtFtpAddress));
    machine->user = text(edtUser);
    machine->password = text(edtPassword);
    machine->folder = text(edtFolder);
    machine->adminUser = text(edtAdminUser);
    machine->adminPassword = text(edtAdminPassword);
    machine->adminFolder = text(edtAdminFolder);
    machine->commandPort = spnCommandPort->value();
    kv::MachineLine& line = machine->line;
    line.device = kv::trimBlanks(cbxDevice->currentText().toStdString());
    // A rate that is no number keeps the one the machine had.
    bool number = false;
    const uint rate = cbxRate->currentText().trimmed().toUInt(&number);
    // " 9600 " is stored as 9600; "abc", 0 or more than 100000000 leaves the old rate.
    if (number && rate >= 1 && rate <= 100000000) line.rate = rate;
    line.dataBits = cbxDataBits->currentIndex() + 5;
    line.parity = cbxParity->currentIndex();
    line.stopBits = cbxStopBits->currentIndex();
    line.flow = cbxFlow->currentIndex();
    line.waitForMachine = chkWait->isChecked();
    line.dripFeed = chkDrip->isChecked();
    line.leader = spnLeader->value();
    line.trailer = spnTrailer->value();
    line.endOfBlock = cbxEndOfBlock->currentIndex();
    line.receiveIdleSeconds = spnIdle->value();
    line.keepLeader = chkKeepLeader->isChecked();
    kv::MachineDnc& dnc = machine->dnc;
    dnc.served = grpDnc->isChecked();
    dnc.receiveDir = kv::trimBlanks(text(edtDncReceiveDir));
    dnc.programDirs.clear();
    // One folder per line; empty lines and lines of blanks only are dropped.
    for (const QString& dir : edtDncProgramDirs->toPlainText().split('\n', Qt::SkipEmptyParts))
        if (const std::string kept = kv::trimBlanks(dir.toStdString()); !kept.empty()) dnc.programDirs.push_back(kept);
    dnc.requestNumber = spnDncRequest->value();
    dnc.dripRequestNumber = spnDncDripRequest->value();
    dnc.requestDelaySeconds = spnDncDelay->value();
    dnc.namePattern = kv::trimBlanks(text(edtDncNamePattern));
    kv::MachineProgram& program = machine->program;
    program.lathe = chkProgramLathe->isChecked();
    program.leastIncrement = spnLeastIncrement->value();
    program.rapidMmPerMin = spnRapid->value();
    program.toolChangeSeconds = spnToolChange->value();
    // A travel that is no MIN:MAX keeps the one the machine had.
    for (std::size_t axis = 0; axis < 3; ++axis) kv::parseTravel(edtTravel[axis]->text().toStdString(), program.travel[axis]);
}

std::vector<kv::Machine> MachinesTab::machines()
{
    // Stores the form first, so the returned list holds edits not yet stored.
    storeFields();
    return machines_;
}

// Also stores the form, through machines(), before comparing with the list as given.
bool MachinesTab::changed() { return machines() != original_; }
