// The window's FTP waits that the operator ends: a listing that never ends,
// stopped with a click on "Стоп", with Esc, and by closing the window.
#include "app/frmmain.h"
#include "app/ftp/ftpside.h"
#include "app/ftplistview.h"
#include "guifixture.h"
#include "scriptedftpserver.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

#include <atomic>
#include <chrono>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

// A server with one file, slow.nc, whose listings or whose copies trickle a
// byte every 100 ms; everything else it answers at once.
class TricklingServer {
public:
    enum class Trickles { Listings, Copies };
    // A trickle is under way.
    std::atomic<bool> trickling{false};

    explicit TricklingServer(Trickles what = Trickles::Listings)
        : server_([this, what](ScriptedPeer& peer) {
              peer.logOn();
              for (;;) {
                  const std::string line = peer.readLine();
                  if (line.empty() || line == "QUIT") return peer.send("221 bye\r\n");
                  const bool listing = line == "LIST";
                  if (line.rfind("CWD", 0) == 0) {
                      peer.send("250 ok\r\n");
                  } else if (line.rfind("TYPE", 0) == 0) {
                      peer.send("200 ok\r\n");
                  } else if (line == "PWD") {
                      peer.send("257 \"/slow\"\r\n");
                  } else if (line == "EPSV") {
                      peer.offerData();
                  } else if (listing && what == Trickles::Copies) {
                      Poco::Net::StreamSocket data = peer.acceptData();
                      peer.send("150 here it comes\r\n");
                      const std::string entry = "-rw-r--r-- 1 a b 3000 Jan 05 12:30 slow.nc\r\n";
                      data.sendBytes(entry.data(), static_cast<int>(entry.size()));
                      data.close();
                      peer.send("226 done\r\n");
                  } else if (listing || line.rfind("RETR", 0) == 0) {
                      trickling = true;
                      peer.trickleListing(listing ? 5 : 3);
                      trickling = false;
                      peer.send("426 transfer aborted\r\n");
                  } else {
                      peer.send("500 ?\r\n");
                  }
              }
          })
    {
    }
    std::string address() const { return server_.address(); }

private:
    ScriptedFtpServer server_;
};

class WindowOnTricklingServer : public MainWindowTest {
protected:
    TricklingServer server;
    std::optional<Clock::time_point> actedAt;

    void SetUp() override
    {
        MainWindowTest::SetUp();
        frm = openWindow();
        frm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
        frm->ftp().cbxIPList->setEditText(QString::fromStdString(server.address()));
    }

    // Runs `act` once, while a listing is on its way.
    void duringTheListing(std::function<void()> act)
    {
        actedAt.reset();
        const auto serve = frm->ftp().CFTP.OnWait;
        frm->ftp().CFTP.OnWait = [this, serve, act] {
            serve();
            if (actedAt || !server.trickling) return;
            EXPECT_FALSE(frm->btnStop->isHidden()) << "the stop button shows during the listing";
            actedAt = Clock::now();
            act();
        };
    }

    // Clicks as the window system delivers a click: to the window, at the
    // widget's place.
    void clickAt(QWidget* widget)
    {
        QTest::mouseClick(frm->windowHandle(), Qt::LeftButton, {}, widget->mapTo(frm.get(), widget->rect().center()));
    }

    void expectStoppedAtOnce()
    {
        ASSERT_TRUE(actedAt);
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - *actedAt).count(), 0.5);
        EXPECT_TRUE(frm->btnStop->isHidden());
        EXPECT_EQ(frm->lswFtp->count(), 0);
    }
};

TEST_F(WindowOnTricklingServer, StopAndEscEndAListingAndTheSessionGoesOn)
{
    duringTheListing([this] { clickAt(frm->btnStop); });
    clickAt(frm->ftp().btnConnect);
    expectStoppedAtOnce();
    EXPECT_TRUE(frm->ftp().Connected);
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_TRUE(script.messages[0].text.contains("остановлено оператором")) << script.messages[0].text.toStdString();

    script.messages.clear();
    duringTheListing([this] { QTest::keyClick(frm.get(), Qt::Key_Escape); });
    clickAt(frm->ftp().btnGo);
    expectStoppedAtOnce();
    EXPECT_TRUE(frm->ftp().Connected) << "the reply owed for the first listing was read before the second";
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_TRUE(script.messages[0].text.contains("остановлено оператором")) << script.messages[0].text.toStdString();
}

// The close box during a listing ends it and the window: no message about a
// stop the operator asked for by closing.
TEST_F(WindowOnTricklingServer, ClosingTheWindowEndsAListing)
{
    duringTheListing([this] { frm->close(); });
    clickAt(frm->ftp().btnConnect);
    expectStoppedAtOnce();
    QTest::qWait(50);
    EXPECT_FALSE(frm->isVisible());
    EXPECT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
    EXPECT_EQ(settings().ReadString("IPList", "IP0", ""), server.address());
}

// "Просмотр файла станка…" reads the file first, with "Стоп": a stop ends
// the copy at once, opens no view, and the session goes on.
// The server outlives the window, which says goodbye to it as it closes.
class WindowOnTricklingFileServer : public MainWindowTest {
protected:
    TricklingServer server{TricklingServer::Trickles::Copies};
};

TEST_F(WindowOnTricklingFileServer, AControllerFileOnItsWayToThePreviewIsStopped)
{
    frm = openWindow();
    frm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    frm->ftp().cbxIPList->setEditText(QString::fromStdString(server.address()));
    QTest::mouseClick(frm->ftp().btnConnect, Qt::LeftButton);
    ASSERT_TRUE(frm->ftp().Connected);
    ASSERT_EQ(frm->lswFtp->count(), 1);
    auto* shown = qobject_cast<QAbstractItemView*>(frm->lswFtp->currentWidget());
    QTest::mouseClick(shown->viewport(), Qt::LeftButton, {}, shown->visualRect(frm->lswFtp->model()->index(0, 0)).center());
    std::optional<Clock::time_point> stoppedAt;
    const auto serve = frm->ftp().CFTP.OnWait;
    frm->ftp().CFTP.OnWait = [&, serve] {
        serve();
        if (stoppedAt || !server.trickling) return;
        EXPECT_FALSE(frm->btnStop->isHidden()) << "the stop button shows while the copy comes";
        stoppedAt = Clock::now();
        QTest::mouseClick(frm->windowHandle(), Qt::LeftButton, {}, frm->btnStop->mapTo(frm.get(), frm->btnStop->rect().center()));
    };
    bool opened = false;
    script.dialogAnswers.push_back([&](QDialog&) {
        opened = true;
        return int(QDialog::Rejected);
    });
    chooseFromMenu(frm->mnuFile, frm->ftp().OnPreviewRemote);
    ASSERT_TRUE(stoppedAt) << "the copy was never under way";
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - *stoppedAt).count(), 0.5);
    EXPECT_FALSE(opened) << "a stopped copy opens no view";
    EXPECT_TRUE(frm->btnStop->isHidden());
    EXPECT_TRUE(frm->ftp().Connected);
    EXPECT_TRUE(script.messages.empty()) << script.messages[0].text.toStdString();
}

}  // namespace
