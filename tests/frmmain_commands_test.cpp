/*
 * Tests the main window's device-command menu against a CommandListener that records every line it
 * receives. open() writes an ini file naming the fixture's server as the stored address, the
 * listener's port as the command port and the admin or user mode, then opens the window and lets
 * UpdateActions set enabled and visible states. Each test connects through the FTP side, calls
 * UpdateActions again, triggers actions and then checks what the listener received, the message
 * boxes shown, the cursor and the journal. The visibility and enabled checks hold only after
 * UpdateActions has run on the connected state.
 */
#include "commandlistener.h"
#include "controllerfixture.h"
#include "core/journal.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QMenu>

namespace {

class MainWindowCommands : public ControllerWindowTest {
protected:
    // Owned by the fixture, so it listens before open() writes its port into the ini file.
    CommandListener listener;

    // A window whose stored address is the FTP server and whose command
    // port is the listener's.
    void open(bool admin)
    {
        // Mode=1 selects the admin mode and Mode=0 the user mode; the command port comes from the
        // [RCommand] section.
        writeFile(iniPath, "[IPList]\nCount=1\nIP0=" + server->address() + "\nCurrent=0\n[RCommand]\nPort=" +
                               std::to_string(listener.port()) + "\n[Admin]\nRemotePassword=rootpw\nMode=" +
                               (admin ? "1" : "0") + "\n");
        frm = openWindow();
        // Actions get their enabled and visible state only here, so the tests read them after this
        // call.
        frm->UpdateActions();
    }

    std::vector<QAction*> commands() const
    {
        // This order matches the expected lines in EachActionSendsItsOwnLine, which compares them
        // by position.
        return {frm->commands().OnMountHome, frm->commands().OnMountRoot, frm->commands().OnUmountHome, frm->commands().OnUmountRoot, frm->commands().OnSync};
    }
};

TEST_F(MainWindowCommands, DisabledAndHiddenBeforeConnecting)
{
    open(true);
    // Even in admin mode, nothing is enabled until a connection exists.
    for (QAction* command : commands()) EXPECT_FALSE(command->isEnabled()) << command->text().toStdString();
    EXPECT_FALSE(frm->commands().mnuCmd->menuAction()->isVisible());
}

TEST_F(MainWindowCommands, EachActionSendsItsOwnLine)
{
    open(true);
    // Connecting does not refresh the actions by itself, so UpdateActions runs again before they
    // are checked.
    frm->ftp().btnConnectClick();
    frm->UpdateActions();
    ASSERT_TRUE(frm->ftp().Connected);
    EXPECT_TRUE(frm->commands().mnuCmd->menuAction()->isVisible());
    const std::vector<std::string> expected = {"mount /home -o remount,rw,sync", "mount / -o remount,rw,sync",
                                               "mount /home -o remount,ro", "mount / -o remount,ro", "sync"};
    for (QAction* command : commands()) {
        ASSERT_TRUE(command->isEnabled());
        command->trigger();
    }
    const auto requests = listener.requests();
    ASSERT_EQ(requests.size(), expected.size());
    // The first 8 bytes of each request are skipped; the rest must be the command text followed by
    // one NUL byte.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(requests[i].substr(8), expected[i] + '\0');
    EXPECT_TRUE(script.messages.empty());
    // Each command must restore the normal cursor when it finishes.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// The operator's mode offers no device command: the menu is hidden and its
// actions cannot run.
TEST_F(MainWindowCommands, UserModeKeepsTheMenuHiddenAndTheActionsDisabled)
{
    open(false);
    frm->ftp().btnConnectClick();
    frm->UpdateActions();
    ASSERT_TRUE(frm->ftp().Connected);
    EXPECT_FALSE(frm->commands().mnuCmd->menuAction()->isVisible());
    // OnSync stands in for all five actions here.
    EXPECT_FALSE(frm->commands().OnSync->isEnabled());
}

TEST_F(MainWindowCommands, ChangedAddressSendsToTheDefaultPort)
{
    open(true);
    EXPECT_EQ(frm->commands().remCommand.GetPort(), listener.port());
    // Editing the address away and back drops the port read from the ini file, so the default 6100
    // is used even for the same host.
    frm->ftp().cbxIPList->setEditText("10.0.0.1");
    frm->ftp().cbxIPList->setEditText(QString::fromStdString(server->address()));
    EXPECT_EQ(frm->commands().remCommand.GetPort(), 6100);
    EXPECT_EQ(frm->commands().remCommand.GetHost(), "127.0.0.1");
}

TEST_F(MainWindowCommands, FailureShowsTheMessageAndTheArrowComesBack)
{
    open(true);
    frm->ftp().btnConnectClick();
    frm->UpdateActions();
    // Port 1 makes the connection fail, so the error path runs.
    frm->commands().remCommand.SetPortA(1);  // nothing listens there
    frm->commands().OnSync->trigger();
    ASSERT_EQ(script.messages.size(), 1u);
    // The text is a fixed heading, a line break, then the host and port that failed.
    EXPECT_TRUE(script.messages[0].text.startsWith("Error execute command!\n127.0.0.1:1: ")) << script.messages[0].text.toStdString();
    EXPECT_EQ(script.messages[0].caption, "Загрузчик файлов");
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// The controller answered, but with the status of a command it did not run.
TEST_F(MainWindowCommands, ACommandTheControllerDidNotRunIsAnError)
{
    // This second listener answers, but with a status saying the command was not run; the status
    // shown is 127.
    CommandListener refusing(CommandListener::Answer::NotRun);
    open(true);
    frm->ftp().btnConnectClick();
    frm->UpdateActions();
    frm->commands().remCommand.SetPortA(refusing.port());
    frm->commands().OnUmountHome->trigger();
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].text, "Error execute command!\nконтроллер не выполнил команду: статус 127");
    // The failure is also journalled, with the same text the message box showed.
    const auto entries = kv::Journal(dir.file("kvloader/journal.sqlite3")).entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].result, "failed");
    EXPECT_EQ(entries[0].message, script.messages[0].text.toStdString());
}

}  // namespace
