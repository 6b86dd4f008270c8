// Sends of files over the line and receptions of programs from the machine.
#include "app/serial/serialside.h"

#include "app/localpath.h"
#include "app/uidialogs.h"
#include "core/text.h"

#include <QAction>
#include <QTimer>

namespace {

// A file with the flow-control bytes in it, under XON/XOFF.
const QString FlowBytesWarning =
    "В файле есть байты 0x11 (XON) или 0x13 (XOFF): при управлении потоком XON/XOFF контроллер примет их "
    "за команды остановки и продолжения, и программа дойдёт до него искажённой.\nВсё равно передать?";

// A chunk not written whole, or a write that could not be started.
const QString TransferErrorText = "Ошибка передачи данных\nПопробуйте уменьшить скорость обмена!";

// Milliseconds as seconds with one decimal and a comma separator: 12345 gives "12,3".
QString seconds(std::int64_t ms) { return QString::number(static_cast<double>(ms) / 1000.0, 'f', 1).replace('.', ','); }

}  // namespace

// Describes the port as it is set at the moment of the call, so a record keeps the line of its own
// transfer.
kv::JournalRecord SerialSide::journalRecord(const char* direction) const
{
    return kv::JournalRecord("RS232", direction,
                             kv::lineDescription(SerialPort.GetCommPort(), SerialPort.GetBaudRate(), SerialPort.GetDataBits(),
                                                 SerialPort.GetParityType(), SerialPort.GetStopBits(),
                                                 kv::flowIndexForCode(SerialPort.GetFlowControl())));
}

// Steps run in order: empty path, package preparation in updates mode, the flow-byte warning, the
// options, then the journal record and Sender.Begin; a refusal after the record exists goes to the
// journal through journalSendEnded.
void SerialSide::SendFileRS232(const QString& path, const QString& shownAs)
{
    QWidget* window = shell_.dialogOwner();
    if (path.isEmpty()) {
        UiDialogs::message(window, "You must enter a Filename!", "Error");
        return;
    }
    std::string fileName = localPath(path);
    const bool package = shell_.updatesMode();
    if (package) {
        std::string message;
        // prepareUpdatePackage returns the file to send, or an empty name with the reason in
        // message.
        fileName = kv::prepareUpdatePackage(fileName, message);
        if (fileName.empty()) {
            UiDialogs::message(window, QString::fromStdString(message), "Ошибка");
            return;
        }
    }
    const char xon = SerialPort.GetXONChar(), xoff = SerialPort.GetXOFFChar();
    // The file is scanned for the port's XON or XOFF characters only when bit 0x100 of the
    // flow-control code is set, and the operator may still send it.
    if ((SerialPort.GetFlowControl() & 0x100) && kv::fileHoldsEither(fileName, xon, xoff) &&
        !UiDialogs::confirm(window, FlowBytesWarning, "Предупреждение"))
        return;
    kv::SendOptions options = ShopSendOptions;
    if (package) {
        // A package goes out byte for byte.
        options.leader = options.trailer = 0;
        options.endOfBlock = kv::EndOfBlock::AsIs;
    }
    // Made before Begin so that a refused start is journaled as Failed too; with shownAs both
    // fields name the original program, otherwise the local path and the name of the file actually
    // sent, the prepared package in updates mode.
    sendRecord_.emplace(journalRecord(kv::journal::ToMachine));
    sendRecord_->entry.localPath = localPath(shownAs.isEmpty() ? path : shownAs);
    sendRecord_->entry.remoteName = nameOf(shownAs.isEmpty() ? QString::fromStdString(fileName) : shownAs).toStdString();
    const auto refused = [this, window](const QString& said) {
        journalSendEnded(kv::journal::Failed, said);
        UiDialogs::message(window, said, "Error");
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
        // A 1000-byte file with leader 50 and trailer 20 expects 1070 bytes.
        sendRecord_->entry.expectedBytes = Sender.FileSize() + options.leader + options.trailer;
        // The line carries the file with what the options add; a changed end
        // of block makes this an estimate. A file of one chunk may be
        // delivered already: its bar is not started again.
        if (Sender.Busy()) shell_.startMeter(sendRecord_->entry.expectedBytes);
        if (Sending()) shell_.setLoadEnabled(false);
        if (Sender.Waiting()) shell_.setProgressText("Ожидание станка…");
        updateSerialStop();
        // tick() stops the timer itself once neither a send nor a reception is busy.
        if (Sender.Busy()) senderTick_->start();
        return;
    }
}

// Journals the send with the bytes written and the file digest; the reset makes any later call a
// no-op until the next send makes a record.
void SerialSide::journalSendEnded(const char* result, const QString& message)
{
    if (!sendRecord_) return;
    sendRecord_->entry.bytes = Sender.WrittenTotal();
    sendRecord_->entry.sha256 = Sender.FileDigest();
    shell_.journalWrite(*sendRecord_, result, message);
    sendRecord_.reset();
}

void SerialSide::SerialTransferError(kv::SerialFileSender::Failure why)
{
    using Failure = kv::SerialFileSender::Failure;
    QString said;
    switch (why) {
    case Failure::LineStopped:
        // A stall of 12345 ms reads "12,3 с".
        said = TransferErrorText + "\nКонтроллер не принимает данные уже " + seconds(Sender.StalledMs()) + " с.";
        break;
    case Failure::NotStarted:
        // LastSerialError holds the port's last report, kept by SerialPortProcessError.
        said = TransferErrorText + "\nПорт не принял данные: " + LastSerialError;
        break;
    case Failure::ClosedByOperator:
        said = "Передача остановлена: порт закрыт";
        break;
    case Failure::PortLost:
        // SerialPortLost sets portLostText_ before it fails the send, so the text names this loss.
        said = "Передача прервана: " + portLostText_;
        break;
    }
    const bool byOperator = why == Failure::ClosedByOperator;
    journalSendEnded(byOperator ? kv::journal::Stopped : kv::journal::Failed, said);
    // The operator's own "Отключить": said on the status line, no box.
    if (byOperator)
        shell_.setProgressText(said);
    else
        UiDialogs::message(shell_.dialogOwner(), said, "Error");
}

// The save dialog opens in the last reception's folder; the journal record, status text, meter and
// timer start only after Receiver.Begin accepts the file, and the folder is remembered last, a
// failed write of it reported without undoing the reception.
void SerialSide::OnReceiveExecute()
{
    kv::TIniFile ini = shell_.settingsFile();
    FileDialogRequest request;
    request.kind = FileDialogRequest::Kind::Save;
    request.title = "Принять файл";
    request.folder = QString::fromStdString(ini.ReadString("Dir", "Last Receive", ""));
    const auto path = UiDialogs::chooseFile(shell_.dialogOwner(), request);
    if (!path) return;
    if (!Receiver.Begin(localPath(*path), ShopReceiveOptions)) {
        UiDialogs::message(shell_.dialogOwner(), "Не удалось принять в " + *path + ":\n" + QString::fromStdString(Receiver.Error()),
                           "Ошибка");
        return;
    }
    receiveTarget_ = *path;
    receiveRecord_.emplace(journalRecord(kv::journal::FromMachine));
    receiveRecord_->entry.localPath = localPath(*path);
    shell_.setProgressText("Приём :0 байт");
    shell_.startMeter(-1);
    updateSerialStop();
    senderTick_->start();
    if (!ini.WriteValues({{"Dir", "Last Receive", folderOf(*path).toStdString()}})) shell_.showWriteError(ini);
}

void SerialSide::OnReceiveUpdate()
{
    // Both actions need an open port and no transfer in either direction.
    OnReceive->setEnabled(SerialPort.GetActive() && !Receiver.Receiving() && !Sender.Busy());
    OnSendFrom->setEnabled(SerialPort.GetActive() && !Receiver.Receiving() && !Sender.Busy());
}

// Only a line that went quiet counts as Done and journals the digest; a stop is Stopped, and every
// other end is Failed with the note that the target file was not changed.
void SerialSide::ReceptionEnded(kv::SerialFileReceiver::End why)
{
    using End = kv::SerialFileReceiver::End;
    updateSerialStop();
    shell_.stopMeter();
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
        // Integer division: a limit of 100000000 bytes reads "больше 95 МБ".
        said = "Приём прерван: пришло больше " + QString::number(ShopReceiveOptions.maxBytes / (1024 * 1024)) +
               " МБ (предел в Настройки → Опции → Станок)" + kept;
        break;
    }
    QString lineErrors;
    // Line errors go into the journal message and, after the end's own report, into a separate
    // warning box.
    if (Receiver.ErrorCount() > 0) {
        QStringList positions;
        for (std::int64_t position : Receiver.ErrorPositions()) positions << QString::number(position);
        lineErrors = "При приёме линия сообщила об ошибках (чётность, кадр): " + QString::number(Receiver.ErrorCount()) +
                     ", первые около байтов " + positions.join(", ") + ". Проверьте принятый файл.";
    }
    if (receiveRecord_) {
        receiveRecord_->entry.bytes = Receiver.Total();
        receiveRecord_->entry.sha256 = result == kv::journal::Done ? Receiver.Digest() : std::string();
        shell_.journalWrite(*receiveRecord_, result, lineErrors.isEmpty() ? said : said + "\n" + lineErrors);
        receiveRecord_.reset();
    }
    // Failures get a box; Done and Stopped only the status line.
    if (result == kv::journal::Failed)
        UiDialogs::message(shell_.dialogOwner(), said, "Ошибка");
    else
        shell_.setProgressText(said);
    if (!lineErrors.isEmpty()) UiDialogs::message(shell_.dialogOwner(), lineErrors, "Предупреждение");
}

// Stop is offered for a reception, a send waiting for the machine and a busy drip-feed send; an
// ordinary send is not stopped with it.
void SerialSide::updateSerialStop()
{
    shell_.showSerialStop(Receiver.Receiving() || Sender.Waiting() || (ShopSendOptions.dripFeed && Sender.Busy()));
}

void SerialSide::stopClicked()
{
    if (Receiver.Receiving()) Receiver.Stop();
    if (Sender.Busy() && (Sender.Waiting() || ShopSendOptions.dripFeed)) {
        // The driver's queue is cleared before the sender stops, so bytes already handed to the
        // driver do not reach the line.
        SerialPort.ClearTxDQueue();
        Sender.Stop();
        shell_.setProgressText("Передача остановлена");
        shell_.stopMeter();
        shell_.setLoadEnabled(true);
    }
    updateSerialStop();
}

void SerialSide::close()
{
    // Both transfers end before the port closes.
    Sender.Stop();
    Receiver.Stop();
    SerialPort.SetActive(false);
}

void SerialSide::terminate()
{
    // Nothing is dropped when no send is busy; the sender is failed before the queue is cleared.
    if (!Sender.Busy()) return;
    // What the driver still holds is dropped: the close must not wait for a
    // held line.
    Sender.Fail(kv::SerialFileSender::Failure::ClosedByOperator);
    SerialPort.ClearTxDQueue();
}
