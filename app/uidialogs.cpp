/*
 * Each dialog function checks, in this order, the dismissed flag, then the UiScript set by
 * setScript, and only then shows a real Qt dialog. activeScript and dismissed are file-wide state
 * shared by all of them: setScript clears dismissed, while dismissAll sets it and rejects the open
 * dialogs. Scripted answers are taken from the front of their queues. An empty queue records the
 * request in unanswered and returns the cancel value.
 */
#include "app/uidialogs.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QInputDialog>
#include <QLineEdit>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

namespace UiDialogs {
namespace {

UiScript* activeScript = nullptr;
bool dismissed = false;

}  // namespace

// "All files|*.*|Update files|*.upd" becomes "Все файлы (*);;Update files (*.upd)":
// every file is "Все файлы (*)", as in the dialogs that have no filter.
QString dialogFilter(const QString& filter)
{
    const QStringList parts = filter.split('|');
    QStringList entries;
    // Parts are read in name and pattern pairs, and an odd last part is dropped:
    // "Images|*.png;*.jpg" gives "Images (*.png *.jpg)".
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString pattern = parts[i + 1];
        pattern.replace(';', ' ');
        if (pattern == "*.*") pattern = "*";
        const QString name = pattern == "*" && parts[i] == "All files" ? QStringLiteral("Все файлы") : parts[i];
        entries << QStringLiteral("%1 (%2)").arg(name, pattern);
    }
    return entries.join(";;");
}

// A new script starts with nothing dismissed.
void setScript(UiScript* script)
{
    activeScript = script;
    dismissed = false;
}

void dismissAll()
{
    dismissed = true;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(window); dialog && dialog->isVisible()) dialog->done(QDialog::Rejected);
}

void message(QWidget* parent, const QString& text, const QString& caption)
{
    if (dismissed) return;
    if (activeScript) {
        activeScript->messages.push_back({caption, text});
        // With showDialogs the message is recorded and still shown for real.
        if (!activeScript->showDialogs) return;
    }
    messageBox(parent, text, caption)->exec();
}

bool confirm(QWidget* parent, const QString& text, const QString& caption)
{
    if (dismissed) return false;
    // Questions are answered from the script even when showDialogs is set; that flag is consulted
    // only by message and chooseFiles.
    if (activeScript) {
        activeScript->messages.push_back({caption, text});
        if (activeScript->confirmAnswers.empty()) {
            activeScript->unanswered.push_back("question: " + text);
            return false;
        }
        const bool answer = activeScript->confirmAnswers.front();
        activeScript->confirmAnswers.pop_front();
        return answer;
    }
    auto box = messageBox(parent, text, caption);
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box->setDefaultButton(QMessageBox::No);
    return box->exec() == QMessageBox::Yes;
}

std::optional<QString> askText(QWidget* parent, const QString& caption, const QString& label, const QString& text)
{
    if (dismissed) return std::nullopt;
    if (activeScript) {
        activeScript->messages.push_back({caption, label});
        if (activeScript->textAnswers.empty()) {
            activeScript->unanswered.push_back("text: " + label);
            return std::nullopt;
        }
        const auto answer = activeScript->textAnswers.front();
        activeScript->textAnswers.pop_front();
        return answer;
    }
    bool given = false;
    const QString answer = QInputDialog::getText(parent, caption, label, QLineEdit::Normal, text, &given);
    return given ? std::optional(answer) : std::nullopt;
}

int choose(QWidget* parent, const QString& text, const QString& caption, const QStringList& buttons)
{
    if (dismissed) return -1;
    if (activeScript) {
        activeScript->messages.push_back({caption, text});
        if (activeScript->choiceAnswers.empty()) {
            activeScript->unanswered.push_back("choice: " + text);
            return -1;
        }
        const int answer = activeScript->choiceAnswers.front();
        activeScript->choiceAnswers.pop_front();
        return answer;
    }
    auto box = messageBox(parent, text, caption);
    // The box offers Cancel plus one AcceptRole button per label. A click on Cancel, or closing
    // the box, matches none of them and gives -1.
    box->setStandardButtons(QMessageBox::Cancel);
    std::vector<QAbstractButton*> offered;
    for (const QString& button : buttons) offered.push_back(box->addButton(button, QMessageBox::AcceptRole));
    box->exec();
    for (std::size_t i = 0; i < offered.size(); ++i)
        if (box->clickedButton() == offered[i]) return static_cast<int>(i);
    return -1;
}

std::unique_ptr<QMessageBox> messageBox(QWidget* parent, const QString& text, const QString& caption)
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
    // Texts carry server replies and file names: never markup.
    box->setTextFormat(Qt::PlainText);
    return box;
}

QStringList chooseFiles(QWidget* parent, FileDialogRequest request)
{
    if (dismissed) return {};
    // The request is recorded whether or not showDialogs shows the real dialog.
    if (activeScript) activeScript->fileRequests.push_back(request);
    if (activeScript && !activeScript->showDialogs) {
        if (activeScript->fileAnswers.empty()) {
            activeScript->unanswered.push_back("file dialog: " + request.title);
            return {};
        }
        const std::optional<QString> answer = activeScript->fileAnswers.front();
        activeScript->fileAnswers.pop_front();
        if (!answer) return {};
        // An answer of "a\nb" gives two files when several is set, and otherwise one path holding
        // the line break.
        return request.several ? answer->split('\n') : QStringList{*answer};
    }
    QFileDialog dialog(parent, request.title, request.folder, dialogFilter(request.filter));
    const bool save = request.kind == FileDialogRequest::Kind::Save;
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Save takes any name. Folder overrides the open mode afterwards, so its several flag has no
    // effect.
    dialog.setFileMode(save ? QFileDialog::AnyFile : request.several ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (request.kind == FileDialogRequest::Kind::Folder) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
    }
    if (!request.defaultSuffix.isEmpty()) dialog.setDefaultSuffix(request.defaultSuffix);
    if (!request.fileName.isEmpty()) dialog.selectFile(request.fileName);
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

std::optional<QString> chooseFile(QWidget* parent, const FileDialogRequest& request)
{
    FileDialogRequest one = request;
    // several is cleared so that a scripted answer is never split at line breaks.
    one.several = false;
    const QStringList chosen = chooseFiles(parent, one);
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.first();
}

int exec(QDialog& dialog)
{
    if (dismissed) return QDialog::Rejected;
    if (activeScript) {
        if (activeScript->dialogAnswers.empty()) {
            activeScript->unanswered.push_back("dialog: " + dialog.windowTitle());
            return QDialog::Rejected;
        }
        auto answer = std::move(activeScript->dialogAnswers.front());
        activeScript->dialogAnswers.pop_front();
        // The scripted function receives the real dialog and can fill or inspect it; its return
        // value is used as the result code.
        return answer(dialog);
    }
    return dialog.exec();
}

}  // namespace UiDialogs
