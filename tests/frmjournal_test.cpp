// The journal window, opened from the menu and filtered as an operator does.
#include "app/dialogs/frmjournal.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include "guifixture.h"

#include "app/dialogs/datebox.h"

#include <QCalendarWidget>
#include <QComboBox>
#include <QLineEdit>
#include <QToolButton>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTableView>
#include <QtTest/QTest>

namespace {

// Fixture that writes four journal entries before the main window opens, so every test starts with
// a known journal.
class JournalWindow : public MainWindowTest {
protected:
    // Holds the exported CSV, apart from the fixture's own dir, which contains the journal.
    TempDir local;

    void SetUp() override
    {
        MainWindowTest::SetUp();
        // This is the journal path the window reads; the damaged-journal test overwrites the same
        // file.
        kv::Journal journal(dir.file("kvloader/journal.sqlite3"));
        // The rows are in time order, oldest first: 30 Nov, then 2, 5 and 9 Dec. They differ in
        // channel, machine, result and message so that each filter has something to narrow.
        const struct {
            const char* time;
            const char* channel;
            const char* machine;
            const char* result;
            const char* remote;
            const char* message;
        } rows[] = {
            {"2026-11-30T07:00:00Z", "FTP", "10.0.0.5:21", "done", "/mroot/work/programm/O1000.nc", ""},
            {"2026-12-02T08:00:00Z", "RS232", "/dev/ttyUSB0 57600 8N1 XON/XOFF", "failed", "O2000.nc",
             "Ошибка передачи данных\nКонтроллер не принимает данные уже 30.0 с."},
            {"2026-12-05T09:00:00Z", "FTP", "10.0.0.6:21", "failed", "/home/a.upd", "550 Read-only file system"},
            {"2026-12-09T10:00:00Z", "command", "10.0.0.6:6100", "done", "sync", ""},
        };
        for (const auto& row : rows) {
            kv::JournalEntry e;
            e.timeUtc = row.time;
            // With 180 minutes, 10:00Z is shown as 13:00 with "(UTC+03:00)", as checked in the
            // first test.
            e.utcOffsetMinutes = 180;
            e.channel = row.channel;
            // Every row has the same direction, so no direction filter is exercised.
            e.direction = kv::journal::ToMachine;
            e.machine = row.machine;
            e.remoteName = row.remote;
            e.result = row.result;
            e.message = row.message;
            // A failed write aborts SetUp, so no test runs against a partial journal.
            ASSERT_TRUE(journal.record(e));
        }
        frm = openWindow();
        frm->show();
        // openJournal clicks the menu bar by geometry, which needs the window on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    }

    // Файл → "Журнал передач" with the mouse; `use` works the window.
    void openJournal(const std::function<void(TfrmJournal&)>& use)
    {
        // The queued answer receives the dialog the menu opens. It shows the dialog, lets `use`
        // work it and reports Accepted as the dialog's result.
        script.dialogAnswers.push_back([use](QDialog& dialog) {
            auto& window = dynamic_cast<TfrmJournal&>(dialog);
            window.show();
            use(window);
            return int(QDialog::Accepted);
        });
        QMenuBar* bar = frm->menuBar();
        // The click lands at the centre of the File entry; the item click below needs the popup
        // menu exposed first.
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(frm->mnuFile->menuAction()).center());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm->mnuFile));
        QTest::mouseClick(frm->mnuFile, Qt::LeftButton, {}, frm->mnuFile->actionGeometry(frm->OnJournal).center());
    }

    // Returns the remote names in model order, so expectations are listed newest first.
    static std::vector<std::string> shown(TfrmJournal& window)
    {
        std::vector<std::string> names;
        for (int row = 0; row < window.model().rowCount(); ++row) names.push_back(window.model().entryAt(row)->remoteName);
        return names;
    }
};

TEST_F(JournalWindow, FiltersNarrowTheTableAndARowShowsItsWholeMessage)
{
    // Proves the menu really opened the journal dialog and ran the callback.
    bool used = false;
    openJournal([&](TfrmJournal& window) {
        used = true;
        // Newest first: 9 Dec "sync", 5 Dec, 2 Dec, then 30 Nov.
        EXPECT_EQ(shown(window), (std::vector<std::string>{"sync", "/home/a.upd", "O2000.nc", "/mroot/work/programm/O1000.nc"}));
        // The reach label starts at the oldest entry's date, 30 Nov.
        EXPECT_TRUE(window.lblReach->text().contains("с 30.11.2026")) << window.lblReach->text().toStdString();
        // Row 0 is 2026-12-09T10:00:00Z; adding 180 minutes gives 13:00:00.
        EXPECT_EQ(window.model().data(window.model().index(0, JournalTableModel::Time), Qt::DisplayRole).toString(),
                  "2026-12-09 13:00:00 (UTC+03:00)");

        // Only the third row's message, "550 Read-only file system", contains the typed text.
        QTest::keyClicks(window.edtText, "Read-only");
        // The wait gives the text filter time to apply before the rows are read.
        QTest::qWait(400);
        EXPECT_EQ(shown(window), std::vector<std::string>{"/home/a.upd"});
        // Clearing the text lets each later filter act on the whole journal.
        window.edtText->clear();

        window.cbxChannel->setFocus();
        // One step down from the first entry picks FTP, which keeps the 5 Dec and 30 Nov rows.
        QTest::keyClick(window.cbxChannel, Qt::Key_Down);  // FTP
        QTest::qWait(400);
        EXPECT_EQ(shown(window), (std::vector<std::string>{"/home/a.upd", "/mroot/work/programm/O1000.nc"}));
        QTest::keyClick(window.cbxChannel, Qt::Key_Up);  // all again

        window.cbxResult->setFocus();
        // End picks the last entry, which keeps the failed rows from 5 Dec and 2 Dec.
        QTest::keyClick(window.cbxResult, Qt::Key_End);  // not done
        EXPECT_EQ(shown(window), (std::vector<std::string>{"/home/a.upd", "O2000.nc"}));

        // Only the RS232 row's machine text contains "ttyUSB0"; together with the result filter
        // still set, one row remains.
        QTest::keyClicks(window.cbxMachine->lineEdit(), "ttyUSB0");
        QTest::qWait(400);
        ASSERT_EQ(shown(window), std::vector<std::string>{"O2000.nc"});
        // Clicking the Message cell of that row selects it, and the detail pane then shows the
        // whole two-line message.
        const QRect row = window.tblEntries->visualRect(window.model().index(0, JournalTableModel::Message));
        QTest::mouseClick(window.tblEntries->viewport(), Qt::LeftButton, {}, row.center());
        EXPECT_TRUE(window.memDetails->toPlainText().contains("Ошибка передачи данных\nКонтроллер не принимает данные уже 30.0 с."))
            << window.memDetails->toPlainText().toStdString();

        // The machine text is cleared and Home returns the result filter to its first entry, so
        // the dates below filter alone.
        window.cbxMachine->lineEdit()->clear();
        QTest::keyClick(window.cbxResult, Qt::Key_Home);
        // A date box with no date yet opens its calendar at today.
        QTest::mouseClick(window.dteSince->calendarButton(), Qt::LeftButton);
        // Up to 2000 ms is allowed for the calendar popup to appear.
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.dteSince->calendarWidget()->isVisible(); }, 2000));
        EXPECT_EQ(window.dteSince->calendarWidget()->yearShown(), QDate::currentDate().year());
        EXPECT_EQ(window.dteSince->calendarWidget()->monthShown(), QDate::currentDate().month());
        // Escape closes the calendar without picking a date, so both boxes stay empty until typed
        // into.
        QTest::keyClick(window.dteSince->calendarWidget(), Qt::Key_Escape);
        // Dates are typed in either form.
        for (const auto& [box, typed] : {std::pair{window.dteSince, "02.12.2026"}, std::pair{window.dteUntil, "2026-12-05"}}) {
            QTest::keyClicks(box->lineEdit(), typed);
            QTest::keyClick(box->lineEdit(), Qt::Key_Tab);
        }
        EXPECT_EQ(window.dteSince->date(), QDate(2026, 12, 2));
        EXPECT_EQ(window.dteUntil->date(), QDate(2026, 12, 5));
        // From 2 Dec to 5 Dec takes only the 2 Dec and 5 Dec rows; 5 Dec 09:00Z is 12:00 local,
        // still the 5th.
        EXPECT_EQ(shown(window), (std::vector<std::string>{"/home/a.upd", "O2000.nc"}));

        // The queued path answers the save dialog that Export opens.
        script.fileAnswers.push_back(QString::fromStdString(local.file("journal.csv")));
        QTest::mouseClick(window.btnExport, Qt::LeftButton);
        // What the window shows, as it shows it, with a byte order mark for
        // a spreadsheet: a line for each row, each cell the row's text.
        const std::string csv = readFile(local.file("journal.csv"));
        // rfind at position 0 tests for a prefix. The duration header is quoted because it
        // contains a comma.
        EXPECT_EQ(csv.rfind("\xEF\xBB\xBFВремя,Результат,Канал,Направление,Станок,Имя на станке,Файл на ПК,Байт,Сообщение,SHA-256,"
                            "\"Длительность, с\"\r\n",
                            0),
                  0u)
            << csv;
        // Each shown row's time and result, as displayed, must start a line of the file.
        for (int row = 0; row < window.model().rowCount(); ++row) {
            const QString time = window.model().data(window.model().index(row, JournalTableModel::Time), Qt::DisplayRole).toString();
            const QString result = window.model().data(window.model().index(row, JournalTableModel::Result), Qt::DisplayRole).toString();
            EXPECT_NE(csv.find("\r\n" + (time + "," + result + ",").toStdString()), std::string::npos) << csv;
        }
        // Two rows plus the header give 3 line feeds, so the RS232 row's two-line message cannot
        // reach the file with its line feed as is.
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), window.model().rowCount() + 1);
        // After the export the reach label reports the written file instead of the date range.
        EXPECT_TRUE(window.lblReach->text().startsWith("Записано: ")) << window.lblReach->text().toStdString();
    });
    EXPECT_TRUE(used);
    // The streamed text is evaluated only when the check fails, that is, when a message exists.
    EXPECT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
}

// A damaged journal file is kept aside, said once, and the work goes on.
TEST_F(JournalWindow, ADamagedJournalIsSaidOnceAndTheWindowGoesOn)
{
    // The window from SetUp is destroyed before the journal file is replaced, and a new one opens
    // on the damaged file.
    frm.reset();
    // The file and its write-ahead log alike.
    writeFile(dir.file("kvloader/journal.sqlite3"), std::string(8192, 'x'));
    // std::filesystem::remove returns false without throwing when the file is absent.
    std::filesystem::remove(dir.file("kvloader/journal.sqlite3-wal"));
    std::filesystem::remove(dir.file("kvloader/journal.sqlite3-shm"));
    frm = openWindow();
    frm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    // The first opening shows an empty table rather than failing.
    openJournal([](TfrmJournal& window) { EXPECT_EQ(window.model().rowCount(), 0); });
    // The second opening checks that the damage is reported only once.
    openJournal([](TfrmJournal&) {});
    ASSERT_EQ(script.messages.size(), 1u);
    // The one message tells where the damaged file was kept.
    EXPECT_TRUE(script.messages[0].text.contains("сохранён как")) << script.messages[0].text.toStdString();
}

}  // namespace

// The model at 400,000 entries: its rows come from SQL a page at a time,
// the first and last right, and a filter narrows it.
TEST(JournalModel, ALargeJournalShowsItsFirstAndLastRowsAndFilters)
{
    TempDir dir;
    const std::string path = dir.file("journal.sqlite3");
    { kv::Journal made(path); }
    // The rows are inserted straight through SQLite. Row i gets a time of 1700000000 + 60·i
    // seconds, the name "O<i>.nc" and "failed" when i is a multiple of 1000; otherwise "done".
    sqlite3* db = nullptr;
    ::sqlite3_open(path.c_str(), &db);
    ::sqlite3_exec(db,
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400000) "
                   "INSERT INTO entries (time_utc, utc_offset_minutes, channel, direction, machine, local_path, remote_name, "
                   "bytes, expected_bytes, sha256, mode, access, result, message, duration_ms) SELECT "
                   "strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + i * 60, 'unixepoch'), 0, 'FTP', 'to machine', '10.0.0.5', "
                   "'/home/op/O' || i || '.nc', 'O' || i || '.nc', i, i, '', 'УП', 'user', "
                   "CASE WHEN i % 1000 = 0 THEN 'failed' ELSE 'done' END, '', 10 FROM n;",
                   nullptr, nullptr, nullptr);
    ::sqlite3_close(db);

    kv::Journal journal(path);
    JournalTableModel model;
    // An empty filter shows every row.
    model.show(journal, {});
    ASSERT_EQ(model.rowCount(), 400000);
    // i = 400000 has the latest time, so it comes first.
    EXPECT_EQ(model.entryAt(0)->remoteName, "O400000.nc") << "newest first";
    EXPECT_EQ(model.entryAt(399999)->remoteName, "O1.nc");
    // Row r holds i = 400000 − r: 400000 − 200123 = 199877.
    EXPECT_EQ(model.entryAt(200123)->remoteName, "O199877.nc");
    // The display path must also reach the last row, not only entryAt.
    EXPECT_EQ(model.data(model.index(399999, JournalTableModel::RemoteName), Qt::DisplayRole).toString(), "O1.nc");
    // One past the end gives nullptr rather than a row.
    EXPECT_EQ(model.entryAt(400000), nullptr);

    kv::JournalFilter failed;
    // Multiples of 1000 up to 400000 give 400 failed rows, from O400000.nc down to O1000.nc.
    failed.result = kv::journal::Failed;
    model.show(journal, failed);
    ASSERT_EQ(model.rowCount(), 400);
    EXPECT_EQ(model.entryAt(0)->remoteName, "O400000.nc");
    EXPECT_EQ(model.entryAt(399)->remoteName, "O1000.nc");
}
