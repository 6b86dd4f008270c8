// Converting a file into an update package.
#include "app/frmmain.h"

#include "app/busycursor.h"
#include "app/localpath.h"
#include "app/uidialogs.h"
#include "update/updatepackage.h"

void TfrmMain::OnConvertUpdateExecute()
{
    FileDialogRequest open;
    open.title = "Конвертировать";
    open.folder = dlgOpenInitialDir_;
    open.fileName = dlgOpenFileName_;
    open.filter = "All files|*.*";
    const QString saveFolder = dlgOpenInitialDir_;
    const auto source = UiDialogs::chooseFile(this, open);
    if (!source) return;
    dlgOpenFileName_ = *source;

    switch (kv::CheckUpdatePackage(localPath(*source))) {
    case -1:
        UiDialogs::message(this, "Ошибка загрузки файла!", "Ошибка");
        return;
    case 1:
        UiDialogs::message(this, "Файл уже подготовлен для обновления!", "Внимание");
        return;
    default:
        break;
    }

    FileDialogRequest save;
    save.kind = FileDialogRequest::Kind::Save;
    save.title = "Конвертировать в ...";
    save.folder = saveFolder;
    save.filter = "Update files|*.upd|All files|*.*";
    save.defaultSuffix = "upd";
    const auto target = UiDialogs::chooseFile(this, save);
    if (!target) return;

    TBusyCursor busy;
    if (kv::MakeUpdatePackage(localPath(*source), localPath(*target)) != 0)
        UiDialogs::message(this, "Ошибка при конвертации!", "Ошибка");
}
