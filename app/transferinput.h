// Input while a transfer runs: the window keeps drawing and counting, Esc or
// a click on "Стоп" stops the transfer, and every other key or click is
// dropped (never replayed after the transfer).
#pragma once

#include <QObject>
#include <functional>

class QAbstractButton;

class TransferInput : public QObject {
public:
    TransferInput(QAbstractButton& stopButton, std::function<void()> stop);
    ~TransferInput() override;
    TransferInput(const TransferInput&) = delete;
    TransferInput& operator=(const TransferInput&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAbstractButton& stopButton_;
    std::function<void()> stop_;
};
