// "Отправить с кадра…": a program sent again from a block, after a header
// with the machine's state there that the operator confirms or edits.
#include "app/serial/serialside.h"

#include "app/programsettings.h"
#include "app/uidialogs.h"
#include "program/restart.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QPushButton>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryFile>
#include <QVBoxLayout>

namespace {

// The largest program read for a restart, 256 MiB, checked before the whole file is read into
// memory.
constexpr qint64 MaxRestartBytes = 256LL * 1024 * 1024;

// Sorts what the operator typed: a whole number is a line number, N or n followed by a number is a
// sequence number, anything else is block text; "120" is Line, "N100" is Sequence, "N" alone or
// "G1 X5" is Text.
kv::program::RestartAt restartAt(const QString& typed)
{
    const QString text = typed.trimmed();
    bool number = false;
    text.toInt(&number);
    if (number) return {kv::program::RestartAt::By::Line, text.toStdString()};
    if (text.size() > 1 && (text[0] == 'N' || text[0] == 'n')) {
        bool sequence = false;
        text.mid(1).toDouble(&sequence);
        if (sequence) return {kv::program::RestartAt::By::Sequence, text.toStdString()};
    }
    return {kv::program::RestartAt::By::Text, text.toStdString()};
}

}  // namespace

// The label names the start line; the header stays editable and unwrapped so each block keeps its
// own line, and the caller reads memHeader after the dialog is accepted.
HeaderDialog::HeaderDialog(QWidget* parent, const QString& header, int line) : QDialog(parent)
{
    setWindowTitle("Отправить с кадра");
    auto* layout = new QVBoxLayout(this);
    auto* said = new QLabel("Начало со строки " + QString::number(line) + ". Перед ней станок получит:");
    layout->addWidget(said);
    memHeader = new QPlainTextEdit(header);
    memHeader->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(memHeader);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setText("Отправить");
    buttons->button(QDialogButtonBox::Cancel)->setText("Отмена");
    btnSend = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(480, 420);
}

void SerialSide::OnSendFromExecute()
{
    QWidget* window = shell_.dialogOwner();
    if (shell_.updatesMode()) {
        UiDialogs::message(window, "С кадра отправляется управляющая программа, не пакет обновления.", "Отправить с кадра");
        return;
    }
    if (!SerialPort.GetActive()) {
        UiDialogs::message(window, "Порт закрыт: нажмите «Подключить»", "Отправить с кадра");
        return;
    }
    FileDialogRequest request;
    request.title = "Отправить с кадра";
    request.filter = "Все файлы|*.*";
    const std::optional<QString> file = UiDialogs::chooseFile(window, request);
    if (!file) return;
    const std::optional<QString> from =
        UiDialogs::askText(window, "Отправить с кадра", "С какого кадра: N100, номер строки или текст кадра", QString());
    if (!from || from->trimmed().isEmpty()) return;
    QFile in(*file);
    // size() works on the unopened file, so a file over the limit is refused before it is opened;
    // the message repeats the test to name which of the two failed.
    if (in.size() > MaxRestartBytes || !in.open(QIODevice::ReadOnly)) {
        UiDialogs::message(window, *file + ": " + (in.size() > MaxRestartBytes ? QString("файл слишком велик") : in.errorString()), "Ошибка");
        return;
    }
    // planRestart gets the whole text, the parsed start and the chosen machine's program settings;
    // a non-empty refusal means nothing can be sent from that block.
    const kv::program::Restart restart = kv::program::planRestart(in.readAll().toStdString(), restartAt(*from),
                                                                             machineProgramSettings(shell_.settingsFile(), shell_.machineName()));
    if (!restart.refusal.empty()) {
        UiDialogs::message(window, "С этого кадра отправить нельзя: " + QString::fromStdString(restart.refusal), "Отправить с кадра");
        return;
    }
    HeaderDialog confirm(window, QString::fromStdString(restart.header), restart.line);
    if (UiDialogs::exec(confirm) != QDialog::Accepted) return;
    QString header = confirm.memHeader->toPlainText();
    // A header whose last line lacks its newline would run into the first block of the rest.
    if (!header.endsWith('\n')) header += '\n';
    // The header and the rest, from a private file of this send's own.
    auto composed = std::make_unique<QTemporaryFile>(QDir::tempPath() + "/kvloader-restart.XXXXXX");
    const QByteArray bytes = header.toUtf8() + QByteArray::fromStdString(restart.rest);
    // A short write or a failed flush is an error: the sender opens the file by its name, so its
    // bytes must be on disk first.
    if (!composed->open() || composed->write(bytes) != bytes.size() || !composed->flush()) {
        UiDialogs::message(window, "Временный файл не записан: " + composed->errorString(), "Ошибка");
        return;
    }
    // Held in the member so the temporary file outlives this call while the send reads it; the
    // previous restart's file is deleted here.
    restartFile_ = std::move(composed);
    // The original file goes as shownAs, so the journal names the program rather than the
    // temporary file.
    SendFileRS232(restartFile_->fileName(), *file);
}
