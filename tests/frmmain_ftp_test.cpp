/*
 * Tests drive the main window's FTP pane against a live test server. Each test opens the window,
 * types an address and clicks connect. It then checks the listed folder, the folder history, the
 * enabled actions, the INI settings and the messages recorded by the dialog script. The
 * MainWindowFtp helpers read the list view back as sorted strings, find rows by caption and read
 * the folder combo, so assertions compare plain values. File dialogs are answered by queueing
 * entries in script.fileAnswers before the action that opens them; a nullopt entry acts as a
 * cancelled dialog.
 */
#include "app/ftplistview.h"
#include "controllerfixture.h"
#include "core/journal.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QProgressBar>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>

namespace {

class MainWindowFtp : public ControllerWindowTest {
protected:
    // Local folder where tests write files to load and pick targets for saves, kept apart from the
    // server's root so the two sides of a transfer are never the same file.
    TempDir local;

    // Replaces frm with a new window, puts the address in the editable combo as if typed, and
    // clicks connect. UpdateActions runs last so tests that read enabled states right away see the
    // state after the connect.
    void openAndConnect(const std::string& address)
    {
        frm = openWindow();
        frm->ftp().cbxIPList->setEditText(QString::fromStdString(address));
        frm->ftp().btnConnectClick();
        frm->UpdateActions();
    }

    // Each row becomes caption|size text|description|image index, for example the folder "empty"
    // gives "empty|Каталог||1" and a 13-byte file "program.nc|13||0". The result is sorted so
    // comparisons do not depend on the order the server lists entries.
    std::vector<std::string> shownItems() const
    {
        std::vector<std::string> items;
        for (int row = 0; row < frm->lswFtp->count(); ++row)
            items.push_back((frm->lswFtp->caption(row) + "|" + frm->lswFtp->sizeText(row) + "|" +
                             frm->lswFtp->description(row) + "|" + QString::number(frm->lswFtp->image(row)))
                                .toStdString());
        std::sort(items.begin(), items.end());
        return items;
    }

    // Exact, case-sensitive match on the caption; returns the first matching row or -1, so callers
    // assert on the result before using it as a row.
    int rowOf(const QString& caption) const
    {
        for (int row = 0; row < frm->lswFtp->count(); ++row)
            if (frm->lswFtp->caption(row) == caption) return row;
        return -1;
    }

    // Entries of the current-folder combo in combo order, which the tests read as the history of
    // visited folders.
    std::vector<std::string> history() const
    {
        std::vector<std::string> items;
        for (int i = 0; i < frm->ftp().cbxCurrentDir->count(); ++i) items.push_back(frm->ftp().cbxCurrentDir->itemText(i).toStdString());
        return items;
    }
};

// After a connect the starting folder is listed with folders shown by the folder caption and image
// 1. The save action needs a selected row. Disconnecting clears the list and re-enables the
// address combo. Reconnecting to the same address leaves a single stored entry.
TEST_F(MainWindowFtp, ConnectListsTheModeFolderAndStoresTheAddressOnce)
{
    openAndConnect(server->address());
    // The streamed text is evaluated only when the assertion fails, so messages[0] is read only
    // when there is a message to print.
    ASSERT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
    EXPECT_TRUE(frm->ftp().Connected);
    EXPECT_EQ(frm->ftp().btnConnect->text(), "Отключить");
    EXPECT_FALSE(frm->ftp().cbxIPList->isEnabled());
    EXPECT_EQ(frm->ftp().CurrentDir(), "/mroot/work/programm");
    EXPECT_EQ(history(), std::vector<std::string>{"/mroot/work/programm"});
    // The order is std::string byte order, which compares bytes as unsigned: "<" (0x3C) sorts
    // before lowercase letters, and the UTF-8 Cyrillic and Japanese names sort last because their
    // first bytes are above 0x7F. big.bin's size follows bigFileContent() rather than a fixed
    // number.
    const std::vector<std::string> expected = {
        "<&>.nc|6||0",          "big.bin|" + std::to_string(bigFileContent().size()) + "||0",
        "empty|Каталог||1",     "locked|Каталог||1",
        "nested|Каталог||1",    "program.nc|13||0",
        "readonly|Каталог||1",  "with spaces.nc|6||0",
        "Программа.nc|8||0",    "日本.nc|22||0",
    };
    EXPECT_EQ(shownItems(), expected);
    EXPECT_TRUE(frm->ftp().OnUp->isEnabled());
    EXPECT_TRUE(frm->OnDownload->isEnabled());
    EXPECT_FALSE(frm->ftp().OnUpload->isEnabled()) << "nothing selected yet";
    frm->lswFtp->select(0);
    frm->UpdateActions();
    EXPECT_TRUE(frm->ftp().OnUpload->isEnabled());

    // The same button toggles: this click disconnects and the next one connects again.
    frm->ftp().btnConnectClick();
    EXPECT_FALSE(frm->ftp().Connected);
    EXPECT_EQ(frm->ftp().btnConnect->text(), "Подключить");
    EXPECT_TRUE(frm->ftp().cbxIPList->isEnabled());
    EXPECT_EQ(frm->lswFtp->count(), 0);
    frm->ftp().btnConnectClick();
    EXPECT_TRUE(frm->ftp().Connected);

    // Two connects to one address still give Count=1, so an address already stored is not appended
    // again.
    const auto ini = settings();
    EXPECT_EQ(ini.ReadString("IPList", "Count", ""), "1");
    EXPECT_EQ(ini.ReadString("IPList", "IP0", ""), server->address());
}

// An address typed by hand and connected to is the selection of the next
// start.
TEST_F(MainWindowFtp, TypedAddressIsRememberedAsTheSelection)
{
    // One stored address at index 0 is made current, so the typed address has to be appended as
    // IP1 and then become Current=1.
    writeFile(iniPath, "[IPList]\nCount=1\nIP0=old-controller\nCurrent=0\n");
    openAndConnect(server->address());
    ASSERT_TRUE(frm->ftp().Connected);
    // Settings are read after the window is destroyed, so anything it writes while closing is
    // included.
    frm.reset();
    EXPECT_EQ(settings().ReadString("IPList", "IP1", ""), server->address());
    EXPECT_EQ(settings().ReadString("IPList", "Current", ""), "1");
    // A fresh window starts with the remembered address both in the combo and as the FTP client's
    // hostname.
    frm = openWindow();
    EXPECT_EQ(frm->ftp().cbxIPList->currentText().toStdString(), server->address());
    EXPECT_EQ(frm->ftp().CFTP.Hostname, server->address());
}

TEST_F(MainWindowFtp, AddressInOtherCaseIsStoredAgain)
{
    // The stored entry differs from the typed one only in case. Matching is case-sensitive, so
    // Count goes from 1 to 2 and the lower-case form is stored at IP1.
    writeFile(iniPath, "[IPList]\nCount=1\nIP0=LOCALHOST:" + std::to_string(server->port()) + "\n");
    openAndConnect("localhost:" + std::to_string(server->port()));
    ASSERT_TRUE(frm->ftp().Connected);
    EXPECT_EQ(settings().ReadString("IPList", "Count", ""), "2");
    EXPECT_EQ(settings().ReadString("IPList", "IP1", ""), "localhost:" + std::to_string(server->port()));
}

TEST_F(MainWindowFtp, FailedConnectionsShowTheReasonAndStoreNothing)
{
    // Both the FTP password and the remote admin password are wrong, so the login fails whichever
    // one is used, and the server's 530 reply reaches the single message.
    writeFile(iniPath, "[FTP]\nPassword=wrong\n[Admin]\nRemotePassword=wrong\n");
    openAndConnect(server->address());
    EXPECT_FALSE(frm->ftp().Connected);
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].caption, "Загрузчик файлов");
    EXPECT_TRUE(script.messages[0].text.contains("530")) << script.messages[0].text.toStdString();

    // An empty address gives the second message. Port 1 on loopback is expected to refuse, which
    // gives the third; the go button reaches it because it connects first.
    frm->ftp().cbxIPList->setEditText("");
    frm->ftp().btnConnectClick();
    frm->ftp().cbxIPList->setEditText("127.0.0.1:1");
    frm->ftp().btnGoClick();  // the go button connects first
    ASSERT_EQ(script.messages.size(), 3u);
    EXPECT_TRUE(script.messages[1].text.contains("Не указан адрес контроллера")) << script.messages[1].text.toStdString();
    EXPECT_TRUE(script.messages[2].text.contains("refused")) << script.messages[2].text.toStdString();
    // The "absent" default tells a missing key apart from an empty value: no failed attempt
    // creates the IPList count.
    EXPECT_EQ(settings().ReadString("IPList", "Count", "absent"), "absent");
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the arrow comes back";
}

TEST_F(MainWindowFtp, AdministratorLogsOnAsTheAdministratorUser)
{
    // Mode=1 selects the administrator login. The stored folder /home replaces the default
    // starting folder, so only update.upd is listed.
    writeFile(iniPath, "[Admin]\nMode=1\nUP=0\nRemotePassword=rootpw\n[Dir]\nCurrent=/home\n");
    openAndConnect(server->address());
    ASSERT_TRUE(frm->ftp().Connected) << script.messages[0].text.toStdString();
    EXPECT_EQ(frm->ftp().CFTP.Username, "root");
    EXPECT_TRUE(frm->commands().mnuCmd->menuAction()->isVisible());
    EXPECT_EQ(shownItems(), std::vector<std::string>{"update.upd|3||0"});
}

TEST_F(MainWindowFtp, NavigationFromTheRootAndUp)
{
    writeFile(iniPath, "[Dir]\nCurrent=/\n");
    // An upper-case twin of mroot lets the test go to /MROOT and check that it is not added to the
    // history beside /mroot.
    std::filesystem::create_directory(serverRoot.path() / "MROOT");
    openAndConnect(server->address());
    ASSERT_TRUE(frm->ftp().Connected);
    EXPECT_EQ(frm->ftp().CurrentDir(), "/");
    frm->lswFtp->select(rowOf("mroot"));
    frm->ftp().lswFtpDblClick();  // asks for "//mroot"
    EXPECT_EQ(frm->ftp().CurrentDir(), "/mroot");
    EXPECT_EQ(shownItems(), std::vector<std::string>{"work|Каталог||1"});

    // Row 0 is work, the only entry of /mroot checked just above.
    frm->lswFtp->select(0);
    frm->ftp().lswFtpDblClick();
    EXPECT_EQ(frm->ftp().CurrentDir(), "/mroot/work");
    frm->ftp().OnUpExecute();
    EXPECT_EQ(frm->ftp().CurrentDir(), "/mroot") << "the server's folder, not the path with /..";

    // A typed path with ".." and a trailing slash ends at the folder the server reports, /mroot,
    // and adds no new history entry.
    frm->ftp().cbxCurrentDir->setEditText("/mroot/work/../");
    frm->ftp().btnGoClick();
    EXPECT_EQ(frm->ftp().CurrentDir(), "/mroot");
    frm->ftp().cbxCurrentDir->setEditText("/MROOT");
    frm->ftp().btnGoClick();
    EXPECT_EQ(frm->ftp().CurrentDir(), "/MROOT");
    EXPECT_EQ(history(), (std::vector<std::string>{"/", "/mroot", "/mroot/work"})) << "no case duplicates";
    frm->ftp().cbxCurrentDir->setEditText("/mroot");
    frm->ftp().btnGoClick();

    // The walk goes down by name to programm. A double click on a file must leave the folder
    // unchanged and raise no message.
    frm->lswFtp->select(rowOf("work"));
    frm->ftp().lswFtpDblClick();
    frm->lswFtp->select(rowOf("programm"));
    frm->ftp().lswFtpDblClick();
    frm->lswFtp->select(rowOf("program.nc"));
    frm->ftp().lswFtpDblClick();  // a file: nothing happens
    EXPECT_EQ(frm->ftp().CurrentDir(), "/mroot/work/programm");
    EXPECT_TRUE(script.messages.empty());
}

TEST_F(MainWindowFtp, RefusedFolderKeepsTheListAndShowsTheServersFolder)
{
    // The server refuses to enter locked with 550. The list and both the stored and shown path
    // stay as they were before the double click.
    openAndConnect(server->address());
    const auto before = shownItems();
    frm->lswFtp->select(rowOf("locked"));
    frm->ftp().lswFtpDblClick();
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_TRUE(script.messages[0].text.contains("550")) << script.messages[0].text.toStdString();
    EXPECT_EQ(shownItems(), before);
    EXPECT_EQ(frm->ftp().CurrentDir(), "/mroot/work/programm");
    EXPECT_EQ(frm->ftp().cbxCurrentDir->currentText(), "/mroot/work/programm");
}

// Several files chosen at once go in one session with one bar over the set;
// one that cannot be read fails alone and is named in the one message.
TEST_F(MainWindowFtp, SeveralFilesLoadInOneGo)
{
    openAndConnect(server->address());
    ASSERT_TRUE(frm->ftp().Connected);
    // A large file and a tiny one go in the same set, so the bar is sampled across files of very
    // different sizes.
    writeFile(local.file("a.nc"), std::string(300000, 'a'));
    writeFile(local.file("b.nc"), "G1 B");
    std::vector<int> bar;
    // The window's own handler is kept and called first, so the bar is drawn before its value is
    // sampled. A sample of -1 marks a call made while the bar had no range above 1.
    const auto onProgress = frm->ftp().CFTP.OnPutProgress;
    frm->ftp().CFTP.OnPutProgress = [&](std::int64_t done) {
        onProgress(done);
        bar.push_back(frm->barTransfer->maximum() > 1 ? frm->barTransfer->value() : -1);
    };
    // One answer holding three newline-separated paths acts as a multi-file pick. missing.nc does
    // not exist, so it is the one that fails.
    script.fileAnswers.push_back(QString::fromStdString(local.file("a.nc") + "\n" + local.file("missing.nc") + "\n" +
                                                        local.file("b.nc")));
    frm->UpdateActions();
    frm->btnLoad->click();
    const std::string folder = (serverRoot.path() / "mroot/work/programm").string();
    EXPECT_EQ(readFile(folder + "/a.nc"), std::string(300000, 'a'));
    EXPECT_EQ(readFile(folder + "/b.nc"), "G1 B");
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_TRUE(script.messages[0].text.startsWith("Не загружено файлов: 1 из 3")) << script.messages[0].text.toStdString();
    EXPECT_TRUE(script.messages[0].text.contains("missing.nc")) << script.messages[0].text.toStdString();
    ASSERT_FALSE(bar.empty());
    // Sorted samples mean the bar never went back between files, so a single bar covers the whole
    // set rather than restarting for each file.
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << "one bar over the set";
    EXPECT_EQ(script.fileRequests.back().several, true);
    // The journal holds one entry per chosen file in pick order, with the unreadable middle file
    // marked failed.
    const auto entries = kv::Journal(dir.file("kvloader/journal.sqlite3")).entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].result, "done");
    EXPECT_EQ(entries[1].result, "failed");
    EXPECT_EQ(entries[2].result, "done");
    EXPECT_NE(rowOf("b.nc"), -1) << "the folder is listed again";
}

// A load copies a local file into the controller folder, and a save of the listed row copies it
// back out. Each records its folder in the Dir settings, and the next dialog opens in the last
// load folder with the last loaded name.
TEST_F(MainWindowFtp, LoadAFileThenSaveItBack)
{
    openAndConnect(server->address());
    const std::string source = local.file("part.nc");
    writeFile(source, bigFileContent());
    script.fileAnswers.push_back(QString::fromStdString(source));
    frm->OnDownloadExecute();
    ASSERT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
    EXPECT_EQ(readFile((serverRoot.path() / "mroot/work/programm/part.nc").string()), bigFileContent());
    ASSERT_GE(rowOf("part.nc"), 0) << "the folder is listed again";
    EXPECT_EQ(frm->sbrMain[1]->text(), "Загружено part.nc: проверено чтением копии")
        << "after a load the progress text says how its copy was confirmed (the test server has no digest)";
    EXPECT_EQ(script.fileRequests[0].title, "Загрузить файл");
    EXPECT_EQ(script.fileRequests[0].filter, "All files|*.*");
    auto ini = settings();
    EXPECT_EQ(ini.ReadString("Dir", "Last Open", ""), local.path().string());
    EXPECT_EQ(ini.ReadString("Dir", "Last Open File", ""), "part.nc");

    frm->lswFtp->select(rowOf("part.nc"));
    const std::string saved = local.file("saved.nc");
    script.fileAnswers.push_back(QString::fromStdString(saved));
    frm->ftp().OnUploadExecute();
    ASSERT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
    EXPECT_EQ(readFile(saved), bigFileContent());
    EXPECT_EQ(script.fileRequests[1].title, "Сохранить файл");
    EXPECT_EQ(script.fileRequests[1].fileName, "part.nc");
    // After a save the status text keeps its last progress line, which starts with the transfer
    // caption and ends with the byte unit.
    EXPECT_TRUE(frm->sbrMain[1]->text().startsWith("Загрузка :")) << "the save keeps its last progress text";
    EXPECT_TRUE(frm->sbrMain[1]->text().endsWith(" байт"));
    ini = settings();
    EXPECT_EQ(ini.ReadString("Dir", "Last Save", ""), local.path().string());
    EXPECT_EQ(ini.ReadString("Dir", "Last Save File", ""), local.path().string());

    // Even a cancelled dialog is recorded, which shows where it would have opened: the last load
    // folder and the loaded file name.
    script.fileAnswers.push_back(std::nullopt);
    frm->OnDownloadExecute();
    EXPECT_EQ(script.fileRequests[2].folder, QString::fromStdString(local.path().string()));
    EXPECT_EQ(script.fileRequests[2].fileName, "part.nc");
}

// A file whose name is blanks keeps its name in the list, and "Сохранить"
// fetches that file.
TEST_F(MainWindowFtp, ANameOfBlanksIsKeptAndSaved)
{
    // A name made only of three blanks checks that captions are not trimmed and that the save asks
    // the server for exactly that name.
    writeFile((serverRoot.path() / "mroot/work/programm/   ").string(), "blank name");
    openAndConnect(server->address());
    const int row = rowOf("   ");
    ASSERT_GE(row, 0);
    frm->lswFtp->select(row);
    const std::string saved = local.file("blank.nc");
    script.fileAnswers.push_back(QString::fromStdString(saved));
    frm->ftp().OnUploadExecute();
    ASSERT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
    EXPECT_EQ(readFile(saved), "blank name");
}

TEST_F(MainWindowFtp, CancelledDialogsTransferAndWriteNothing)
{
    openAndConnect(server->address());
    // The INI content is taken before both cancels and must match byte for byte after them, with
    // no message shown.
    const auto before = readFile(iniPath);
    script.fileAnswers.push_back(std::nullopt);
    frm->OnDownloadExecute();
    frm->lswFtp->select(rowOf("program.nc"));
    script.fileAnswers.push_back(std::nullopt);
    frm->ftp().OnUploadExecute();
    EXPECT_EQ(readFile(iniPath), before);
    EXPECT_TRUE(script.messages.empty());
}

TEST_F(MainWindowFtp, RemoteNameCannotSteerTheSaveOutOfTheChosenFolder)
{
    openAndConnect(server->address());
    // A row added by hand whose caption contains path separators. The save dialog is offered only
    // the last component, and the cancelled answer writes nothing.
    frm->lswFtp->addItem("../../etc/passwd", "1", TFtpListView::imgFile);
    frm->lswFtp->select(frm->lswFtp->count() - 1);
    script.fileAnswers.push_back(std::nullopt);
    frm->ftp().OnUploadExecute();
    EXPECT_EQ(script.fileRequests.back().fileName, "passwd");
}

TEST_F(MainWindowFtp, EditedCaptionAsksForTheEditedName)
{
    openAndConnect(server->address());
    const int row = rowOf("program.nc");
    // Editing the caption in the model changes the name the save requests. The server has no
    // renamed.nc, so one message names it and no local file is created.
    frm->lswFtp->model()->setData(frm->lswFtp->model()->index(row, 0), "renamed.nc");
    frm->lswFtp->select(row);
    script.fileAnswers.push_back(QString::fromStdString(local.file("x.nc")));
    frm->ftp().OnUploadExecute();
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_TRUE(script.messages[0].text.contains("renamed.nc")) << script.messages[0].text.toStdString();
    EXPECT_FALSE(std::filesystem::exists(local.file("x.nc")));
}

TEST_F(MainWindowFtp, StoppedServerIsReportedOnceAndTheWindowReconnects)
{
    openAndConnect(server->address());
    const int port = server->port();
    // After the server stops, the next folder request reports the lost session in one message and
    // shows the window as disconnected without an explicit disconnect.
    server->stop();
    frm->ftp().btnGoClick();
    ASSERT_EQ(script.messages.size(), 1u) << "said once";
    EXPECT_TRUE(script.messages[0].text.contains("потеряна")) << script.messages[0].text.toStdString();
    frm->UpdateActions();
    EXPECT_FALSE(frm->ftp().Connected) << "a lost session shows as disconnected at once";
    EXPECT_EQ(frm->ftp().btnConnect->text(), "Подключить");

    // The same root on the same port, so the address still in the combo reaches it with a plain
    // connect click.
    server = std::make_unique<FtpServerProcess>(serverRoot.path().string(), false, port);
    script.messages.clear();
    frm->ftp().btnConnectClick();
    EXPECT_TRUE(frm->ftp().Connected);
    EXPECT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
    EXPECT_GE(rowOf("program.nc"), 0);
}

TEST_F(MainWindowFtp, ClosingWhileConnectedDisconnectsAndStoresTheFolder)
{
    openAndConnect(server->address());
    frm->lswFtp->select(rowOf("nested"));
    // The folder entered last is what close stores under Dir/Current, and close leaves the client
    // in connection state 0.
    frm->ftp().lswFtpDblClick();
    frm->close();
    EXPECT_EQ(frm->ftp().CFTP.ConnectionState(), 0);
    EXPECT_EQ(settings().ReadString("Dir", "Current", ""), "/mroot/work/programm/nested");
}

}  // namespace
