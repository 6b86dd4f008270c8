/*
 * Caps a wanted window size at the available area of the widget's screen, else the primary screen.
 */
#include "app/screenfit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

QSize fittedSize(const QWidget* widget, QSize wanted)
{
    const QScreen* screen = widget->screen() ? widget->screen() : QGuiApplication::primaryScreen();
    if (!screen) return wanted;
    return wanted.boundedTo(screen->availableGeometry().size());
}
