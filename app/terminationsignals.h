// SIGTERM, SIGINT and SIGHUP close the window as its close box does, so the
// last state is written. The signal only asks: a window in the middle of an
// operation closes once that operation has ended.
#pragma once

class QWidget;

void closeOnTerminationSignals(QWidget& window);
