// Windows and dialogs sized for the screen they open on: a 1024×600 panel
// at a machine tool as well as an office monitor.
#pragma once

#include <QSize>

class QWidget;

// `wanted`, shrunk to the available area of the screen `widget` is on.
QSize fittedSize(const QWidget* widget, QSize wanted);
