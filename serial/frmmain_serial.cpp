// The RS232 side of the main window: the port, its tab and the file send.
#include "app/frmmain.h"

#include "app/localpath.h"
#include "app/uidialogs.h"

#include "core/text.h"
#include "serial/portlist.h"
#include "serial/serialline.h"

#include <QAction>
#include <QProgressBar>
#include <QTimer>
#include <QAbstractItemView>
#include <QLineEdit>
#include <QScopeGuard>
#include <algorithm>
#include <cstring>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

namespace {

// A file with the flow-control bytes in it, under XON/XOFF.
const QString FlowBytesWarning =
    "В файле есть байты 0x11 (XON) или 0x13 (XOFF): при управлении потоком XON/XOFF контроллер примет их "
    "за команды остановки и продолжения, и программа дойдёт до него искажённой.\nВсё равно передать?";

// A chunk not written whole, or a write that could not be started.
const QString TransferErrorText = "Ошибка передачи данных\nПопробуйте уменьшить скорость обмена!";

QString systemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QString seconds(std::int64_t ms) { return QString::number(static_cast<double>(ms) / 1000.0, 'f', 1).replace('.', ','); }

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
    SerialPort.SetOnPortLost([this](kv::TSerialPort*, int error) { guarded([this, error] { SerialPortLost(error); }); });

    Sender.OnProgress = [this](std::int64_t carried) {
        setProgressText("Загрузка :" + QString::number(carried) + " байт");
        showMeter(carried);
    };
    Sender.OnIdle = [this](bool clearProgress) {
        btnLoad->setEnabled(true);
        if (clearProgress) {
            setProgressText(QString());
            stopMeter();
        }
    };
    Sender.OnDelivered = [this](std::int64_t total) {
        const QString said = "Передано " + QString::fromStdString(kv::bytesCountText(total));
        journalSendEnded(kv::journal::Done, said);
        setProgressText(said);
        stopMeter();
    };
    Sender.OnTransferError = [this](kv::SerialFileSender::Failure why) {
        stopMeter();
        SerialTransferError(why);
    };
    Sender.OnReadError = [this](const std::string& reason) {
        const QString said = "Ошибка чтения файла: " + QString::fromStdString(reason);
        journalSendEnded(kv::journal::Failed, said);
        UiDialogs::message(this, said, "Error");
    };
    // The count of carried bytes moves between chunks too, and the end of a
    // send is the moment the driver has sent its last byte.
    Receiver.OnProgress = [this](std::int64_t total) {
        setProgressText("Приём :" + QString::number(total) + " байт");
        showMeter(total);
    };
    Receiver.OnEnd = [this](kv::SerialFileReceiver::End why) { guarded([this, why] { ReceptionEnded(why); }); };
    senderTick_ = new QTimer(this);
    senderTick_->setInterval(100);
    connect(senderTick_, &QTimer::timeout, this, [this] {
        Sender.Tick();
        Receiver.Tick();
        if (Sender.Waiting()) {
            setProgressText("Ожидание станка…");
        } else if (Sender.Busy() && Sender.HeldMs() >= 1000) {
            // The bar says why it does not move; its next move says the rest.
            const QString held = QString::number(Sender.HeldMs() / 1000) + " с";
            barTransfer->setFormat("Станок держит линию: " + held);
            if (ShopSendOptions.dripFeed) setProgressText("Станок приостановил приём: " + held);
        }
        updateSerialStop();
        if (!Sender.Busy() && !Receiver.Receiving()) senderTick_->stop();
    });
}

void TfrmMain::OnReceiveExecute()
{
    kv::TIniFile ini = settingsFile();
    FileDialogRequest request;
    request.kind = FileDialogRequest::Kind::Save;
    request.title = "Принять файл";
    request.folder = QString::fromStdString(ini.ReadString("Dir", "Last Receive", ""));
    const auto path = UiDialogs::chooseFile(this, request);
    if (!path) return;
    if (!Receiver.Begin(localPath(*path), ShopReceiveOptions)) {
        UiDialogs::message(this, "Не удалось принять в " + *path + ":\n" + QString::fromStdString(Receiver.Error()), "Ошибка");
        return;
    }
    receiveTarget_ = *path;
    receiveRecord_.emplace(journalRecord("RS232", kv::journal::FromMachine));
    receiveRecord_->entry.localPath = localPath(*path);
    setProgressText("Приём :0 байт");
    startMeter(-1);
    updateSerialStop();
    senderTick_->start();
    if (!ini.WriteValues({{"Dir", "Last Receive", folderOf(*path).toStdString()}})) showWriteError(ini);
}

void TfrmMain::updateSerialStop()
{
    // "Стоп" ends a reception, a wait for the machine and a drip feed; an FTP
    // wait shows and hides it itself.
    const bool stoppable = Receiver.Receiving() || Sender.Waiting() || (ShopSendOptions.dripFeed && Sender.Busy());
    if (stoppable)
        btnStop->show();
    else if (!ftpWaitRunning_)
        btnStop->hide();
}

void TfrmMain::OnReceiveUpdate()
{
    OnReceive->setEnabled(SerialPort.GetActive() && !Receiver.Receiving() && !Sender.Busy());
}

void TfrmMain::ReceptionEnded(kv::SerialFileReceiver::End why)
{
    using End = kv::SerialFileReceiver::End;
    updateSerialStop();
    stopMeter();
    const QString kept = "; " + receiveTarget_ + " не изменён";
    QString said;
    const char* result = kv::journal::Failed;
    switch (why) {
    case End::QuietLine:
        said = "Принято " + QString::fromStdString(kv::bytesCountText(Receiver.Total()));
        result = kv::journal::Done;
        break;
    case End::Stopped:
        said = "Приём остановлен";
        result = kv::journal::Stopped;
        break;
    case End::WriteFailed:
        said = "Ошибка записи файла: " + QString::fromStdString(Receiver.Error()) + kept;
        break;
    case End::PortLost:
        said = "Приём прерван: " + portLostText_ + kept;
        break;
    case End::TooLarge:
        said = "Приём прерван: пришло больше " + QString::number(ShopReceiveOptions.maxBytes / (1024 * 1024)) +
               " МБ (предел в Настройки → Опции → Станок)" + kept;
        break;
    }
    QString lineErrors;
    if (Receiver.ErrorCount() > 0) {
        QStringList positions;
        for (std::int64_t position : Receiver.ErrorPositions()) positions << QString::number(position);
        lineErrors = "При приёме линия сообщила об ошибках (чётность, кадр): " + QString::number(Receiver.ErrorCount()) +
                     ", первые около байтов " + positions.join(", ") + ". Проверьте принятый файл.";
    }
    if (receiveRecord_) {
        receiveRecord_->entry.bytes = Receiver.Total();
        receiveRecord_->entry.sha256 = result == kv::journal::Done ? Receiver.Digest() : std::string();
        journalWrite(*receiveRecord_, result, lineErrors.isEmpty() ? said : said + "\n" + lineErrors);
        receiveRecord_.reset();
    }
    if (result == kv::journal::Failed)
        UiDialogs::message(this, said, "Ошибка");
    else
        setProgressText(said);
    if (!lineErrors.isEmpty()) UiDialogs::message(this, lineErrors, "Предупреждение");
}

void TfrmMain::journalSendEnded(const char* result, const QString& message)
{
    if (!sendRecord_) return;
    sendRecord_->entry.bytes = Sender.WrittenTotal();
    sendRecord_->entry.sha256 = Sender.FileDigest();
    journalWrite(*sendRecord_, result, message);
    sendRecord_.reset();
}

void TfrmMain::SerialTransferError(kv::SerialFileSender::Failure why)
{
    using Failure = kv::SerialFileSender::Failure;
    QString said;
    switch (why) {
    case Failure::LineStopped:
        said = TransferErrorText + "\nКонтроллер не принимает данные уже " + seconds(Sender.StalledMs()) + " с.";
        break;
    case Failure::NotStarted:
        said = TransferErrorText + "\nПорт не принял данные: " + LastSerialError;
        break;
    case Failure::ClosedByOperator:
        said = "Передача остановлена: порт закрыт";
        break;
    case Failure::PortLost:
        said = "Передача прервана: " + portLostText_;
        break;
    }
    const bool byOperator = why == Failure::ClosedByOperator;
    journalSendEnded(byOperator ? kv::journal::Stopped : kv::journal::Failed, said);
    // The operator's own "Отключить": said on the status line, no box.
    if (byOperator)
        setProgressText(said);
    else
        UiDialogs::message(this, said, "Error");
}

QString TfrmMain::selectedPortName() const
{
    const int index = cbxPortList->currentIndex();
    // A typed path is the port; a listed one carries its name as data.
    if (index >= 0 && cbxPortList->itemText(index) == cbxPortList->currentText()) {
        const QVariant name = cbxPortList->itemData(index);
        return name.isValid() ? name.toString() : cbxPortList->itemText(index);
    }
    return cbxPortList->currentText();
}

int TfrmMain::addPort(const std::string& name, bool present)
{
    const QString caption = QString::fromStdString(kv::portCaption(name)) + (present ? QString() : " (нет в системе)");
    cbxPortList->addItem(caption, QString::fromStdString(name));
    const int index = cbxPortList->count() - 1;
    cbxPortList->setItemData(index, QString::fromStdString(kv::serialline::devicePath(name)), Qt::ToolTipRole);
    return index;
}

bool TfrmMain::fillPortList(const std::string& storedDevice, int storedIndex)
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

void TfrmMain::showPortEnd()
{
    const QString text = cbxPortList->currentText();
    cbxPortList->lineEdit()->setCursorPosition(static_cast<int>(text.size()));
    const QVariant device = cbxPortList->currentData(Qt::ToolTipRole);
    cbxPortList->setToolTip(device.isValid() ? device.toString() : text);
}

void TfrmMain::cbxPortListChange()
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

void TfrmMain::OnConnectRS232Execute()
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
        UiDialogs::message(this,
                           name.isEmpty() ? "Порт не выбран: выберите порт в списке или впишите путь к устройству."
                                          : "Не удалось открыть порт " + name + ":\n" + LastSerialError,
                           "Ошибка");
    }
}

void TfrmMain::OnConnectRS232Update()
{
    const QString caption = SerialPort.GetActive() ? "Отключить" : "Подключить";
    OnConnectRS232->setText(caption);
    btnConnectRS232->setText(caption);
}

void TfrmMain::SerialPortLost(int error)
{
    portLostText_ = "порт " + QString::fromStdString(SerialPort.GetCommPort()) + " отключён: " + systemReason(error);
    Sender.Fail(kv::SerialFileSender::Failure::PortLost);
    Receiver.Fail(kv::SerialFileReceiver::End::PortLost);
    setProgressText("Порт " + QString::fromStdString(SerialPort.GetCommPort()) + " отключён: " + systemReason(error));
    OnConnectRS232Update();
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
    const char xon = SerialPort.GetXONChar(), xoff = SerialPort.GetXOFFChar();
    if ((SerialPort.GetFlowControl() & 0x100) && kv::fileHoldsEither(fileName, xon, xoff) &&
        !UiDialogs::confirm(this, FlowBytesWarning, "Предупреждение"))
        return;
    kv::SendOptions options = ShopSendOptions;
    if (mnuModeUpload->isChecked()) {
        // A package goes out byte for byte.
        options.leader = options.trailer = 0;
        options.endOfBlock = kv::EndOfBlock::AsIs;
    }
    sendRecord_.emplace(journalRecord("RS232", kv::journal::ToMachine));
    sendRecord_->entry.localPath = localPath(path);
    sendRecord_->entry.remoteName = nameOf(QString::fromStdString(fileName)).toStdString();
    const auto refused = [this](const QString& said) {
        journalSendEnded(kv::journal::Failed, said);
        UiDialogs::message(this, said, "Error");
    };
    switch (Sender.Begin(fileName, options)) {
    case kv::SerialFileSender::Start::PortClosed:
        refused("Порт закрыт: нажмите «Подключить»");
        return;
    case kv::SerialFileSender::Start::NoGoAhead:
        refused("Ждать станок можно только с управлением потоком (XON/XOFF, RTS/CTS или DTR/DSR).");
        return;
    case kv::SerialFileSender::Start::CannotOpen:
        refused("Can't open File!\n" + QString::fromStdString(Sender.OpenError()));
        return;
    case kv::SerialFileSender::Start::Empty:
        refused("File is empty!");
        return;
    case kv::SerialFileSender::Start::Started:
        sendRecord_->entry.expectedBytes = Sender.FileSize() + options.leader + options.trailer;
        // The line carries the file with what the options add; a changed end
        // of block makes this an estimate.
        startMeter(sendRecord_->entry.expectedBytes);
        if (Sending()) btnLoad->setEnabled(false);
        if (Sender.Waiting()) setProgressText("Ожидание станка…");
        updateSerialStop();
        if (Sender.Busy()) senderTick_->start();
        return;
    }
}

void TfrmMain::SerialPortRxClusterEvent()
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

void TfrmMain::SerialPortWriteDone() { Sender.WriteDone(); }

void TfrmMain::SerialPortLineErrorEvent()
{
    // A reception counts them and says so at its end.
    if (Receiver.Receiving())
        Receiver.LineError();
    else
        UiDialogs::message(this, "LineError!", "Error");
}

// The window shows no report of the port; a write that cannot be started is
// caught by the send itself. The last error is kept for the options dialog.
void TfrmMain::SerialPortProcessError(std::uint32_t, std::uint32_t code, const std::string& msg, std::uint8_t noise)
{
    if (noise == 0)
        LastSerialError = QString::fromStdString(msg) + " (" + QString::fromLocal8Bit(std::strerror(static_cast<int>(code))) + ")";
}
