// Operating modes and administrator access.
#include "app/modes/modesaccess.h"

#include "app/dialogs/frmpassword.h"
#include "app/uidialogs.h"
#include "update/md5.h"

#include <QAction>
#include <QActionGroup>
#include <QLineEdit>
#include <QMenu>

#include <optional>

namespace {

// Shows the password dialog; the entered text, or nullopt when it was closed
// without "Да".
std::optional<QString> askPassword(QWidget* owner, const QString& title = QString())
{
    // The dialog lives on the stack and is gone once the text is taken.
    TfrmPassword dialog(owner);
    if (!title.isEmpty()) dialog.setWindowTitle(title);
    if (UiDialogs::exec(dialog) != QDialog::Accepted) return std::nullopt;
    return dialog.edtPassword->text();
}

}  // namespace

ModesAndAccess::ModesAndAccess(WindowShell& shell) : shell_(shell) {}

void ModesAndAccess::addMenuItems(QMenu* menu)
{
    mnuModeGroup = new QActionGroup(this);
    // Exclusive: checking one mode unchecks the other.
    mnuModeGroup->setExclusive(true);
    mnuModeUP = menu->addAction("УП");
    mnuModeUpload = menu->addAction("Обновления");
    for (QAction* mode : {mnuModeUP, mnuModeUpload}) {
        mode->setCheckable(true);
        mnuModeGroup->addAction(mode);
        // Every menu handler runs through the shell's guarded().
        connect(mode, &QAction::triggered, this, [this, mode] { shell_.guarded([this, mode] { mnuModeClick(mode); }); });
    }
    // The program starts in part program mode; updates stay disabled until administrator mode is
    // entered.
    mnuModeUP->setChecked(true);
    mnuModeUpload->setEnabled(false);
    menu->addSeparator();
    mnuModeAdmin = menu->addAction("Администратор");
    mnuModeAdmin->setCheckable(true);
    connect(mnuModeAdmin, &QAction::triggered, this, [this] { shell_.guarded([this] { mnuModeAdminClick(); }); });
}

void ModesAndAccess::readSettings(const kv::TIniFile& ini)
{
    // Calls adminModeChanged() on the shell even at start, with true when the file turns it on.
    SetAdminMode(ini.ReadBool("Admin", "Mode", false));
    // Updates mode is restored only together with administrator mode; otherwise part program mode
    // is checked whatever was saved.
    const bool partPrograms = ini.ReadBool("Admin", "UP", true);
    (AdminMode && !partPrograms ? mnuModeUpload : mnuModeUP)->setChecked(true);
}

// Written as "1" while part program mode is checked; readSettings() reads it back with true as
// default.
kv::IniValue ModesAndAccess::modeSetting() const { return {"Admin", "UP", mnuModeUP->isChecked() ? "1" : "0"}; }

bool ModesAndAccess::updatesMode() const { return mnuModeUpload->isChecked(); }

void ModesAndAccess::SetAdminMode(bool value)
{
    // True only on a change from off to on: a second SetAdminMode(true) tells the shell false.
    const bool entering = value && !AdminMode;
    AdminMode = value;
    mnuModeUpload->setEnabled(value);
    mnuModeAdmin->setChecked(value);
    shell_.adminModeChanged(entering);
}

void ModesAndAccess::mnuModeClick(QAction* sender)
{
    // Makes sure the clicked item ends up checked before the shell acts on the mode.
    sender->setChecked(true);
    shell_.modeChosen();
}

void ModesAndAccess::mnuModeAdminClick()
{
    // Leaving administrator mode asks for no password.
    if (AdminMode) {
        SetAdminMode(false);
        return;
    }
    // The menu item checks itself when clicked; it shows AdminMode only.
    mnuModeAdmin->setChecked(false);

    QWidget* window = shell_.dialogOwner();
    kv::TIniFile ini = shell_.settingsFile();
    // An empty stored digest means no password was ever set.
    const std::string stored = ini.ReadString("Admin", "Password", "");
    if (stored.empty()) {
        UiDialogs::message(window, "Пароль не задан\n\rЗадайте пароль!", AppTitle);
        const auto password = askPassword(window);
        if (!password) return;
        // Typed twice: a slip of the finger would lock the administrator out.
        const auto again = askPassword(window, "Повторите пароль");
        if (!again) return;
        if (*again != *password) {
            UiDialogs::message(window, "Пароли не совпадают: пароль не задан.\nВыберите «Администратор» и задайте его снова.",
                               AppTitle);
            return;
        }
        // Only the MD5 hex digest of the password is stored; if writing fails nothing else
        // changes.
        if (!ini.WriteString("Admin", "Password", kv::Md5HexDigestOfText(password->toStdString()))) {
            shell_.showWriteError(ini);
            return;
        }
        UiDialogs::message(window, "Для входа в режим администратора\n\rВыберите пункт меню 'Администратор'\n\rИ введите пароль.",
                           AppTitle);
        // Setting the password does not enter administrator mode; the operator chooses the item
        // again.
        return;
    }
    const auto password = askPassword(window);
    if (!password) return;
    // The typed password's digest must equal the stored string exactly.
    if (kv::Md5HexDigestOfText(password->toStdString()) == stored)
        SetAdminMode(true);
    else
        UiDialogs::message(window, "Неверный пароль!!!\n\rДоступ заперщен!", AppTitle);
}
