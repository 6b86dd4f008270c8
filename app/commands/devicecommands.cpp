// The device commands of the "Комманды" menu.
#include "app/commands/devicecommands.h"

#include "app/busycursor.h"
#include "app/uidialogs.h"
#include "core/startupsettings.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

namespace {

// What a command of the menu did, in the operator's words.
QString commandOutcome(const std::string& command)
{
    // Only the exact commands the menu handlers set get a short phrase. Any other text, such as a
    // typed command, comes back verbatim.
    const QString line = QString::fromStdString(command);
    // Short enough for the status line.
    if (line == "sync") return "данные записаны на диск";
    // The target is the second space-separated word. For example, "mount /home -o remount,rw,sync"
    // gives "/home", so the line reads "/home: запись разрешена".
    const QString target = line.section(' ', 1, 1);
    if (line.startsWith("mount ") && line.contains("remount,rw")) return target + ": запись разрешена";
    if (line.startsWith("mount ") && line.contains("remount,ro")) return target + ": запись запрещена";
    return line;
}

}  // namespace

DeviceCommands::DeviceCommands(WindowShell& shell) : shell_(shell)
{
    // Each handler only sets remCommand.StringCommand and calls OnCmdExecute, so the command that
    // runs is whatever was set last.
    OnMountHome = shell_.newAction(MountHomeCaption, [this] { OnMountHomeExecute(); });
    OnUmountHome = shell_.newAction("Запретить запись /home", [this] { OnUmountHomeExecute(); });
    OnMountRoot = shell_.newAction(MountRootCaption, [this] { OnMountRootExecute(); });
    OnUmountRoot = shell_.newAction("Запретить запись /", [this] { OnUmountRootExecute(); });
    OnSync = shell_.newAction("Синхронизировать", [this] { OnSyncExecute(); });
    // OnCmd runs whatever StringCommand already holds, and addMenu does not put it in the menu.
    OnCmd = shell_.newAction("Комманда", [this] { OnCmdExecute(); });
}

void DeviceCommands::addMenu(QMenuBar* menuBar)
{
    mnuCmd = menuBar->addMenu("Комманды");
    mnuCmd->addAction(OnMountHome);
    mnuCmd->addAction(OnMountRoot);
    mnuCmd->addSeparator();
    mnuCmd->addAction(OnUmountHome);
    mnuCmd->addAction(OnUmountRoot);
    mnuCmd->addSeparator();
    mnuCmd->addAction(OnSync);
    // The menu starts hidden. Until showMenu(true), OnCommandUpdate keeps every menu command
    // disabled, because it tests this visibility.
    mnuCmd->menuAction()->setVisible(false);
}

void DeviceCommands::setAddress(const std::string& address)
{
    // The port is reset to the remote command's default here, and readSettings and useMachine
    // override it afterwards.
    remCommand.SetHost(address);
    remCommand.SetPortA(kv::TKVRemoteCommand::DefaultPort);
}

void DeviceCommands::readSettings(const kv::TIniFile& ini, const std::string& address)
{
    setAddress(address);
    // The ini port replaces the default that setAddress just set. A missing key falls back to
    // kv::defaults::RemoteCommandPort.
    remCommand.SetPortA(ini.ReadInteger("RCommand", "Port", kv::defaults::RemoteCommandPort));
}

void DeviceCommands::useMachine(const kv::Machine& machine)
{
    // Host and port both come from the machine record, replacing whatever setAddress or
    // readSettings had set.
    remCommand.SetHost(machine.ftpAddress);
    remCommand.SetPortA(machine.commandPort);
}

void DeviceCommands::showMenu(bool shown) { mnuCmd->menuAction()->setVisible(shown); }

void DeviceCommands::OnMountHomeExecute()
{
    remCommand.StringCommand = "mount /home -o remount,rw,sync";
    OnCmdExecute();
}

void DeviceCommands::OnMountRootExecute()
{
    remCommand.StringCommand = "mount / -o remount,rw,sync";
    OnCmdExecute();
}

void DeviceCommands::OnUmountHomeExecute()
{
    remCommand.StringCommand = "mount /home -o remount,ro";
    OnCmdExecute();
}

void DeviceCommands::OnUmountRootExecute()
{
    remCommand.StringCommand = "mount / -o remount,ro";
    OnCmdExecute();
}

void DeviceCommands::OnSyncExecute()
{
    remCommand.StringCommand = "sync";
    OnCmdExecute();
}

void DeviceCommands::OnCmdExecute()
{
    // The wait cursor lasts until the method returns, so it covers the blocking Execute call and
    // also the error message box at the end.
    TBusyCursor busy;
    // The journal names the target as host and port joined by a colon, and the record is written
    // only after the outcome is known.
    kv::JournalRecord record("command", kv::journal::ToMachine, remCommand.GetHost() + ":" + std::to_string(remCommand.GetPort()));
    record.entry.remoteName = remCommand.StringCommand;
    remCommand.Execute();
    // CommandDone after Execute decides success. On failure the same outcome text goes to the
    // journal, the status line and a message box.
    const bool done = remCommand.CommandDone();
    const QString said = done ? QString() : "Error execute command!\n" + QString::fromStdString(remCommand.OutcomeText());
    shell_.journalWrite(record, done ? kv::journal::Done : kv::journal::Failed, said);
    shell_.setProgressText(done ? "Выполнено: " + commandOutcome(remCommand.StringCommand)
                                : "Не выполнено: " + QString::fromStdString(remCommand.OutcomeText()));
    if (!done) UiDialogs::message(shell_.dialogOwner(), said, AppTitle);
}

// The commands run only while their menu is shown: connected with the
// administrator's log-on and still in administrator mode.
void DeviceCommands::OnCommandUpdate(QAction* sender) { sender->setEnabled(shell_.connected() && mnuCmd->menuAction()->isVisible()); }

void DeviceCommands::updateActions()
{
    // OnCmd is left out of this list, so its enabled state is never changed here.
    for (QAction* command : {OnMountHome, OnUmountHome, OnMountRoot, OnUmountRoot, OnSync}) OnCommandUpdate(command);
}
