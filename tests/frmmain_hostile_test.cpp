// The window against what servers really send and operators really do: markup
// in replies, refused listings, links to folders, look-alike names, clicks in
// every list style, and a signal in the middle of a transfer.
#include "app/ftplistview.h"
#include "app/terminationsignals.h"
#include "ftpserver.h"
#include "guifixture.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest/QTest>

#include <chrono>
#include <csignal>
#include <optional>
#include <set>

namespace {

// Builds a controller tree under its own server root and lets subclasses add to it through prepare
// before the server starts. It then opens the window and connects. A failed ASSERT in start
// returns only from start, not from the calling test.
class WindowOnServer : public MainWindowTest {
protected:
    TempDir serverRoot;
    TempDir local;
    std::unique_ptr<FtpServerProcess> server;

    void start(bool legacy = false, bool emptyIsError = false)
    {
        makeControllerTree(serverRoot.path());
        prepare(serverRoot.path());
        // Port 0 is passed, and the real address is read back through server->address() for the
        // combo.
        server = std::make_unique<FtpServerProcess>(serverRoot.path().string(), legacy, 0, emptyIsError);
        frm = openWindow();
        frm->ftp().cbxIPList->setEditText(QString::fromStdString(server->address()));
        frm->ftp().btnConnectClick();
        frm->UpdateActions();
        ASSERT_TRUE(frm->ftp().Connected) << (script.messages.empty() ? "" : script.messages[0].text.toStdString());
    }
    // Hook run after the tree is built and before the server starts; by default it adds nothing.
    virtual void prepare(const std::filesystem::path&) {}

    int rowOf(const QString& caption) const
    {
        for (int row = 0; row < frm->lswFtp->count(); ++row)
            if (frm->lswFtp->caption(row) == caption) return row;
        return -1;
    }
    // The list view's current widget cast to an item view, or null when it is not one; mouse
    // events go to its viewport.
    QAbstractItemView* shownView() const { return qobject_cast<QAbstractItemView*>(frm->lswFtp->currentWidget()); }
    // visualRect is in viewport coordinates, so this centre is where a click on the viewport lands
    // on that row.
    QPoint centreOf(int row) const { return shownView()->visualRect(frm->lswFtp->model()->index(row, 0)).center(); }
};

TEST(MessageBox, ShowsServerTextAsPlainText)
{
    // Reply text with markup must come back verbatim: with the plain-text format the tags are
    // shown, not rendered, and no image is loaded.
    auto box = UiDialogs::messageBox(nullptr, "550 <b>no</b> <img src=\"/dev/zero\">", "Загрузчик файлов");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text(), "550 <b>no</b> <img src=\"/dev/zero\">");
}

// Every file dialog names all files as the dialogs without a filter do.
TEST(FileDialog, FiltersAsShown)
{
    // Description|pattern pairs become Qt filters: "*.*" becomes "*" with the localized all-files
    // label, pairs are joined by ";;", and the ";" inside a pattern list becomes a space.
    EXPECT_EQ(UiDialogs::dialogFilter("All files|*.*"), "Все файлы (*)");
    EXPECT_EQ(UiDialogs::dialogFilter("Update files|*.upd|All files|*.*"), "Update files (*.upd);;Все файлы (*)");
    EXPECT_EQ(UiDialogs::dialogFilter("Programs|*.nc;*.txt"), "Programs (*.nc *.txt)");
}

TEST_F(WindowOnServer, RefusedListingEmptiesTheList)
{
    // With emptyIsError the server answers an empty folder with "550 No files found."; the path
    // still changes and the old rows are cleared.
    start(false, true);
    ASSERT_GT(frm->lswFtp->count(), 0);
    frm->ftp().SetCurrentDir("/mroot/work/programm/empty");
    frm->ftp().btnGoClick();
    EXPECT_EQ(frm->ftp().CurrentDir(), "/mroot/work/programm/empty");
    EXPECT_EQ(frm->lswFtp->count(), 0) << "no item of the folder before stays under the new path";
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_TRUE(script.messages[0].text.contains("550 No files found.")) << script.messages[0].text.toStdString();
}

// A click on an item selects it in every style: "Сохранить" and the view of
// a file are enabled, and a double click on a folder goes into it.
TEST_F(WindowOnServer, MouseSelectsAndOpensInEveryStyle)
{
    start();
    frm->resize(800, 600);
    frm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    // Each style is switched in turn and the folder listed again before clicking, so the rows are
    // present in whichever view is now shown.
    for (QAction* style : {frm->pmnuIcon, frm->pmnuSmallIcon, frm->pmnuList, frm->pmnuReport}) {
        SCOPED_TRACE(style->text().toStdString());
        frm->pmnuClick(style);
        frm->ftp().SetCurrentDir("/mroot/work/programm");
        frm->ftp().btnGoClick();
        // Lets the newly shown view process pending events before visualRect positions are read.
        QApplication::processEvents();
        const int file = rowOf("program.nc");
        ASSERT_GE(file, 0);
        // A real click on the viewport, not select(), must select the row and, after
        // UpdateActions, enable save and preview.
        QTest::mouseClick(shownView()->viewport(), Qt::LeftButton, {}, centreOf(file));
        frm->UpdateActions();
        EXPECT_EQ(frm->lswFtp->selected(), file);
        EXPECT_TRUE(frm->ftp().OnUpload->isEnabled());
        EXPECT_TRUE(frm->ftp().OnPreviewRemote->isEnabled());
        const int folder = rowOf("nested");
        ASSERT_GE(folder, 0);
        QTest::mouseClick(shownView()->viewport(), Qt::LeftButton, {}, centreOf(folder));
        frm->UpdateActions();
        EXPECT_FALSE(frm->ftp().OnPreviewRemote->isEnabled()) << "a folder is no program to look at";
        QTest::mouseDClick(shownView()->viewport(), Qt::LeftButton, {}, centreOf(folder));
        EXPECT_EQ(frm->ftp().CurrentDir(), "/mroot/work/programm/nested");
        // After entering nested, deeper is expected as its first row.
        EXPECT_EQ(rowOf("deeper"), 0);
    }
    EXPECT_TRUE(script.messages.empty());
}

class WindowOnLegacyServer : public WindowOnServer {
protected:
    // Adds under /home a link to a folder, a link to a file, and two files whose names are given
    // in different byte forms. The next tests expect both of those files to list with the same
    // caption.
    void prepare(const std::filesystem::path& root) override
    {
        const auto home = root / "home";
        std::filesystem::create_directory_symlink("../mroot/work/programm/nested", home / "to-folder");
        std::filesystem::create_symlink("update.upd", home / "to-file");
        writeFile((home / "\xCF\xF0.nc").string(), "code page 1251");
        writeFile((home / "Пр.nc").string(), "utf-8");
    }
};

// Servers list links as files: a double click tries to go in; a link to a
// file changes nothing and shows nothing.
TEST_F(WindowOnLegacyServer, DoubleClickOnALinkToAFolderOpensIt)
{
    start(true);
    frm->ftp().SetCurrentDir("/home");
    frm->ftp().btnGoClick();
    // A double click on the link to a file leaves the folder unchanged and shows no message.
    const int toFile = rowOf("to-file");
    ASSERT_GE(toFile, 0);
    frm->lswFtp->select(toFile);
    frm->ftp().lswFtpDblClick();
    EXPECT_EQ(frm->ftp().CurrentDir(), "/home");
    EXPECT_TRUE(script.messages.empty());
    const int toFolder = rowOf("to-folder");
    ASSERT_GE(toFolder, 0);
    // The legacy listing gives the folder link the file image, yet a double click still enters it.
    EXPECT_EQ(frm->lswFtp->image(toFolder), TFtpListView::imgFile);
    frm->lswFtp->select(toFolder);
    frm->ftp().lswFtpDblClick();
    EXPECT_EQ(frm->ftp().CurrentDir(), "/home/to-folder");
    EXPECT_GE(rowOf("deeper"), 0);
    EXPECT_TRUE(script.messages.empty());
}

TEST_F(WindowOnLegacyServer, LookAlikeRowsSaveTheirOwnFiles)
{
    start(true);
    frm->ftp().SetCurrentDir("/home");
    frm->ftp().btnGoClick();
    // Two rows share one caption. Each must fetch its own file, so the saved contents hold both
    // texts and no message appears.
    std::set<std::string> contents;
    for (int row = 0; row < frm->lswFtp->count(); ++row) {
        if (frm->lswFtp->caption(row) != "Пр.nc") continue;
        frm->lswFtp->select(row);
        // The target is named by row number so the two saves do not overwrite each other.
        const QString target = QString::fromStdString(local.file("row" + std::to_string(row) + ".nc"));
        script.fileAnswers.push_back(target);
        frm->ftp().OnUploadExecute();
        contents.insert(readFile(target.toStdString()));
    }
    EXPECT_EQ(contents, (std::set<std::string>{"code page 1251", "utf-8"}));
    EXPECT_TRUE(script.messages.empty());
}

// While a transfer runs, "Стоп" and Esc stop it; every other click is
// dropped, never replayed after the transfer.
TEST_F(WindowOnServer, StopEndsATransferAndOtherInputIsDropped)
{
    start();
    frm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    const std::string target = (serverRoot.path() / "mroot/work/programm/large.nc").string();
    writeFile(local.file("large.nc"), bigFileContent());
    script.fileAnswers.push_back(QString::fromStdString(local.file("large.nc")));
    // The handler fires its clicks only on the first progress call, while the load is still
    // running.
    const auto drawProgress = frm->ftp().CFTP.OnPutProgress;
    bool clicked = false;
    frm->ftp().CFTP.OnPutProgress = [&](std::int64_t done) {
        drawProgress(done);
        if (clicked) return;
        clicked = true;
        EXPECT_FALSE(frm->btnStop->isHidden()) << "the stop button shows during the transfer";
        // Clicks as the window system delivers them: to the window, at the
        // button's place.
        const auto at = [this](QWidget* widget) { return widget->mapTo(frm.get(), widget->rect().center()); };
        QTest::mouseClick(frm->windowHandle(), Qt::LeftButton, {}, at(frm->ftp().btnConnect));  // dropped
        QTest::mouseClick(frm->windowHandle(), Qt::LeftButton, {}, at(frm->btnStop));
    };
    frm->btnLoad->click();
    // Gives queued input a chance to run; a replayed click on the connect button would disconnect
    // here.
    QTest::qWait(100);
    EXPECT_TRUE(clicked);
    EXPECT_TRUE(frm->btnStop->isHidden()) << "gone before the message, whose OK must be clickable";
    EXPECT_TRUE(frm->ftp().Connected) << "the click on Отключить was dropped, not replayed";
    EXPECT_FALSE(std::filesystem::exists(target)) << "nothing under the real name";
    ASSERT_FALSE(script.messages.empty());
    EXPECT_TRUE(script.messages[0].text.contains("остановлено оператором")) << script.messages[0].text.toStdString();

    // Esc stops a save: the local file stays as it was.
    frm->ftp().CFTP.OnPutProgress = drawProgress;
    script.messages.clear();
    frm->ftp().SetCurrentDir("/mroot/work/programm");
    frm->ftp().btnGoClick();
    frm->lswFtp->select(rowOf("big.bin"));
    writeFile(local.file("kept.bin"), "kept");
    script.fileAnswers.push_back(QString::fromStdString(local.file("kept.bin")));
    // Esc is sent from the get-progress handler, so it arrives while the save is running; the
    // local target must still read "kept" afterwards.
    const auto drawGet = frm->ftp().CFTP.OnGetProgress;
    frm->ftp().CFTP.OnGetProgress = [&](std::int64_t done) {
        drawGet(done);
        QTest::keyClick(frm.get(), Qt::Key_Escape);
    };
    frm->UpdateActions();
    frm->btnUpload->click();
    EXPECT_EQ(readFile(local.file("kept.bin")), "kept");
    ASSERT_FALSE(script.messages.empty());
    EXPECT_TRUE(script.messages[0].text.contains("остановлено оператором"));
}

// SIGTERM while "Загрузить" runs: the load stops at once, the controller's
// file stays as it was, and the window closes and writes its state.
TEST_F(WindowOnServer, SignalDuringALoadStopsItAndTheWindowCloses)
{
    start();
    // Routes SIGTERM to the window's Terminate.
    onTerminationSignals(*frm, [this] { frm->Terminate(); });
    frm->show();
    const std::filesystem::path programs = serverRoot.path() / "mroot/work/programm";
    writeFile((programs / "large.nc").string(), "the program on the machine");
    const std::string source = local.file("large.nc");
    // A 64 MiB source keeps the load running when the signal is raised from the first progress
    // call.
    writeFile(source, std::string(64 * 1024 * 1024, 'n'));
    script.fileAnswers.push_back(QString::fromStdString(source));
    const auto drawProgress = frm->ftp().CFTP.OnPutProgress;
    std::optional<std::chrono::steady_clock::time_point> signalledAt;
    // The signal is raised once, before drawing, and its time is kept so the close can be timed
    // against it.
    frm->ftp().CFTP.OnPutProgress = [&](std::int64_t done) {
        if (!signalledAt) {
            signalledAt = std::chrono::steady_clock::now();
            ::raise(SIGTERM);
        }
        drawProgress(done);
    };
    frm->btnLoad->click();
    ASSERT_TRUE(signalledAt);
    // Polls up to 200 times at 10 ms, about 2 s, for the window to hide.
    for (int i = 0; i < 200 && frm->isVisible(); ++i) QTest::qWait(10);
    EXPECT_FALSE(frm->isVisible());
    // The window must be gone within 2 seconds of the signal.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - *signalledAt).count(), 2.0);
    EXPECT_EQ(readFile((programs / "large.nc").string()), "the program on the machine");
    // No name in the programs folder may start with ".kvload" once the load has stopped.
    for (const auto& entry : std::filesystem::directory_iterator(programs))
        EXPECT_EQ(entry.path().filename().string().rfind(".kvload", 0), std::string::npos) << entry.path();
    EXPECT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
    EXPECT_EQ(settings().ReadString("Dir", "Current", ""), "/mroot/work/programm");
    // Restores default SIGTERM handling so later tests in the process do not inherit the window's
    // handler.
    std::signal(SIGTERM, SIG_DFL);
}

}  // namespace
