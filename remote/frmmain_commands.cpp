// The device commands of the "Комманды" menu.
#include "app/frmmain.h"

#include "app/busycursor.h"
#include "app/uidialogs.h"

#include <QAction>

void TfrmMain::OnMountHomeExecute()
{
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
    kv::JournalRecord record = journalRecord("command", kv::journal::ToMachine);
    record.entry.remoteName = remCommand.StringCommand;
    remCommand.Execute();
    const bool done = remCommand.CommandDone();
    const QString said = done ? QString() : "Error execute command!\n" + QString::fromStdString(remCommand.OutcomeText());
    journalWrite(record, done ? kv::journal::Done : kv::journal::Failed, said);
    if (!done) UiDialogs::message(this, said, AppTitle);
}

void TfrmMain::OnCommandUpdate(QAction* sender) { sender->setEnabled(Connected); }
