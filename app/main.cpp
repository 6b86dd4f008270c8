// Program entry of the loader.
#include "app/frmmain.h"
#include "app/settingslocation.h"
#include "app/terminationsignals.h"
#include "app/translations.h"
#include "app/uidialogs.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

bool haveDisplay()
{
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

}  // namespace

int main(int argc, char* argv[])
{
    if (!haveDisplay()) {
        std::fprintf(stderr, "kvloader: no display to open the window on (DISPLAY is not set)\n");
        return 1;
    }
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    const kv::SettingsLocation settings = kv::settingsLocationFor(error ? std::string(argv[0]) : program.string());

    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QString());
    application.setApplicationName(AppTitle);
    installRussianTranslations(application);
    try {
        TfrmMain frmMain(settings);
        closeOnTerminationSignals(frmMain);
        frmMain.show();
        return application.exec();
    } catch (const std::exception& fault) {
        UiDialogs::message(nullptr, QString::fromStdString(fault.what()), AppTitle);
        return 1;
    }
}
