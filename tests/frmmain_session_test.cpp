// What an operator meets over a working day: a session the server ends
// while idle, administrator rights that must end with the mode, a machine
// renamed while chosen, and the smaller stumbles of the window's boxes.
#include "app/ftplistview.h"
#include "ftpserver.h"
#include "guifixture.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

namespace {

void clickWidget(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }

class WindowSession : public MainWindowTest {
protected:
    TempDir serverRoot;
    TempDir local;
    std::unique_ptr<FtpServerProcess> server;

    void start(const std::vector<std::string>& options, int keepAliveMs)
    {
        makeControllerTree(serverRoot.path());
        server = std::make_unique<FtpServerProcess>(serverRoot.path().string(), options);
        writeFile(iniPath, "[IPList]\nCount=1\nIP0=" + server->address() + "\nCurrent=0\n");
        frm = openWindow();
        frm->ftp().KeepAliveMs = keepAliveMs;
        frm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
        clickWidget(frm->ftp().btnConnect);
        frm->UpdateActions();
        ASSERT_TRUE(frm->ftp().Connected) << (script.messages.empty() ? "" : script.messages[0].text.toStdString());
    }

    QString statusText() const
    {
        for (QLabel* label : frm->statusBar()->findChildren<QLabel*>())
            if (label->text().contains("Связь")) return label->text();
        return {};
    }
};

}  // namespace

// An idle session is kept alive; one the server ends anyway shows as
// disconnected at once, with no box, and the next load logs on again by
// itself and goes through.
TEST_F(WindowSession, AnIdleSessionIsKeptAliveAndALostOneIsResumedByTheNextLoad)
{
    start({"--idle-timeout", "2"}, 500);
    QTest::qWait(3500);
    EXPECT_TRUE(frm->ftp().Connected) << "kept alive past the server's idle limit";
    EXPECT_EQ(frm->ftp().CFTP.ConnectionState(), 1);

    // Without the keep-alive the server ends it.
    frm->ftp().KeepAliveMs = 600000;
    clickWidget(frm->ftp().btnConnect);
    clickWidget(frm->ftp().btnConnect);
    ASSERT_TRUE(frm->ftp().Connected);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !frm->ftp().Connected; }, 8000)) << "shown disconnected at once";
    EXPECT_EQ(frm->ftp().btnConnect->text(), "Подключить");
    EXPECT_TRUE(statusText().contains("потеряна")) << statusText().toStdString();
    EXPECT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();

    writeFile(local.file("O1.nc"), "%\nO1\nM30\n%\n");
    script.fileAnswers.push_back(QString::fromStdString(local.file("O1.nc")));
    frm->UpdateActions();
    ASSERT_TRUE(frm->btnLoad->isEnabled()) << "a lost session is resumed by the next load";
    clickWidget(frm->btnLoad);
    EXPECT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
    EXPECT_TRUE(frm->ftp().Connected);
    EXPECT_EQ(readFile((serverRoot.path() / "mroot/work/programm/O1.nc").string()), "%\nO1\nM30\n%\n");
}
