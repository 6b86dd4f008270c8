// "Линии DNC": the lines the DNC server (kvdnc) serves, as its control
// socket tells them (state, program, progress, last result), refreshed once
// a second on a thread of their own so a server that stalls never holds the
// window; a file sent to a line through the server's queue, and a stop.
// With a shop's server set, every DNC server's lines from there instead, and
// a send goes through the shop's queue to whichever PC holds the line (in
// administrator mode), its outcome shown when it comes.
#pragma once

#include "dnc/linestatus.h"
#include "shop/shopconnection.h"

#include <QDialog>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

// Asks the server for its lines once a second, on its own thread; the
// window takes the newest answer when it likes.
class DncStatusPoller {
public:
    static constexpr int IntervalMs = 1000;
    // The local server's socket; or, with a shop's connection, the shop's server.
    DncStatusPoller(std::string socket, kv::ShopConnection shop);
    ~DncStatusPoller();
    DncStatusPoller(const DncStatusPoller&) = delete;
    DncStatusPoller& operator=(const DncStatusPoller&) = delete;

    struct Answer {
        std::vector<kv::dnc::LineStatus> lines;
        // The shop's view: the PC holding each line, in the lines' order.
        std::vector<std::string> holders;
        std::string error;  // the server did not answer
        // The sends queued from this window through the shop, as they stand.
        std::vector<std::string> sends;
    };
    // The newest answer not taken yet.
    std::optional<Answer> take();
    // Asks again now (after a send or a stop).
    void askNow();
    // Queues a send on the shop's server (on the poller's thread); its
    // fate appears in the answers' `sends`.
    void queueShopSend(std::string machine, std::string name, std::string bytes, bool drip, std::string who);
    bool viaShop() const { return !shop_.empty(); }

private:
    struct ShopWork;
    void run();
    Answer askShop(ShopWork& work);

    std::string socket_;
    kv::ShopConnection shop_;
    struct QueuedSend {
        std::string machine, name, bytes, who;
        bool drip;
    };
    std::vector<QueuedSend> toQueue_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool ending_ = false;
    bool askNow_ = false;
    std::optional<Answer> newest_;
    std::thread thread_;
};

class TfrmDncLines : public QDialog {
public:
    enum Column { Machine, Pc, Port, State, Program, Progress, Since, LastResult, ColumnCount };
    // `shop` empty: the local server at `socket`. `administrator`: sends
    // through the shop's server are allowed.
    TfrmDncLines(QWidget* parent, std::string socket, kv::ShopConnection shop = {}, bool administrator = false);

    QTableWidget* tblLines;
    QLabel* lblServer;
    QLabel* lblSends;
    QCheckBox* chkDrip;
    QPushButton* btnSend;
    QPushButton* btnStop;
    QPushButton* btnClose;

private:
    void refresh();
    void showAnswer(const DncStatusPoller::Answer& answer);
    std::string chosenMachine() const;
    void sendClick();
    void stopClick();

    std::string socket_;
    bool administrator_;
    DncStatusPoller poller_;
    QTimer* timer_;
};
