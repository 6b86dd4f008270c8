// The transfer journal: each transfer and device command of the window is
// recorded, and Файл → "Журнал передач" shows them.
#include "app/frmmain.h"

#include "app/dialogs/frmjournal.h"
#include "app/uidialogs.h"
#include "core/machines.h"
#include "core/startupsettings.h"

#include <QAction>

kv::Journal* TfrmMain::journal()
{
    if (!journal_) {
        journal_ = std::make_unique<kv::Journal>(kv::Journal::defaultPath(), kv::journalLimitBytes(settingsFile()));
    }
    // What stops the journal, or what was done to a damaged one, is said
    // once; the work goes on either way.
    if (!journal_->notice().empty() && !journalNoticeShown_) {
        journalNoticeShown_ = true;
        const QString notice = QString::fromStdString(journal_->notice());
        UiDialogs::message(this,
                           journal_->ok() ? "Журнал передач: " + notice
                                          : "Журнал передач не ведётся: " + notice + ". Передачи работают как обычно.",
                           "Предупреждение");
    }
    return journal_->ok() ? journal_.get() : nullptr;
}

void TfrmMain::journalWrite(kv::JournalRecord& record, const char* result, const QString& message)
{
    kv::JournalEntry& entry = record.finish(result, message.toStdString());
    entry.machine = kv::machineInJournal(machineName_, entry.machine);
    entry.mode = updatesMode() ? "Обновления" : "УП";
    entry.access = adminMode() ? "administrator" : "user";
    if (kv::Journal* open = journal(); open && !open->record(entry) && !journalNoticeShown_) {
        journalNoticeShown_ = true;
        UiDialogs::message(this, "Журнал передач: " + QString::fromStdString(open->notice()), "Предупреждение");
    }
}

void TfrmMain::SetJournalLimitMb(int megabytes)
{
    if (journal_) journal_->setLimitBytes(static_cast<std::int64_t>(std::max(megabytes, 1)) * 1024 * 1024);
}

void TfrmMain::OnJournalExecute()
{
    kv::Journal* open = journal();
    if (!open) return;
    TfrmJournal dialog(*open, this);
    UiDialogs::exec(dialog);
}
