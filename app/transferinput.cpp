/*
 * Filters every event of the application while the object lives. The constructor shows the stop
 * button and installs the filter; the destructor removes the filter and hides the button. A press
 * of Esc calls stop_, and other key, wheel and context-menu input is swallowed. Mouse presses and
 * releases pass only for the stop button, and painting, timers and all other events pass
 * untouched.
 */
#include "app/transferinput.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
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
    case QEvent::MouseButtonRelease: {
        // A click reaches the window first, then the widget under it: both
        // pass when that widget is the stop button.
        QWidget* target = qobject_cast<QWidget*>(watched);
        // A receiver that is not a widget is resolved to the widget under the cursor's global
        // position.
        if (!target) target = QApplication::widgetAt(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
        return target != &stopButton_;
    }
    default:
        return false;
    }
}
