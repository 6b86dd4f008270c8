// The reference of the start-up benchmark: a bare Qt Widgets main window of
// the loader's size, shown, ending at its first paint.
#include "firstpaint.h"

#include <QMainWindow>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    FirstPaint firstPaint;
    application.installEventFilter(&firstPaint);
    QMainWindow window;
    window.resize(566, 389);
    window.show();
    return application.exec();
}
