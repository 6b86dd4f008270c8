// Termination signals while a dialog is open: the program ends at once
// whatever is on screen, and the window writes its state.
#include "app/terminationsignals.h"
#include "guifixture.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest/QTest>

#include <chrono>
#include <csignal>
#include <optional>

namespace {

// Raises a signal as soon as a dialog shows: the order of the two is forced,
// not hoped for.
class SignalOnDialog : public QObject {
public:
    // The filter is installed on the application object, so it sees the events of every object,
    // including dialogs the window creates deep inside a handler. The destructor removes it so a
    // later test is not affected.
    explicit SignalOnDialog(int signal) : signal_(signal) { qApp->installEventFilter(this); }
    ~SignalOnDialog() override { qApp->removeEventFilter(this); }
    // Holds the moment of the first dialog's Show. Left empty, it means no dialog showed, which
    // expectClosedSoonAfter treats as a failure.
    std::optional<std::chrono::steady_clock::time_point> raisedAt;
    QString dialogClass;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The !raisedAt check means only the first dialog raises the signal, even if more dialogs
        // show while the window closes.
        if (event->type() == QEvent::Show && !raisedAt && qobject_cast<QDialog*>(watched)) {
            raisedAt = std::chrono::steady_clock::now();
            dialogClass = watched->metaObject()->className();
            ::raise(signal_);
        }
        // Returning false passes the Show event on, so the dialog opens as usual, with the signal
        // already pending.
        return false;
    }

private:
    int signal_;
};

class WindowOnSignal : public MainWindowTest {
protected:
    void SetUp() override
    {
        MainWindowTest::SetUp();
        frm = openWindow();
        // Makes frm->Terminate what the termination signals run, so the signal raised in the
        // filter reaches this window.
        onTerminationSignals(*frm, [this] { frm->Terminate(); });
        frm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
        // Dialogs must really show, because the filter waits for their Show event.
        script.showDialogs = true;
    }
    void TearDown() override
    {
        // Puts SIGTERM back to its default action once the window is gone. The SIGINT and SIGHUP
        // tests restore their own signals at their end.
        std::signal(SIGTERM, SIG_DFL);
        MainWindowTest::TearDown();
    }

    // The window is gone within two seconds of the signal.
    void expectClosedSoonAfter(const SignalOnDialog& signal)
    {
        ASSERT_TRUE(signal.raisedAt) << "no dialog was shown";
        // Waits at most 200 × 10 ms, about 2 s, and processes events while it waits. It stops
        // early once the window is hidden.
        for (int i = 0; i < 200 && frm->isVisible(); ++i) QTest::qWait(10);
        EXPECT_FALSE(frm->isVisible());
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - *signal.raisedAt).count(), 2.0);
        // No modal widget is left, so the open dialog was ended as well.
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
};

TEST_F(WindowOnSignal, AMessageBoxOpenDoesNotHoldTheClose)
{
    frm->pgCntrl->setCurrentIndex(1);
    SignalOnDialog signal(SIGTERM);
    frm->ftp().cbxIPList->setEditText("127.0.0.1:1");  // nothing listens there
    QTest::mouseClick(frm->ftp().btnConnect, Qt::LeftButton);
    expectClosedSoonAfter(signal);
    EXPECT_EQ(signal.dialogClass, "QMessageBox");
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_TRUE(script.messages[0].text.startsWith("Не удалось подключиться")) << script.messages[0].text.toStdString();
    // "1" is the tab chosen at the start of the test, written during termination.
    EXPECT_EQ(settings().ReadString("Loading", "Type", ""), "1") << "the state is written";
}

TEST_F(WindowOnSignal, AnOpenFileDialogIsCancelled)
{
    frm->pgCntrl->setCurrentIndex(1);
    SignalOnDialog signal(SIGINT);
    frm->serial().OnReceive->setEnabled(true);
    frm->serial().btnReceive->setEnabled(true);
    frm->serial().OnReceiveExecute();
    expectClosedSoonAfter(signal);
    EXPECT_EQ(signal.dialogClass, "QFileDialog");
    EXPECT_EQ(script.fileRequests.size(), 1u);
    EXPECT_FALSE(frm->serial().Receiver.Receiving()) << "the cancelled dialog started nothing";
    EXPECT_EQ(settings().ReadString("Loading", "Type", ""), "1");
    std::signal(SIGINT, SIG_DFL);
}

TEST_F(WindowOnSignal, TheOptionsDialogIsCancelledAndSavesNothing)
{
    SignalOnDialog signal(SIGHUP);
    script.dialogAnswers.push_back([](QDialog& dialog) { return dialog.exec(); });
    frm->N13Click();
    expectClosedSoonAfter(signal);
    EXPECT_EQ(settings().ReadString("FTP", "User", "none"), "none") << "the options were not saved";
    // The tab was never changed, so the first tab's index is written.
    EXPECT_EQ(settings().ReadString("Loading", "Type", ""), "0");
    std::signal(SIGHUP, SIG_DFL);
}

}  // namespace
