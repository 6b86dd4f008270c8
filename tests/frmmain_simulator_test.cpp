// The window against the simulated controller, clicked as an operator clicks.
#include "app/frmmain.h"
#include "app/ftplistview.h"
#include "controllersimulator.h"
#include "core/journal.h"
#include "core/sha256.h"
#include "core/text.h"
#include "guifixture.h"

#include <QApplication>
#include <QPushButton>
#include <QMenuBar>
#include <QTabWidget>
#include <QtTest/QTest>

#include <chrono>

namespace {

// Gives the hex SHA-256 of the bytes, to compare with the digest the journal keeps.
std::string sha256Of(const std::string& bytes)
{
    kv::Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.hex();
}

// The window runs against a simulated controller. local holds the operator's files that get
// loaded.
class WindowOnSimulator : public MainWindowTest {
protected:
    ControllerSimulator controller;
    TempDir local;

    void open(const std::string& extraSettings)
    {
        // Points the FTP address, the command port and the serial device at the simulator, with
        // FlowControl=1. extraSettings is appended, so it can add whole sections. The file must be
        // written before openWindow, which reads it.
        writeFile(iniPath, "[IPList]\nCount=1\nIP0=" + controller.ftpAddress() + "\nCurrent=0\n[RCommand]\nPort=" +
                               std::to_string(controller.commandPort()) + "\n[Comm]\nDevice=" + controller.serialPath() +
                               "\nFlowControl=1\n" + extraSettings);
        frm = openWindow();
        frm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    }

    void clickAt(QWidget* widget)
    {
        // The click goes to the window's handle, at the widget's centre in window coordinates, so
        // it is routed the way a real click is.
        QTest::mouseClick(frm->windowHandle(), Qt::LeftButton, {}, widget->mapTo(frm.get(), widget->rect().center()));
    }

    // Opens "Комманды" from the menu bar and clicks `command` in it.
    void chooseCommand(QAction* command)
    {
        QMenuBar* bar = frm->menuBar();
        // Clicks the menu's title in the bar, then waits for the popup to be exposed, because the
        // second click lands at a place inside that shown popup.
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(frm->commands().mnuCmd->menuAction()).center());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm->commands().mnuCmd));
        QTest::mouseClick(frm->commands().mnuCmd, Qt::LeftButton, {}, frm->commands().mnuCmd->actionGeometry(command).center());
    }

    // The window keeps running while the controller is awaited.
    std::string awaitEvent(const std::string& text, int ms = 15000)
    {
        // The wait callback processes events, so the window keeps working while the controller is
        // awaited. The tests treat an empty result as "no such event".
        return controller.waitForEvent(text, ms, [] { QApplication::processEvents(); });
    }

    std::vector<std::string> shownNames() const
    {
        std::vector<std::string> names;
        for (int row = 0; row < frm->lswFtp->count(); ++row) names.push_back(frm->lswFtp->caption(row).toStdString());
        return names;
    }
};

TEST_F(WindowOnSimulator, AReadOnlyHomeRefusesALoadAndTheOldFileStaysWhole)
{
    const std::string installed = controller.file("/home/update.upd").string();
    writeFile(installed, "old package");
    writeFile(local.file("update.upd"), "new package");
    // Mode=1 starts in administrator mode, with /home as the current folder.
    open("[Admin]\nMode=1\n[Dir]\nCurrent=/home\n");
    clickAt(frm->ftp().btnConnect);
    frm->UpdateActions();
    ASSERT_TRUE(frm->ftp().Connected) << (script.messages.empty() ? "" : script.messages[0].text.toStdString());
    ASSERT_EQ(frm->ftp().CurrentDir(), "/home");

    chooseCommand(frm->commands().OnUmountHome);
    EXPECT_FALSE(awaitEvent("/home read-only").empty());
    // The file dialog's answer is queued before the click on Load opens that dialog.
    script.fileAnswers.push_back(QString::fromStdString(local.file("update.upd")));
    clickAt(frm->btnLoad);
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_TRUE(script.messages[0].text.contains("550 Read-only file system")) << script.messages[0].text.toStdString();
    // The refused load left the installed file untouched.
    EXPECT_EQ(readFile(installed), "old package");

    chooseCommand(frm->commands().OnMountHome);
    EXPECT_FALSE(awaitEvent("/home read-write").empty());
    script.fileAnswers.push_back(QString::fromStdString(local.file("update.upd")));
    clickAt(frm->btnLoad);
    // The count stays at the one message from the refused load, so the second load added none.
    EXPECT_EQ(script.messages.size(), 1u) << script.messages.back().text.toStdString();
    EXPECT_EQ(readFile(installed), "new package");

    // The journal holds both loads and both commands, newest first.
    kv::Journal journal(dir.file("kvloader/journal.sqlite3"));
    const auto entries = journal.entries();
    // Two loads and two commands. Index 0 is the newest entry, the successful load.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].result, "done");
    EXPECT_EQ(entries[0].remoteName, "/home/update.upd");
    EXPECT_EQ(entries[0].localPath, local.file("update.upd"));
    // "new package" has 11 characters, so both the bytes sent and the bytes expected are 11.
    EXPECT_EQ(entries[0].bytes, 11);
    EXPECT_EQ(entries[0].expectedBytes, 11);
    EXPECT_EQ(entries[0].sha256, sha256Of("new package"));
    EXPECT_EQ(entries[0].access, "administrator");
    EXPECT_EQ(entries[1].remoteName, "mount /home -o remount,rw,sync");
    EXPECT_EQ(entries[1].channel, "command");
    EXPECT_EQ(entries[2].result, "failed");
    EXPECT_EQ(entries[2].message, script.messages[0].text.toStdString()) << "the message the operator saw";
    // The failed load records no digest.
    EXPECT_EQ(entries[2].sha256, "");
    EXPECT_EQ(entries[3].remoteName, "mount /home -o remount,ro");
    // A command entry names the machine as the loopback host plus the command port.
    EXPECT_EQ(entries[3].machine, "127.0.0.1:" + std::to_string(controller.commandPort()));
}

TEST_F(WindowOnSimulator, AProgramSentOverRs232IsListedOverFtp)
{
    // Repeats a G01 line until the text passes 3000 bytes, between a "%" line and an O5000 header
    // at the start and M30 plus "%" at the end. The controller stores it as O5000.nc.
    std::string program = "%\nO5000 (RS232)\n";
    while (program.size() < 3000) program += "G01 X1.0 Y2.0 F100\n";
    program += "M30\n%\n";
    writeFile(local.file("part.nc"), program);
    open("[Loading]\nType=1\n");
    ASSERT_TRUE(frm->serial().SerialPort.GetActive()) << "the kept device is opened at start";
    // Loading/Type=1 opens the window on the RS232 tab.
    ASSERT_EQ(frm->pgCntrl->currentIndex(), 1);
    script.fileAnswers.push_back(QString::fromStdString(local.file("part.nc")));
    clickAt(frm->btnLoad);
    const std::string stored = awaitEvent("serial received");
    // The simulator's report must name O5000.nc with the exact byte count and must not mention
    // loss.
    EXPECT_NE(stored.find("O5000.nc (" + std::to_string(program.size()) + " bytes)"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("lost"), std::string::npos) << stored;
    EXPECT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();

    frm->pgCntrl->setCurrentIndex(0);
    clickAt(frm->ftp().btnConnect);
    const auto names = shownNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "O5000.nc"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Фланец.nc"), names.end());
    // The FTP copy of the program matches the bytes sent over the serial line.
    EXPECT_EQ(readFile(controller.file("/mroot/work/programm/O5000.nc").string()), program);

    kv::Journal journal(dir.file("kvloader/journal.sqlite3"));
    const auto entries = journal.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].channel, "RS232");
    EXPECT_EQ(entries[0].result, "done");
    EXPECT_EQ(entries[0].message, "Передано " + kv::bytesCountText(static_cast<std::int64_t>(program.size())));
    EXPECT_EQ(entries[0].sha256, sha256Of(program));
    // The machine text is the device path followed by its line settings.
    EXPECT_EQ(entries[0].machine, controller.serialPath() + " 57600 8N1 XON/XOFF");
}

}  // namespace
