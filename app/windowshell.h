// What the window's parts (the FTP side, the serial side, the device
// commands, the modes, the convert action) need of the shell that holds
// them. A part reaches the window only through this, never through another
// part's controls.
#pragma once

#include "core/journal.h"
#include "core/settings.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <string>

class QAction;
class QWidget;
class TFtpListView;

inline const QString AppTitle = QStringLiteral("Загрузчик файлов");
inline const QString AppTitleAdmin = QStringLiteral("Загрузчик файлов (Администратор)");

// The shared open dialog keeps its folder and last chosen file between uses.
struct OpenDialogMemory {
    QString folder;
    QString fileName;
};

class WindowShell {
public:
    // The owner of every dialog and message box.
    virtual QWidget* dialogOwner() = 0;

    // --- settings file ------------------------------------------------------
    // The settings file, left alone when its location was refused.
    virtual kv::TIniFile settingsFile() const = 0;
    // Shows a settings write the file system refused.
    virtual void showWriteError(const kv::TIniFile& ini) = 0;

    // --- handlers -----------------------------------------------------------
    // Runs a handler; an error that escapes it is shown and the program goes on.
    virtual void guarded(const std::function<void()>& handler) = 0;
    // An action of the window that runs `execute` guarded (none: inert).
    virtual QAction* newAction(const QString& caption, std::function<void()> execute) = 0;

    // --- status line, transfer bar and "Стоп" ----------------------------------
    virtual void setProgressText(const QString& text) = 0;
    virtual QString progressText() const = 0;
    // Draws the status text at once, before the next events are let through.
    virtual void repaintProgressText() = 0;
    // The transfer bar: shown for a transfer of `total` bytes (< 0: not
    // known), moved with the bytes done, hidden at the end.
    virtual void startMeter(std::int64_t total) = 0;
    virtual void showMeter(std::int64_t done) = 0;
    virtual void stopMeter() = 0;
    // What the bar says until its next move.
    virtual void setMeterText(const QString& text) = 0;
    // "Стоп" shown for a serial transfer; an FTP wait shows it itself.
    virtual void showSerialStop(bool stoppable) = 0;
    // Runs requests that Esc and "Стоп" can stop by `stop`; their status. A
    // close of the window meanwhile stops them too when `closeStopsIt`, and
    // waits for their end otherwise (a file on its way).
    virtual int stoppableWait(const std::function<int()>& run, const std::function<void()>& stop, bool closeStopsIt) = 0;
    // Keeps the window drawn and counting during a transfer.
    virtual void processTransferEvents() = 0;
    // The window was asked to close while a handler ran.
    virtual bool closePending() const = 0;
    // The load button, held off while a file goes over the line.
    virtual void setLoadEnabled(bool enabled) = 0;

    // --- what parts share -------------------------------------------------------
    // The remote file list.
    virtual TFtpListView& listView() = 0;
    virtual OpenDialogMemory& openDialogMemory() = 0;
    // The FTP session is open.
    virtual bool connected() const = 0;
    virtual bool adminMode() const = 0;
    // The machine chosen in the picker; empty for none.
    virtual std::string machineName() const = 0;
    // "Обновления" is chosen rather than "УП".
    virtual bool updatesMode() const = 0;

    // --- journal -----------------------------------------------------------
    // Ends the record and writes it, with the mode and access level.
    virtual void journalWrite(kv::JournalRecord& record, const char* result, const QString& message) = 0;

    // --- what a part tells the shell ------------------------------------------
    // The FTP session opened or closed.
    virtual void connectionChanged() = 0;
    // The controller's address in the FTP tab changed.
    virtual void addressChanged(const std::string& address) = 0;
    // Administrator mode was entered or left.
    virtual void adminModeChanged(bool entering) = 0;
    // "УП" or "Обновления" was chosen.
    virtual void modeChosen() = 0;
    // Another machine (or none) was chosen in the picker.
    virtual void machineChosen() = 0;

protected:
    ~WindowShell() = default;
};
