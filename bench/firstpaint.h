// Ends a start-up benchmark at the window's first paint: prints the wall
// clock then, for the caller that started the program to subtract its own
// start time from, and leaves at once.
#pragma once

#include <QApplication>
#include <QEvent>
#include <QObject>

#include <cstdio>
#include <ctime>
#include <unistd.h>

class FirstPaint : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint) return false;
        // The paint itself is part of the start: it is done first.
        watched->removeEventFilter(this);
        QApplication::instance()->removeEventFilter(this);
        const bool handled = watched->event(event);
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::printf("%lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
        std::fflush(stdout);
        ::_exit(0);
        return handled;
    }
};
