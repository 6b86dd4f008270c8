// The RS232 side of the window: the port and its list, the file send and the
// reception of a program from the machine.
#pragma once

#include "app/windowshell.h"
#include "core/machines.h"
#include "core/settings.h"
#include "serial/serialfilereceiver.h"
#include "serial/serialfilesender.h"
#include "serial/serialport.h"
#include "serial/serialsettings.h"

#include <QDialog>
#include <QObject>
#include <QTemporaryFile>

#include <memory>
#include <QString>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QPlainTextEdit;
class QComboBox;
class QPushButton;
class QTimer;
class QVBoxLayout;
class QWidget;

// The header of a restart, shown for the operator to confirm or edit.
class HeaderDialog : public QDialog {
public:
    HeaderDialog(QWidget* parent, const QString& header, int line);
    QPlainTextEdit* memHeader;
    QPushButton* btnSend;
};

class SerialSide : public QObject {
public:
    explicit SerialSide(WindowShell& shell);

    // --- owned components --------------------------------------------------
    // The serial port and the send that runs over it.
    kv::TSerialPort SerialPort;
    kv::SerialFileSender Sender{SerialPort};
    bool Sending() const { return Sender.Sending(); }
    // A program taken from the machine ("Принять").
    kv::SerialFileReceiver Receiver{SerialPort};
    // The shop-floor options of RS232 sends and receptions (Comm section).
    kv::SendOptions ShopSendOptions;
    kv::ReceiveOptions ShopReceiveOptions;
    // The port's last error report, for a dialog that must say why the port
    // refused its settings; the window itself shows none.
    QString LastSerialError;

    // --- controls and actions ---------------------------------------------------
    QComboBox* cbxPortList = nullptr;
    QPushButton* btnConnectRS232 = nullptr;
    QPushButton* btnReceive = nullptr;
    QPushButton* btnSendFrom = nullptr;
    QAction* OnConnectRS232;
    QAction* OnReceive;
    // A program sent again from a block, after a header the operator confirms.
    QAction* OnSendFrom;

    // The port list and "Подключить" on the RS232 tab.
    void addPortControls(QWidget* tab, QVBoxLayout* layout);
    // "Принять" on the RS232 tab.
    void addReceiveControl(QWidget* tab, QVBoxLayout* layout);

    // --- settings ----------------------------------------------------------
    // The port and its line from the Comm section; the port opened, when
    // `openPort`, if it is on this computer.
    void readSettings(const kv::TIniFile& ini, bool openPort = true);
    // The port, its line and the shop-floor options of a machine, or of the
    // Comm section for none; the port opened when `openPort`. A port that is
    // absent is listed as absent and not opened.
    void useMachine(const kv::Machine* machine, const kv::TIniFile& ini, bool openPort);
    // The port and its line as they are written at the end.
    std::vector<kv::IniValue> settingsToKeep() const;

    // --- handlers ------------------------------------------------------------
    void cbxPortListChange();
    void OnConnectRS232Execute();
    void OnConnectRS232Update();
    // `shownAs`: the file the journal names (a restart's own program).
    void SendFileRS232(const QString& path, const QString& shownAs = QString());
    void OnSendFromExecute();
    void OnReceiveExecute();
    void OnReceiveUpdate();
    void ReceptionEnded(kv::SerialFileReceiver::End why);
    void SerialPortRxClusterEvent();
    void SerialPortWriteDone();
    void SerialPortLineErrorEvent();
    void SerialPortProcessError(std::uint32_t place, std::uint32_t code, const std::string& msg, std::uint8_t noise);
    void SerialPortLost(int error);
    void SerialTransferError(kv::SerialFileSender::Failure why);

    // A file can be loaded over the line now.
    bool canLoad() const { return SerialPort.GetActive() && !Receiver.Receiving(); }
    // Shows "Стоп" while a serial transfer can be stopped with it.
    void updateSerialStop();
    // "Стоп" ends a reception, and a send that waits for the machine or is a
    // drip feed: what the line has not taken is dropped.
    void stopClicked();
    // The window closes: the send and the reception end, the port closes.
    void close();
    // The program is ending: a send drops what the driver still holds.
    void terminate();

private:
    // The form's values of the serial port and its handlers.
    void setUpSerialPort();
    // Sets the line; one the port cannot take is said, naming `where` it
    // came from, and the port keeps what it has.
    void setLine(std::uint32_t rate, int dataBits, int stopBits, int parity, int flowIndex, const QString& where);
    void tick();
    // Writes the running send's journal entry, once.
    void journalSendEnded(const char* result, const QString& message);
    // A record of a transfer starting now, naming the port and its line.
    kv::JournalRecord journalRecord(const char* direction) const;
    // The port the operator has chosen: a listed port's name, or a typed path.
    QString selectedPortName() const;
    // Fills the port list and selects the stored port: the device kept in
    // the settings, else the place in the list. False when the stored
    // device is not on this machine (it is listed as absent).
    bool fillPortList(const std::string& storedDevice, int storedIndex);
    // The port box shows the end of a long path, the whole in its tool tip.
    void showPortEnd();
    // Lists a port under its caption; its index.
    int addPort(const std::string& name, bool present);

    WindowShell& shell_;
    // Drives the send's progress and its end while it runs.
    QTimer* senderTick_ = nullptr;
    QString portLostText_;
    // What the status line said of a lost port, until the port is open again
    // or another machine is chosen.
    QString portLostShown_;
    void forgetPortLoss();
    // Where the running reception writes, as the operator chose it.
    QString receiveTarget_;
    // The running send's and reception's journal records.
    std::optional<kv::JournalRecord> sendRecord_;
    // The composed program of a restart, kept until the next one.
    std::unique_ptr<QTemporaryFile> restartFile_;
    std::optional<kv::JournalRecord> receiveRecord_;
};
