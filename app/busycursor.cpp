/*
 * Sets Qt's override wait cursor on construction and restores it on destruction.
 */
#include "app/busycursor.h"

#include <QApplication>
#include <QCursor>

TBusyCursor::TBusyCursor() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }

TBusyCursor::~TBusyCursor() { QApplication::restoreOverrideCursor(); }
