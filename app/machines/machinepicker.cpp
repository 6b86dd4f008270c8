#include "app/machines/machinepicker.h"

#include "shop/shopconnection.h"
#include "shop/shopmachines.h"

#include <QComboBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

MachinePicker::MachinePicker(WindowShell& shell) : shell_(shell) {}

void MachinePicker::addControls(QWidget* parent, QVBoxLayout* layout)
{
    layout->addWidget(new QLabel("Станок", parent));
    cbxMachine = new QComboBox(parent);
    cbxMachine->addItem(NoMachineCaption);
    layout->addWidget(cbxMachine);
    connect(cbxMachine, &QComboBox::activated, this, [this] { shell_.guarded([this] { cbxMachineChange(); }); });
}

bool MachinePicker::readSettings(const kv::TIniFile& ini)
{
    // With a shop's server, the shop's machines (as last read from it) come
    // first, then this PC's own that the shop does not have.
    machines_ = kv::readMachines(ini);
    if (!kv::ShopConnection::read(ini).empty()) machines_ = kv::withShopMachines(machines_, kv::readShopMachinesCopy());
    show(kv::chosenMachineName(ini));
    return !machines_.empty();
}

void MachinePicker::show(const std::string& name)
{
    const QSignalBlocker quiet(cbxMachine);
    cbxMachine->clear();
    cbxMachine->addItem(NoMachineCaption);
    int chosen = 0;
    for (const kv::Machine& machine : machines_) {
        // The names are shown as data: they come from a file.
        cbxMachine->addItem(QString::fromStdString(machine.name));
        cbxMachine->setItemData(cbxMachine->count() - 1, QString::fromStdString(machine.note), Qt::ToolTipRole);
        if (!name.empty() && kv::sameMachineName(machine.name, name)) chosen = cbxMachine->count() - 1;
    }
    cbxMachine->setCurrentIndex(chosen);
}

const kv::Machine* MachinePicker::chosen() const
{
    const int index = cbxMachine->currentIndex();
    return index >= 1 && index <= static_cast<int>(machines_.size()) ? &machines_[static_cast<std::size_t>(index - 1)] : nullptr;
}

void MachinePicker::cbxMachineChange() { shell_.machineChosen(); }
