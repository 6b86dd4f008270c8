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
    const bool done = remCommand.Execute() == 0;
    journalWrite(record, done ? kv::journal::Done : kv::journal::Failed, done ? QString() : "Error execute command!");
    if (!done) UiDialogs::message(this, "Error execute command!", AppTitle);
}

void TfrmMain::OnCommandUpdate(QAction* sender) { sender->setEnabled(Connected); }
