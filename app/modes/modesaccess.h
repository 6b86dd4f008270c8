// The operating modes ("УП" for part programs, "Обновления" for update
// packages) and administrator access guarded by the password digest.
#pragma once

#include "app/windowshell.h"
#include "core/settings.h"

#include <QObject>

class QAction;
class QActionGroup;
class QMenu;

class ModesAndAccess : public QObject {
public:
    explicit ModesAndAccess(WindowShell& shell);

    bool AdminMode = false;

    QActionGroup* mnuModeGroup = nullptr;
    QAction* mnuModeUP = nullptr;
    QAction* mnuModeUpload = nullptr;
    QAction* mnuModeAdmin = nullptr;

    // The mode items and "Администратор" on the settings menu.
    void addMenuItems(QMenu* menu);
    // Administrator mode at start and the mode chosen last.
    void readSettings(const kv::TIniFile& ini);
    kv::IniValue modeSetting() const;

    bool updatesMode() const;
    void SetAdminMode(bool value);
    void mnuModeClick(QAction* sender);
    void mnuModeAdminClick();

private:
    WindowShell& shell_;
};
