// "Линии DNC": the lines the DNC server (kvdnc) serves, as its control
// socket tells them (state, program, progress, last result), refreshed once
// a second on a thread of their own so a server that stalls never holds the
// window; a file sent to a line through the server's queue, and a stop.
#pragma once

#include "dnc/linestatus.h"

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
    explicit DncStatusPoller(std::string socket);
    ~DncStatusPoller();
    DncStatusPoller(const DncStatusPoller&) = delete;
    DncStatusPoller& operator=(const DncStatusPoller&) = delete;

    struct Answer {
        std::vector<kv::dnc::LineStatus> lines;
        std::string error;  // the server did not answer
    };
    // The newest answer not taken yet.
    std::optional<Answer> take();
    // Asks again now (after a send or a stop).
    void askNow();

private:
    void run();

    std::string socket_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool ending_ = false;
    bool askNow_ = false;
    std::optional<Answer> newest_;
    std::thread thread_;
};

class TfrmDncLines : public QDialog {
public:
    enum Column { Machine, Port, State, Program, Progress, Since, LastResult, ColumnCount };
    explicit TfrmDncLines(QWidget* parent, std::string socket);

    QTableWidget* tblLines;
    QLabel* lblServer;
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
    DncStatusPoller poller_;
    QTimer* timer_;
};
