#pragma once

#include <QAbstractButton>
#include <QAction>

// A button that runs an action and follows its enabled state while keeping
// its own caption.
inline void bindButton(QAbstractButton* button, QAction* action)
{
    QObject::connect(button, &QAbstractButton::clicked, action, &QAction::trigger);
    QObject::connect(action, &QAction::changed, button, [button, action] { button->setEnabled(action->isEnabled()); });
    button->setEnabled(action->isEnabled());
}
