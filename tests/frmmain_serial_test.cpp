// The window's RS232 side on a pty pair whose far end plays the controller.
#include "app/frmmain.h"
#include "guifixture.h"
#include "app/dialogs/frmoption.h"
#include "serial/serialline.h"
#include "ptypair.h"
#include "program/restart.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include "update/updatepackage.h"

#include <QCheckBox>
#include <QProgressBar>
#include <QSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest/QTest>

#include <thread>

namespace {

class MainWindowSerial : public MainWindowTest {
protected:
    PtyPair pty;
    TempDir local;
    std::vector<QString> progress;

    void SetUp() override
    {
        MainWindowTest::SetUp();
        frm = openWindow();
        // The pty is chosen in the port list as an operator would.
        frm->serial().cbxPortList->addItem(QString::fromStdString(pty.path()));
        frm->serial().cbxPortList->setCurrentIndex(frm->serial().cbxPortList->count() - 1);
        if (!frm->serial().SerialPort.GetActive()) frm->serial().OnConnectRS232->trigger();
        ASSERT_TRUE(frm->serial().SerialPort.GetActive());
        ASSERT_EQ(frm->serial().SerialPort.GetCommPort(), pty.path());
        frm->pgCntrl->setCurrentIndex(1);
        // Every text the progress panel shows, in order.
        const auto onProgress = frm->serial().Sender.OnProgress;
        frm->serial().Sender.OnProgress = [this, onProgress](std::int64_t total) {
            onProgress(total);
            noteProgress();
        };
        const auto onIdle = frm->serial().Sender.OnIdle;
        frm->serial().Sender.OnIdle = [this, onIdle](bool clear) {
            onIdle(clear);
            noteProgress();
        };
        const auto onDelivered = frm->serial().Sender.OnDelivered;
        frm->serial().Sender.OnDelivered = [this, onDelivered](std::int64_t total) {
            onDelivered(total);
            noteProgress();
        };
    }

    void noteProgress()
    {
        const QString text = frm->sbrMain[1]->text();
        if (progress.empty() || progress.back() != text) progress.push_back(text);
    }

    // Chooses `path` in the open dialog and clicks "<<<< Загрузить".
    void load(const std::string& path)
    {
        frm->UpdateActions();
        ASSERT_TRUE(frm->btnLoad->isEnabled());
        script.fileAnswers.push_back(QString::fromStdString(path));
        frm->btnLoad->click();
    }
    // Runs the event loop until the send is over, reading what arrives.
    std::string receiveUntilIdle(std::size_t expected, int ms = 10000)
    {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            QApplication::processEvents();
            got += pty.drain();
            if (!frm->serial().Sender.Busy() && got.size() >= expected && frm->btnLoad->isEnabled()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        QTest::qWait(50);
        got += pty.drain();
        return got;
    }
    // Printable bytes only: nothing a flow mode would take for XON or XOFF.
    std::string text(std::size_t size)
    {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 26);
        return bytes;
    }
    std::string pattern(std::size_t size)
    {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
        return bytes;
    }
};

TEST_F(MainWindowSerial, AFileGoesOutWholeWithTheProgressInOrder)
{
    const std::string file = local.file("part.nc");
    writeFile(file, pattern(2500));
    load(file);
    EXPECT_TRUE(receiveUntilIdle(2500) == pattern(2500));
    EXPECT_EQ(progress, (std::vector<QString>{"Загрузка :1024 байт", "Загрузка :2048 байт", "Передано 2500 байт"}));
    EXPECT_TRUE(script.messages.empty());
    EXPECT_EQ(settings().ReadString("Dir", "Last Open File", ""), "part.nc");
}

TEST_F(MainWindowSerial, ARestartGoesOutFromItsBlockAfterTheHeaderTheOperatorConfirmed)
{
    const std::string program = "%\nO3000\nG21 G17 G90\nT4 M06\nS1500 M03\nG00 X10. Y10. Z5.\nN100 G01 Z-2. F120\nN110 X60.\n"
                                "N120 G41 D4 Y40.\nN130 X10.\nN140 G40 G00 Z5.\nM30\n%\n";
    const std::string file = local.file("O3000.nc");
    writeFile(file, program);
    const kv::program::Restart restart = kv::program::planRestart(program, {kv::program::RestartAt::By::Sequence, "N110"});
    script.fileAnswers.push_back(QString::fromStdString(file));
    script.textAnswers.push_back(QString("N110"));
    script.dialogAnswers.push_back([](QDialog& dialog) {
        auto& header = dynamic_cast<HeaderDialog&>(dialog);
        header.show();
        // The operator adds a line of his own at the end.
        header.memHeader->moveCursor(QTextCursor::End);
        QTest::keyClicks(header.memHeader, "(CHECKED)");
        QTest::mouseClick(header.btnSend, Qt::LeftButton);
        return header.result();
    });
    frm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    frm->UpdateActions();
    ASSERT_TRUE(frm->serial().btnSendFrom->isVisible() && frm->serial().btnSendFrom->isEnabled());
    QTest::mouseClick(frm->serial().btnSendFrom, Qt::LeftButton);
    const std::string expected = restart.header + "(CHECKED)\n" + restart.rest;
    EXPECT_EQ(receiveUntilIdle(expected.size()), expected);
    // Asked for the block, and nothing else said.
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_TRUE(script.messages[0].text.startsWith("С какого кадра"));

    // Under cutter compensation: refused in words, nothing sent.
    script.fileAnswers.push_back(QString::fromStdString(file));
    script.textAnswers.push_back(QString("N130"));
    frm->UpdateActions();
    QTest::mouseClick(frm->serial().btnSendFrom, Qt::LeftButton);
    ASSERT_EQ(script.messages.size(), 3u);
    EXPECT_TRUE(script.messages[2].text.contains("начать можно со строки 9")) << script.messages[2].text.toStdString();
    EXPECT_EQ(receiveUntilIdle(0, 300), "");
}

TEST_F(MainWindowSerial, AWholeNumberOfChunksKeepsTheLastProgress)
{
    const std::string file = local.file("two.nc");
    writeFile(file, pattern(2048));
    load(file);
    EXPECT_TRUE(receiveUntilIdle(2048) == pattern(2048));
    EXPECT_EQ(frm->sbrMain[1]->text(), "Передано 2048 байт");
}

// A file of one chunk may be delivered before its bar would start: the bar
// ends with it, never left at 0 % over the machine's name.
TEST_F(MainWindowSerial, AOneChunkFileLeavesNoBarBehind)
{
    for (const std::size_t size : {86u, 10u}) {
        SCOPED_TRACE(size);
        const std::string file = local.file("small.nc");
        writeFile(file, pattern(size));
        load(file);
        EXPECT_TRUE(receiveUntilIdle(size) == pattern(size));
        EXPECT_TRUE(QTest::qWaitFor([&] { return frm->sbrMain[1]->text() == "Передано " + QString::number(size) + " байт"; }, 3000))
            << frm->sbrMain[1]->text().toStdString();
        EXPECT_TRUE(frm->barTransfer->isHidden());
    }
}

TEST_F(MainWindowSerial, EmptyAndMissingFiles)
{
    writeFile(local.file("empty.nc"), "");
    load(local.file("empty.nc"));
    load(local.file("missing.nc"));
    const std::vector<QString> expected = {"File is empty!", "Can't open File!\nNo such file or directory"};
    EXPECT_EQ(messageTexts(), expected);
    EXPECT_EQ(pty.receive(1, 200), "");
}

TEST_F(MainWindowSerial, UpdatesModeSendsThePackage)
{
    frm->modes().SetAdminMode(true);
    frm->modes().mnuModeClick(frm->modes().mnuModeUpload);
    const std::string plain = local.file("program.nc");
    writeFile(plain, pattern(1500));
    load(plain);
    const std::string package = readFile(local.file("program.upd"));
    ASSERT_EQ(package.size(), 1500u + 512u) << "the plain file became its .upd beside it";
    EXPECT_TRUE(receiveUntilIdle(package.size()) == package);

    // A package goes as it is.
    load(local.file("program.upd"));
    EXPECT_TRUE(receiveUntilIdle(package.size()) == package);
    EXPECT_TRUE(script.messages.empty());
}

// The far end stops reading: the chunk times out, the message shows, the
// file is closed and the button comes back.
TEST_F(MainWindowSerial, AFarEndThatStopsReadingEndsTheSend)
{
    frm->serial().SerialPort.SetWTOExtraDelayTime(200);
    const std::string file = local.file("big.nc");
    writeFile(file, pattern(200000));
    load(file);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !frm->serial().Sending() && frm->btnLoad->isEnabled(); }, 20000));
    ASSERT_EQ(script.messages.size(), 1u);
    // The Part's words, then the cause: 1024 × 190 µs + 200 ms without progress.
    EXPECT_EQ(script.messages[0].text,
              "Ошибка передачи данных\nПопробуйте уменьшить скорость обмена!\nКонтроллер не принимает данные уже 0,4 с.");
    EXPECT_EQ(script.messages[0].caption, "Error");
    EXPECT_EQ(frm->sbrMain[1]->text(), "");
}

// XOFF from the controller holds the line; under XON/XOFF that is pacing,
// not a failure: XON two seconds later and the file arrives whole.
TEST_F(MainWindowSerial, XonXoffHoldsTheSendWithoutFailingIt)
{
    frm->serial().SerialPort.SetFlowControl(0x0380);
    const std::string file = local.file("paced.nc");
    writeFile(file, text(60000));
    load(file);
    std::string got;
    QTest::qWait(20);
    pty.send("\x13");
    const auto xoffAt = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - xoffAt < std::chrono::seconds(2)) {
        QApplication::processEvents();
        got += pty.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::size_t whileHeld = got.size();
    EXPECT_LT(whileHeld, 60000u) << "the line was held";
    EXPECT_TRUE(frm->barTransfer->format().startsWith("Станок держит линию: ")) << frm->barTransfer->format().toStdString();
    frm->UpdateActions();
    EXPECT_TRUE(frm->serial().Sending());
    EXPECT_FALSE(frm->btnLoad->isEnabled());
    EXPECT_FALSE(frm->OnDownload->isEnabled()) << "a second load waits for this one";
    pty.send("\x11");
    got += receiveUntilIdle(60000 - got.size(), 20000);
    EXPECT_EQ(got.size(), 60000u);
    EXPECT_TRUE(got == text(60000)) << "in order, nothing lost or doubled";
    EXPECT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
    EXPECT_TRUE(frm->barTransfer->isHidden()) << "the bar goes at the end";
    EXPECT_EQ(frm->sbrMain[1]->text(), "Передано 60000 байт");
}

// Closing the port in the middle of a send ends it without an error box (the
// operator did it) and says so on the status line; closing the window in the
// middle ends it without a word and writes the settings.
TEST_F(MainWindowSerial, ClosingThePortOrTheWindowMidSend)
{
    frm->serial().SerialPort.SetWTOExtraDelayTime(5000);
    const std::string file = local.file("big.nc");
    writeFile(file, pattern(300000));
    load(file);
    QTest::qWait(50);
    ASSERT_TRUE(frm->serial().Sending());
    frm->serial().btnConnectRS232->click();
    EXPECT_FALSE(frm->serial().SerialPort.GetActive());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !frm->serial().Sending() && frm->btnLoad->isEnabled(); }, 5000));
    EXPECT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
    EXPECT_EQ(frm->sbrMain[1]->text(), "Передача остановлена: порт закрыт");

    frm->serial().btnConnectRS232->click();
    ASSERT_TRUE(frm->serial().SerialPort.GetActive());
    frm->serial().SerialPort.SetBaudRate(115200);
    frm->serial().SerialPort.SetFlowControl(0x2004);
    load(file);
    QTest::qWait(50);
    ASSERT_TRUE(frm->serial().Sending());
    frm->close();
    frm.reset();
    const auto ini = settings();
    EXPECT_EQ(ini.ReadInteger("Comm", "BaudRate", 0), 115200);
    EXPECT_EQ(ini.ReadInteger("Comm", "FlowControl", -1), 2);
    EXPECT_EQ(ini.ReadInteger("Comm", "DataBits", 0), 8);
    EXPECT_EQ(ini.ReadInteger("Comm", "StopBits", -1), 0);
    EXPECT_EQ(ini.ReadInteger("Comm", "ParityType", -1), 0);
    EXPECT_TRUE(script.messages.empty()) << "closing the window shows nothing";
}

// Opens the options dialog, runs `work` on it and leaves with its answer.
void withOptions(UiScript& script, TfrmMain& frm, std::function<void(TfrmOption&)> work)
{
    script.dialogAnswers.push_back([work](QDialog& dialog) {
        auto& options = dynamic_cast<TfrmOption&>(dialog);
        work(options);
        return options.result();
    });
    frm.N13Click();
}

// The RS232 tab shows the port's present values; "Сохранить" gives the
// choices to the port.
TEST_F(MainWindowSerial, OptionsShowThePortsValues)
{
    const struct {
        std::uint32_t rate;
        std::uint8_t data, stop, parity;
        std::int32_t flow;
        const char *baudText, *dataText;
        int stopIndex, parityIndex, flowIndex;
    } cases[] = {
        {57600, 8, 0, 0, 0x0000, "57600", "8 Bit", 0, 0, 0},
        {115200, 7, 2, 2, 0x0380, "115200", "7 Bit", 2, 2, 1},
        {9600, 5, 1, 3, 0x2004, "9600", "5 Bit", 1, 3, 2},
        {12345, 6, 2, 4, 0x0028, "12345", "6 Bit", 2, 4, 3},  // a rate outside the list is offered as it is
        {4800, 8, 0, 1, 0x0004, "4800", "8 Bit", 0, 1, 0},    // a flow word outside the table shows none
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        frm->serial().SerialPort.SetStopBits(0);
        frm->serial().SerialPort.SetBaudRate(c.rate);
        frm->serial().SerialPort.SetDataBits(c.data);
        frm->serial().SerialPort.SetStopBits(c.stop);
        frm->serial().SerialPort.SetParityType(c.parity);
        frm->serial().SerialPort.SetFlowControl(c.flow);
        withOptions(script, *frm, [&](TfrmOption& options) {
            EXPECT_EQ(options.CBPort->currentText().toStdString(), pty.path()) << "the present port, though not found";
            EXPECT_EQ(options.CBBaud->currentText(), c.baudText);
            EXPECT_EQ(options.CBData->currentText(), c.dataText);
            EXPECT_EQ(options.CBStop->currentIndex(), c.stopIndex);
            EXPECT_EQ(options.CBParity->currentIndex(), c.parityIndex);
            EXPECT_EQ(options.CBFlow->currentIndex(), c.flowIndex);
            options.btnCancel->click();
        });
    }
}

TEST_F(MainWindowSerial, OptionsApplyTheChoicesAndKeepWhatIsUnchanged)
{
    frm->serial().SerialPort.SetBaudRate(12345);
    withOptions(script, *frm, [](TfrmOption& options) { options.btnOk->click(); });
    EXPECT_EQ(frm->serial().SerialPort.GetBaudRate(), 12345u) << "a rate outside the list stays when nothing changes";
    EXPECT_EQ(frm->serial().SerialPort.GetCommPort(), pty.path()) << "so does a port the list does not hold";
    EXPECT_TRUE(frm->serial().SerialPort.GetActive());

    withOptions(script, *frm, [](TfrmOption& options) {
        options.CBBaud->setCurrentText("115200");
        options.CBData->setCurrentText("7 Bit");
        options.CBStop->setCurrentIndex(2);
        options.CBParity->setCurrentIndex(3);
        options.CBFlow->setCurrentIndex(2);
        options.btnOk->click();
    });
    EXPECT_EQ(frm->serial().SerialPort.GetBaudRate(), 115200u);
    EXPECT_EQ(frm->serial().SerialPort.GetDataBits(), 7);
    EXPECT_EQ(frm->serial().SerialPort.GetStopBits(), 2);
    EXPECT_EQ(frm->serial().SerialPort.GetParityType(), 3);
    EXPECT_EQ(frm->serial().SerialPort.GetFlowControl(), 0x2004);
    kv::serialline::LineState line;
    ASSERT_EQ(kv::serialline::readLine(pty.controller(), line), 0);
    EXPECT_EQ(line.outputRate, 115200u);
    EXPECT_TRUE(line.rtsCts);
    EXPECT_TRUE(line.stickParity && line.oddParity) << "mark parity";
    EXPECT_TRUE(script.messages.empty());
}

// "4 Bit" reaches the port as a value the line cannot take: the port
// refuses it and the dialog says why.
TEST_F(MainWindowSerial, OptionsSayWhyThePortRefusedTheSettings)
{
    frm->serial().SerialPort.SetBaudRate(19200);
    withOptions(script, *frm, [](TfrmOption& options) {
        options.CBData->setCurrentText("4 Bit");
        options.btnOk->click();
    });
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_TRUE(script.messages[0].text.contains("не принял настройки")) << script.messages[0].text.toStdString();
    EXPECT_TRUE(script.messages[0].text.contains("Error setting CommState")) << script.messages[0].text.toStdString();
    kv::serialline::LineState line;
    ASSERT_EQ(kv::serialline::readLine(pty.controller(), line), 0);
    EXPECT_EQ(line.outputRate, 19200u) << "the line stays as it was";
}

// The accelerators of the RS232 labels move the focus to their lists.
TEST_F(MainWindowSerial, OptionsAcceleratorsReachTheirLists)
{
    withOptions(script, *frm, [](TfrmOption& options) {
        options.pgcOption->setCurrentWidget(options.tabCom);
        options.show();
        options.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&options));
        const struct {
            char key;
            QComboBox* list;
        } keys[] = {{'P', options.CBPort},  {'T', options.CBParity}, {'D', options.CBData},
                    {'B', options.CBBaud}, {'F', options.CBFlow},   {'S', options.CBStop}};
        for (const auto& k : keys) {
            QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(k.key), Qt::AltModifier);
            EXPECT_TRUE(k.list->hasFocus()) << k.key;
        }
        options.btnCancel->click();
    });
}

}  // namespace

namespace {

// Start-up with a settings file written beforehand.
class SerialStartUp : public MainWindowTest {
protected:
    PtyPair pty;
    void writeSettings(const std::vector<std::pair<std::string, std::string>>& comm)
    {
        kv::TIniFile ini(iniPath);
        for (const auto& [key, value] : comm) ASSERT_TRUE(ini.WriteString("Comm", key, value));
    }
};

// The device kept in the settings wins over the place in the list; a kept
// device that is gone is shown as gone and not opened, and no other port is
// opened in its place.
TEST_F(SerialStartUp, ThePortIsRememberedByItsDevice)
{
    writeSettings({{"Current", "0"}, {"Device", pty.path()}});
    frm = openWindow();
    EXPECT_EQ(frm->serial().SerialPort.GetCommPort(), pty.path());
    EXPECT_TRUE(frm->serial().SerialPort.GetActive());
    frm.reset();
    EXPECT_EQ(settings().ReadString("Comm", "Device", ""), pty.path());

    writeSettings({{"Current", "0"}, {"Device", "/dev/serial/by-id/usb-Gone_Adapter_0001-if00-port0"}});
    frm = openWindow();
    EXPECT_FALSE(frm->serial().SerialPort.GetActive());
    EXPECT_EQ(frm->serial().SerialPort.GetCommPort(), "/dev/serial/by-id/usb-Gone_Adapter_0001-if00-port0");
    EXPECT_EQ(frm->serial().cbxPortList->currentText(), "Gone Adapter 0001 (нет в системе)");
    EXPECT_EQ(frm->serial().cbxPortList->itemData(frm->serial().cbxPortList->currentIndex(), Qt::ToolTipRole).toString(),
              "/dev/serial/by-id/usb-Gone_Adapter_0001-if00-port0");
    frm->serial().OnConnectRS232->trigger();
    ASSERT_EQ(script.messages.size(), 1u) << "a port that cannot be opened says why";
    EXPECT_TRUE(script.messages[0].text.startsWith("Не удалось открыть порт /dev/serial/by-id/usb-Gone_Adapter_0001-if00-port0:\n"))
        << script.messages[0].text.toStdString();
    EXPECT_TRUE(script.messages[0].text.contains("No such file or directory"));
}

// A stored line format the line cannot take is said once, in words, and the
// port keeps a format it can take, which is what is written back.
TEST_F(SerialStartUp, ARefusedStoredFormatIsSaidOnce)
{
    writeSettings({{"Device", pty.path()}, {"DataBits", "4 Bit"}, {"StopBits", "1"}});
    frm = openWindow();
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].text,
              "Настройки порта в файле настроек не подходят для линии: 4 бит данных, 1,5 стоповых бита, чётность: нет.\n"
              "Порт работает с настройками: 8 бит данных, 1 стоповый бит, чётность: нет.");
    EXPECT_TRUE(frm->serial().SerialPort.GetActive());
    kv::serialline::LineState line;
    ASSERT_EQ(kv::serialline::readLine(pty.controller(), line), 0);
    EXPECT_TRUE(line.raw);
    frm.reset();
    EXPECT_EQ(settings().ReadInteger("Comm", "DataBits", 0), 8);
    EXPECT_EQ(settings().ReadInteger("Comm", "StopBits", -1), 0);
}

// A path typed into the port box is the port.
TEST_F(SerialStartUp, ATypedDevicePathIsThePort)
{
    frm = openWindow();
    frm->serial().SerialPort.SetActive(false);
    frm->show();
    frm->pgCntrl->setCurrentIndex(1);
    frm->serial().cbxPortList->setFocus();
    frm->serial().cbxPortList->lineEdit()->selectAll();
    QTest::keyClicks(frm->serial().cbxPortList->lineEdit(), QString::fromStdString(pty.path()));
    QTest::keyClick(frm->serial().cbxPortList->lineEdit(), Qt::Key_Return);
    frm->serial().btnConnectRS232->click();
    EXPECT_EQ(frm->serial().SerialPort.GetCommPort(), pty.path());
    EXPECT_TRUE(frm->serial().SerialPort.GetActive());
}

}  // namespace

// Under XON/XOFF a file that holds those bytes is sent only when the
// operator agrees.
TEST_F(MainWindowSerial, FlowControlBytesInTheFileAreWarnedOf)
{
    frm->serial().SerialPort.SetFlowControl(0x0380);
    const std::string file = local.file("binary.nc");
    writeFile(file, "G01\x11X10\n");
    script.confirmAnswers.push_back(false);
    load(file);
    EXPECT_EQ(pty.receive(1, 200), "") << "refused: nothing sent";
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_TRUE(script.messages[0].text.startsWith("В файле есть байты 0x11 (XON) или 0x13 (XOFF)"));
    script.confirmAnswers.push_back(true);
    load(file);
    EXPECT_EQ(receiveUntilIdle(8), "G01\x11X10\n");
}

// The device goes away: the status line says so, the button offers to
// connect again, and the send ends with a message that names the loss.
TEST_F(MainWindowSerial, ALostPortIsShownAndEndsTheSend)
{
    const std::string file = local.file("big.nc");
    writeFile(file, text(300000));
    load(file);
    ASSERT_TRUE(frm->serial().Sending());
    pty.hangUp();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !frm->serial().SerialPort.GetActive() && !frm->serial().Sender.Busy(); }, 3000));
    frm->UpdateActions();
    EXPECT_EQ(frm->serial().btnConnectRS232->text(), "Подключить");
    EXPECT_EQ(frm->sbrMain[1]->text(), QString::fromStdString("Порт отключён: " + pty.path() + ": Input/output error"));
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].text.toStdString(), "Передача прервана: порт " + pty.path() + " отключён: Input/output error");

    // With an FTP session open the load stays enabled on this tab; with the
    // port gone it says so at once and starts nothing.
    frm->ftp().SetConnected(true);
    frm->UpdateActions();
    ASSERT_TRUE(frm->btnLoad->isEnabled());
    frm->btnLoad->click();
    frm->ftp().SetConnected(false);
    ASSERT_EQ(script.messages.size(), 2u);
    EXPECT_EQ(script.messages[1].text, "Порт закрыт: нажмите «Подключить»");
    EXPECT_TRUE(script.fileRequests.size() == 1u) << "refused before a file is asked for";
    EXPECT_FALSE(frm->serial().Sender.Busy());
    EXPECT_TRUE(frm->barTransfer->isHidden());
}

namespace {

// "Принять": what the machine sends lands in the chosen file once the line
// is quiet; a click on "Стоп" midway leaves the file that was there whole.
TEST_F(MainWindowSerial, AProgramFromTheMachineIsReceived)
{
    frm->serial().ShopReceiveOptions.idleMs = 300;
    const std::string target = local.file("from-machine.nc");
    const std::string sent = text(40000) + "\r\n%";
    frm->UpdateActions();
    ASSERT_TRUE(frm->serial().btnReceive->isEnabled());
    script.fileAnswers.push_back(QString::fromStdString(target));
    frm->serial().btnReceive->click();
    EXPECT_FALSE(frm->btnStop->isHidden()) << "a reception can be stopped";
    pty.send(std::string(50, '\0') + sent, [] { QApplication::processEvents(); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frm->serial().Receiver.Receiving() && std::chrono::steady_clock::now() < end) QTest::qWait(10);
    EXPECT_EQ(readFile(target), sent) << "the leader is dropped";
    EXPECT_EQ(frm->sbrMain[1]->text(), "Принято 40003 байта");
    EXPECT_TRUE(frm->btnStop->isHidden());
    EXPECT_TRUE(script.messages.empty());

    frm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    frm->serial().ShopReceiveOptions.idleMs = 5000;
    frm->UpdateActions();
    script.fileAnswers.push_back(QString::fromStdString(target));
    frm->serial().btnReceive->click();
    pty.send(text(3000), [] { QApplication::processEvents(); });
    QTest::qWait(300);
    ASSERT_TRUE(frm->serial().Receiver.Receiving());
    QTest::mouseClick(frm->windowHandle(), Qt::LeftButton, {}, frm->btnStop->mapTo(frm.get(), frm->btnStop->rect().center()));
    EXPECT_FALSE(frm->serial().Receiver.Receiving());
    EXPECT_EQ(readFile(target), sent) << "the stopped reception left the old file whole";
    EXPECT_EQ(frm->sbrMain[1]->text(), "Приём остановлен");
}

// A send that waits for the machine says so, sends nothing until its XON,
// and the options dialog keeps the shop-floor options in the settings file.
TEST_F(MainWindowSerial, ASendWaitsForTheMachineAndTheOptionsAreKept)
{
    frm->serial().SerialPort.SetFlowControl(kv::flowCodeForIndex(1));
    withOptions(script, *frm, [&](TfrmOption& options) {
        options.chkWaitForMachine->setChecked(true);
        options.spnLeader->setValue(10);
        options.cbxEndOfBlock->setCurrentIndex(2);  // LF
        options.spnReceiveIdle->setValue(7);
        options.btnOk->click();
    });
    EXPECT_EQ(settings().ReadString("Comm", "WaitForMachine", ""), "1");
    EXPECT_EQ(settings().ReadString("Comm", "Leader", ""), "10");
    EXPECT_EQ(settings().ReadString("Comm", "EndOfBlock", ""), "lf");
    EXPECT_EQ(settings().ReadString("Comm", "ReceiveIdle", ""), "7");
    EXPECT_EQ(frm->serial().ShopReceiveOptions.idleMs, 7000);

    writeFile(local.file("p.nc"), "G01 X1\r\nM30\r\n");
    load(local.file("p.nc"));
    EXPECT_EQ(frm->sbrMain[1]->text(), "Ожидание станка…");
    QTest::qWait(300);
    EXPECT_EQ(pty.drain(), "") << "nothing before the machine's XON";
    pty.send("\x11");
    EXPECT_EQ(receiveUntilIdle(10 + 12), std::string(10, '\0') + "G01 X1\nM30\n");
    EXPECT_TRUE(script.messages.empty());

    frm.reset();
    frm = openWindow();
    EXPECT_TRUE(frm->serial().ShopSendOptions.waitForMachine) << "read back at start";
    EXPECT_EQ(frm->serial().ShopSendOptions.endOfBlock, kv::EndOfBlock::Lf);
}

// An FTP attempt while a reception runs leaves "Стоп" to the reception, and
// a click on it then ends the reception.
TEST_F(MainWindowSerial, AReceptionKeepsItsStopAcrossAnFtpWait)
{
    frm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    script.fileAnswers.push_back(QString::fromStdString(local.file("r.nc")));
    frm->UpdateActions();
    frm->serial().btnReceive->click();
    ASSERT_TRUE(frm->serial().Receiver.Receiving());
    frm->ftp().cbxIPList->setEditText(QString());
    frm->ftp().btnConnectClick();  // fails at once: no address
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_FALSE(frm->btnStop->isHidden());
    QTest::mouseClick(frm->windowHandle(), Qt::LeftButton, {}, frm->btnStop->mapTo(frm.get(), frm->btnStop->rect().center()));
    EXPECT_FALSE(frm->serial().Receiver.Receiving());
    EXPECT_TRUE(frm->btnStop->isHidden());
}

// Against a far end that reads at its own pace, the bar's share and time
// left follow the bytes the line has carried; it goes when the send ends.
TEST_F(MainWindowSerial, TheBarFollowsTheBytesCarried)
{
    // More than the pty holds, read 32 KiB at a time.
    const std::size_t size = 1 << 20;
    writeFile(local.file("paced.nc"), text(size));
    load(local.file("paced.nc"));
    std::size_t got = 0;
    int checked = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (frm->serial().Sender.Busy() && std::chrono::steady_clock::now() < end) {
        got += pty.receive(32 * 1024, 0).size();
        QTest::qWait(20);
        const QString status = frm->sbrMain[1]->text();
        if (frm->barTransfer->isHidden() || !status.startsWith("Загрузка :")) continue;
        const qlonglong carried = status.mid(10).section(' ', 0, 0).toLongLong();
        EXPECT_EQ(frm->barTransfer->value(), static_cast<int>(carried * 100 / static_cast<qlonglong>(size)));
        if (frm->barTransfer->format().contains("осталось")) ++checked;
    }
    got += pty.drain().size();
    EXPECT_EQ(got, size);
    EXPECT_GT(checked, 3) << "the time left is shown while the far end reads";
    QTest::qWait(200);
    EXPECT_TRUE(frm->barTransfer->isHidden());
}

}  // namespace
