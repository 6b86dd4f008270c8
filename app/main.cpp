// Program entry of the loader.
#include "app/fontwarmup.h"
#include "app/frmmain.h"
#include "app/ftp/ftpside.h"
#include "core/settingslocation.h"
#include "app/terminationsignals.h"
#include "app/translations.h"
#include "app/uidialogs.h"

#include <QApplication>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace {

bool haveDisplay()
{
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

// While the application starts, a display that cannot be opened ends the
// program with one line of its own instead of the toolkit's abort; the
// toolkit's own words on it are kept until then.
bool starting = true;
QStringList startMessages;

void reportStartFailure(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (!starting) return;
    if (type != QtFatalMsg) {
        startMessages << text;
        return;
    }
    const char* display = std::getenv("DISPLAY");
    const QString reason = (startMessages.isEmpty() ? text : startMessages.first()).section('\n', 0, 0);
    if (display && *display)
        std::fprintf(stderr, "kvloader: cannot open the display \"%s\": %s\n", display, reason.toLocal8Bit().constData());
    else
        std::fprintf(stderr, "kvloader: cannot open the display: %s\n", reason.toLocal8Bit().constData());
    std::_Exit(1);
}

// The loader's own options; Qt's are left to it.
struct LoaderOptions {
    // --settings FILE: this settings file instead of the usual one.
    std::optional<std::string> settingsFile;
    // --connect: connect to the selected address once the window is shown.
    bool connect = false;
};

LoaderOptions loaderOptions(int argc, char* argv[])
{
    LoaderOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--settings=", 0) == 0) options.settingsFile = argument.substr(11);
        if (argument == "--settings") options.settingsFile = i + 1 < argc ? std::string(argv[++i]) : std::string();
        if (argument == "--connect") options.connect = true;
    }
    return options;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (!haveDisplay()) {
        std::fprintf(stderr, "kvloader: no display to open the window on (DISPLAY is not set)\n");
        return 1;
    }
    const LoaderOptions options = loaderOptions(argc, argv);
    if (options.settingsFile && options.settingsFile->empty()) {
        std::fprintf(stderr, "kvloader: --settings needs the settings file's path\n");
        return 2;
    }
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    const kv::SettingsLocation settings =
        options.settingsFile ? kv::settingsLocationNamed(*options.settingsFile)
                             : kv::settingsLocationFor(error ? std::string(argv[0]) : program.string());

    // The window class launchers group the window by (StartupWMClass).
    QApplication::setApplicationName("kvloader");
    QApplication::setDesktopFileName("kvloader");
    const QtMessageHandler toolkitHandler = qInstallMessageHandler(reportStartFailure);
    std::optional<FontConfigurationWarmUp> fonts(std::in_place);
    QApplication application(argc, argv);
    fonts.reset();
    starting = false;
    qInstallMessageHandler(toolkitHandler);
    for (const QString& text : startMessages) qWarning("%s", qUtf8Printable(text));
    QApplication::setApplicationDisplayName(QString());
    installRussianTranslations(application);
    try {
        TfrmMain frmMain(settings);
        onTerminationSignals(frmMain, [&frmMain] { frmMain.Terminate(); });
        frmMain.show();
        if (options.connect)
            QTimer::singleShot(0, &frmMain, [&frmMain] { frmMain.ftp().btnConnect->click(); });
        return application.exec();
    } catch (const std::exception& fault) {
        UiDialogs::message(nullptr, QString::fromStdString(fault.what()), AppTitle);
        return 1;
    }
}
