// Converting a file into an update package.
#include "app/convert/updateconvert.h"

#include "app/bindbutton.h"
#include "app/busycursor.h"
#include "app/localpath.h"
#include "app/uidialogs.h"
#include "app/writtentext.h"
#include "update/updatepackage.h"

#include <QPushButton>
#include <QVBoxLayout>

UpdateConvert::UpdateConvert(WindowShell& shell) : shell_(shell)
{
    OnConvertUpdate = shell_.newAction("Конвертировать", [this] { OnConvertUpdateExecute(); });
}

void UpdateConvert::addButton(QWidget* tab, QVBoxLayout* layout)
{
    // The button copies the action's caption once. bindButton then ties only clicks and the
    // enabled state, so later caption changes on the action are not followed.
    btnConvert = new QPushButton(OnConvertUpdate->text(), tab);
    bindButton(btnConvert, OnConvertUpdate);
    layout->addWidget(btnConvert);
}

void UpdateConvert::OnConvertUpdateExecute()
{
    QWidget* window = shell_.dialogOwner();
    OpenDialogMemory& remembered = shell_.openDialogMemory();
    FileDialogRequest open;
    open.title = "Конвертировать";
    open.folder = remembered.folder;
    open.fileName = remembered.fileName;
    open.filter = "All files|*.*";
    // The folder is captured before the open dialog runs, so the save dialog starts in the same
    // folder the open dialog started in.
    const QString saveFolder = remembered.folder;
    const auto source = UiDialogs::chooseFile(window, open);
    if (!source) return;
    // The chosen file name is kept for the next open dialog even if the check or conversion below
    // fails.
    remembered.fileName = *source;

    // A result of -1 means the file could not be loaded, and 1 means it is already an update
    // package. Any other value goes on to the save dialog.
    switch (kv::CheckUpdatePackage(localPath(*source))) {
    case -1:
        UiDialogs::message(window, "Ошибка загрузки файла!", "Ошибка");
        return;
    case 1:
        UiDialogs::message(window, "Файл уже подготовлен для обновления!", "Внимание");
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
    const auto target = UiDialogs::chooseFile(window, save);
    if (!target) return;

    TBusyCursor busy;
    // A non-zero result is failure. Only on success does the status line report the written
    // target.
    if (kv::MakeUpdatePackage(localPath(*source), localPath(*target)) != 0) {
        UiDialogs::message(window, "Ошибка при конвертации!", "Ошибка");
        return;
    }
    shell_.setProgressText(writtenText(*target));
}
