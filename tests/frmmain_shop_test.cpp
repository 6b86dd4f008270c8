// The window and the shop's server, against a real PostgreSQL: the server
// set on the "Цех" tab after "Проверить", the window's journal entries
// pushed without a wait, and the journal window's "Весь цех" view.
#include "app/dialogs/frmjournal.h"
#include "app/dialogs/frmoption.h"
#include "app/dialogs/shoptab.h"
#include "app/machines/machinepicker.h"
#include "guifixture.h"
#include "postgresserver.h"
#include "shop/shopserver.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenuBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QtTest/QTest>

namespace {

class WindowWithShop : public MainWindowTest {
protected:
    PostgresServer postgres;

    void SetUp() override
    {
        // The base SetUp runs first, because it prepares iniPath and what openWindow needs.
        MainWindowTest::SetUp();
        postgres.createDatabase("shop");
        writeFile(iniPath, "[IPList]\nCount=1\nIP0=127.0.0.1:1\nCurrent=0\n");
        frm = openWindow();
        frm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    }

    // Selecting all and pressing Delete empties the field, so the key clicks replace its text
    // instead of adding to it, as when a user retypes.
    static void type(QLineEdit* field, const QString& text)
    {
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, text);
    }

    // Gives the query's result as text, so a count is compared as "1".
    std::string onServer(const std::string& sql) const { return postgres.query("shop", sql); }
};

TEST_F(WindowWithShop, TheServerIsCheckedSetAndEveryEntryReachesIt)
{
    // The shop's machine list is on the server already.
    {
        std::string error;
        // The office's connection stands apart from the window and puts the shop's machine list on
        // the server before the window is configured.
        kv::ShopServer office(*kv::ShopConnection::parse(postgres.uri("shop"), error));
        ASSERT_TRUE(office.open()) << office.error();
        kv::Machine lathe = kv::newMachine("Токарный цеха");
        lathe.ftpAddress = "127.0.0.1:1";
        ASSERT_TRUE(office.sendMachines({"office", "1"}, {lathe}));
    }
    // Queued before the menu is chosen: the options dialog opened by chooseFromMenu is handed to
    // this answer instead of waiting for a user.
    script.dialogAnswers.push_back([&](QDialog& dialog) {
        auto& options = dynamic_cast<TfrmOption&>(dialog);
        options.show();
        QTabBar* tabs = options.pgcOption->tabBar();
        // The "Цех" tab is reached by clicking its tab, not by setting the index, so the tab bar's
        // own handling runs.
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(options.pgcOption->indexOf(options.tabShop)).center());
        ShopTab& shop = *options.tabShop;
        type(shop.edtHost, "127.0.0.1");
        type(shop.edtPort, QString::number(postgres.port()));
        type(shop.edtDatabase, "shop");
        type(shop.edtUser, "kvadmin");
        // A wrong password first: the check must report a refusal without showing the password
        // typed.
        type(shop.edtPassword, "guessed");
        QTest::mouseClick(shop.btnCheck, Qt::LeftButton);
        EXPECT_TRUE(shop.lblCheck->text().contains("отказал")) << shop.lblCheck->text().toStdString();
        EXPECT_FALSE(shop.lblCheck->text().contains("guessed"));
        type(shop.edtPassword, PostgresServer::Password);
        QTest::mouseClick(shop.btnCheck, Qt::LeftButton);
        EXPECT_TRUE(shop.lblCheck->text().contains("отвечает")) << shop.lblCheck->text().toStdString();
        QTest::mouseClick(options.btnOk, Qt::LeftButton);
        // The dialog's own result is returned, so after OK the window keeps the settings checked
        // just below.
        return options.result();
    });
    chooseFromMenu(frm->mnuSettings, frm->mnuOptions);
    EXPECT_EQ(settings().ReadString("Shop", "Database", ""), "shop");
    // Read on the pusher's thread, the shop's machines come to the picker.
    QComboBox* picker = frm->machines().cbxMachine;
    // Machines arrive from another thread, so the test polls for up to 15 seconds for the window's
    // machine plus the shop's one.
    EXPECT_TRUE(QTest::qWaitFor([picker] { return picker->count() == 2; }, 15000));
    EXPECT_EQ(picker->itemText(1), "Токарный цеха");

    // An entry of the window goes to the server on the pusher's thread.
    kv::JournalRecord record("FTP", kv::journal::ToMachine, "10.0.0.5:21");
    record.entry.remoteName = "/mroot/work/programm/O1000.nc";
    // journalWrite returns before the push, so the server's row count is polled rather than read
    // once.
    frm->journalWrite(record, kv::journal::Done, QString());
    EXPECT_TRUE(QTest::qWaitFor([&] { return onServer("SELECT count(*) FROM kvloader_journal") == "1"; }, 15000));
    const std::string pcName = settings().ReadString("Shop", "PcName", "");
    EXPECT_FALSE(pcName.empty());
    EXPECT_EQ(onServer("SELECT pc_name FROM kvloader_journal"), pcName);

    // Another PC's entry, and the shop's view shows both with their PCs.
    kv::ShopServer other(kv::ShopConnection::read(settings()));
    ASSERT_TRUE(other.open()) << other.error();
    kv::JournalEntry theirs;
    theirs.id = 1;
    // A time later than the window's entry, so with newest first this row comes at index 0.
    theirs.timeUtc = "2030-01-01T00:00:00Z";
    theirs.remoteName = "O7.nc";
    theirs.result = "done";
    kv::PushCounts counts;
    ASSERT_TRUE(other.push({"участок 2", "beef"}, "their-journal", {theirs}, counts));
    // Second queued answer, used by the journal window opened from the File menu at the end.
    script.dialogAnswers.push_back([&](QDialog& dialog) {
        auto& journal = dynamic_cast<TfrmJournal&>(dialog);
        journal.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&journal));
        EXPECT_TRUE(journal.cbxScope->isVisible());
        EXPECT_EQ(journal.model().rowCount(), 1) << "this PC's journal first";
        QComboBox* scope = journal.cbxScope;
        QTest::mouseClick(scope, Qt::LeftButton, {}, scope->rect().center());
        QAbstractItemView* list = scope->view();
        EXPECT_TRUE(QTest::qWaitFor([list] { return list->isVisible(); }, 2000));
        // Waiting past the double-click interval keeps the click on the list from joining the
        // click that opened it.
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        // Row 1 of the scope list is the shop's view; row 0 is this PC's journal, shown first.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 0)).center());
        EXPECT_TRUE(journal.showingShop());
        // Read on the reader's thread: the window says so and shows the rows
        // when they come.
        EXPECT_TRUE(journal.lblReach->text().contains("чтение")) << journal.lblReach->text().toStdString();
        EXPECT_TRUE(QTest::qWaitFor([&] { return journal.model().rowCount() == 2; }, 15000));
        EXPECT_FALSE(journal.tblEntries->isColumnHidden(JournalTableModel::Pc));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !journal.model().pcAt(0).isEmpty(); }, 15000));
        EXPECT_EQ(journal.model().pcAt(0), "участок 2") << "newest first";
        EXPECT_EQ(journal.model().pcAt(1), QString::fromStdString(pcName));
        EXPECT_TRUE(journal.lblReach->text().contains("Показано записей: 2")) << journal.lblReach->text().toStdString();
        // The shop's entries export with their PC.
        script.fileAnswers.push_back(QString::fromStdString(dir.file("shop.csv")));
        QTest::mouseClick(journal.btnExport, Qt::LeftButton);
        const std::string csv = readFile(dir.file("shop.csv"));
        // rfind at position 0 tests a prefix: the file must begin with the UTF-8 byte order mark,
        // then a header whose first column is the PC.
        EXPECT_EQ(csv.rfind("\xEF\xBB\xBFПК,Время,", 0), 0u) << csv;
        // Rows end with CRLF, and times carry their UTC offset.
        EXPECT_NE(csv.find("\r\nучасток 2,2030-01-01 00:00:00 (UTC+00:00),"), std::string::npos) << csv;
        EXPECT_NE(csv.find("\r\n" + pcName + ","), std::string::npos) << csv;
        return int(QDialog::Accepted);
    });
    chooseFromMenu(frm->mnuFile, frm->OnJournal);
    // Both queued answers must have been used, so each dialog really opened.
    EXPECT_TRUE(script.dialogAnswers.empty());
}

}  // namespace
