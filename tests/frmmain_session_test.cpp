// What an operator meets over a working day: a session the server ends
// while idle, administrator rights that must end with the mode, a machine
// renamed while chosen, and the smaller stumbles of the window's boxes.
#include "app/dialogs/frmcompare.h"
#include "app/dialogs/frmjournal.h"
#include "app/ftplistview.h"
#include "ftpserver.h"
#include "guifixture.h"
#include "core/journal.h"
#include "core/machines.h"
#include "update/md5.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTreeWidget>
#include <QTest>

namespace {

void clickWidget(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }

class WindowSession : public MainWindowTest {
protected:
    TempDir serverRoot;
    TempDir local;
    std::unique_ptr<FtpServerProcess> server;

    void start(const std::vector<std::string>& options, int keepAliveMs, const std::string& moreSettings = std::string())
    {
        makeControllerTree(serverRoot.path());
        server = std::make_unique<FtpServerProcess>(serverRoot.path().string(), options);
        writeFile(iniPath, "[IPList]\nCount=1\nIP0=" + server->address() + "\nCurrent=0\n" + moreSettings);
        frm = openWindow();
        frm->ftp().KeepAliveMs = keepAliveMs;
        frm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
        clickWidget(frm->ftp().btnConnect);
        frm->UpdateActions();
        ASSERT_TRUE(frm->ftp().Connected) << (script.messages.empty() ? "" : script.messages[0].text.toStdString());
    }

    QString statusText() const
    {
        for (QLabel* label : frm->statusBar()->findChildren<QLabel*>())
            if (label->text().contains("Связь")) return label->text();
        return {};
    }
};

}  // namespace

// An idle session is kept alive; one the server ends anyway shows as
// disconnected at once, with no box, and the next load logs on again by
// itself and goes through.
TEST_F(WindowSession, AnIdleSessionIsKeptAliveAndALostOneIsResumedByTheNextLoad)
{
    start({"--idle-timeout", "2"}, 500);
    QTest::qWait(3500);
    EXPECT_TRUE(frm->ftp().Connected) << "kept alive past the server's idle limit";
    EXPECT_EQ(frm->ftp().CFTP.ConnectionState(), 1);

    // Without the keep-alive the server ends it.
    frm->ftp().KeepAliveMs = 600000;
    clickWidget(frm->ftp().btnConnect);
    clickWidget(frm->ftp().btnConnect);
    ASSERT_TRUE(frm->ftp().Connected);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !frm->ftp().Connected; }, 8000)) << "shown disconnected at once";
    EXPECT_EQ(frm->ftp().btnConnect->text(), "Подключить");
    EXPECT_TRUE(statusText().contains("потеряна")) << statusText().toStdString();
    EXPECT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();

    writeFile(local.file("O1.nc"), "%\nO1\nM30\n%\n");
    script.fileAnswers.push_back(QString::fromStdString(local.file("O1.nc")));
    frm->UpdateActions();
    ASSERT_TRUE(frm->btnLoad->isEnabled()) << "a lost session is resumed by the next load";
    clickWidget(frm->btnLoad);
    EXPECT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
    EXPECT_TRUE(frm->ftp().Connected);
    EXPECT_EQ(readFile((serverRoot.path() / "mroot/work/programm/O1.nc").string()), "%\nO1\nM30\n%\n");
}

// Leaving administrator mode ends what it granted: the updates mode and the
// administrator's FTP log-on. A load afterwards goes to the operator's
// folder as the operator, and the hint to log on again is gone.
TEST_F(WindowSession, LeavingAdministratorModeLogsOnAgainAsTheOperator)
{
    start({}, 60000, "[Admin]\nRemotePassword=rootpw\nPassword=" + kv::Md5HexDigestOfText("1") + "\n");
    answerPassword("1");
    chooseFromMenu(frm->mnuSettings, frm->modes().mnuModeAdmin);
    ASSERT_TRUE(frm->modes().AdminMode);
    EXPECT_EQ(frm->sbrMain[1]->text(), TfrmMain::ReconnectAsAdministrator);
    clickWidget(frm->ftp().btnConnect);  // Отключить
    clickWidget(frm->ftp().btnConnect);  // Подключить, as the administrator
    EXPECT_EQ(frm->ftp().CFTP.Username, "root");
    EXPECT_TRUE(frm->sbrMain[1]->text().isEmpty()) << "the hint goes with the new log-on";
    chooseFromMenu(frm->mnuSettings, frm->modes().mnuModeUpload);
    ASSERT_EQ(frm->ftp().CurrentDir(), "/home");

    chooseFromMenu(frm->mnuSettings, frm->modes().mnuModeAdmin);
    EXPECT_FALSE(frm->modes().AdminMode);
    EXPECT_FALSE(frm->modes().updatesMode()) << "back to УП";
    EXPECT_TRUE(frm->ftp().Connected);
    EXPECT_EQ(frm->ftp().CFTP.Username, "tech");
    EXPECT_EQ(frm->ftp().CurrentDir(), "/mroot/work/programm");
    EXPECT_TRUE(frm->sbrMain[1]->text().contains("как tech")) << frm->sbrMain[1]->text().toStdString();

    writeFile(local.file("O2.nc"), "%\nO2\nM30\n%\n");
    script.fileAnswers.push_back(QString::fromStdString(local.file("O2.nc")));
    frm->UpdateActions();
    clickWidget(frm->btnLoad);
    EXPECT_EQ(readFile((serverRoot.path() / "mroot/work/programm/O2.nc").string()), "%\nO2\nM30\n%\n");
    const auto entries = kv::Journal(dir.file("kvloader/journal.sqlite3")).entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().mode, "УП");
    EXPECT_EQ(entries.front().access, "user");
    EXPECT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
}

// The path box offers the folders seen before, and Enter goes to what was
// typed, not to the suggestion that begins with it.
TEST_F(WindowSession, EnterInThePathBoxGoesToWhatWasTyped)
{
    start({}, 60000);
    ASSERT_EQ(frm->ftp().CurrentDir(), "/mroot/work/programm");
    QLineEdit* path = frm->ftp().cbxCurrentDir->lineEdit();
    QTest::mouseClick(path, Qt::LeftButton, {}, path->rect().center());
    QTest::keyClick(path, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(path, "/mroot/work");
    QTest::keyClick(path, Qt::Key_Return);
    EXPECT_EQ(frm->ftp().CurrentDir(), "/mroot/work");
    EXPECT_EQ(frm->ftp().CFTP.GetCurrentRemoteDir(), "/mroot/work");
    EXPECT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
}

// Enter in the journal's "Найти:" filters; no button that writes a file
// answers it. The window fits a 1024×600 screen with the shop's view offered.
TEST_F(WindowSession, TheJournalWindowFiltersOnEnterAndFitsASmallScreen)
{
    kv::Journal journal(dir.file("journal.sqlite3"));
    for (const char* where : {"10.0.0.5:21", "10.0.0.5:6100"}) {
        kv::JournalRecord record("FTP", kv::journal::ToMachine, kv::machineInJournal("Станок 1", where));
        record.entry.remoteName = std::string("O") + (where[9] == '2' ? "1" : "2") + ".nc";
        record.entry.timeUtc = "2026-11-30T10:00:00Z";
        kv::JournalEntry& entry = record.finish(kv::journal::Done, "");
        ASSERT_TRUE(journal.record(entry));
    }
    TfrmJournal window(journal);
    EXPECT_EQ(window.cbxMachine->findText("Станок 1"), 1) << "one machine offered once, by its name";
    EXPECT_EQ(window.cbxMachine->count(), 2);
    EXPECT_TRUE(window.lblReach->text().contains("с 30.11.2026")) << window.lblReach->text().toStdString();
    kv::ShopConnection shop;
    shop.host = "shop.example";
    shop.database = "kvshop";
    window.offerShop(shop);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_LE(window.minimumSizeHint().width(), 1024);
    EXPECT_LE(window.minimumSizeHint().height(), 600);
    QTest::mouseClick(window.edtText, Qt::LeftButton, {}, window.edtText->rect().center());
    QTest::keyClicks(window.edtText, "O2");
    QTest::keyClick(window.edtText, Qt::Key_Return);
    EXPECT_EQ(window.model().rowCount(), 1) << "filtered at once";
    EXPECT_TRUE(window.isVisible()) << "Enter closed nothing and opened no export";
}

// The options (every tab) and the comparison list fit a 1024×600 screen.
TEST_F(WindowSession, TheDialogsFitASmallScreen)
{
    start({}, 60000);
    script.dialogAnswers.push_back([](QDialog& dialog) {
        dialog.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        EXPECT_LE(dialog.minimumSizeHint().width(), 1024) << dialog.windowTitle().toStdString();
        EXPECT_LE(dialog.minimumSizeHint().height(), 600) << dialog.windowTitle().toStdString();
        EXPECT_LE(dialog.width(), 1024);
        EXPECT_LE(dialog.height(), 600);
        return int(QDialog::Rejected);
    });
    frm->N13Click();
    kv::CompareResult compared;
    for (int i = 0; i < 40; ++i) {
        kv::ComparedName name;
        name.path = "folder/O" + std::to_string(1000 + i) + ".nc";
        name.state = kv::Comparison::Differs;
        name.localBytes = 100;
        name.remoteSize = "101";
        if (i % 2) {
            name.state = kv::Comparison::Same;
            name.localBytes = 101;
        }
        compared.names.push_back(name);
    }
    TfrmCompare list(compared, QString::fromStdString(local.path().string()), "/mroot/work/programm", nullptr, frm.get());
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    EXPECT_LE(list.minimumSizeHint().width(), 1024);
    EXPECT_LE(list.minimumSizeHint().height(), 600);
    // Every row has its box, so the names stand in one column; a name with
    // nothing to do cannot be ticked.
    clickWidget(list.chkShow[3]);  // the same names shown too
    const QTreeWidgetItem* differs = list.lswCompare->topLevelItem(0);
    const QTreeWidgetItem* same = list.lswCompare->topLevelItem(1);
    ASSERT_FALSE(same->isHidden());
    EXPECT_EQ(list.lswCompare->visualItemRect(differs).left(), list.lswCompare->visualItemRect(same).left());
    EXPECT_FALSE(list.lswCompare->visualItemRect(same).isEmpty());
    EXPECT_TRUE(same->data(TfrmCompare::Name, Qt::CheckStateRole).isValid());
    EXPECT_FALSE(same->flags() & Qt::ItemIsUserCheckable);
    EXPECT_TRUE(differs->flags() & Qt::ItemIsUserCheckable);
}
