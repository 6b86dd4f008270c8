// The RS232 port of the window: its list, its settings and its events.
#include "app/serial/serialside.h"

#include "app/bindbutton.h"
#include "app/uidialogs.h"
#include "dnc/dnccontrol.h"
#include "core/startupsettings.h"
#include "core/text.h"
#include "serial/portlist.h"
#include "serial/serialline.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

namespace {

QString systemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

}  // namespace

SerialSide::SerialSide(WindowShell& shell) : shell_(shell)
{
    OnConnectRS232 = shell_.newAction("Подключить", [this] { OnConnectRS232Execute(); });
    OnReceive = shell_.newAction("Принять", [this] { OnReceiveExecute(); });
    OnSendFrom = shell_.newAction("Отправить с кадра…", [this] { OnSendFromExecute(); });
    setUpSerialPort();
}

void SerialSide::addPortControls(QWidget* tab, QVBoxLayout* layout)
{
    layout->addWidget(new QLabel("Com port", tab));
    cbxPortList = new QComboBox(tab);
    // A device not listed (a link such as /dev/ttyUSB5, a pty) can be typed.
    cbxPortList->setEditable(true);
    cbxPortList->setInsertPolicy(QComboBox::InsertAtBottom);
    layout->addWidget(cbxPortList);
    btnConnectRS232 = new QPushButton(OnConnectRS232->text(), tab);
    bindButton(btnConnectRS232, OnConnectRS232);
    layout->addWidget(btnConnectRS232);
    connect(cbxPortList, &QComboBox::currentIndexChanged, this, [this] { shell_.guarded([this] { cbxPortListChange(); }); });
}

void SerialSide::addReceiveControl(QWidget* tab, QVBoxLayout* layout)
{
    btnReceive = new QPushButton(OnReceive->text(), tab);
    btnReceive->setToolTip("Записать в файл программу, которую передаёт станок");
    bindButton(btnReceive, OnReceive);
    layout->addWidget(btnReceive);
    btnSendFrom = new QPushButton(OnSendFrom->text(), tab);
    btnSendFrom->setToolTip("Отправить программу с кадра: перед ним — состояние станка на этом кадре");
    bindButton(btnSendFrom, OnSendFrom);
    layout->addWidget(btnSendFrom);
}

void SerialSide::setUpSerialPort()
{
    SerialPort.SetCommPort("COM2");
    SerialPort.SetBaudRate(57600);
    SerialPort.SetRTOCharDelayTime(190);
    SerialPort.SetWTOCharDelayTime(190);
    SerialPort.SetErrorNoise(255);
    // The worker's blocking hand-over is a queued call into the event loop;
    // every wait of the window for the worker serves it too, so a close
    // never deadlocks.
    SerialPort.SetMainThreadPost([](std::function<void()> wake) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(wake), Qt::QueuedConnection);
    });
    using Event = kv::TSerialPort::Event;
    SerialPort.SetEventHandler(Event::OnWriteDone, [this](kv::TSerialPort*) { shell_.guarded([this] { SerialPortWriteDone(); }); });
    SerialPort.SetEventHandler(Event::OnLineErrorEvent,
                               [this](kv::TSerialPort*) { shell_.guarded([this] { SerialPortLineErrorEvent(); }); });
    SerialPort.SetEventHandler(Event::OnRxClusterEvent, [this](kv::TSerialPort*) { SerialPortRxClusterEvent(); });
    SerialPort.SetOnProcessError([this](kv::TSerialPort*, std::uint32_t place, std::uint32_t code, const std::string& msg,
                                        std::uint8_t noise) { SerialPortProcessError(place, code, msg, noise); });
    SerialPort.SetOnPortLost([this](kv::TSerialPort*, int error) { shell_.guarded([this, error] { SerialPortLost(error); }); });

    Sender.OnProgress = [this](std::int64_t carried) {
        shell_.setProgressText("Загрузка :" + QString::number(carried) + " байт");
        shell_.showMeter(carried);
    };
    Sender.OnIdle = [this](bool clearProgress) {
        shell_.setLoadEnabled(true);
        if (clearProgress) {
            shell_.setProgressText(QString());
            shell_.stopMeter();
        }
    };
    Sender.OnDelivered = [this](std::int64_t total) {
        const QString said = "Передано " + QString::fromStdString(kv::bytesCountText(total));
        journalSendEnded(kv::journal::Done, said);
        shell_.setProgressText(said);
        shell_.stopMeter();
    };
    Sender.OnTransferError = [this](kv::SerialFileSender::Failure why) {
        shell_.stopMeter();
        SerialTransferError(why);
    };
    Sender.OnReadError = [this](const std::string& reason) {
        const QString said = "Ошибка чтения файла: " + QString::fromStdString(reason);
        journalSendEnded(kv::journal::Failed, said);
        UiDialogs::message(shell_.dialogOwner(), said, "Error");
    };
    // The count of carried bytes moves between chunks too, and the end of a
    // send is the moment the driver has sent its last byte.
    Receiver.OnProgress = [this](std::int64_t total) {
        shell_.setProgressText("Приём :" + QString::number(total) + " байт");
        shell_.showMeter(total);
    };
    Receiver.OnEnd = [this](kv::SerialFileReceiver::End why) { shell_.guarded([this, why] { ReceptionEnded(why); }); };
    senderTick_ = new QTimer(this);
    senderTick_->setInterval(100);
    connect(senderTick_, &QTimer::timeout, this, [this] { tick(); });
}

void SerialSide::tick()
{
    Sender.Tick();
    Receiver.Tick();
    if (Sender.Waiting()) {
        shell_.setProgressText("Ожидание станка…");
    } else if (Sender.Busy() && Sender.HeldMs() >= 1000) {
        // The bar says why it does not move; its next move says the rest.
        const QString held = QString::number(Sender.HeldMs() / 1000) + " с";
        shell_.setMeterText("Станок держит линию: " + held);
        if (ShopSendOptions.dripFeed) shell_.setProgressText("Станок приостановил приём: " + held);
    }
    updateSerialStop();
    if (!Sender.Busy() && !Receiver.Receiving()) senderTick_->stop();
}

void SerialSide::readSettings(const kv::TIniFile& ini, bool openPort)
{
    cbxPortList->clear();
    const bool portPresent =
        fillPortList(ini.ReadString("Comm", "Device", ""), kv::strictInteger(ini.ReadString("Comm", "Current", "0")));
    SerialPort.SetCommPort(selectedPortName().toStdString());
    setLine(static_cast<std::uint32_t>(kv::baudRateFromText(ini.ReadString("Comm", "BaudRate", kv::defaults::BaudRate))),
            kv::dataBitsFromText(ini.ReadString("Comm", "DataBits", kv::defaults::DataBits)), ini.ReadInteger("Comm", "StopBits", 0),
            ini.ReadInteger("Comm", "ParityType", 0), ini.ReadInteger("Comm", "FlowControl", 0), "в файле настроек");
    kv::readShopFloorOptions(ini, ShopSendOptions, ShopReceiveOptions);
    // A stored port that is not here is not opened, and no other port is
    // opened in its place.
    if (portPresent && openPort) SerialPort.SetActive(true);
}

void SerialSide::setLine(std::uint32_t rate, int dataBits, int stopBits, int parity, int flowIndex, const QString& where)
{
    LastSerialError.clear();
    SerialPort.SetBaudRate(rate);
    const auto data = static_cast<std::uint8_t>(dataBits), stop = static_cast<std::uint8_t>(stopBits),
               check = static_cast<std::uint8_t>(parity);
    const bool formatTaken = SerialPort.SetLineFormat(data, stop, check);
    SerialPort.SetFlowControl(kv::flowCodeForIndex(flowIndex));
    if (!formatTaken)
        UiDialogs::message(shell_.dialogOwner(),
                           "Настройки порта " + where + " не подходят для линии: " +
                               QString::fromStdString(kv::lineFormatText(data, stop, check)) + ".\nПорт работает с настройками: " +
                               QString::fromStdString(
                                   kv::lineFormatText(SerialPort.GetDataBits(), SerialPort.GetStopBits(), SerialPort.GetParityType())) +
                               ".",
                           AppTitle);
}

void SerialSide::useMachine(const kv::Machine* machine, const kv::TIniFile& ini, bool openPort)
{
    forgetPortLoss();
    if (SerialPort.GetActive()) {
        Sender.Fail(kv::SerialFileSender::Failure::ClosedByOperator);
        Receiver.Stop();
    }
    SerialPort.SetActive(false);
    if (!machine) {
        readSettings(ini, openPort);
        return;
    }
    const kv::MachineLine& line = machine->line;
    cbxPortList->clear();
    // A machine without a line leaves no port chosen: nothing goes out on
    // another machine's line.
    const bool present = fillPortList(line.device, -1) && !line.device.empty();
    SerialPort.SetCommPort(selectedPortName().toStdString());
    setLine(line.rate, line.dataBits, line.stopBits, line.parity, line.flow, "станка «" + QString::fromStdString(machine->name) + "»");
    const std::int64_t receiveLimit = ShopReceiveOptions.maxBytes;
    ShopSendOptions = kv::SendOptions();
    ShopSendOptions.waitForMachine = line.waitForMachine;
    ShopSendOptions.dripFeed = line.dripFeed;
    ShopSendOptions.leader = line.leader;
    ShopSendOptions.trailer = line.trailer;
    ShopSendOptions.endOfBlock = static_cast<kv::EndOfBlock>(line.endOfBlock);
    ShopReceiveOptions = kv::ReceiveOptions();
    ShopReceiveOptions.idleMs = line.receiveIdleSeconds * 1000;
    ShopReceiveOptions.keepLeader = line.keepLeader;
    ShopReceiveOptions.maxBytes = receiveLimit;
    if (openPort && present) SerialPort.SetActive(true);
}

std::vector<kv::IniValue> SerialSide::settingsToKeep() const
{
    const auto number = [](auto value) { return std::to_string(value); };
    return {
        {"Comm", "Current", number(cbxPortList->currentIndex())},
        {"Comm", "Device", selectedPortName().toStdString()},
        {"Comm", "BaudRate", number(static_cast<int>(SerialPort.GetBaudRate()))},
        {"Comm", "DataBits", number(SerialPort.GetDataBits())},
        {"Comm", "StopBits", number(SerialPort.GetStopBits())},
        {"Comm", "ParityType", number(SerialPort.GetParityType())},
        {"Comm", "FlowControl", number(kv::flowIndexForCode(SerialPort.GetFlowControl()))},
    };
}

QString SerialSide::selectedPortName() const
{
    const int index = cbxPortList->currentIndex();
    // A typed path is the port; a listed one carries its name as data.
    if (index >= 0 && cbxPortList->itemText(index) == cbxPortList->currentText()) {
        const QVariant name = cbxPortList->itemData(index);
        return name.isValid() ? name.toString() : cbxPortList->itemText(index);
    }
    return cbxPortList->currentText();
}

int SerialSide::addPort(const std::string& name, bool present)
{
    const QString caption = QString::fromStdString(kv::portCaption(name)) + (present ? QString() : " (нет в системе)");
    cbxPortList->addItem(caption, QString::fromStdString(name));
    const int index = cbxPortList->count() - 1;
    cbxPortList->setItemData(index, QString::fromStdString(kv::serialline::devicePath(name)), Qt::ToolTipRole);
    return index;
}

bool SerialSide::fillPortList(const std::string& storedDevice, int storedIndex)
{
    const QSignalBlocker quiet(cbxPortList);
    // The narrow box shows a long path's end, the device's name; the list and
    // the tool tip show it whole.
    const auto showEnd = qScopeGuard([this] { showPortEnd(); });
    cbxPortList->view()->setTextElideMode(Qt::ElideNone);
    std::vector<std::string> ports;
    kv::GetPortList(ports);
    for (const auto& port : ports) addPort(port, true);
    if (storedDevice.empty()) {
        // A file from before the device was kept: the place in the list.
        cbxPortList->setCurrentIndex(storedIndex >= 0 && storedIndex < cbxPortList->count() ? storedIndex : -1);
        return true;
    }
    // The device kept wins over its old place in the list; one that is gone
    // is shown as gone, never replaced by whatever took its place.
    const auto held = std::find(ports.begin(), ports.end(), storedDevice);
    if (held != ports.end()) {
        cbxPortList->setCurrentIndex(static_cast<int>(held - ports.begin()));
        return true;
    }
    const bool present = kv::portPresent(storedDevice);
    cbxPortList->setCurrentIndex(addPort(storedDevice, present));
    return present;
}

void SerialSide::showPortEnd()
{
    const QString text = cbxPortList->currentText();
    cbxPortList->lineEdit()->setCursorPosition(static_cast<int>(text.size()));
    const QVariant device = cbxPortList->currentData(Qt::ToolTipRole);
    cbxPortList->setToolTip(device.isValid() ? device.toString() : text);
}

void SerialSide::cbxPortListChange()
{
    showPortEnd();
    const bool wasActive = SerialPort.GetActive();
    if (wasActive) {
        Sender.Fail(kv::SerialFileSender::Failure::ClosedByOperator);
        Receiver.Stop();
    }
    SerialPort.SetActive(false);
    SerialPort.SetCommPort(selectedPortName().toStdString());
    SerialPort.SetActive(wasActive);
}

void SerialSide::OnConnectRS232Execute()
{
    if (SerialPort.GetActive()) {
        // The operator's own close ends a send without an error box, and a
        // reception as stopped.
        Sender.Fail(kv::SerialFileSender::Failure::ClosedByOperator);
        Receiver.Stop();
        SerialPort.SetActive(false);
        return;
    }
    LastSerialError.clear();
    SerialPort.SetCommPort(selectedPortName().toStdString());
    SerialPort.SetActive(true);
    if (!SerialPort.GetActive()) {
        const QString name = QString::fromStdString(SerialPort.GetCommPort());
        QString said = name.isEmpty() ? "Порт не выбран: выберите порт в списке или впишите путь к устройству."
                                      : "Не удалось открыть порт " + name + ":\n" + LastSerialError;
        // The DNC server holds its lines all day: the way to them is its queue.
        if (const std::string machine = kv::dnc::machineHoldingPort(kv::dnc::reachableControlSocket(), name.toStdString());
            !name.isEmpty() && !machine.empty())
            said += "\n\nПорт держит сервер DNC (станок «" + QString::fromStdString(machine) +
                    "»): отправьте программу через него (Файл → Линии DNC → «Отправить…»).";
        UiDialogs::message(shell_.dialogOwner(), said, "Ошибка");
    }
}

void SerialSide::forgetPortLoss()
{
    if (!portLostShown_.isEmpty() && shell_.progressText() == portLostShown_) shell_.setProgressText(QString());
    portLostShown_.clear();
}

void SerialSide::OnConnectRS232Update()
{
    // A port open again, the loss it had is no longer news.
    if (SerialPort.GetActive()) forgetPortLoss();
    const QString caption = SerialPort.GetActive() ? "Отключить" : "Подключить";
    OnConnectRS232->setText(caption);
    btnConnectRS232->setText(caption);
}

void SerialSide::SerialPortLost(int error)
{
    portLostText_ = "порт " + QString::fromStdString(SerialPort.GetCommPort()) + " отключён: " + systemReason(error);
    Sender.Fail(kv::SerialFileSender::Failure::PortLost);
    Receiver.Fail(kv::SerialFileReceiver::End::PortLost);
    // The word that matters first: a long device path is cut at the end.
    portLostShown_ = "Порт отключён: " + QString::fromStdString(SerialPort.GetCommPort()) + ": " + systemReason(error);
    shell_.setProgressText(portLostShown_);
    OnConnectRS232Update();
}

void SerialSide::SerialPortRxClusterEvent()
{
    // What the controller sends goes to a reception, or to a send waiting
    // for its XON.
    if (SerialPort.NextClusterSize() < 0) return;
    const std::string bytes = SerialPort.ReadNextClusterAsString();
    if (Receiver.Receiving())
        Receiver.Received(bytes);
    else
        Sender.Received(bytes);
}

void SerialSide::SerialPortWriteDone() { Sender.WriteDone(); }

void SerialSide::SerialPortLineErrorEvent()
{
    // A reception counts them and says so at its end.
    if (Receiver.Receiving())
        Receiver.LineError();
    else
        UiDialogs::message(shell_.dialogOwner(), "LineError!", "Error");
}

// The window shows no report of the port; a write that cannot be started is
// caught by the send itself. The last error is kept for the options dialog.
void SerialSide::SerialPortProcessError(std::uint32_t, std::uint32_t code, const std::string& msg, std::uint8_t noise)
{
    if (noise == 0)
        LastSerialError = QString::fromStdString(msg) + " (" + QString::fromLocal8Bit(std::strerror(static_cast<int>(code))) + ")";
}
