/*
 * Tests the main window's settings, dialogs and layout: start-up from no file, from a file, and
 * from bad or refused files, and what is written back at close. It also covers the administrator
 * password and modes, the command menu, the popups, the options dialog, the smallest window size
 * and the Russian translations of the toolkit. Each test builds the window with the fixture's
 * openWindow and queues dialog answers in script before the call that opens the dialog. Messages
 * are collected in script.messages rather than shown. Written values are checked by reading the
 * settings file back after the window is closed, reset or saved through options.
 */
#include "app/ftplistview.h"
#include "app/translations.h"
#include "guifixture.h"
#include "app/dialogs/frmoption.h"
#include "update/md5.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QTabWidget>
#include <QApplication>
#include <QLabel>
#include <QtTest/QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

using MainWindow = MainWindowTest;

// No settings file is written first, so every value seen here comes from the window's defaults.
TEST_F(MainWindow, StartsWithDefaultsWhenThereIsNoSettingsFile)
{
    frm = openWindow();
    EXPECT_EQ(frm->windowTitle(), "Загрузчик файлов");
    EXPECT_EQ(frm->ftp().cbxIPList->count(), 0);
    EXPECT_EQ(frm->ftp().cbxIPList->currentText(), "");
    EXPECT_EQ(frm->pgCntrl->currentIndex(), 0);
    EXPECT_EQ(frm->ftp().CurrentDir(), "/mroot/work/programm");
    EXPECT_EQ(frm->ftp().cbxCurrentDir->currentText(), "/mroot/work/programm");
    EXPECT_EQ(frm->ftp().FtpUser, "tech");
    EXPECT_EQ(frm->ftp().FtpPassword, "");
    EXPECT_EQ(frm->ftp().AdminUser, "root");
    EXPECT_EQ(frm->ftp().AdminRemoteDir, "/home");
    EXPECT_EQ(frm->commands().remCommand.GetPort(), 6100);
    EXPECT_EQ(frm->serial().SerialPort.GetBaudRate(), 57600u);
    EXPECT_EQ(frm->serial().SerialPort.GetDataBits(), 8);
    EXPECT_EQ(frm->serial().SerialPort.GetStopBits(), 0);
    EXPECT_EQ(frm->serial().SerialPort.GetParityType(), 0);
    EXPECT_EQ(frm->serial().SerialPort.GetFlowControl(), 0);
    EXPECT_FALSE(frm->modes().AdminMode);
    EXPECT_TRUE(frm->modes().mnuModeUP->isChecked());
    EXPECT_FALSE(frm->modes().mnuModeUpload->isEnabled());
    EXPECT_FALSE(frm->commands().mnuCmd->menuAction()->isVisible());
    EXPECT_FALSE(std::filesystem::exists(iniPath)) << "reading never creates the file";
    EXPECT_TRUE(script.messages.empty());
}

TEST_F(MainWindow, StartsFromTheSettingsFile)
{
    // IP1 is empty yet listed, and Current=2 selects "cnc:2121". BaudRate=fast is not a number and
    // ends up as 9600. FlowControl=2 reads back from the port as 0x2004.
    writeFile(iniPath,
              "[IPList]\nCount=3\nIP0=10.0.0.1\nIP1=\nIP2=cnc:2121\nCurrent=2\n"
              "[Comm]\nBaudRate=fast\nDataBits=7\nStopBits=2\nParityType=1\nFlowControl=2\n"
              "[Admin]\nMode=1\nUP=0\nRemoteDir=/home/upd\n"
              "[FTP]\nRemoteDir=/work\n"
              "[RCommand]\nPort=6200\n[Loading]\nType=1\n");
    frm = openWindow();
    EXPECT_EQ(frm->ftp().cbxIPList->count(), 3) << "empty addresses are listed too";
    EXPECT_EQ(frm->ftp().cbxIPList->currentText(), "cnc:2121");
    EXPECT_EQ(frm->ftp().CFTP.Hostname, "cnc:2121");
    // The command host is the selected address without its ":2121" part, while the port comes from
    // RCommand/Port.
    EXPECT_EQ(frm->commands().remCommand.GetHost(), "cnc");
    EXPECT_EQ(frm->commands().remCommand.GetPort(), 6200);
    EXPECT_EQ(frm->serial().SerialPort.GetBaudRate(), 9600u);
    EXPECT_EQ(frm->serial().SerialPort.GetDataBits(), 7);
    EXPECT_EQ(frm->serial().SerialPort.GetStopBits(), 2);
    EXPECT_EQ(frm->serial().SerialPort.GetParityType(), 1);
    EXPECT_EQ(frm->serial().SerialPort.GetFlowControl(), 0x2004);
    EXPECT_TRUE(frm->modes().AdminMode);
    EXPECT_EQ(frm->windowTitle(), "Загрузчик файлов (Администратор)");
    EXPECT_TRUE(frm->modes().mnuModeUpload->isChecked());
    EXPECT_EQ(frm->ftp().CurrentDir(), "/work") << "Dir/Current defaults to FTP/RemoteDir, not the mode's folder";
    EXPECT_EQ(frm->pgCntrl->currentIndex(), 1);
}

TEST_F(MainWindow, AddressIndexOutsideTheListSelectsNothing)
{
    writeFile(iniPath, "[IPList]\nCount=1\nIP0=10.0.0.1\nCurrent=5\n");
    frm = openWindow();
    // Current=5 points past the one listed address, so the index is -1 and the text is empty.
    EXPECT_EQ(frm->ftp().cbxIPList->currentIndex(), -1);
    EXPECT_EQ(frm->ftp().cbxIPList->currentText(), "");
}

// Count is not trusted: no more addresses are read than the file holds.
TEST_F(MainWindow, AnAddressCountBeyondTheFileIsBoundedByIt)
{
    // Count claims 2147483647 entries but only IP0 and IP1 exist. Start-up must finish within 5 s
    // and list at most 5 entries, so reading stops where the file's keys stop.
    writeFile(iniPath, "[IPList]\nCount=2147483647\nIP0=10.0.0.1\nIP1=10.0.0.2\nCurrent=1\n");
    const auto start = std::chrono::steady_clock::now();
    frm = openWindow();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_LE(frm->ftp().cbxIPList->count(), 5);
    EXPECT_EQ(frm->ftp().cbxIPList->itemText(0), "10.0.0.1");
    EXPECT_EQ(frm->ftp().cbxIPList->currentText(), "10.0.0.2");
    frm.reset();
    // The selected index is written back as 1 once the window is gone.
    EXPECT_EQ(settings().ReadInteger("IPList", "Current", -1), 1);
}

// A settings file too large to be ours: said at start with its name and size,
// the program runs on defaults, and the file is never written.
TEST_F(MainWindow, AnOversizedSettingsFileIsLeftAlone)
{
    {
        // Writes real content first and then grows the file to 100 × 1024 × 1024 = 104857600
        // bytes, the size the message must show.
        std::ofstream out(iniPath, std::ios::binary);
        out << "[FTP]\nUser=op\n";
    }
    std::filesystem::resize_file(iniPath, 100 * 1024 * 1024);  // sparse: no disk is used
    // The modification time is kept to prove later that the window never rewrote the file.
    const auto before = std::filesystem::last_write_time(iniPath);
    frm = openWindow();
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_TRUE(script.messages[0].text.contains(QString::fromStdString(iniPath)));
    EXPECT_TRUE(script.messages[0].text.contains("104857600 байт"));
    EXPECT_EQ(frm->ftp().FtpUser, "tech") << "defaults";
    frm->close();
    frm.reset();
    EXPECT_EQ(std::filesystem::file_size(iniPath), 100u * 1024 * 1024);
    EXPECT_EQ(std::filesystem::last_write_time(iniPath), before);
    // Closing and destroying the window added no second message.
    EXPECT_EQ(script.messages.size(), 1u) << "nothing more at shutdown";
}

// A settings location refused at start (another user's folder, a planted
// link): said once, the window runs on defaults, and the file it names is
// never written, also not through the options dialog or a connection.
TEST_F(MainWindow, ARefusedSettingsLocationIsNeverWritten)
{
    // The window gets a location that carries a refusal text instead of using openWindow, so the
    // refusal is shown at construction.
    const std::string victim = dir.file("profile");
    writeFile(victim, "[FTP]\nUser=op\n");
    kv::SettingsLocation location(victim);
    location.refusal = "папка /tmp/kvloader принадлежит другому пользователю";
    frm = std::make_unique<TfrmMain>(location);
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].text.toStdString(),
              "Файл настроек " + victim +
                  " не используется: папка /tmp/kvloader принадлежит другому пользователю. Программа работает с настройками "
                  "по умолчанию и ничего в этот файл не записывает.");
    EXPECT_EQ(frm->ftp().FtpUser, "tech") << "defaults";
    // Changing the tab gives the close something to write, which must still not reach the refused
    // file.
    frm->pgCntrl->setCurrentIndex(1);
    frm->close();
    frm.reset();
    EXPECT_EQ(readFile(victim), "[FTP]\nUser=op\n");
    EXPECT_EQ(script.messages.size(), 1u) << "nothing more at shutdown";
}

// Replacements of the settings file, counted as the renames that put a new
// file in its place.
class SettingsReplacements {
public:
    // Watches the file's folder for IN_MOVED_TO, that is a file renamed into it. The watch is
    // non-blocking, so count() returns once no event is queued.
    explicit SettingsReplacements(const std::string& file)
        : name_(std::filesystem::path(file).filename().string()), watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        ::inotify_add_watch(watch_, std::filesystem::path(file).parent_path().c_str(), IN_MOVED_TO);
    }
    // Closing the descriptor also removes the watch.
    ~SettingsReplacements() { ::close(watch_); }
    int count()
    {
        // Reads until read returns no more bytes. Each record is an inotify_event header followed
        // by len bytes of name, so the cursor steps over both. count_ grows across calls.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(watch_, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // len is zero for an event without a name. Renames of other files in the folder
                // are not counted.
                if (event->len && name_ == event->name) ++count_;
                at += sizeof(inotify_event) + event->len;
            }
        return count_;
    }

private:
    std::string name_;
    int watch_;
    int count_ = 0;
};

// A start and a close that change nothing leave the file as it was, not
// even replaced by its own bytes; a change at close is one replacement of
// the file, however many keys the close writes.
TEST_F(MainWindow, SettingsAreWrittenOnlyWhenSomethingChanged)
{
    frm = openWindow();
    frm->close();
    frm.reset();
    const std::string written = readFile(iniPath);
    // The first open and close created the file. Watching starts only afterwards, so only later
    // replacements are counted.
    SettingsReplacements replacements(iniPath);

    frm = openWindow();
    frm->close();
    frm.reset();
    EXPECT_EQ(readFile(iniPath), written);
    // The second unchanged run neither changed the bytes nor renamed a new file into place.
    EXPECT_EQ(replacements.count(), 0);
    EXPECT_EQ(written.find("Machine"), std::string::npos) << "no machines, no trace of them";

    frm = openWindow();
    frm->pgCntrl->setCurrentIndex(1);
    frm->ftp().SetCurrentDir("/home");
    frm->close();
    frm.reset();
    // The tab and the folder both changed, yet the close replaced the file once.
    EXPECT_EQ(replacements.count(), 1);
    EXPECT_EQ(settings().ReadInteger("Loading", "Type", 0), 1);
    EXPECT_EQ(settings().ReadString("Dir", "Current", ""), "/home");
    EXPECT_TRUE(script.messages.empty());
}

TEST_F(MainWindow, MalformedIntegerStopsStartUpWithAMessage)
{
    // Current=first is not an integer. The FTP section comes after the address list.
    writeFile(iniPath, "[IPList]\nCount=1\nIP0=10.0.0.1\nCurrent=first\n[FTP]\nUser=op\n");
    frm = openWindow();
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].text, "'first' is not a valid integer value");
    // The user is neither "op" from the file nor the default "tech".
    EXPECT_EQ(frm->ftp().FtpUser, "") << "later start-up steps are skipped";
    EXPECT_TRUE(frm->isEnabled());
    EXPECT_EQ(frm->ftp().cbxIPList->currentText(), "") << "no address is shown that the hosts do not have";
    EXPECT_EQ(frm->ftp().cbxIPList->count(), 1);
    // The address is listed but not selected, and the FTP host stays empty.
    EXPECT_EQ(frm->ftp().CFTP.Hostname, "");
}

TEST_F(MainWindow, ShutdownWritesTheLastState)
{
    writeFile(iniPath, "[IPList]\nCount=2\nIP0=a\nIP1=b\nCurrent=1\n[Comm]\nBaudRate=19200\nFlowControl=3\n[FTP]\nUser=op\n");
    frm = openWindow();
    frm->pgCntrl->setCurrentIndex(1);
    // A folder typed but not in the list is what gets written as Dir/Current.
    frm->ftp().cbxCurrentDir->setEditText("/typed/not/listed");
    // FormDestroy writes the state while frm still exists, so the file can be read right after.
    frm->FormDestroy();
    const auto ini = settings();
    EXPECT_EQ(ini.ReadString("Loading", "Type", ""), "1");
    EXPECT_EQ(ini.ReadString("IPList", "Current", ""), "1");
    EXPECT_EQ(ini.ReadString("Comm", "BaudRate", ""), "19200");
    EXPECT_EQ(ini.ReadString("Comm", "DataBits", ""), "8");
    EXPECT_EQ(ini.ReadString("Comm", "StopBits", ""), "0");
    EXPECT_EQ(ini.ReadString("Comm", "ParityType", ""), "0");
    EXPECT_EQ(ini.ReadString("Comm", "FlowControl", ""), "3");
    // The file has no [Admin] section, and UP is still written as "1".
    EXPECT_EQ(ini.ReadString("Admin", "UP", ""), "1");
    EXPECT_EQ(ini.ReadString("Dir", "Current", ""), "/typed/not/listed");
    EXPECT_EQ(ini.ReadString("FTP", "User", ""), "op") << "keys the window does not own are kept";
}

TEST_F(MainWindow, EditedAddressIsNoSelectionAtExit)
{
    writeFile(iniPath, "[IPList]\nCount=1\nIP0=a\nCurrent=0\n");
    frm = openWindow();
    // Typing an address sets the FTP host at once. At exit the typed text matches no list entry,
    // so Current is written as -1.
    frm->ftp().cbxIPList->setEditText("typed-host");
    EXPECT_EQ(frm->ftp().CFTP.Hostname, "typed-host");
    frm.reset();
    EXPECT_EQ(settings().ReadString("IPList", "Current", ""), "-1");
}

TEST_F(MainWindow, RefusedWriteAtExitIsShown)
{
    // The folder does not exist, so the write at reset fails and is shown as one message.
    iniPath = dir.file("missing-folder/kvloader.ini");
    frm = openWindow();
    frm.reset();
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].text, QString::fromStdString("Unable to write to " + iniPath));
}

TEST_F(MainWindow, FirstAdministratorChoiceSetsThePassword)
{
    frm = openWindow();
    // Typed twice, and the two differ: nothing is stored.
    answerPassword("Пароль");
    answerPassword("Паролъ");
    frm->modes().mnuModeAdminClick();
    EXPECT_EQ(settings().ReadString("Admin", "Password", "absent"), "absent");
    // The first message says that no password is set, and the second says the two do not match.
    ASSERT_EQ(script.messages.size(), 2u);
    EXPECT_TRUE(script.messages[1].text.startsWith("Пароли не совпадают")) << script.messages[1].text.toStdString();
    script.messages.clear();

    answerPassword("Пароль");
    answerPassword("Пароль");
    frm->modes().mnuModeAdminClick();
    EXPECT_FALSE(frm->modes().AdminMode) << "setting the password does not enter administrator mode";
    EXPECT_FALSE(frm->modes().mnuModeAdmin->isChecked());
    EXPECT_EQ(messageTexts(), (std::vector<QString>{
                                  "Пароль не задан\n\rЗадайте пароль!",
                                  "Для входа в режим администратора\n\rВыберите пункт меню 'Администратор'\n\rИ введите пароль.",
                              }));
    // Stored as an upper-case hex digest; the lower-case test below shows the case matters.
    EXPECT_EQ(settings().ReadString("Admin", "Password", ""), "AE61DD1E37F35DBD8CA0811E239565C0");

    // Now a password exists, so only one dialog is asked and answered.
    answerPassword("Пароль");
    frm->modes().mnuModeAdminClick();
    EXPECT_TRUE(frm->modes().AdminMode);
    EXPECT_TRUE(frm->modes().mnuModeAdmin->isChecked());
    EXPECT_TRUE(frm->modes().mnuModeUpload->isEnabled());
    EXPECT_EQ(frm->windowTitle(), "Загрузчик файлов (Администратор)");

    frm->modes().mnuModeAdminClick();  // leaving asks nothing
    EXPECT_FALSE(frm->modes().AdminMode);
    EXPECT_FALSE(frm->modes().mnuModeUpload->isEnabled());
    EXPECT_EQ(frm->windowTitle(), "Загрузчик файлов");
}

TEST_F(MainWindow, FirstPasswordDialogClosedStoresNothing)
{
    frm = openWindow();
    // The password dialog is closed without an answer, so only the "no password" message appears.
    closeNextDialog();
    frm->modes().mnuModeAdminClick();
    EXPECT_EQ(messageTexts(), (std::vector<QString>{"Пароль не задан\n\rЗадайте пароль!"}));
    EXPECT_EQ(settings().ReadString("Admin", "Password", "absent"), "absent");
}

TEST_F(MainWindow, WrongPasswordIsRefused)
{
    // The stored value is the Md5HexDigest of "right".
    writeFile(iniPath, "[Admin]\nPassword=" + kv::Md5HexDigest("right") + "\n");
    frm = openWindow();
    answerPassword("wrong");
    frm->modes().mnuModeAdminClick();
    EXPECT_FALSE(frm->modes().AdminMode);
    EXPECT_FALSE(frm->modes().mnuModeAdmin->isChecked());
    EXPECT_EQ(messageTexts(), (std::vector<QString>{"Неверный пароль!!!\n\rДоступ заперщен!"}));

    // The closed dialog leaves the one message from the wrong password as the only one.
    closeNextDialog();
    frm->modes().mnuModeAdminClick();
    EXPECT_FALSE(frm->modes().AdminMode);
    EXPECT_EQ(script.messages.size(), 1u) << "a closed dialog shows nothing";
}

TEST_F(MainWindow, LowerCaseStoredDigestNeverMatches)
{
    std::string digest = kv::Md5HexDigest("right");
    // Lower-cases the same digest. The right password is then refused, so the comparison is
    // case-sensitive.
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    writeFile(iniPath, "[Admin]\nPassword=" + digest + "\n");
    frm = openWindow();
    answerPassword("right");
    frm->modes().mnuModeAdminClick();
    EXPECT_FALSE(frm->modes().AdminMode);
}

TEST_F(MainWindow, ModeChoiceSetsItsFolder)
{
    writeFile(iniPath, "[Admin]\nMode=1\nRemoteDir=/home/upd\n[FTP]\nRemoteDir=/work\n");
    frm = openWindow();
    // The updates mode sets the folder to Admin/RemoteDir, and the part programs mode sets it back
    // to FTP/RemoteDir.
    frm->modes().mnuModeClick(frm->modes().mnuModeUpload);
    EXPECT_TRUE(frm->modes().mnuModeUpload->isChecked());
    EXPECT_FALSE(frm->modes().mnuModeUP->isChecked());
    EXPECT_EQ(frm->ftp().CurrentDir(), "/home/upd");
    frm->modes().mnuModeClick(frm->modes().mnuModeUP);
    EXPECT_EQ(frm->ftp().CurrentDir(), "/work");
}

// Leaving administrator mode ends what it granted: the updates mode too.
TEST_F(MainWindow, LeavingAdministratorModeGoesBackToPartPrograms)
{
    writeFile(iniPath, "[Admin]\nMode=1\n");
    frm = openWindow();
    frm->modes().mnuModeClick(frm->modes().mnuModeUpload);
    // Started in administrator mode, so this click leaves that mode without a dialog.
    frm->modes().mnuModeAdminClick();
    EXPECT_TRUE(frm->modes().mnuModeUP->isChecked());
    EXPECT_FALSE(frm->modes().mnuModeUpload->isEnabled());
    // No FTP/RemoteDir is in the file, so the folder falls back to the default program folder.
    EXPECT_EQ(frm->ftp().CurrentDir(), "/mroot/work/programm");
    frm.reset();
    EXPECT_EQ(settings().ReadString("Admin", "UP", ""), "1");
}

TEST_F(MainWindow, CommandMenuFollowsTheConnectionInAdministratorMode)
{
    frm = openWindow();
    // The command menu counts as shown when its action in the menu bar is visible.
    const auto visible = [&] { return frm->commands().mnuCmd->menuAction()->isVisible(); };
    frm->ftp().SetConnected(true);
    EXPECT_FALSE(visible()) << "user mode never shows it";
    // SetAdminMode alone does not show the menu. The next SetConnected(true) checks both and shows
    // it.
    frm->modes().SetAdminMode(true);
    EXPECT_FALSE(visible()) << "entering administrator mode while connected changes nothing yet";
    frm->ftp().SetConnected(true);
    EXPECT_TRUE(visible());
    frm->modes().SetAdminMode(false);
    EXPECT_FALSE(visible()) << "leaving administrator mode takes the menu away at once";
    frm->ftp().SetConnected(false);
    EXPECT_FALSE(visible());
}

TEST_F(MainWindow, ViewPopupChecksThePresentStyle)
{
    frm = openWindow();
    // Ordered so that items[i] is the action for view style i.
    const std::vector<QAction*> items = {frm->pmnuIcon, frm->pmnuSmallIcon, frm->pmnuList, frm->pmnuReport};
    for (int style = 0; style < 4; ++style) {
        frm->pmnuClick(items[style]);
        EXPECT_EQ(frm->lswFtp->viewStyle(), style);
        // The popup is run after each style change, and exactly the item of the present style must
        // be checked.
        frm->pmnuFtpListPopup();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(items[i]->isChecked(), i == style) << "style " << style << " item " << i;
    }
}

TEST_F(MainWindow, PopupFollowsTheSelection)
{
    frm = openWindow();
    // Adding a row selects nothing, so the list popup stays. Selecting row 0 switches to the
    // command popup, and clearing switches back.
    frm->lswFtp->addItem("a.nc", "10", TFtpListView::imgFile);
    EXPECT_EQ(frm->lswFtpPopup, frm->pmnuFtpList);
    frm->lswFtp->select(0);
    EXPECT_EQ(frm->lswFtpPopup, frm->pmnuFtpCommand);
    frm->lswFtp->clear();
    EXPECT_EQ(frm->lswFtpPopup, frm->pmnuFtpList);
}

// The options dialog, answered by a function that works on it.
void answerOptions(UiScript& script, std::function<void(TfrmOption&)> work)
{
    // Casts the dialog to TfrmOption; a reference dynamic_cast throws if another dialog comes
    // instead. Returns the result the work's button click set.
    script.dialogAnswers.push_back([work](QDialog& dialog) {
        auto& options = dynamic_cast<TfrmOption&>(dialog);
        work(options);
        return options.result();
    });
}

TEST_F(MainWindow, OptionsSaveWritesTheFileAndTheMembers)
{
    writeFile(iniPath, "[Admin]\nRemoteUser=admin\n");
    frm = openWindow();
    answerOptions(script, [](TfrmOption& options) {
        // In user mode the administrator tab is hidden and the updates folder box is disabled.
        EXPECT_FALSE(options.pgcOption->isTabVisible(options.pgcOption->indexOf(options.tabAdmin)));
        EXPECT_FALSE(options.edtCatalogUP->isEnabled());
        EXPECT_EQ(options.edtNameAdmin->text(), "admin");
        options.edtNameUser->setText("operator");
        options.edtPasswordUser->setText("secret");
        options.btnOk->click();
    });
    // N13Click brings up the options dialog, which the queued answer fills and accepts.
    frm->N13Click();
    EXPECT_EQ(frm->ftp().FtpUser, "operator");
    EXPECT_EQ(frm->ftp().FtpPassword, "secret");
    EXPECT_EQ(frm->ftp().AdminUser, "admin");
    const auto ini = settings();
    EXPECT_EQ(ini.ReadString("FTP", "User", ""), "operator");
    EXPECT_EQ(ini.ReadString("FTP", "Password", ""), "secret");
    EXPECT_EQ(ini.ReadString("FTP", "RemoteDir", ""), "/mroot/work/programm");
    EXPECT_EQ(ini.ReadString("Admin", "RemoteUser", ""), "admin") << "hidden values are written back as loaded";
    EXPECT_EQ(ini.ReadString("Admin", "Mode", ""), "0");
    EXPECT_EQ(frm->ftp().CurrentDir(), "/mroot/work/programm") << "the current folder is not touched";
}

TEST_F(MainWindow, OptionsInAdministratorModeSetPasswordAndStartOption)
{
    writeFile(iniPath, "[Admin]\nMode=1\n");
    frm = openWindow();
    answerOptions(script, [this](TfrmOption& options) {
        EXPECT_TRUE(options.pgcOption->isTabVisible(options.pgcOption->indexOf(options.tabAdmin)));
        EXPECT_TRUE(options.edtCatalogUP->isEnabled());
        EXPECT_TRUE(options.chkStartAdmin->isChecked());
        // Queued inside the options answer, before the click that opens the nested password
        // dialog, so it answers that dialog.
        answerPassword("");
        options.btnSetPassword->click();
        options.chkStartAdmin->setChecked(false);
        options.edtCatlogHome->setText("/home/new");
        options.btnOk->click();
    });
    frm->N13Click();
    EXPECT_EQ(frm->ftp().AdminRemoteDir, "/home/new");
    const auto ini = settings();
    EXPECT_EQ(ini.ReadString("Admin", "Password", ""), "B476FDA1C4D130E86D2C240B581D50FE");
    // Unchecking chkStartAdmin is written as Mode=0.
    EXPECT_EQ(ini.ReadString("Admin", "Mode", ""), "0");
}

TEST_F(MainWindow, OptionsThatCannotBeSavedSayWhyAndStillApply)
{
    // Saving from the options dialog fails on the missing folder.
    iniPath = dir.file("missing-folder/kvloader.ini");
    frm = openWindow();
    answerOptions(script, [](TfrmOption& options) {
        options.edtNameUser->setText("operator");
        options.btnOk->click();
    });
    frm->N13Click();
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].text, QString::fromStdString("Unable to write to " + iniPath));
    EXPECT_EQ(frm->ftp().FtpUser, "operator") << "the dialog closed with OK all the same";
    script.messages.clear();
    frm.reset();  // its exit writes fail the same way
    EXPECT_EQ(script.messages.size(), 1u);
}

TEST_F(MainWindow, OptionsCancelChangesNothing)
{
    frm = openWindow();
    // The name and a password are set, then the dialog is cancelled. Neither reaches the window,
    // and no settings file is created.
    answerOptions(script, [this](TfrmOption& options) {
        options.edtNameUser->setText("operator");
        answerPassword("lost");
        options.btnSetPassword->click();
        options.btnCancel->click();
    });
    frm->N13Click();
    EXPECT_EQ(frm->ftp().FtpUser, "tech");
    EXPECT_FALSE(std::filesystem::exists(iniPath));
}

// At the window's smallest size no control covers another, and the progress
// panel holds the text of a 4 GiB file.
TEST_F(MainWindow, SmallestWindowKeepsEveryControlWhole)
{
    frm = openWindow();
    frm->show();
    // resize is held to the window's minimum size, and processEvents lets the layout apply it
    // before the rectangles are measured.
    frm->resize(1, 1);
    QApplication::processEvents();
    // Maps each control into window coordinates, so controls with different parents can be
    // compared.
    const auto rectOf = [this](QWidget* widget) { return QRect(widget->mapTo(frm.get(), QPoint(0, 0)), widget->size()); };
    const std::vector<QWidget*> controls = {frm->pgCntrl, frm->btnLoad, frm->btnUpload, frm->lswFtp, frm->sbrMain[0],
                                            frm->sbrMain[1], frm->sbrMain[2]};
    // Checks every pair once, b always after a.
    for (std::size_t a = 0; a < controls.size(); ++a)
        for (std::size_t b = a + 1; b < controls.size(); ++b)
            EXPECT_FALSE(rectOf(controls[a]).intersects(rectOf(controls[b])))
                << controls[a]->metaObject()->className() << " " << a << " covers " << b;
    // 4294967296 bytes is 4 GiB. Each text must fit in the middle panel's content width.
    for (const QString longest : {"Загрузка :4294967296 байт", "Станок приостановил приём: 99999 с"})
        EXPECT_GE(frm->sbrMain[1]->contentsRect().width(), frm->sbrMain[1]->fontMetrics().horizontalAdvance(longest));
    // The RS232 tab shows each of its buttons whole, "Принять" included.
    frm->pgCntrl->setCurrentIndex(1);
    QApplication::processEvents();
    // Every RS232 tab button must lie fully inside the tab page.
    const QRect page = rectOf(frm->tabCom);
    for (QWidget* button : std::initializer_list<QWidget*>{frm->serial().btnConnectRS232, frm->convert().btnConvert, frm->serial().btnReceive})
        EXPECT_TRUE(page.contains(rectOf(button))) << button->objectName().toStdString();
}

// Enter in any box of the options dialog saves; it never opens the
// password dialog.
TEST_F(MainWindow, EnterInTheOptionsSaves)
{
    frm = openWindow();
    // The answer shows the dialog itself and presses Return in the user name box. The dialog must
    // close with the name saved and keep a fixed size.
    script.dialogAnswers.push_back([](QDialog& dialog) {
        auto& options = dynamic_cast<TfrmOption&>(dialog);
        options.show();
        options.activateWindow();
        options.edtNameUser->setFocus();
        options.edtNameUser->setText("by-enter");
        QTest::keyClick(options.edtNameUser, Qt::Key_Return);
        EXPECT_FALSE(options.isVisible());
        EXPECT_EQ(options.minimumSize(), options.maximumSize()) << "a fixed frame";
        return options.result();
    });
    frm->N13Click();
    EXPECT_EQ(frm->ftp().FtpUser, "by-enter");
    EXPECT_EQ(settings().ReadString("FTP", "User", ""), "by-enter");
}

// The toolkit's own dialogs speak Russian: its buttons and the file
// dialog's question before replacing a file.
TEST(Translations, StandardDialogsSpeakRussian)
{
    // The failure message names the package that holds the translation files.
    ASSERT_TRUE(installRussianTranslations(*QCoreApplication::instance())) << "qt6-translations-l10n is missing";
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Отмена");
    // translate returns the source text when no translation exists, so "not equal" shows that one
    // is installed.
    EXPECT_NE(QCoreApplication::translate("QFileDialog", "%1 already exists.\nDo you want to replace it?"),
              "%1 already exists.\nDo you want to replace it?");
    EXPECT_NE(QCoreApplication::translate("QFileDialog", "&Open"), "&Open");
}

}  // namespace
