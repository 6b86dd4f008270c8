// The window's side of the DNC server: the "Линии DNC" view against a real
// kvdnc on a pty (a send and a stop with the mouse), and the "DNC" group of
// the "Станки" tab.
#include "app/dialogs/frmdnclines.h"
#include "app/dialogs/frmoption.h"
#include "app/dialogs/machinestab.h"
#include "core/machines.h"
#include "dncprocess.h"
#include "guifixture.h"
#include "postgresserver.h"
#include "ptypair.h"
#include "app/modes/modesaccess.h"
#include "shop/shopconnection.h"
#include "update/md5.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest/QTest>

namespace {

// Appends numbered lines until the text reaches `size`, then the footer. The result is at least
// size + 6 bytes and at most one line longer; partProgram(12, 2000) gives a little over 2006.
std::string partProgram(unsigned number, std::size_t size)
{
    std::string text = "%\nO" + std::to_string(number) + "\n";
    for (std::size_t i = 0; text.size() < size; ++i) text += "N" + std::to_string(i) + " G01 Z-" + std::to_string(i % 13) + "\n";
    return text + "M30\n%\n";
}

class DncWindow : public MainWindowTest {
protected:
    PtyPair pty;
    // Inside the test's dir. The first test starts its kvdnc on this path; the other tests leave
    // it with no server.
    std::string socket = dir.file("control.sock");

    void SetUp() override
    {
        // KVDNC_SOCKET is set to the test's socket path, the same path the first test gives its
        // kvdnc.
        MainWindowTest::SetUp();
        ::setenv("KVDNC_SOCKET", socket.c_str(), 1);
    }
    void TearDown() override
    {
        // Unset after the base teardown, so it does not leak into the next test.
        MainWindowTest::TearDown();
        ::unsetenv("KVDNC_SOCKET");
    }
    // The machine goes into the window's own settings file, which the test's kvdnc then reads as
    // its settings.
    void serveOneMachine()
    {
        kv::Machine m = kv::newMachine("Токарный 3");
        m.line.device = pty.path();
        m.line.rate = 115200;
        m.dnc.served = true;
        m.dnc.receiveDir = dir.file("received");
        kv::TIniFile ini(iniPath);
        ASSERT_TRUE(kv::writeMachines(ini, {m}));
    }
    // Row 0 only; an empty string while the table has no item there, so the waits keep polling.
    static QString cell(TfrmDncLines& window, int column)
    {
        const QTableWidgetItem* item = window.tblLines->item(0, column);
        return item ? item->text() : QString();
    }
};

TEST_F(DncWindow, TheLinesViewShowsTheServersLinesAndSendsAndStopsWithTheMouse)
{
    serveOneMachine();
    // Started before the window opens, on the window's settings and the socket from KVDNC_SOCKET.
    DncProcess dnc(iniPath, socket);
    frm = openWindow();
    frm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    const std::string small = partProgram(12, 2000), large = partProgram(13, 300000);
    writeFile(dir.file("O0012.nc"), small);
    writeFile(dir.file("O0013.nc"), large);
    bool used = false;
    // The script calls this with the dialog in place of running it and takes the returned int as
    // the dialog's result.
    script.dialogAnswers.push_back([&](QDialog& dialog) {
        auto& window = dynamic_cast<TfrmDncLines&>(dialog);
        window.show();
        used = true;
        EXPECT_TRUE(QTest::qWaitFor([&] { return cell(window, TfrmDncLines::State).contains("слушает"); }, 8000))
            << window.lblServer->text().toStdString();
        EXPECT_EQ(cell(window, TfrmDncLines::Machine), "Токарный 3");
        EXPECT_EQ(cell(window, TfrmDncLines::Port).toStdString(), pty.path());
        // Send stays disabled until a row is clicked, and is enabled right after the click.
        EXPECT_FALSE(window.btnSend->isEnabled()) << "nothing to send to before a line is chosen";
        const QRect row = window.tblLines->visualItemRect(window.tblLines->item(0, TfrmDncLines::State));
        QTest::mouseClick(window.tblLines->viewport(), Qt::LeftButton, {}, row.center());
        EXPECT_TRUE(window.btnSend->isEnabled());

        // Queued before the click, so the file dialog that Send opens gets this path as its
        // answer.
        script.fileAnswers.push_back(QString::fromStdString(dir.file("O0012.nc")));
        QTest::mouseClick(window.btnSend, Qt::LeftButton);
        std::string got;
        // Each poll reads what has arrived and compares the whole so far with the program.
        EXPECT_TRUE(QTest::qWaitFor([&] { return (got += pty.receive(1, 0)) == small; }, 8000)) << got.size();

        // A large one the machine does not take: held, then stopped.
        script.fileAnswers.push_back(QString::fromStdString(dir.file("O0013.nc")));
        QTest::mouseClick(window.btnSend, Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return cell(window, TfrmDncLines::Program) == "O0013.nc"; }, 8000));
        QTest::mouseClick(window.btnStop, Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return cell(window, TfrmDncLines::LastResult).contains("остановлено"); }, 8000))
            << cell(window, TfrmDncLines::LastResult).toStdString();
        // After the stop the line goes back to listening.
        EXPECT_TRUE(cell(window, TfrmDncLines::State).contains("слушает"));
        return int(QDialog::Accepted);
    });
    // Opens the lines view from the File menu; `used` proves the dialog answer above ran.
    chooseFromMenu(frm->mnuFile, frm->OnDncLines);
    EXPECT_TRUE(used);
    EXPECT_TRUE(script.messages.empty()) << script.messages.front().text.toStdString();
}

TEST_F(DncWindow, WithAShopServerTheViewShowsEveryPcsLinesAndSendsThroughItsQueue)
{
    PostgresServer postgres;
    postgres.createDatabase("dncwindow");
    std::string error;
    const auto shop = kv::ShopConnection::parse(postgres.uri("dncwindow"), error);
    ASSERT_TRUE(shop) << error;
    // A DNC PC of its own, with the shop's server.
    const std::string dncSettings = dir.file("dnc-pc.ini");
    {
        kv::TIniFile ini(dncSettings);
        ASSERT_TRUE(ini.WriteValues(shop->values()));
        // "участок-2" is 9 characters, so the Pc cell's first 10 characters are the name and a
        // space.
        ASSERT_TRUE(ini.WriteValues({{"Shop", "PcName", "участок-2"}}));
        kv::Machine m = kv::newMachine("Токарный 7");
        m.line.device = pty.path();
        m.line.rate = 115200;
        m.dnc.served = true;
        m.dnc.receiveDir = dir.file("received");
        m.dnc.requestDelaySeconds = 0;
        ASSERT_TRUE(kv::writeMachines(ini, {m}));
    }
    // A socket path other than the window's, so the line can reach the view only through the
    // shop's server.
    DncProcess dnc(dncSettings, dir.file("other.sock"));
    // This PC: the shop's server only, no line of its own.
    ASSERT_TRUE(kv::TIniFile(iniPath).WriteValues(shop->values()));
    // The admin password is kept as the MD5 hex of "1"; answerPassword supplies "1" when admin
    // mode asks for it.
    ASSERT_TRUE(kv::TIniFile(iniPath).WriteValues({{"Admin", "Password", kv::Md5HexDigestOfText("1")}}));
    frm = openWindow();
    frm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    answerPassword("1");
    frm->modes().mnuModeAdmin->trigger();
    ASSERT_TRUE(frm->modes().AdminMode);
    const std::string program = partProgram(71, 3000);
    writeFile(dir.file("O0071.nc"), program);
    std::string got;
    script.dialogAnswers.push_back([&](QDialog& dialog) {
        auto& window = dynamic_cast<TfrmDncLines&>(dialog);
        window.show();
        EXPECT_TRUE(QTest::qWaitFor([&] { return cell(window, TfrmDncLines::State).contains("слушает"); }, 10000))
            << window.lblServer->text().toStdString() << dnc.said();
        EXPECT_EQ(cell(window, TfrmDncLines::Pc).left(10), "участок-2 ");
        const QRect row = window.tblLines->visualItemRect(window.tblLines->item(0, TfrmDncLines::State));
        QTest::mouseClick(window.tblLines->viewport(), Qt::LeftButton, {}, row.center());
        script.fileAnswers.push_back(QString::fromStdString(dir.file("O0071.nc")));
        QTest::mouseClick(window.btnSend, Qt::LeftButton);
        // The pty is read while waiting so that the machine's end drains and the send can finish.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                got += pty.receive(1, 0);
                return window.lblSends->text().contains("отправлена O0071.nc");
            },
            15000))
            << window.lblSends->text().toStdString();
        return int(QDialog::Accepted);
    });
    chooseFromMenu(frm->mnuFile, frm->OnDncLines);
    // Bytes still on the pty after the dialog closes are read here, for up to 300 ms.
    got += pty.receive(1, 300);
    EXPECT_TRUE(got == program) << got.size() << " bytes of " << program.size();
    EXPECT_TRUE(script.messages.empty()) << script.messages.front().text.toStdString();
}

// No kvdnc here, so nothing listens on the socket path; the view must say so and show no rows.
TEST_F(DncWindow, TheLinesViewSaysWhenNoServerAnswers)
{
    frm = openWindow();
    frm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    script.dialogAnswers.push_back([&](QDialog& dialog) {
        auto& window = dynamic_cast<TfrmDncLines&>(dialog);
        window.show();
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.lblServer->text().contains("не отвечает"); }, 5000));
        EXPECT_EQ(window.tblLines->rowCount(), 0);
        return int(QDialog::Accepted);
    });
    chooseFromMenu(frm->mnuFile, frm->OnDncLines);
}

TEST_F(DncWindow, TheMachinesTabKeepsAMachinesDncSettings)
{
    frm = openWindow();
    frm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    addMachineOnTheTab("Токарный 3", [](MachinesTab& tab) {
        tab.cbxDevice->setFocus();
        QTest::keyClicks(tab.cbxDevice, "/dev/ttyUSB3");
        tab.grpDnc->setFocus();
        // Space on the focused group box checks it.
        QTest::keyClick(tab.grpDnc, Qt::Key_Space);
        EXPECT_TRUE(tab.grpDnc->isChecked());
        QTest::keyClicks(tab.edtDncReceiveDir, "/srv/dnc/lathe3");
        QTest::keyClicks(tab.edtDncProgramDirs, "/srv/dnc/programs");
        // Return starts a new line, so each program directory is saved as its own entry.
        QTest::keyClick(tab.edtDncProgramDirs, Qt::Key_Return);
        QTest::keyClicks(tab.edtDncProgramDirs, "/srv/dnc/old");
        // Selected first so that typing "8" replaces the spin box's value rather than adding to
        // it.
        tab.spnDncDelay->selectAll();
        QTest::keyClicks(tab.spnDncDelay, "8");
    });
    const std::vector<kv::Machine> saved = kv::readMachines(settings());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved[0].dnc.served);
    EXPECT_EQ(saved[0].dnc.receiveDir, "/srv/dnc/lathe3");
    EXPECT_EQ(saved[0].dnc.programDirs, (std::vector<std::string>{"/srv/dnc/programs", "/srv/dnc/old"}));
    EXPECT_EQ(saved[0].dnc.requestDelaySeconds, 8);
    // The test never touches these fields; they are expected to be saved as 9999 and
    // "O{number}.nc".
    EXPECT_EQ(saved[0].dnc.requestNumber, 9999);
    EXPECT_EQ(saved[0].dnc.namePattern, "O{number}.nc");
}

}  // namespace
