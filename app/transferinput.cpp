#include "app/transferinput.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QKeyEvent>

TransferInput::TransferInput(QAbstractButton& stopButton, std::function<void()> stop)
    : stopButton_(stopButton), stop_(std::move(stop))
{
    stopButton_.show();
    QCoreApplication::instance()->installEventFilter(this);
}

TransferInput::~TransferInput()
{
    QCoreApplication::instance()->removeEventFilter(this);
    stopButton_.hide();
}

bool TransferInput::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) stop_();
        return true;
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::MouseButtonDblClick:
        return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
        return watched != &stopButton_;
    default:
        return false;
    }
}
