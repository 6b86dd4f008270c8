// A controller's folders through the window, against the simulated
// controller: a backup from the File menu, a comparison with a local folder,
// the differences of a program side by side, and a synchronise.
#include "app/dialogs/frmcompare.h"
#include "app/dialogs/frmpathcompare.h"
#include "app/dialogs/frmpreview.h"
#include "app/dialogs/frmprogramcompare.h"
#include "app/ftp/ftpside.h"
#include "app/frmmain.h"
#include "app/ftp/machinefolders.h"
#include "app/ftplistview.h"
#include "controllersimulator.h"
#include "core/journal.h"
#include "guifixture.h"
#include "toolrun.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QToolButton>
#include <QLabel>
#include <QMenuBar>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
// The simulated controller's program folder used by every test here.
const std::string Programs = "/mroot/work/programm";

void clickWidget(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }

// Clicks a row of the list, and its tick box when `onTick`.
void clickRow(QTreeWidget* list, QTreeWidgetItem* item, bool onTick = false)
{
    // By default the click lands at the row's centre, which selects the row without toggling its
    // box.
    const QRect row = list->visualItemRect(item);
    QPoint at = row.center();
    if (onTick) {
        QStyleOptionViewItem option;
        option.initFrom(list->viewport());
        option.rect = list->visualRect(list->indexFromItem(item, TfrmCompare::Name));
        // With this flag set, the style returns the check indicator's rectangle inside the Name
        // cell, and the click lands there.
        option.features |= QStyleOptionViewItem::HasCheckIndicator;
        at = list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, list).center();
    }
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
}

// Answers the program view: its title and facts hold these, then it is closed.
std::function<int(QDialog&)> previewShowing(const QString& title, const QString& fact)
{
    // The title and fact are copied into the answer, which closes the preview by returning
    // Rejected.
    return [title, fact](QDialog& dialog) {
        auto& preview = dynamic_cast<TfrmPreview&>(dialog);
        EXPECT_TRUE(preview.windowTitle().contains(title)) << preview.windowTitle().toStdString();
        EXPECT_TRUE(preview.lblFacts->text().contains(fact)) << preview.lblFacts->text().toStdString();
        return int(QDialog::Rejected);
    };
}

// Fixture: a simulated controller, a local temp folder with the backup root, an ini file naming
// both, and a window already connected by a click on Connect.
class WindowFolders : public MainWindowTest {
protected:
    ControllerSimulator controller;
    TempDir local;
    // local is declared before root, so it already exists when root is built from it.
    std::string root = local.file("backups");

    void SetUp() override
    {
        MainWindowTest::SetUp();
        fs::create_directory(root);
        writeFile(iniPath, "[IPList]\nCount=1\nIP0=" + controller.ftpAddress() + "\nCurrent=0\n[Backup]\nRoot=" + root + "\n");
        frm = openWindow();
        frm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
        clickWidget(frm->ftp().btnConnect);
        frm->UpdateActions();
        // On failure, the first message shown explains why connecting did not work.
        ASSERT_TRUE(frm->ftp().Connected) << (script.messages.empty() ? "" : script.messages[0].text.toStdString());
    }

    std::vector<std::string> backups() const
    {
        std::vector<std::string> found;
        // Each entry under the backup root, as a full path.
        for (const auto& entry : fs::directory_iterator(root)) found.push_back(entry.path().string());
        return found;
    }
};

TEST_F(WindowFolders, ABackupSavesTheTreeWithItsManifestAndOneJournalEntry)
{
    fs::create_directories(controller.file(Programs + "/2026"));
    writeFile(controller.file(Programs + "/2026/O5.nc").string(), "%\nO5\nM30\n%\n");
    // Answers the prompt for the controller folder to back up.
    script.textAnswers.push_back(QString::fromStdString(Programs));
    chooseFromMenu(frm->mnuFile, frm->folders().OnBackup);

    ASSERT_EQ(script.messages.size(), 2u) << "the folder asked for, and the end";
    const std::string said = script.messages[1].text.toStdString();
    // The count covers the whole folder tree, not only the added O5.nc.
    EXPECT_NE(said.find("файлов: 5"), std::string::npos) << said;
    const auto made = backups();
    ASSERT_EQ(made.size(), 1u);
    // The backup folder's name begins with the controller's address.
    EXPECT_EQ(fs::path(made[0]).filename().string().rfind("127.0.0.1:", 0), 0u) << "named after the address";
    EXPECT_EQ(readFile(made[0] + "/2026/O5.nc"), "%\nO5\nM30\n%\n");
    // sha256sum -c exits with 0 only when every file in the manifest matches its hash.
    EXPECT_EQ(std::system(("cd '" + made[0] + "' && sha256sum --quiet -c manifest.sha256").c_str()), 0);

    kv::Journal journal(dir.file("kvloader/journal.sqlite3"));
    const auto entries = journal.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].result, "done");
    EXPECT_EQ(entries[0].remoteName, Programs);
    // One entry records the backup as a whole: the controller folder and the local folder.
    EXPECT_EQ(entries[0].localPath, made[0]);

    // The session is back in the listed folder: a load goes where the list shows.
    writeFile(local.file("O77.nc"), "%\nO77\nM30\n%\n");
    script.fileAnswers.push_back(QString::fromStdString(local.file("O77.nc")));
    frm->UpdateActions();
    clickWidget(frm->btnLoad);
    // The load must arrive in the folder the list currently shows.
    EXPECT_EQ(readFile(controller.file(frm->ftp().CurrentDir().toStdString() + "/O77.nc").string()), "%\nO77\nM30\n%\n");
}

// "Стоп" during a backup keeps the files already whole, their manifest, and
// nothing of the file under way.
TEST_F(WindowFolders, AStoppedBackupKeepsOnlyWholeFiles)
{
    // Two files of 64 MiB each (67,108,864 bytes) give the stop time to land while a file is being
    // copied.
    fs::create_directories(controller.file(Programs + "/big"));
    for (const char* name : {"first.bin", "second.bin"}) {
        const fs::path file = controller.file(Programs + "/big/" + name);
        writeFile(file.string(), "");
        fs::resize_file(file, 64LL << 20);
    }
    script.textAnswers.push_back(QString::fromStdString(Programs + "/big"));
    QTimer stopper;
    // Every 5 ms the timer looks for either file in a backup folder, and clicks Stop once one
    // appears.
    stopper.callOnTimeout([&] {
        for (const std::string& backup : backups())
            if (fs::exists(backup + "/first.bin") || fs::exists(backup + "/second.bin")) {
                // The timer stops first, so Stop is clicked only once.
                stopper.stop();
                clickWidget(frm->btnStop);
            }
    });
    stopper.start(5);
    chooseFromMenu(frm->mnuFile, frm->folders().OnBackup);

    ASSERT_EQ(script.messages.size(), 2u);
    const std::string said = script.messages[1].text.toStdString();
    EXPECT_NE(said.find("Остановлено"), std::string::npos) << said;
    const auto made = backups();
    ASSERT_EQ(made.size(), 1u);
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(made[0])) kept.push_back(entry.path().filename().string());
    std::sort(kept.begin(), kept.end());
    // Sorting puts "first.bin" before "manifest.sha256" but "second.bin" after it, so the checks
    // below pass only if first.bin is the whole file.
    ASSERT_EQ(kept.size(), 2u) << "one whole file and the manifest";
    EXPECT_EQ(kept[1], "manifest.sha256");
    // The kept file has its full 64 << 20 bytes.
    EXPECT_EQ(fs::file_size(made[0] + "/" + kept[0]), 64ULL << 20);
    kv::Journal journal(dir.file("kvloader/journal.sqlite3"));
    ASSERT_EQ(journal.entries().size(), 1u);
    EXPECT_EQ(journal.entries()[0].result, "stopped");
}

TEST_F(WindowFolders, TheComparisonShowsDifferencesAndSynchronisesTheTickedFiles)
{
    const std::string copy = local.file("copy");
    // --no-journal keeps this copy out of the journal, so the later count sees only the window's
    // work.
    ASSERT_EQ(kvtool({"--no-journal", "ftp", controller.ftpAddress(), "backup", Programs, copy}).exitCode, 0);
    const std::string changed = readFile(copy + "/O1000.nc");
    std::string edited = changed;
    // Replacing the 5 characters "S2500" with "S2400" changes exactly one line.
    edited.replace(edited.find("S2500"), 5, "S2400");
    writeFile(copy + "/O1000.nc", edited);
    writeFile(copy + "/O9.nc", "%\nO9\nM30\n%\n");
    // O9.nc is now only on the PC and O1001.nc only on the controller.
    fs::remove(copy + "/O1001.nc");

    script.fileAnswers.push_back(QString::fromStdString(copy));
    script.textAnswers.push_back(QString::fromStdString(Programs));
    // The three answers cover, in order, the local folder, the controller folder and the
    // confirmation before synchronising.
    script.confirmAnswers.push_back(true);
    // The first list: look at the difference, tick, synchronise.
    script.dialogAnswers.push_back([&](QDialog& dialog) {
        auto& compare = dynamic_cast<TfrmCompare&>(dialog);
        compare.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&compare));
        EXPECT_EQ(compare.chkShow[0]->text(), "различаются: 1");
        EXPECT_EQ(compare.chkShow[1]->text(), "только на ПК: 1");
        EXPECT_EQ(compare.chkShow[2]->text(), "только на станке: 1");
        QTreeWidgetItem* differing = compare.itemOf("O1000.nc");
        EXPECT_TRUE(differing && !differing->isHidden());
        EXPECT_TRUE(compare.itemOf("Фланец.nc")->isHidden()) << "the same names are hidden at first";
        // The fourth box shows the rows whose files match.
        clickWidget(compare.chkShow[3]);
        EXPECT_FALSE(compare.itemOf("Фланец.nc")->isHidden());

        clickRow(compare.lswCompare, differing);
        // This opens the program view, which is answered by the second queued callback.
        clickWidget(compare.btnShowDifference);

        // Marking loads ticks the differing file and the one only on the PC, but not removals.
        clickWidget(compare.btnMarkLoads);
        EXPECT_EQ(compare.itemOf("O9.nc")->checkState(TfrmCompare::Name), Qt::Checked);
        EXPECT_EQ(compare.itemOf("O1001.nc")->checkState(TfrmCompare::Name), Qt::Unchecked) << "removals are ticked one by one";
        // Clicking the box itself ticks the removal.
        clickRow(compare.lswCompare, compare.itemOf("O1001.nc"), true);
        EXPECT_EQ(compare.itemOf("O1001.nc")->checkState(TfrmCompare::Name), Qt::Checked);
        // The two loads are O1000.nc and O9.nc; the removal is O1001.nc.
        EXPECT_EQ(compare.lblChosen->text(), "Отмечено: загрузить на станок 2, удалить на станке 1");
        clickWidget(compare.btnSync);
        // Synchronise closes the dialog, and its result goes back to the window.
        return compare.result();
    });
    // The program's two versions, side by side.
    script.dialogAnswers.push_back([&](QDialog& dialog) {
        auto& view = dynamic_cast<TfrmProgramCompare&>(dialog);
        EXPECT_NE(view.grdLines, nullptr);
        if (!view.grdLines) return int(QDialog::Rejected);
        EXPECT_EQ(view.lblSummary->text(), "Изменено строк: 1 · только на ПК: 0 · только на станке: 0");
        const QModelIndex current = view.grdLines->currentIndex();
        // The left column is the PC's version and the right the controller's; the current row is
        // the one changed line.
        EXPECT_EQ(current.sibling(current.row(), ProgramCompareModel::LeftText).data().toString(), "G50 S2400");
        EXPECT_EQ(current.sibling(current.row(), ProgramCompareModel::RightText).data().toString(), "G50 S2500");
        clickWidget(view.btnClose);
        return view.result();
    });
    // After the synchronise the folders are compared again: all the same.
    script.dialogAnswers.push_back([&](QDialog& dialog) {
        auto& compare = dynamic_cast<TfrmCompare&>(dialog);
        EXPECT_EQ(compare.chkShow[0]->text(), "различаются: 0");
        EXPECT_EQ(compare.chkShow[1]->text(), "только на ПК: 0");
        EXPECT_EQ(compare.chkShow[2]->text(), "только на станке: 0");
        EXPECT_TRUE(compare.lblProblems->text().startsWith("Всё совпадает")) << compare.lblProblems->text().toStdString();
        return int(QDialog::Rejected);
    });
    chooseFromMenu(frm->mnuFile, frm->folders().OnCompare);

    // All three queued dialogs were opened.
    EXPECT_TRUE(script.dialogAnswers.empty());
    ASSERT_FALSE(script.messages.empty());
    EXPECT_TRUE(script.messages.back().text.startsWith("Загружено на станок: 2")) << script.messages.back().text.toStdString();
    EXPECT_EQ(readFile(controller.file(Programs + "/O1000.nc").string()), edited);
    EXPECT_EQ(readFile(controller.file(Programs + "/O9.nc").string()), "%\nO9\nM30\n%\n");
    EXPECT_FALSE(fs::exists(controller.file(Programs + "/O1001.nc")));
    kv::Journal journal(dir.file("kvloader/journal.sqlite3"));
    const auto entries = journal.entries();
    // Three entries: loads of O1000.nc and O9.nc and the removal of O1001.nc.
    ASSERT_EQ(entries.size(), 3u) << "two loads and a removal";
    const auto removals = std::count_if(entries.begin(), entries.end(),
                                        [](const kv::JournalEntry& entry) { return entry.direction == kv::journal::RemovedOnMachine; });
    EXPECT_EQ(removals, 1) << "a removal is journalled as one, not as a load";
}

// A changed program seen as paths: both versions over each other with the
// facts that differ; a click on the changed segment names its block. A row
// only on the controller is looked at through "Просмотр"; a file of the
// controller's list through the File menu.
TEST_F(WindowFolders, ProgramsAreSeenAsPathsFromTheComparisonAndTheControllersList)
{
    // The feed moves are a 3 mm plunge and a 100 × 50 rectangle: 3 + 100 + 50 + 100 + 50 = 303 mm.
    // With X120 the PC's version is 3 + 120 + 50 + 120 + 50 = 343 mm.
    const std::string plate = "%\nO100 (PLATE)\nG21 G90 G17\nT1 M06\nS1000 M03\nG00 X0. Y0. Z2.\nG01 Z-1. F200.\nG01 X100.\nY50.\nX0.\nY0.\n"
                              "G00 Z2.\nM30\n%\n";
    writeFile(controller.file(Programs + "/P100.nc").string(), plate);
    writeFile(controller.file(Programs + "/O7.nc").string(), "%\nO7 (ONLY THERE)\nT4 M06\nS500 M03\nG01 X5. F100.\nM30\n%\n");
    const std::string copy = local.file("copy");
    ASSERT_EQ(kvtool({"--no-journal", "ftp", controller.ftpAddress(), "backup", Programs, copy}).exitCode, 0);
    std::string edited = plate;
    edited.replace(edited.find("G01 X100."), 9, "G01 X120.");
    writeFile(copy + "/P100.nc", edited);
    // O7.nc now exists only on the controller, so it can be previewed but not compared.
    fs::remove(copy + "/O7.nc");

    script.fileAnswers.push_back(QString::fromStdString(copy));
    script.textAnswers.push_back(QString::fromStdString(Programs));
    script.dialogAnswers.push_back([&](QDialog& dialog) {
        auto& compare = dynamic_cast<TfrmCompare&>(dialog);
        compare.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&compare));
        // The dialogs open in this order: the program view, then the path view from its Paths
        // button, then the preview of O7.nc.
        clickRow(compare.lswCompare, compare.itemOf("P100.nc"));
        clickWidget(compare.btnShowDifference);
        clickRow(compare.lswCompare, compare.itemOf("O7.nc"));
        EXPECT_TRUE(compare.btnPreview->isEnabled());
        clickWidget(compare.btnPreview);
        return int(QDialog::Rejected);
    });
    script.dialogAnswers.push_back([&](QDialog& dialog) {
        auto& view = dynamic_cast<TfrmProgramCompare&>(dialog);
        EXPECT_NE(view.btnPaths, nullptr);
        if (view.btnPaths) clickWidget(view.btnPaths);
        return int(QDialog::Rejected);
    });
    script.dialogAnswers.push_back([&](QDialog& dialog) {
        auto& paths = dynamic_cast<TfrmPathCompare&>(dialog);
        paths.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&paths));
        const QString differences = paths.lblDifferences->text();
        EXPECT_TRUE(differences.contains("границы на подаче по X: на ПК 0.000…120.000, на станке 0.000…100.000")) << differences.toStdString();
        EXPECT_TRUE(differences.contains("путь на подаче, мм: на ПК 343.000, на станке 303.000")) << differences.toStdString();
        EXPECT_FALSE(differences.contains("инструменты")) << "the same tools are not listed";
        // Only the PC's version passes X110 on Y0: its block 8, changed.
        QTest::mouseClick(paths.viewPaths, Qt::LeftButton, {}, paths.viewPaths->screenOf({110.f, 0.f, -1.f}).toPoint());
        EXPECT_EQ(paths.lblChosen->text(), "на ПК, строка 8: G01 X120.");
        QTest::mouseClick(paths.viewPaths, Qt::LeftButton, {}, paths.viewPaths->screenOf({100.f, 25.f, -1.f}).toPoint());
        EXPECT_EQ(paths.lblChosen->text(), "на станке, строка 9: Y50.");
        EXPECT_GT(paths.viewPaths->drawnSegments(), 0);
        return int(QDialog::Accepted);
    });
    script.dialogAnswers.push_back(previewShowing("O7.nc (на станке)", "программа: O7 (ONLY THERE)"));
    chooseFromMenu(frm->mnuFile, frm->folders().OnCompare);
    EXPECT_TRUE(script.dialogAnswers.empty());
    ASSERT_EQ(script.messages.size(), 1u) << "only the question of the controller's folder";
    script.messages.clear();

    // The controller's own list, in each of its styles: its folder typed, the
    // file clicked, then Файл → "Просмотр файла станка…".
    for (QAction* style : {frm->pmnuIcon, frm->pmnuSmallIcon, frm->pmnuList, frm->pmnuReport}) {
        SCOPED_TRACE(style->text().toStdString());
        frm->pmnuClick(style);
        frm->ftp().cbxCurrentDir->setEditText(QString::fromStdString(Programs));
        clickWidget(frm->ftp().btnGo);
        int row = -1;
        // The row is looked up by caption, since its position may differ between styles.
        for (int i = 0; i < frm->lswFtp->count(); ++i)
            if (frm->lswFtp->caption(i) == "P100.nc") row = i;
        ASSERT_GE(row, 0);
        // The current widget is the view for the chosen style; the click selects P100.nc in it.
        auto* shown = qobject_cast<QAbstractItemView*>(frm->lswFtp->currentWidget());
        QTest::mouseClick(shown->viewport(), Qt::LeftButton, {}, shown->visualRect(frm->lswFtp->model()->index(row, 0)).center());
        // The preview gives the same 303 mm feed path as the controller's version in the path
        // view.
        script.dialogAnswers.push_back(previewShowing("P100.nc (на станке)", "путь: на подаче 303.000 мм"));
        chooseFromMenu(frm->mnuFile, frm->ftp().OnPreviewRemote);
        EXPECT_TRUE(script.dialogAnswers.empty()) << "the preview was not opened";
        EXPECT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
        // An answer left unused does not carry over to the next style.
        script.dialogAnswers.clear();
    }
}

TEST(ProgramCompareView, ABinaryFileSaysSoAndShowsNoLines)
{
    // The length 5 keeps the bytes after the NUL, which a plain C string would drop.
    TfrmProgramCompare view("update.upd", std::string("UPD\0\x01", 5), std::string("UPD\0\x02", 5), nullptr);
    EXPECT_EQ(view.grdLines, nullptr);
    EXPECT_TRUE(view.lblSummary->text().startsWith("Файл двоичный")) << view.lblSummary->text().toStdString();
}

}  // namespace
