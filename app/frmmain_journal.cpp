// The transfer journal: each transfer and device command of the window is
// recorded, and Файл → "Журнал передач" shows them.
#include "app/frmmain.h"

#include "app/dialogs/frmdnclines.h"
#include "app/dialogs/frmjournal.h"
#include "app/dialogs/frmpreview.h"
#include "app/localpath.h"
#include "app/machines/machinepicker.h"
#include "app/programsettings.h"
#include "app/uidialogs.h"
#include "core/machines.h"
#include "core/startupsettings.h"
#include "core/text.h"
#include "dnc/dnccontrol.h"
#include "program/programtext.h"
#include "shop/shopconnection.h"
#include "shop/shoppusher.h"

#include <QAction>
#include <QFileInfo>
#include <QMetaObject>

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
    kv::Journal* open = journal();
    if (!open) return;
    if (!shopRead_) startShopPusher();
    if (!open->record(entry, shopPusher_ != nullptr)) {
        if (!journalNoticeShown_) {
            journalNoticeShown_ = true;
            UiDialogs::message(this, "Журнал передач: " + QString::fromStdString(open->notice()), "Предупреждение");
        }
        return;
    }
    // The entry goes to the shop's server on the pusher's thread.
    if (shopPusher_) shopPusher_->kick();
}

void TfrmMain::startShopPusher()
{
    shopRead_ = true;
    shopPusher_.reset();
    kv::TIniFile ini = settingsFile();
    const kv::ShopConnection shop = kv::ShopConnection::read(ini);
    if (shop.empty()) return;
    const auto pc = kv::pcIdentity(ini);
    if (!pc) {
        showWriteError(ini);
        return;
    }
    // A refusal is said once, in the window's own thread; the work goes on.
    const auto said = [this](const std::string& words) {
        QMetaObject::invokeMethod(
            this,
            [this, words] {
                UiDialogs::message(this, "Сервер цеха: " + QString::fromStdString(kv::visibleText(words)) +
                                             ".\nЗаписи журнала ждут на этом ПК.",
                                   "Предупреждение");
            },
            Qt::QueuedConnection);
    };
    // The shop's machine list, read by the pusher, shows in the picker.
    const auto machinesArrived = [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                picker_->readSettings(settingsFile());
                picker_->show(machineName_);
            },
            Qt::QueuedConnection);
    };
    shopPusher_ = std::make_unique<kv::ShopPusher>(kv::Journal::defaultPath(), shop, *pc, said, std::chrono::minutes(1),
                                                   machinesArrived);
}

void TfrmMain::shopChanged()
{
    startShopPusher();
    if (shopPusher_) shopPusher_->kick();
}

void TfrmMain::SetJournalLimitMb(int megabytes)
{
    if (journal_) journal_->setLimitBytes(static_cast<std::int64_t>(std::max(megabytes, 1)) * 1024 * 1024);
}

void TfrmMain::OnDncLinesExecute()
{
    TfrmDncLines dialog(this, kv::dnc::reachableControlSocket(), kv::ShopConnection::read(settingsFile()), adminMode());
    UiDialogs::exec(dialog);
}

void TfrmMain::OnPreviewExecute()
{
    FileDialogRequest request;
    request.title = "Просмотр программы";
    request.filter = "Все файлы|*.*";
    const std::optional<QString> file = UiDialogs::chooseFile(dialogOwner(), request);
    if (!file) return;
    // The view reads the file as it needs it; its toolpath is bounded by the
    // blocks a program may run.
    constexpr qint64 MaxPreviewBytes = 256LL * 1024 * 1024;
    auto text = std::make_unique<kv::program::TextInFile>();
    if (QFileInfo(*file).size() > MaxPreviewBytes || !text->open(localPath(*file))) {
        UiDialogs::message(dialogOwner(), *file + ": " + (QFileInfo(*file).size() > MaxPreviewBytes ? "файл слишком велик" : "не читается"),
                           "Просмотр");
        return;
    }
    TfrmPreview dialog(this, QFileInfo(*file).fileName(), std::move(text), machineProgramSettings(settingsFile(), machineName()));
    UiDialogs::exec(dialog);
}

void TfrmMain::OnJournalExecute()
{
    kv::Journal* open = journal();
    if (!open) return;
    TfrmJournal dialog(*open, this);
    dialog.offerShop(kv::ShopConnection::read(settingsFile()));
    UiDialogs::exec(dialog);
}
