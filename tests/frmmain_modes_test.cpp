// The window's modes while connected: the path box, the list, the server's
// folder and the journal name one folder; leaving administrator mode takes
// its commands away.
#include "app/ftplistview.h"
#include "commandlistener.h"
#include "controllerfixture.h"
#include "core/journal.h"
#include "update/md5.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <filesystem>

namespace {

// Adds a command listener, whose port goes into the settings so the window's commands reach it,
// and a folder for local files.
class MainWindowModes : public ControllerWindowTest {
protected:
    CommandListener listener;
    TempDir local;

    // Writes settings with the test server as the only address and the listener's port for
    // commands; Password holds the MD5 hex of "1", which answerPassword("1") enters later. Mode
    // sets whether the window starts in administrator mode; the window then connects.
    void open(bool admin)
    {
        writeFile(iniPath, "[IPList]\nCount=1\nIP0=" + server->address() + "\nCurrent=0\n[RCommand]\nPort=" +
                               std::to_string(listener.port()) + "\n[Admin]\nRemotePassword=rootpw\nPassword=" +
                               kv::Md5HexDigestOfText("1") + "\nMode=" + (admin ? "1" : "0") + "\n");
        frm = openWindow();
        frm->ftp().btnConnect->click();
        frm->UpdateActions();
        ASSERT_TRUE(frm->ftp().Connected) << (script.messages.empty() ? "" : script.messages[0].text.toStdString());
    }

    // Captions of the FTP list, row by row.
    std::vector<QString> listed() const
    {
        std::vector<QString> captions;
        for (int row = 0; row < frm->lswFtp->count(); ++row) captions.push_back(frm->lswFtp->caption(row));
        return captions;
    }

    // Loads a new file with "<<<< Загрузить"; where it landed on the server.
    std::string load(const std::string& name)
    {
        // Each file holds its own name, so it is easy to tell apart on the server.
        writeFile(local.file(name), name);
        script.fileAnswers.push_back(QString::fromStdString(local.file(name)));
        frm->UpdateActions();
        frm->btnLoad->click();
        // Scans the server's root for the file and returns its folder as a "/"-rooted path, e.g.
        // <root>/home/x.nc gives "/home"; it returns "" if the file is not found, so names must be
        // unique per load.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(serverRoot.path()))
            if (entry.path().filename() == name) return "/" + entry.path().parent_path().lexically_relative(serverRoot.path()).string();
        return {};
    }
};

TEST_F(MainWindowModes, AfterASwitchTheLoadGoesToTheFolderShown)
{
    open(true);
    // Each step switches the mode or the folder, then gives the folder the next load must land in
    // and a name the list must show there; a null name skips the list check.
    const struct {
        const char* what;
        std::function<void(TfrmMain&)> step;
        const char* folder;
        const char* listedName;
    } steps[] = {
        {"Обновления", [](TfrmMain& w) { w.modes().mnuModeUpload->trigger(); }, "/home", "update.upd"},
        {"back to УП", [](TfrmMain& w) { w.modes().mnuModeUP->trigger(); }, "/mroot/work/programm", "program.nc"},
        {"Обновления again", [](TfrmMain& w) { w.modes().mnuModeUpload->trigger(); }, "/home", "update.upd"},
        {"administrator mode left in Обновления: back to УП as the operator",
         [](TfrmMain& w) { w.modes().mnuModeAdmin->trigger(); }, "/mroot/work/programm", "program.nc"},
        {"УП as the operator", [](TfrmMain& w) { w.modes().mnuModeUP->trigger(); }, "/mroot/work/programm", "program.nc"},
        {"a folder typed into the path box", [](TfrmMain& w) { w.ftp().cbxCurrentDir->setEditText("/mroot/work/programm/empty"); },
         "/mroot/work/programm/empty", nullptr},
    };
    int round = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.step(*frm);
        // Numbered names such as "loaded-3.nc" keep the search in load from finding an earlier
        // round's file.
        const std::string name = "loaded-" + std::to_string(++round) + ".nc";
        EXPECT_EQ(load(name), s.folder) << "the load lands in the folder the path box names";
        EXPECT_EQ(frm->ftp().cbxCurrentDir->currentText().toStdString(), s.folder);
        if (s.listedName) {
            const auto names = listed();
            EXPECT_NE(std::find(names.begin(), names.end(), QString(s.listedName)), names.end()) << "the list shows that folder";
        }
        EXPECT_EQ(frm->ftp().CFTP.GetCurrentRemoteDir(), s.folder);
        // front() is taken as the newest entry, i.e. this round's load.
        const auto entries = kv::Journal(dir.file("kvloader/journal.sqlite3")).entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.front().remoteName, std::string(s.folder) + "/" + name);
        EXPECT_EQ(entries.front().result, "done");
    }
    EXPECT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
}

// Leaving administrator mode takes the commands away at once; entering it
// while connected grants them only with the next log-on, and says so.
TEST_F(MainWindowModes, LeavingAdministratorModeTakesTheCommandsAway)
{
    open(true);
    ASSERT_TRUE(frm->commands().mnuCmd->menuAction()->isVisible());
    ASSERT_TRUE(frm->commands().OnSync->isEnabled());
    // Triggering the item while in administrator mode leaves that mode.
    frm->modes().mnuModeAdmin->trigger();
    frm->UpdateActions();
    EXPECT_FALSE(frm->modes().AdminMode);
    EXPECT_FALSE(frm->commands().mnuCmd->menuAction()->isVisible());
    EXPECT_FALSE(frm->commands().OnUmountHome->isEnabled());
    // The action is disabled, and Qt ignores a trigger on a disabled action, so the listener must
    // record nothing.
    frm->commands().OnUmountHome->trigger();
    EXPECT_TRUE(listener.requests().empty()) << "no command reaches the controller";

    // Queues "1" for the password prompt; it matches the MD5 digest written in open.
    answerPassword("1");
    frm->modes().mnuModeAdmin->trigger();
    frm->UpdateActions();
    EXPECT_TRUE(frm->modes().AdminMode);
    EXPECT_FALSE(frm->commands().mnuCmd->menuAction()->isVisible()) << "the session keeps the operator's log-on";
    EXPECT_FALSE(frm->commands().OnSync->isEnabled());
    EXPECT_EQ(frm->sbrMain[1]->text(), "Подключитесь заново для входа администратором");

    // The button toggles the connection; two clicks reconnect, now logging on as the
    // administrator.
    frm->ftp().btnConnect->click();  // Отключить
    frm->ftp().btnConnect->click();  // Подключить, as the administrator
    frm->UpdateActions();
    EXPECT_TRUE(frm->commands().mnuCmd->menuAction()->isVisible());
    frm->commands().OnUmountHome->trigger();
    // Exactly one request reaches the listener: the unmount just triggered.
    EXPECT_EQ(listener.requests().size(), 1u);
    EXPECT_EQ(frm->sbrMain[1]->text(), "Выполнено: /home: запись запрещена");
}

}  // namespace
