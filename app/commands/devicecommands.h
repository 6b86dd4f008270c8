// The device commands of the "Комманды" menu, sent to the controller's
// command service.
#pragma once

#include "app/windowshell.h"
#include "core/machines.h"
#include "core/settings.h"
#include "remote/remotecommand.h"

#include <QObject>
#include <QString>
#include <string>

class QAction;
class QMenu;
class QMenuBar;

inline const QString MountHomeCaption = QStringLiteral("Разрешить запись /home");
inline const QString MountRootCaption = QStringLiteral("Разрешить запись /");

class DeviceCommands : public QObject {
public:
    explicit DeviceCommands(WindowShell& shell);

    kv::TKVRemoteCommand remCommand;

    QMenu* mnuCmd = nullptr;
    QAction* OnMountHome;
    QAction* OnUmountHome;
    QAction* OnMountRoot;
    QAction* OnUmountRoot;
    QAction* OnSync;
    QAction* OnCmd;

    // The "Комманды" menu, hidden until an administrator's session opens.
    void addMenu(QMenuBar* menuBar);
    // The commands go to the controller at this address.
    void setAddress(const std::string& address);
    // The address, and the port from the RCommand section.
    void readSettings(const kv::TIniFile& ini, const std::string& address);
    // The controller's address and command port of a machine.
    void useMachine(const kv::Machine& machine);
    // The menu is shown while an administrator's session is open.
    void showMenu(bool shown);

    void OnMountHomeExecute();
    void OnMountRootExecute();
    void OnUmountHomeExecute();
    void OnUmountRootExecute();
    void OnSyncExecute();
    void OnCmdExecute();
    void OnCommandUpdate(QAction* sender);
    // Runs every command's update handler.
    void updateActions();

private:
    WindowShell& shell_;
};
