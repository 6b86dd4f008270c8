#include "app/dialogs/frmdnclines.h"

#include "app/uidialogs.h"
#include "core/text.h"
#include "dnc/dnccontrol.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <unistd.h>
#include <pwd.h>

namespace {

QString shown(const std::string& text) { return QString::fromStdString(kv::visibleText(text)); }

std::string userName()
{
    if (const passwd* user = ::getpwuid(::getuid())) return user->pw_name;
    return std::to_string(::getuid());
}

}  // namespace

DncStatusPoller::DncStatusPoller(std::string socket) : socket_(std::move(socket)), thread_([this] { run(); }) {}

DncStatusPoller::~DncStatusPoller()
{
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::optional<DncStatusPoller::Answer> DncStatusPoller::take()
{
    std::lock_guard guard(lock_);
    std::optional<Answer> answer = std::move(newest_);
    newest_.reset();
    return answer;
}

void DncStatusPoller::askNow()
{
    {
        std::lock_guard guard(lock_);
        askNow_ = true;
    }
    wake_.notify_all();
}

void DncStatusPoller::run()
{
    std::unique_lock guard(lock_);
    while (!ending_) {
        guard.unlock();
        Answer answer;
        const auto asked = kv::dnc::askControl(socket_, kv::dnc::commandRequest("status"), answer.error, 2000);
        if (asked) answer.lines = kv::dnc::linesOf(*asked);
        guard.lock();
        newest_ = std::move(answer);
        askNow_ = false;
        wake_.wait_for(guard, std::chrono::milliseconds(IntervalMs), [this] { return ending_ || askNow_; });
    }
}

TfrmDncLines::TfrmDncLines(QWidget* parent, std::string socket) : QDialog(parent), socket_(std::move(socket)), poller_(socket_)
{
    setWindowTitle("Линии DNC");
    auto* layout = new QVBoxLayout(this);
    lblServer = new QLabel("Сервер DNC: запрос…");
    lblServer->setTextFormat(Qt::PlainText);
    layout->addWidget(lblServer);
    tblLines = new QTableWidget(0, ColumnCount);
    tblLines->setHorizontalHeaderLabels({"Станок", "Порт", "Состояние", "Программа", "Ход", "С", "Последний результат"});
    tblLines->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblLines->setSelectionMode(QAbstractItemView::SingleSelection);
    tblLines->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tblLines->horizontalHeader()->setStretchLastSection(true);
    tblLines->verticalHeader()->hide();
    layout->addWidget(tblLines);
    auto* buttons = new QHBoxLayout;
    chkDrip = new QCheckBox("Подача без ограничения (drip feed)");
    btnSend = new QPushButton("Отправить…");
    btnStop = new QPushButton("Стоп");
    btnClose = new QPushButton("Закрыть");
    buttons->addWidget(chkDrip);
    buttons->addStretch();
    for (QPushButton* button : {btnSend, btnStop, btnClose}) buttons->addWidget(button);
    layout->addLayout(buttons);
    resize(900, 320);
    connect(btnSend, &QPushButton::clicked, this, [this] { sendClick(); });
    connect(btnStop, &QPushButton::clicked, this, [this] { stopClick(); });
    connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
    connect(tblLines, &QTableWidget::itemSelectionChanged, this, [this] {
        btnSend->setEnabled(!chosenMachine().empty());
        btnStop->setEnabled(!chosenMachine().empty());
    });
    btnSend->setEnabled(false);
    btnStop->setEnabled(false);
    // The window looks twice a second for what the poller brought; the
    // server is asked once a second.
    timer_ = new QTimer(this);
    timer_->setInterval(500);
    connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
    timer_->start();
}

void TfrmDncLines::refresh()
{
    if (auto answer = poller_.take()) showAnswer(*answer);
}

void TfrmDncLines::showAnswer(const DncStatusPoller::Answer& answer)
{
    if (!answer.error.empty()) {
        lblServer->setText("Сервер DNC: " + shown(answer.error));
        tblLines->setRowCount(0);
        return;
    }
    lblServer->setText(QString("Сервер DNC: линий %1").arg(answer.lines.size()));
    const std::string chosen = chosenMachine();
    const bool newRows = tblLines->rowCount() != static_cast<int>(answer.lines.size());
    tblLines->setRowCount(static_cast<int>(answer.lines.size()));
    for (int row = 0; row < static_cast<int>(answer.lines.size()); ++row) {
        const kv::dnc::LineStatus& line = answer.lines[static_cast<std::size_t>(row)];
        QString state = shown(line.text.empty() ? line.state : line.text);
        if (line.queued > 0) state += QString("; в очереди: %1").arg(line.queued);
        const QString cells[ColumnCount] = {
            shown(line.machine),
            shown(line.port),
            state,
            shown(line.program),
            line.percent >= 0 ? QString("%1 %").arg(line.percent) : QString(),
            line.since ? QDateTime::fromSecsSinceEpoch(line.since).toString("dd.MM HH:mm:ss") : QString(),
            shown(line.lastResult)};
        for (int column = 0; column < ColumnCount; ++column) {
            auto* item = tblLines->item(row, column);
            if (!item) tblLines->setItem(row, column, item = new QTableWidgetItem);
            if (item->text() != cells[column]) {
                item->setText(cells[column]);
                item->setToolTip(cells[column]);
            }
        }
        if (line.machine == chosen) tblLines->selectRow(row);
    }
    if (newRows) tblLines->resizeColumnsToContents();
}

std::string TfrmDncLines::chosenMachine() const
{
    const auto rows = tblLines->selectionModel() ? tblLines->selectionModel()->selectedRows() : QModelIndexList();
    if (rows.isEmpty()) return {};
    const QTableWidgetItem* item = tblLines->item(rows.front().row(), Machine);
    return item ? item->text().toStdString() : std::string();
}

void TfrmDncLines::sendClick()
{
    const std::string machine = chosenMachine();
    if (machine.empty()) return;
    FileDialogRequest request;
    request.title = "Отправить на станок «" + QString::fromStdString(machine) + "»";
    request.filter = "Все файлы|*.*";
    const std::optional<QString> file = UiDialogs::chooseFile(this, request);
    if (!file) return;
    QFile in(*file);
    if (in.size() > kv::dnc::MaxClientSendBytes) {
        UiDialogs::message(this, *file + ": файл больше " + QString::number(kv::dnc::MaxClientSendBytes) + " байт", "Линии DNC");
        return;
    }
    if (!in.open(QIODevice::ReadOnly)) {
        UiDialogs::message(this, *file + ": " + in.errorString(), "Линии DNC");
        return;
    }
    const QByteArray bytes = in.readAll();
    std::string error;
    const auto answer = kv::dnc::askControl(socket_,
                                            kv::dnc::sendRequest(machine, QFileInfo(*file).fileName().toStdString(),
                                                                 bytes.toStdString(), chkDrip->isChecked(), userName()),
                                            error);
    if (answer && !answer->optValue<bool>("ok", false)) error = answer->optValue<std::string>("error", "сервер DNC отказал");
    if (!error.empty())
        UiDialogs::message(this, "Не отправлено: " + shown(error), "Линии DNC");
    poller_.askNow();
}

void TfrmDncLines::stopClick()
{
    const std::string machine = chosenMachine();
    if (machine.empty()) return;
    std::string error;
    const auto answer = kv::dnc::askControl(socket_, kv::dnc::commandRequest("stop", machine), error);
    if (answer && !answer->optValue<bool>("ok", false)) error = answer->optValue<std::string>("error", "сервер DNC отказал");
    if (!error.empty()) UiDialogs::message(this, "Не остановлено: " + shown(error), "Линии DNC");
    poller_.askNow();
}
