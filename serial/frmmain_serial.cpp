// The RS232 side of the main window: the port, its tab and the file send.
#include "app/frmmain.h"

#include "app/localpath.h"
#include "app/uidialogs.h"

#include <QAction>
#include <cstring>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

namespace {

// A chunk not written whole, or a write that could not be started.
const QString TransferErrorText = "Ошибка передачи данных\nПопробуйте уменьшить скорость обмена!";

}  // namespace

void TfrmMain::setUpSerialPort()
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
    SerialPort.SetEventHandler(Event::OnWriteDone, [this](kv::TSerialPort*) { guarded([this] { SerialPortWriteDone(); }); });
    SerialPort.SetEventHandler(Event::OnLineErrorEvent, [this](kv::TSerialPort*) { guarded([this] { SerialPortLineErrorEvent(); }); });
    SerialPort.SetEventHandler(Event::OnRxClusterEvent, [this](kv::TSerialPort*) { SerialPortRxClusterEvent(); });
    SerialPort.SetOnProcessError([this](kv::TSerialPort*, std::uint32_t place, std::uint32_t code, const std::string& msg,
                                        std::uint8_t noise) { SerialPortProcessError(place, code, msg, noise); });

    Sender.OnProgress = [this](std::int64_t readTotal) {
        setProgressText("Загрузка :" + QString::number(readTotal) + " байт");
    };
    Sender.OnIdle = [this](bool clearProgress) {
        btnLoad->setEnabled(true);
        if (clearProgress) setProgressText(QString());
    };
    Sender.OnTransferError = [this] { UiDialogs::message(this, TransferErrorText, "Error"); };
    Sender.OnReadError = [this](const std::string& reason) {
        UiDialogs::message(this, "Ошибка чтения файла: " + QString::fromStdString(reason), "Error");
    };
}

void TfrmMain::cbxPortListChange()
{
    const bool wasActive = SerialPort.GetActive();
    SerialPort.SetActive(false);
    SerialPort.SetCommPort(cbxPortList->currentText().toStdString());
    SerialPort.SetActive(wasActive);
}

void TfrmMain::OnConnectRS232Execute()
{
    SerialPort.SetActive(!SerialPort.GetActive());
    // A send between two chunks has no write for the close to end: it ends here.
    if (!SerialPort.GetActive()) Sender.Fail();
}

void TfrmMain::OnConnectRS232Update()
{
    const QString caption = SerialPort.GetActive() ? "Отключить" : "Подключить";
    OnConnectRS232->setText(caption);
    btnConnectRS232->setText(caption);
}

void TfrmMain::SendFileRS232(const QString& path)
{
    if (path.isEmpty()) {
        UiDialogs::message(this, "You must enter a Filename!", "Error");
        return;
    }
    std::string fileName = localPath(path);
    if (mnuModeUpload->isChecked()) {
        std::string message;
        fileName = kv::prepareUpdatePackage(fileName, message);
        if (fileName.empty()) {
            UiDialogs::message(this, QString::fromStdString(message), "Ошибка");
            return;
        }
    }
    switch (Sender.Begin(fileName)) {
    case kv::SerialFileSender::Start::CannotOpen:
        UiDialogs::message(this, "Can't open File!", "Error");
        return;
    case kv::SerialFileSender::Start::Empty:
        UiDialogs::message(this, "File is empty!", "Error");
        return;
    case kv::SerialFileSender::Start::Started:
        if (Sending()) btnLoad->setEnabled(false);
        return;
    }
}

void TfrmMain::SerialPortRxClusterEvent()
{
    // Nothing the controller sends has a use here.
    if (SerialPort.NextClusterSize() >= 0) SerialPort.ReadNextClusterAsString();
}

void TfrmMain::SerialPortWriteDone() { Sender.WriteDone(); }

void TfrmMain::SerialPortLineErrorEvent() { UiDialogs::message(this, "LineError!", "Error"); }

// The window shows no report of the port; a write that cannot be started is
// caught by the send itself. The last error is kept for the options dialog.
void TfrmMain::SerialPortProcessError(std::uint32_t, std::uint32_t code, const std::string& msg, std::uint8_t noise)
{
    if (noise == 0)
        LastSerialError = QString::fromStdString(msg) + " (" + QString::fromLocal8Bit(std::strerror(static_cast<int>(code))) + ")";
}
