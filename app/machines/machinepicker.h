// The machine picker above the channel tabs: the machines of the settings
// file by name, and "Без станка" (the remembered addresses and the one line
// setup, as without machines).
#pragma once

#include "app/windowshell.h"
#include "core/machines.h"
#include "core/settings.h"

#include <QObject>
#include <vector>

class QComboBox;
class QVBoxLayout;
class QWidget;

inline const QString NoMachineCaption = QStringLiteral("Без станка");

class MachinePicker : public QObject {
public:
    explicit MachinePicker(WindowShell& shell);

    QComboBox* cbxMachine = nullptr;

    void addControls(QWidget* parent, QVBoxLayout* layout);
    // The machines of the file, the one chosen last chosen again (without
    // telling the shell). False when the file has none.
    bool readSettings(const kv::TIniFile& ini);
    // The machine chosen now, or nullptr for none.
    const kv::Machine* chosen() const;
    const std::vector<kv::Machine>& machines() const { return machines_; }
    // The operator chose in the box.
    void cbxMachineChange();
    // Shows `name` chosen (none when empty or unknown), without telling the shell.
    void show(const std::string& name);

private:
    WindowShell& shell_;
    std::vector<kv::Machine> machines_;
};
