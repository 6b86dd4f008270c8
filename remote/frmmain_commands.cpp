// The device commands of the "Комманды" menu.
#include "app/frmmain.h"

#include "app/busycursor.h"
#include "app/uidialogs.h"

#include <QAction>
#include <QMenu>

namespace {

// What a command of the menu did, in the operator's words.
QString commandOutcome(const std::string& command)
{
    // "sync" gets a fixed phrase. For a mount line, the second space-separated word is the target,
    // so "mount /home -o remount,rw,sync" gives "/home" followed by a write-allowed phrase. Any
    // other line comes back unchanged.
    const QString line = QString::fromStdString(command);
    if (line == "sync") return "буферы файловых систем записаны на диск";
    const QString target = line.section(' ', 1, 1);
    if (line.startsWith("mount ") && line.contains("remount,rw")) return target + ": запись разрешена";
    if (line.startsWith("mount ") && line.contains("remount,ro")) return target + ": запись запрещена";
    return line;
}

}  // namespace

void TfrmMain::OnMountHomeExecute()
{
    // Each menu handler only sets the command line and hands it to OnCmdExecute, which does the
    // sending and reporting.
    remCommand.StringCommand = "mount /home -o remount,rw,sync";
    OnCmdExecute();
}

void TfrmMain::OnMountRootExecute()
{
    remCommand.StringCommand = "mount / -o remount,rw,sync";
    OnCmdExecute();
}

void TfrmMain::OnUmountHomeExecute()
{
    remCommand.StringCommand = "mount /home -o remount,ro";
    OnCmdExecute();
}

void TfrmMain::OnUmountRootExecute()
{
    remCommand.StringCommand = "mount / -o remount,ro";
    OnCmdExecute();
}

void TfrmMain::OnSyncExecute()
{
    remCommand.StringCommand = "sync";
    OnCmdExecute();
}

void TfrmMain::OnCmdExecute()
{
    TBusyCursor busy;
    // The journal record is opened before Execute and written after it, as Done or Failed, with
    // the failure text.
    kv::JournalRecord record = journalRecord("command", kv::journal::ToMachine);
    record.entry.remoteName = remCommand.StringCommand;
    remCommand.Execute();
    // CommandDone counts a failed exchange and a non-zero controller status alike as not done.
    // OutcomeText then gives whichever of the two happened.
    const bool done = remCommand.CommandDone();
    const QString said = done ? QString() : "Error execute command!\n" + QString::fromStdString(remCommand.OutcomeText());
    journalWrite(record, done ? kv::journal::Done : kv::journal::Failed, said);
    setProgressText(done ? "Выполнено: " + commandOutcome(remCommand.StringCommand)
                         : "Не выполнено: " + QString::fromStdString(remCommand.OutcomeText()));
    // The dialog appears only on failure; success shows only in the progress text.
    if (!done) UiDialogs::message(this, said, AppTitle);
}

// The commands run only while their menu is shown: connected with the
// administrator's log-on and still in administrator mode.
void TfrmMain::OnCommandUpdate(QAction* sender) { sender->setEnabled(Connected && mnuCmd->menuAction()->isVisible()); }
