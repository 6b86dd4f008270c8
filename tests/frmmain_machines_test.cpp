// The machine picker and the "Станки" tab, against a simulator of three
// controllers with lines of their own, clicked as an operator clicks.
#include "app/dialogs/frmoption.h"
#include "app/dialogs/machinestab.h"
#include "app/machines/machinepicker.h"
#include "controllersimulator.h"
#include "core/journal.h"
#include "core/machines.h"
#include "guifixture.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest/QTest>

namespace {

// Folder on each simulated controller's disk where an FTP load is expected to land; the first test
// reads the loaded file back from this folder on controller k.
const std::string Programs = "/mroot/work/programm";
// The Parts' own address and line, kept whatever machine is chosen.
const std::string PartsKeys = "[IPList]\r\nCount=1\r\nIP0=192.0.2.7\r\nCurrent=0\r\n[Comm]\r\nDevice=/dev/kvtest-no-such-port\r\n";

// Adds a simulator of three controllers and a folder for local files to the main window fixture;
// the helpers below drive the window with mouse clicks sent through its window handle.
class WindowWithMachines : public MainWindowTest {
protected:
    // The k-th "--machine-line" belongs to the k-th simulated machine, so the rates 9600, 57600
    // and 115200 here must stay in the same order as the rates in shopMachines.
    ControllerSimulator shop{{"--machines", "3", "--machine-line", "9600:7E2:xonxoff", "--machine-line", "57600:8N1:rtscts",
                              "--machine-line", "115200:8N1:none", "--idle", "0.5"}};
    TempDir local;

    // Builds one machine per simulated controller: the address, command port and serial device
    // come from the simulator's k-th machine, and the line settings come from row k of the tables
    // below.
    std::vector<kv::Machine> shopMachines() const
    {
        const int formats[][3] = {{7, 2, 2}, {8, 0, 0}, {8, 0, 0}};  // data bits, parity, stop bits
        const std::uint32_t rates[] = {9600, 57600, 115200};
        const int flows[] = {1, 2, 0};
        std::vector<kv::Machine> list;
        for (std::size_t k = 0; k < 3; ++k) {
            // Names run from "Станок 1" to "Станок 3"; the tests expect these exact names in the
            // window title, on the status bar and in the journal.
            kv::Machine m = kv::newMachine("Станок " + std::to_string(k + 1));
            m.ftpAddress = shop.machines()[k].ftpAddress;
            m.commandPort = shop.machines()[k].commandPort;
            m.line.device = shop.machines()[k].serialPath;
            m.line.rate = rates[k];
            m.line.dataBits = formats[k][0];
            m.line.parity = formats[k][1];
            m.line.stopBits = formats[k][2];
            m.line.flow = flows[k];
            list.push_back(m);
        }
        return list;
    }

    // The window must be shown and exposed before clickAt is used, because clicks are delivered to
    // its window handle.
    void open()
    {
        frm = openWindow();
        frm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    }

    // Maps the widget's centre into window coordinates and clicks there, so the click reaches
    // whatever widget sits at that point, as a real click would.
    void clickAt(QWidget* widget)
    {
        QTest::mouseClick(frm->windowHandle(), Qt::LeftButton, {}, widget->mapTo(frm.get(), widget->rect().center()));
    }

    // Opens the picker with the mouse and clicks the entry at `row`.
    void pick(int row)
    {
        QComboBox* box = frm->machines().cbxMachine;
        clickAt(box);
        QAbstractItemView* list = box->view();
        // The popup list is shown asynchronously; the test waits up to 2 s for it to appear.
        ASSERT_TRUE(QTest::qWaitFor([list] { return list->isVisible(); }, 2000));
        // The popup takes no release as a choice for a double-click's time
        // after it opened, as for a person.
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        // Clicks the centre of the row's rectangle in the popup's viewport, so the row must be
        // visible in the popup.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(row, 0)).center());
        ASSERT_TRUE(QTest::qWaitFor([list] { return !list->isVisible(); }, 2000));
        // Row numbers equal picker indices: row 0 is "Без станка" and the machines sit at rows 1
        // to 3.
        ASSERT_EQ(box->currentIndex(), row);
    }

    // Waits up to 15 s for a simulator event containing the text, processing Qt events in between
    // so the window can keep sending meanwhile.
    std::string awaitEvent(const std::string& text) { return shop.waitForEvent(text, 15000, [] { QApplication::processEvents(); }); }
};

TEST_F(WindowWithMachines, ThePickerCarriesEveryChannelToTheChosenMachine)
{
    // The file starts with PartsKeys so that a later prefix comparison can show those bytes were
    // left untouched.
    writeFile(iniPath, PartsKeys);
    {
        kv::TIniFile ini = settings();
        ASSERT_TRUE(kv::writeMachines(ini, shopMachines()));
    }
    open();
    // Four entries: "Без станка" plus the three machines written above.
    ASSERT_EQ(frm->machines().cbxMachine->count(), 4);
    EXPECT_EQ(frm->machines().cbxMachine->currentText(), "Без станка");

    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        // Simulator events for machine k begin with this tag, for example "[2] serial received".
        const std::string tag = "[" + std::to_string(k) + "] ";
        // k counts from 1 like the picker rows, while the simulator's list counts from 0.
        const SimulatedMachine& controller = shop.machines()[static_cast<std::size_t>(k - 1)];
        pick(k);
        EXPECT_TRUE(frm->windowTitle().endsWith(QString::fromStdString(" — Станок " + std::to_string(k))))
            << frm->windowTitle().toStdString();
        EXPECT_EQ(frm->sbrMain[0]->text().toStdString(), "Станок: Станок " + std::to_string(k));
        EXPECT_EQ(frm->ftp().cbxIPList->currentText().toStdString(), controller.ftpAddress);

        // FTP: the load lands on this controller's disk.
        frm->pgCntrl->setCurrentIndex(0);
        clickAt(frm->ftp().btnConnect);
        // On failure, the last message box the window showed is printed.
        ASSERT_TRUE(frm->ftp().Connected) << (script.messages.empty() ? "" : script.messages.back().text.toStdString());
        const std::string name = "O700" + std::to_string(k) + ".nc";
        writeFile(local.file(name), "%\n(machine " + std::to_string(k) + ")\nM30\n%\n");
        // Answers the window's next open-file dialog with this path.
        script.fileAnswers.push_back(QString::fromStdString(local.file(name)));
        // Refreshes the actions so the load button reflects the new connection before it is
        // clicked.
        frm->UpdateActions();
        clickAt(frm->btnLoad);
        // The file is compared right after the click, so the FTP load is expected to have finished
        // by the time the click returns.
        EXPECT_EQ(readFile(shop.file(k, Programs + "/" + name).string()), readFile(local.file(name)));

        // RS232: the machine's port at the machine's line; nothing garbled.
        frm->pgCntrl->setCurrentIndex(1);
        frm->UpdateActions();
        // Picking the machine may already have opened its port, and the button toggles the port,
        // so it is clicked only when the port is closed.
        if (!frm->serial().SerialPort.GetActive()) clickAt(frm->serial().btnConnectRS232);
        ASSERT_TRUE(frm->serial().SerialPort.GetActive());
        EXPECT_EQ(frm->serial().SerialPort.GetCommPort(), controller.serialPath);
        writeFile(local.file("line.nc"), "%\nO800" + std::to_string(k) + "\nG0 X1\nM30\n%\n");
        script.fileAnswers.push_back(QString::fromStdString(local.file("line.nc")));
        frm->UpdateActions();
        clickAt(frm->btnLoad);
        // The simulator's event must name the program from the file's O line, O800k.nc, and must
        // not contain the word "garbled".
        const std::string received = awaitEvent(tag + "serial received");
        EXPECT_NE(received.find("O800" + std::to_string(k) + ".nc"), std::string::npos) << received;
        EXPECT_EQ(received.find("garbled"), std::string::npos) << received;
        // The send must be over before the next machine is picked.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !frm->serial().Sender.Busy(); }, 10000));
    }
    // No message box appeared across all three machines.
    EXPECT_TRUE(script.messages.empty()) << script.messages.front().text.toStdString();

    // "Без станка" is the Parts' own address and port again.
    pick(0);
    // This is IP0 from PartsKeys.
    EXPECT_EQ(frm->ftp().cbxIPList->currentText(), "192.0.2.7");
    EXPECT_FALSE(frm->ftp().Connected);
    // This is the Device from PartsKeys; that path is absent, so the port stays closed.
    EXPECT_EQ(frm->serial().SerialPort.GetCommPort(), "/dev/kvtest-no-such-port");
    EXPECT_FALSE(frm->serial().SerialPort.GetActive()) << "an absent port is not opened";
    EXPECT_EQ(frm->windowTitle(), AppTitle);

    // The journal names each machine with its address or line.
    kv::Journal journal(dir.file("kvloader/journal.sqlite3"));
    kv::JournalFilter filter;
    filter.machine = "Станок 2";
    const auto entries = journal.entries(filter);
    // Two entries for machine 2: the FTP load and then the serial send.
    ASSERT_EQ(entries.size(), 2u);
    // entries[1] is the FTP load, which came before the serial send, so the list is newest first.
    EXPECT_EQ(entries[1].machine, "Станок 2 (" + shop.machines()[1].ftpAddress + ")");
    // rfind(…, 0) == 0 is a prefix test; the serial entry names the device, then the rate and
    // format, e.g. "Станок 2 (<device> 57600 8N1".
    EXPECT_EQ(entries[0].machine.rfind("Станок 2 (" + shop.machines()[1].serialPath + " 57600 8N1", 0), 0u) << entries[0].machine;

    // The machine chosen last comes back at the next start; the Parts' keys
    // stay as they were.
    pick(2);
    // Destroying the window ends the session; the next open must restore "Станок 2" from the
    // settings file.
    frm->close();
    frm.reset();
    // The machine choice must not rewrite PartsKeys, which stay byte for byte at the start of the
    // file.
    EXPECT_EQ(readFile(iniPath).substr(0, PartsKeys.size()), PartsKeys);
    open();
    EXPECT_EQ(frm->machines().cbxMachine->currentText(), "Станок 2");
    EXPECT_EQ(frm->ftp().cbxIPList->currentText().toStdString(), shop.machines()[1].ftpAddress);
}

TEST_F(WindowWithMachines, TheMachinesTabAddsRenamesAndDeletes)
{
    writeFile(iniPath, PartsKeys);
    open();
    // Runs when the options dialog opens; it clicks through the machines tab and returns the
    // dialog's result.
    script.dialogAnswers.push_back([this](QDialog& dialog) {
        auto& options = dynamic_cast<TfrmOption&>(dialog);
        MachinesTab& tab = *options.tabMachines;
        options.pgcOption->setCurrentWidget(&tab);
        options.show();
        // The answers are used in order: two names for the two adds, then "токарный", which the
        // rename refuses because it differs from "Токарный" only in case, then "Фреза 2", which it
        // accepts.
        script.textAnswers = {QString("Токарный"), QString("Фреза"), QString("токарный"), QString("Фреза 2")};
        QTest::mouseClick(tab.btnAdd, Qt::LeftButton);
        // Typed into the machine just added; that machine is deleted below, so its address is
        // never saved.
        QTest::keyClicks(tab.edtFtpAddress, QString::fromStdString(shop.machines()[0].ftpAddress));
        QTest::mouseClick(tab.btnAdd, Qt::LeftButton);
        // This note goes to "Фреза", the second machine added, which survives as "Фреза 2".
        QTest::keyClicks(tab.edtNote, "Fanuc 0i, bay 2");
        // A name the list has is refused in words and asked again.
        QTest::mouseClick(tab.btnRename, Qt::LeftButton);
        EXPECT_EQ(tab.lstMachines->count(), 2);
        EXPECT_EQ(tab.lstMachines->item(1)->text(), "Фреза 2");
        // The first is deleted after a yes.
        tab.lstMachines->setCurrentRow(0);
        script.confirmAnswers.push_back(true);
        QTest::mouseClick(tab.btnDelete, Qt::LeftButton);
        EXPECT_EQ(tab.lstMachines->count(), 1);
        QTest::mouseClick(options.btnOk, Qt::LeftButton);
        return options.result();
    });
    // Opens the settings menu by clicking its title in the menu bar, then clicks the options item
    // once the popup is exposed.
    QTest::mouseClick(frm->menuBar(), Qt::LeftButton, {}, frm->menuBar()->actionGeometry(frm->mnuSettings->menuAction()).center());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm->mnuSettings));
    QTest::mouseClick(frm->mnuSettings, Qt::LeftButton, {}, frm->mnuSettings->actionGeometry(frm->mnuOptions).center());

    // The refusal may not be the last message, so all of them are searched.
    const auto refusal = std::find_if(script.messages.begin(), script.messages.end(),
                                      [](const ShownMessage& shown) { return shown.text.contains("уже есть"); });
    EXPECT_NE(refusal, script.messages.end()) << "the repeated name is refused in words";
    const std::vector<kv::Machine> saved = kv::readMachines(settings());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].name, "Фреза 2");
    EXPECT_EQ(saved[0].note, "Fanuc 0i, bay 2");
    // Two entries: "Без станка" plus the one saved machine.
    ASSERT_EQ(frm->machines().cbxMachine->count(), 2) << "the picker lists the saved machines";
    EXPECT_EQ(frm->machines().cbxMachine->itemText(1), "Фреза 2");
    EXPECT_EQ(readFile(iniPath).substr(0, PartsKeys.size()), PartsKeys);
}

// Export writes the list as it is edited; import says what is new and what
// the list has, and keeps both under a new name when asked so.
TEST_F(WindowWithMachines, TheMachinesTabExportsAndImports)
{
    writeFile(iniPath, PartsKeys);
    {
        kv::TIniFile ini = settings();
        ASSERT_TRUE(kv::writeMachines(ini, shopMachines()));
    }
    // The export target does not exist yet; btnExport creates it.
    const std::string exported = local.file("shop.ini");
    // A file that is not a machine list, used so the first import is refused.
    writeFile(local.file("notes.txt"), "not a machine list\n");
    open();
    script.dialogAnswers.push_back([&](QDialog& dialog) {
        auto& options = dynamic_cast<TfrmOption&>(dialog);
        MachinesTab& tab = *options.tabMachines;
        // The answers are used in order: the export target, the first import (notes.txt, refused),
        // then the second import (the exported list).
        script.fileAnswers = {QString::fromStdString(exported), QString::fromStdString(local.file("notes.txt")),
                              QString::fromStdString(exported)};
        QTest::mouseClick(tab.btnExport, Qt::LeftButton);
        QTest::mouseClick(tab.btnImport, Qt::LeftButton);
        script.choiceAnswers.push_back(1);  // "Оставить оба"
        QTest::mouseClick(tab.btnImport, Qt::LeftButton);
        // Six entries: the three machines already there plus the three imported copies kept under
        // new names, the first copy being "Станок 1 (2)" at row 3.
        EXPECT_EQ(tab.lstMachines->count(), 6);
        EXPECT_EQ(tab.lstMachines->item(3)->text(), "Станок 1 (2)");
        QTest::mouseClick(options.btnOk, Qt::LeftButton);
        return options.result();
    });
    // Opens the options dialog directly rather than through the menus.
    frm->N13Click();
    ASSERT_GE(script.messages.size(), 2u);
    // messages[0] is the refusal of notes.txt; messages[1] lists the names the list already has.
    EXPECT_TRUE(script.messages[0].text.contains("нет списка станков")) << script.messages[0].text.toStdString();
    EXPECT_TRUE(script.messages[1].text.contains("Уже есть: Станок 1, Станок 2, Станок 3")) << script.messages[1].text.toStdString();
    EXPECT_EQ(kv::readMachines(settings()).size(), 6u);
    // Seven entries: "Без станка" plus the six saved machines.
    EXPECT_EQ(frm->machines().cbxMachine->count(), 7);
}

}  // namespace

// The chosen machine renamed on the "Станки" tab stays chosen, its session
// open and its address in the box; deleted, it leaves "Без станка" with no
// address at all, never another machine's.
TEST_F(WindowWithMachines, TheChosenMachineRenamedStaysChosenAndDeletedLeavesNoAddress)
{
    writeFile(iniPath, PartsKeys);
    kv::TIniFile ini(iniPath);
    ASSERT_TRUE(kv::writeMachines(ini, shopMachines()));
    open();
    // Picker row 2 is "Станок 2", which is row 1 on the machines tab, since the tab has no "Без
    // станка".
    pick(2);
    clickAt(frm->ftp().btnConnect);
    ASSERT_TRUE(frm->ftp().Connected) << (script.messages.empty() ? "" : script.messages[0].text.toStdString());
    // Kept so it can be checked that renaming the machine leaves the address box as it was.
    const QString address = frm->ftp().cbxIPList->currentText();
    ASSERT_EQ(address.toStdString(), shop.machines()[1].ftpAddress);

    // The handler must be queued before the menu clicks, because it is consumed when the dialog
    // opens; each call edits the tab, then saves with OK.
    const auto onTheTab = [&](const std::function<void(MachinesTab&)>& edit) {
        script.dialogAnswers.push_back([edit](QDialog& dialog) {
            auto& options = dynamic_cast<TfrmOption&>(dialog);
            MachinesTab& tab = *options.tabMachines;
            options.pgcOption->setCurrentWidget(&tab);
            options.show();
            edit(tab);
            QTest::mouseClick(options.btnOk, Qt::LeftButton);
            return options.result();
        });
        QTest::mouseClick(frm->menuBar(), Qt::LeftButton, {}, frm->menuBar()->actionGeometry(frm->mnuSettings->menuAction()).center());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm->mnuSettings));
        QTest::mouseClick(frm->mnuSettings, Qt::LeftButton, {}, frm->mnuSettings->actionGeometry(frm->mnuOptions).center());
    };
    onTheTab([this](MachinesTab& tab) {
        EXPECT_EQ(tab.lstMachines->currentRow(), 1) << "the tab opens on the machine in use";
        // "Проверить" tries the FTP log-on, the command service and the line.
        QTest::mouseClick(tab.btnCheck, Qt::LeftButton);
        ASSERT_FALSE(script.messages.empty());
        const QString checked = script.messages.back().text;
        EXPECT_TRUE(checked.contains("Команды: служба на 127.0.0.1:" + QString::number(shop.machines()[1].commandPort) + " отвечает"))
            << checked.toStdString();
        // Cleared so that the final count sees only the messages from the rename and the delete.
        script.messages.clear();
        const QRect row = tab.lstMachines->visualItemRect(tab.lstMachines->item(1));
        // Selects the machine with a click in the list's viewport, as the operator would.
        QTest::mouseClick(tab.lstMachines->viewport(), Qt::LeftButton, {}, row.center());
        script.textAnswers = {QString("Фрезерный DMG")};
        QTest::mouseClick(tab.btnRename, Qt::LeftButton);
    });
    EXPECT_EQ(frm->machines().cbxMachine->currentText(), "Фрезерный DMG");
    // The FTP session survives the rename; only the label changes.
    EXPECT_TRUE(frm->ftp().Connected) << "only the name changed";
    EXPECT_EQ(frm->ftp().cbxIPList->currentText(), address);
    EXPECT_TRUE(frm->windowTitle().contains("Фрезерный DMG"));
    EXPECT_EQ(kv::chosenMachineName(settings()), "Фрезерный DMG");

    onTheTab([this](MachinesTab& tab) {
        const QRect row = tab.lstMachines->visualItemRect(tab.lstMachines->item(1));
        QTest::mouseClick(tab.lstMachines->viewport(), Qt::LeftButton, {}, row.center());
        script.confirmAnswers.push_back(true);
        QTest::mouseClick(tab.btnDelete, Qt::LeftButton);
    });
    EXPECT_EQ(frm->machines().cbxMachine->currentIndex(), 0) << "Без станка";
    EXPECT_FALSE(frm->ftp().Connected);
    // After the delete the address box is left empty rather than showing another machine's
    // address.
    EXPECT_TRUE(frm->ftp().cbxIPList->currentText().isEmpty()) << frm->ftp().cbxIPList->currentText().toStdString();
    // The name asked for and the removal confirmed; no other word.
    ASSERT_EQ(script.messages.size(), 2u) << script.messages.back().text.toStdString();
    EXPECT_EQ(script.messages[0].text, "Имя станка:");
}
