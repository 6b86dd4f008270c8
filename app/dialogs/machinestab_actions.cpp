// What the buttons of the "Станки" tab do.
#include "app/dialogs/machinestab.h"

#include "app/busycursor.h"
#include "app/localpath.h"
#include "app/serial/serialside.h"
#include "app/uidialogs.h"
#include "core/tcpconnect.h"
#include "ftp/ftpclient.h"
#include "serial/serialport.h"
#include "serial/serialsettings.h"

#include <QCoreApplication>
#include <QListWidget>

#include <cstring>

namespace {

// Title of every message box of this tab.
const QString Caption = "Станки";

QString text(const std::string& value) { return QString::fromStdString(value); }

// Names joined with commas, or "нет" for an empty list.
QString names(const std::vector<std::string>& list)
{
    QStringList shown;
    for (const std::string& name : list) shown << text(name);
    return shown.isEmpty() ? "нет" : shown.join(", ");
}

// What the FTP log-on of the machine gives.
QString checkFtp(const kv::Machine& machine)
{
    // Without an address nothing is tried; without a folder the folder check counts as passed.
    if (!machine.hasFtp()) return "FTP: адрес не задан";
    kv::TFtpClient client;
    client.Hostname = machine.ftpAddress;
    client.Username = machine.user;
    client.Password = machine.password;
    if (!client.Connect()) return "FTP: " + text(client.ErrorText());
    const bool folder = machine.folder.empty() || client.ChangeRemoteDir(machine.folder);
    const QString said = folder ? "FTP: вход на " + text(machine.ftpAddress) + " как " + text(machine.user) + " выполнен, каталог " +
                                      text(machine.folder) + " есть"
                                : "FTP: вход выполнен, но " + text(client.ErrorText());
    // Reached only after a successful connect, so the session is always closed here.
    client.Disconnect();
    return said;
}

// Whether the machine's command service takes a connection (nothing is sent).
QString checkCommands(const kv::Machine& machine)
{
    // Only the host is used: the FTP address's port, or 21, is replaced by commandPort.
    const auto address = kv::splitHostPort(machine.ftpAddress, 21);
    if (!machine.hasFtp() || !address) return "Команды: адрес не задан";
    const QString where = text(address->host) + ":" + QString::number(machine.commandPort);
    try {
        Poco::Net::StreamSocket socket = kv::connectTo(address->host, machine.commandPort, 3000);
        socket.close();
        return "Команды: служба на " + where + " отвечает";
    } catch (const Poco::Exception& error) {
        // The exception's own message when it has one, otherwise its display text.
        return "Команды: " + where + ": " + text(error.message().empty() ? error.displayText() : error.message());
    }
}

// What opening the machine's port with its line gives.
QString checkPort(const kv::Machine& machine, const kv::TSerialPort& windowPort)
{
    const kv::MachineLine& line = machine.line;
    if (!machine.hasSerial()) return "RS232: порт не задан";
    const QString described = text(kv::lineDescription(line.device, line.rate, line.dataBits, line.parity, line.stopBits, line.flow));
    // When the loader window already holds this port open, a second open is not tried; that open
    // port is reported as working.
    if (windowPort.GetActive() && windowPort.GetCommPort() == line.device)
        return "RS232: порт " + text(line.device) + " открыт окном загрузчика; он работает";
    kv::TSerialPort port;
    std::string error;
    // The port's callbacks are posted to the main thread through a queued call.
    port.SetMainThreadPost([](std::function<void()> call) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(call), Qt::QueuedConnection);
    });
    port.SetOnProcessError([&error](kv::TSerialPort*, std::uint32_t, std::uint32_t code, const std::string& msg, std::uint8_t noise) {
        // Keeps only the first error whose `noise` is 0, with strerror's text for its code.
        if (noise == 0 && error.empty()) error = msg + " (" + std::strerror(static_cast<int>(code)) + ")";
    });
    port.SetCommPort(line.device);
    port.SetBaudRate(line.rate);
    if (!port.SetLineFormat(static_cast<std::uint8_t>(line.dataBits), static_cast<std::uint8_t>(line.stopBits),
                            static_cast<std::uint8_t>(line.parity)))
        return "RS232: линия не принимает " + text(kv::lineFormatText(line.dataBits, line.stopBits, line.parity));
    port.SetFlowControl(kv::flowCodeForIndex(line.flow));
    port.SetActive(true);
    // Counts as opened only when the port is active and no error was reported; it is closed again
    // at once.
    const bool opened = port.GetActive() && error.empty();
    port.SetActive(false);
    return opened ? "RS232: порт открыт: " + described : "RS232: " + described + ": " + text(error);
}

}  // namespace

std::optional<std::string> MachinesTab::askName(const QString& caption, const QString& start, int renamed)
{
    // Asks until the name passes machineNameProblem or the dialog is cancelled; a refused name is
    // offered again to edit. `renamed` is the index excused from the clash check, so a machine may
    // keep its own name.
    for (QString name = start;;) {
        const auto given = UiDialogs::askText(this, caption, "Имя станка:", name);
        if (!given) return std::nullopt;
        const std::string problem = kv::machineNameProblem(given->toStdString(), machines_, renamed);
        if (problem.empty()) return given->toStdString();
        UiDialogs::message(this, text(problem), Caption);
        name = *given;
    }
}

void MachinesTab::btnAddClick()
{
    storeFields();
    // A full list is refused with a message before any name is asked.
    if (machines_.size() >= static_cast<std::size_t>(kv::machines::MaxCount)) {
        UiDialogs::message(this, "Станков уже " + QString::number(kv::machines::MaxCount) + ": больше не помещается", Caption);
        return;
    }
    // -1: a new machine has no place to excuse from the name check.
    const auto name = askName("Новый станок", QString(), -1);
    if (!name) return;
    machines_.push_back(kv::newMachine(*name));
    showList(static_cast<int>(machines_.size()) - 1);
}

void MachinesTab::btnCopyClick()
{
    storeFields();
    const kv::Machine* source = current();
    // A full list returns silently here, unlike btnAddClick.
    if (!source || machines_.size() >= static_cast<std::size_t>(kv::machines::MaxCount)) return;
    kv::Machine copy = *source;
    // The suggested name comes from freeMachineName, built on the source's name and checked
    // against the list.
    const auto name = askName("Копия станка", text(kv::freeMachineName(copy.name, machines_)), -1);
    if (!name) return;
    copy.name = *name;
    machines_.push_back(std::move(copy));
    showList(static_cast<int>(machines_.size()) - 1);
}

void MachinesTab::btnRenameClick()
{
    storeFields();
    kv::Machine* machine = current();
    if (!machine) return;
    // Kept because showList resets shown_.
    const int place = shown_;
    const auto name = askName("Переименовать станок", text(machine->name), place);
    if (!name) return;
    // Kept in order so renamedTo follows chains: A renamed to B, then B to C, gives C for A.
    renames_.emplace_back(machine->name, *name);
    machine->name = *name;
    showList(place);
}

void MachinesTab::choose(const std::string& name)
{
    // Every match calls showList, so with several matches the last one stays shown.
    for (std::size_t i = 0; i < machines_.size(); ++i)
        if (kv::sameMachineName(machines_[i].name, name)) showList(static_cast<int>(i));
}

std::string MachinesTab::renamedTo(std::string name) const
{
    for (const auto& [from, to] : renames_)
        if (kv::sameMachineName(from, name)) name = to;
    return name;
}

void MachinesTab::btnDeleteClick()
{
    const kv::Machine* machine = current();
    // Needs no storeFields: showList resets shown_, so the form is never written into the machine
    // that moves into the deleted one's place.
    if (!machine || !UiDialogs::confirm(this, "Удалить станок «" + text(machine->name) + "»?", Caption)) return;
    const int place = shown_;
    machines_.erase(machines_.begin() + place);
    // The same place, or the one before when the last was deleted: deleting index 2 of 3 shows
    // index 1, deleting the only machine gives -1.
    showList(std::min(place, static_cast<int>(machines_.size()) - 1));
}

void MachinesTab::btnCheckClick()
{
    storeFields();
    const kv::Machine* machine = current();
    if (!machine) return;
    QString said;
    {
        // The busy cursor covers the blocking checks and is gone before the message shows.
        TBusyCursor busy;
        said = checkFtp(*machine) + "\n" + checkCommands(*machine) + "\n" + checkPort(*machine, serial_.SerialPort);
    }
    UiDialogs::message(this, "Станок «" + text(machine->name) + "»\n" + said, Caption);
}

void MachinesTab::btnExportClick()
{
    FileDialogRequest request;
    request.kind = FileDialogRequest::Kind::Save;
    request.title = "Экспорт списка станков";
    request.fileName = "machines.ini";
    request.filter = "Machine lists|*.ini|All files|*.*";
    request.defaultSuffix = "ini";
    const auto path = UiDialogs::chooseFile(this, request);
    if (!path) return;
    std::string error;
    // machines() stores the form first, so the file holds the edits on screen.
    if (!kv::writeMachineFile(localPath(*path), machines(), error)) UiDialogs::message(this, text(error), Caption);
}

void MachinesTab::btnImportClick()
{
    FileDialogRequest request;
    request.title = "Импорт списка станков";
    request.filter = "Machine lists|*.ini|All files|*.*";
    const auto path = UiDialogs::chooseFile(this, request);
    if (!path) return;
    storeFields();
    // Given the current list so it can sort the file's machines into fresh and clashing ones.
    const kv::MachineImport plan = kv::readMachineFile(localPath(*path), machines_);
    if (!plan.refusal.empty()) {
        UiDialogs::message(this, text(plan.refusal), Caption);
        return;
    }
    kv::ClashChoice choice = kv::ClashChoice::Skip;
    const QString found = "Новые станки: " + names(plan.fresh) + "\nУже есть: " + names(plan.clashing);
    if (plan.clashing.empty()) {
        if (!UiDialogs::confirm(this, found + "\n\nДобавить?", Caption)) return;
    } else {
        const int chosen = UiDialogs::choose(this, found + "\n\nЧто сделать со станками, которые уже есть?", Caption,
                                             {"Заменить", "Оставить оба", "Пропустить"});
        if (chosen < 0) return;
        // Button order maps to the choice: 0 replace, 1 keep both, 2 skip.
        choice = chosen == 0 ? kv::ClashChoice::Replace : chosen == 1 ? kv::ClashChoice::KeepBoth : kv::ClashChoice::Skip;
    }
    // Reselects the row that was shown, or the first when none was.
    const int place = std::max(shown_, 0);
    const kv::MachineMerge merged = kv::mergeMachines(machines_, plan.machines, choice);
    if (!merged.refusal.empty()) {
        UiDialogs::message(this, text(merged.refusal), Caption);
        return;
    }
    machines_ = merged.machines;
    showList(machines_.empty() ? -1 : place);
    if (!merged.renamed.empty()) {
        QString said = "Под другим именем:";
        for (const std::string& renamed : merged.renamed) said += "\n" + text(renamed);
        UiDialogs::message(this, said, Caption);
    }
}
