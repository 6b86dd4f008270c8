// Operating modes and administrator access.
#include "app/frmmain.h"

#include "core/settings.h"
#include "app/uidialogs.h"
#include "options/frmpassword.h"
#include "update/md5.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>

namespace {

// Shows the password dialog; the entered text, or nullopt when it was closed
// without "Да".
std::optional<QString> askPassword(QWidget* owner)
{
    TfrmPassword dialog(owner);
    if (UiDialogs::exec(dialog) != QDialog::Accepted) return std::nullopt;
    return dialog.edtPassword->text();
}

}  // namespace

void TfrmMain::SetAdminMode(bool value)
{
    const bool entering = value && !AdminMode;
    AdminMode = value;
    mnuModeUpload->setEnabled(value);
    mnuModeAdmin->setChecked(value);
    setWindowTitle(value ? AppTitleAdmin : AppTitle);
    // Leaving takes the device commands away at once. Entering grants them
    // with the administrator's log-on, at the next connection.
    if (!value) mnuCmd->menuAction()->setVisible(false);
    if (entering && Connected) setProgressText("Подключитесь заново для входа администратором");
}

void TfrmMain::mnuModeClick(QAction* sender)
{
    sender->setChecked(true);
    SetCurrentDir(mnuModeUpload->isChecked() ? AdminRemoteDir : FtpRemoteDir);
    // The list, the server's folder and the path box stay one folder.
    if (Connected) goToCurrentDir();
}

void TfrmMain::mnuModeAdminClick()
{
    if (AdminMode) {
        SetAdminMode(false);
        return;
    }
    // The menu item checks itself when clicked; it shows AdminMode only.
    mnuModeAdmin->setChecked(false);

    kv::TIniFile ini = settingsFile();
    const std::string stored = ini.ReadString("Admin", "Password", "");
    if (stored.empty()) {
        UiDialogs::message(this, "Пароль не задан\n\rЗадайте пароль!", AppTitle);
        const auto password = askPassword(this);
        if (!password) return;
        if (!ini.WriteString("Admin", "Password", kv::Md5HexDigestOfText(password->toStdString()))) {
            showWriteError(ini);
            return;
        }
        UiDialogs::message(this,
                           "Для входа в режим администратора\n\rВыберите пункт меню 'Администратор'\n\rИ введите пароль.",
                           AppTitle);
        return;
    }
    const auto password = askPassword(this);
    if (!password) return;
    if (kv::Md5HexDigestOfText(password->toStdString()) == stored)
        SetAdminMode(true);
    else
        UiDialogs::message(this, "Неверный пароль!!!\n\rДоступ заперщен!", AppTitle);
}
