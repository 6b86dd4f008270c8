// The program view's costs on a long program, measured through its widgets:
//
//   preview_bench FILE   choose FILE (read, worked out, shown) and time it to
//                        the view's first picture; then zoom with the wheel
//                        and pan with the mouse, timing each redraw; print
//                        the seconds, the segments each redraw drew and the
//                        view's pixels.
#include "app/dialogs/frmpreview.h"
#include "program/programtext.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace {

// Resident memory now, in bytes.
long long resident()
{
    std::ifstream statm("/proc/self/statm");
    long long pages = 0, residentPages = 0;
    statm >> pages >> residentPages;
    return residentPages * ::sysconf(_SC_PAGESIZE);
}

// Notes when the watched widget's first paint has been done.
class PaintWatch : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint || painted) return false;
        watched->removeEventFilter(this);
        watched->event(event);
        painted = true;
        return true;
    }
};

}  // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: preview_bench FILE\n");
        return 2;
    }
    const long long before = resident();
    QElapsedTimer clock;
    clock.start();
    auto text = std::make_unique<kv::program::TextInFile>();
    if (!text->open(argv[1])) return 1;
    TfrmPreview preview(nullptr, "bench", std::move(text));
    // As large as an operator's screen lets it be.
    preview.resize(1600, 1000);
    PaintWatch watch;
    preview.viewPath->installEventFilter(&watch);
    preview.show();
    while (!watch.painted) application.processEvents(QEventLoop::WaitForMoreEvents);
    const double first = clock.nsecsElapsed() / 1e9;
    if (const char* shot = std::getenv("PREVIEW_BENCH_PICTURE")) preview.grab().save(QString::fromLocal8Bit(shot));
    const int firstDrawn = preview.viewPath->drawnSegments();
    const long long held = resident() - before;

    ToolpathView* view = preview.viewPath;
    const QPointF centre(view->width() / 2.0, view->height() / 2.0);
    std::vector<double> redraws;
    int drawn = firstDrawn;
    const auto timed = [&](auto&& action) {
        QElapsedTimer redraw;
        redraw.start();
        action();
        view->repaint();
        redraws.push_back(redraw.nsecsElapsed() / 1e6);
        if (std::getenv("PREVIEW_BENCH_EACH")) std::fprintf(stderr, "%.1f ms, %d lines\n", redraws.back(), view->drawnSegments());
        drawn = std::max(drawn, view->drawnSegments());
    };
    for (int step = 0; step < 12; ++step)
        timed([&] {
            QWheelEvent wheel(centre, view->mapToGlobal(centre), QPoint(), QPoint(0, step < 8 ? 120 : -240), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(view, &wheel);
        });
    for (int step = 0; step < 8; ++step)
        timed([&] {
            const QPointF to = centre + QPointF(40 * (step + 1), 25 * (step % 3));
            QMouseEvent press(QEvent::MouseButtonPress, centre, view->mapToGlobal(centre), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QMouseEvent move(QEvent::MouseMove, to, view->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QMouseEvent release(QEvent::MouseButtonRelease, to, view->mapToGlobal(to), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(view, &press);
            QApplication::sendEvent(view, &move);
            QApplication::sendEvent(view, &release);
        });
    timed([&] { view->fit(); });
    std::sort(redraws.begin(), redraws.end());
    std::printf("first %.3f redraw_median %.1f redraw_longest %.1f drawn %d pixels %d held %lld\n", first, redraws[redraws.size() / 2],
                redraws.back(), drawn, view->width() * view->height(), held);
    return 0;
}
