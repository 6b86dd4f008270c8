// The main window's costs, measured through its own handlers.
//
//   window_bench paint               start as the loader starts; end at the
//                                    first paint (see firstpaint.h)
//   window_bench list ADDRESS FOLDER connect (which lists FOLDER), list it
//                                    again, disconnect; print the entries,
//                                    the seconds of each step, and the
//                                    resident memory held before, while the
//                                    listing is shown and after "Отключить"
#include "app/fontwarmup.h"
#include "app/frmmain.h"
#include "app/ftp/ftpside.h"
#include "app/ftplistview.h"
#include "core/settingslocation.h"
#include "app/translations.h"
#include "app/uidialogs.h"
#include "firstpaint.h"

#include <QComboBox>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <malloc.h>
#include <string>

namespace {

// Resident memory, in bytes, of what the program holds now: freed memory is
// given back to the system first.
long long heldBytes()
{
    // What the event loop does once the handler returned, objects deleted
    // later included.
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ::malloc_trim(0);
    long long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

std::string temporarySettings()
{
    char folder[] = "/tmp/kvbench.XXXXXX";
    if (!::mkdtemp(folder)) std::exit(2);
    return std::string(folder) + "/kvloader.ini";
}

int paint(QApplication& application)
{
    installRussianTranslations(application);
    FirstPaint firstPaint;
    application.installEventFilter(&firstPaint);
    TfrmMain window{kv::SettingsLocation(temporarySettings())};
    window.show();
    return application.exec();
}

int list(const QString& address, const QString& folder)
{
    UiScript script;
    UiDialogs::setScript(&script);
    TfrmMain window{kv::SettingsLocation(temporarySettings())};
    window.show();
    window.ftp().SetCurrentDir(folder);
    window.ftp().cbxIPList->setEditText(address);
    const long long before = heldBytes();
    const auto timed = [](auto handler) {
        const auto start = std::chrono::steady_clock::now();
        handler();
        QApplication::processEvents();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double connectAndList = timed([&] { window.ftp().btnConnectClick(); });
    const double list = timed([&] { window.ftp().btnGoClick(); });
    const long long shown = heldBytes();
    const int entries = window.lswFtp->count();
    window.ftp().btnConnectClick();
    const long long after = heldBytes();
    for (const auto& message : script.messages) std::fprintf(stderr, "message: %s\n", qUtf8Printable(message.text));
    std::printf("entries %d connect+list %.3f list %.3f before %lld shown %lld after %lld\n", entries, connectAndList, list,
                before, shown, after);
    return script.messages.empty() && !window.ftp().Connected ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[])
{
    // Started as the loader starts.
    std::optional<FontConfigurationWarmUp> fonts(std::in_place);
    QApplication application(argc, argv);
    fonts.reset();
    const QStringList arguments = application.arguments();
    if (arguments.size() == 2 && arguments[1] == "paint") return paint(application);
    if (arguments.size() == 4 && arguments[1] == "list") return list(arguments[2], arguments[3]);
    std::fprintf(stderr, "usage: window_bench paint | window_bench list ADDRESS FOLDER\n");
    return 2;
}
