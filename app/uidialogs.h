// Message boxes, file dialogs and modal dialogs all go through here, so that
// tests can answer them from a script instead of a person.
#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QDialog;
class QMessageBox;
class QWidget;

struct FileDialogRequest {
    // Folder: an existing folder is chosen, not a file.
    enum class Kind { Open, Save, Folder } kind = Kind::Open;
    QString title;
    QString folder;
    QString fileName;
    QString filter;         // "All files|*.*" form
    QString defaultSuffix;  // added to a typed name without one
    bool several = false;   // Open: more than one file may be chosen
};

struct ShownMessage {
    QString caption;
    QString text;
};

// Answers for the dialogs of one test, in the order they are asked.
struct UiScript {
    // A path chooses that file (several paths, one a line, choose them all
    // where the dialog takes several); nullopt cancels the dialog.
    std::deque<std::optional<QString>> fileAnswers;
    // Answers to confirm(), in order; none left answers no.
    std::deque<bool> confirmAnswers;
    // Answers to askText() (nullopt cancels) and to choose() (the button's
    // place, -1 cancels), in order; none left cancels.
    std::deque<std::optional<QString>> textAnswers;
    std::deque<int> choiceAnswers;
    // Each runs on the dialog instead of exec() and returns the result code.
    std::deque<std::function<int(QDialog&)>> dialogAnswers;

    // Message boxes and file dialogs are shown for real (and still recorded
    // in messages and fileRequests), for tests of what happens while one is
    // open.
    bool showDialogs = false;

    std::vector<FileDialogRequest> fileRequests;
    std::vector<ShownMessage> messages;
    // Dialogs that were asked for with no answer left in the script.
    std::vector<QString> unanswered;
};

namespace UiDialogs {

// While a script is set every dialog is answered from it.
void setScript(UiScript* script);

void message(QWidget* parent, const QString& text, const QString& caption);
// A yes-or-no question; true for yes. Scripted questions are also kept in
// `messages`.
bool confirm(QWidget* parent, const QString& text, const QString& caption);
// A line of text asked for; nullopt when cancelled.
std::optional<QString> askText(QWidget* parent, const QString& caption, const QString& label, const QString& text);
// One of `buttons` chosen; its place, or -1 when the box was closed.
int choose(QWidget* parent, const QString& text, const QString& caption, const QStringList& buttons);
// The box message() shows: the text is plain text, never markup.
std::unique_ptr<QMessageBox> messageBox(QWidget* parent, const QString& text, const QString& caption);
std::optional<QString> chooseFile(QWidget* parent, const FileDialogRequest& request);
// The files chosen in a dialog that takes several; empty when cancelled.
QStringList chooseFiles(QWidget* parent, FileDialogRequest request);
// A request's "All files|*.*" filter as the file dialog shows it.
QString dialogFilter(const QString& filter);
int exec(QDialog& dialog);

// The program is ending: every open dialog closes as cancelled, and every
// later one is answered so at once (no message, no, no file, rejected).
void dismissAll();

}  // namespace UiDialogs
