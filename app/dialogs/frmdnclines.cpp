/*
 * Shows DNC line states gathered by DncStatusPoller on its own thread: from the local DNC control
 * socket, or from the shop server's tables when viaShop() is true. The thread publishes only its
 * newest Answer under lock_, and a 500 ms timer in the dialog takes it and rewrites the table in
 * place, keeping the selected machine selected. Send and Stop talk to the socket directly, except
 * that in shop mode a send is handed to the poller, which queues it on the server in its next
 * round and then reports that send's progress on each later round. askNow wakes the thread early
 * after each action.
 */
#include "app/dialogs/frmdnclines.h"

#include "app/uidialogs.h"
#include "core/text.h"
#include "dnc/dnccontrol.h"
#include "shop/shopdnclines.h"
#include "shop/shopserver.h"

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

// Returns the login name of the process's user, or the numeric uid when the passwd lookup finds
// none. It is sent as the person who asked for a send.
std::string userName()
{
    if (const passwd* user = ::getpwuid(::getuid())) return user->pw_name;
    return std::to_string(::getuid());
}

}  // namespace

// The shop's server as the poller's thread keeps it.
struct DncStatusPoller::ShopWork {
    // This state is created inside run() and used only by the poller's thread, so it needs no
    // lock. It holds the server connection, the ids of sends queued so far and the latest queueing
    // failure.
    std::unique_ptr<kv::ShopServer> server;
    std::vector<std::int64_t> queued;
    std::string failure;
};

// thread_ starts run() right in the initialiser, so every member run() touches must be declared
// before thread_, because members are built in declaration order.
DncStatusPoller::DncStatusPoller(std::string socket, kv::ShopConnection shop)
    : socket_(std::move(socket)), shop_(std::move(shop)), thread_([this] { run(); })
{
}

void DncStatusPoller::queueShopSend(std::string machine, std::string name, std::string bytes, bool drip, std::string who)
{
    {
        std::lock_guard guard(lock_);
        // The send is only queued here, under the lock. askNow then wakes the thread so the server
        // sees it at once.
        toQueue_.push_back({std::move(machine), std::move(name), std::move(bytes), std::move(who), drip});
    }
    askNow();
}

DncStatusPoller::Answer DncStatusPoller::askShop(ShopWork& work)
{
    Answer answer;
    // A missing or unreachable server is replaced by a new connection with its DNC tables
    // prepared. On failure the server is dropped, so the next round tries afresh.
    if (!work.server || !work.server->reachable()) {
        work.server = std::make_unique<kv::ShopServer>(shop_, 3000);
        if (!work.server->open() || !kv::prepareDncTables(*work.server)) {
            answer.error = "сервер цеха недоступен: " + work.server->error();
            work.server.reset();
            return answer;
        }
    }
    std::vector<QueuedSend> sends;
    {
        std::lock_guard guard(lock_);
        // Swapping under the lock takes every pending send at once and leaves toQueue_ empty, so
        // the slow server calls below run without holding lock_.
        sends.swap(toQueue_);
    }
    for (const QueuedSend& send : sends) {
        // Queued ids are kept for the progress report, and a failed send overwrites any earlier
        // failure, so only the latest one is kept.
        if (const auto id = kv::queueDncSend(*work.server, send.machine, send.name, send.bytes, send.drip, send.who))
            work.queued.push_back(*id);
        else
            work.failure = send.name + " не поставлена в очередь: " + work.server->error();
    }
    const auto states = kv::dncLineStates(*work.server);
    // When the state query fails, the answer carries only the error, and queued ids stay in
    // work.queued for a later round.
    if (!states) {
        answer.error = "сервер цеха: " + work.server->error();
        return answer;
    }
    for (const kv::ShopLineState& s : *states) {
        kv::dnc::LineStatus line;
        line.machine = s.machine;
        line.port = s.port;
        // A stale row shows the state "stale" and the shop's no-contact text instead of its own
        // text.
        line.state = s.stale ? "stale" : s.state;
        line.text = s.stale ? std::string(kv::shopdnc::NoContact) : s.text;
        line.program = s.program;
        line.percent = s.percent;
        line.bytes = s.bytes;
        line.since = static_cast<std::time_t>(s.since);
        line.lastResult = s.lastResult;
        answer.lines.push_back(std::move(line));
        // holders runs parallel to lines, one PC per row, for the ПК column.
        answer.holders.push_back(s.pc);
    }
    if (!work.failure.empty()) answer.sends.push_back(work.failure);
    // Each send queued since the poller started is reported on every round, for example "№ 7 на
    // «…»: ждёт в очереди". An id whose state cannot be read is skipped.
    for (const std::int64_t id : work.queued) {
        const auto state = kv::dncSendState(*work.server, id);
        if (!state) continue;
        std::string shown = "№ " + std::to_string(id) + " на «" + state->machine + "»: ";
        if (state->state == "waiting")
            shown += "ждёт в очереди";
        else if (state->state == "taken" || state->state == "sending")
            shown += "отправляется (" + state->takenBy + ")";
        else
            shown += state->outcome.empty() ? state->state : state->outcome;
        answer.sends.push_back(shown);
    }
    return answer;
}

DncStatusPoller::~DncStatusPoller()
{
    {
        std::lock_guard guard(lock_);
        // ending_ is set under the lock so the waiting thread cannot miss it between its check and
        // its wait. join then waits out any round in progress, which may be a blocking server
        // call.
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::optional<DncStatusPoller::Answer> DncStatusPoller::take()
{
    std::lock_guard guard(lock_);
    // The newest answer is handed over once, and a second call returns nothing until the thread
    // writes again. Answers the dialog never took are simply replaced.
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
    ShopWork shopWork;
    // lock_ is held only around the shared fields and released for the query, so take, askNow and
    // queueShopSend never wait on the network.
    std::unique_lock guard(lock_);
    while (!ending_) {
        guard.unlock();
        Answer answer;
        if (viaShop()) {
            answer = askShop(shopWork);
        } else {
            // A failed socket query leaves lines empty and error filled in by askControl.
            const auto asked = kv::dnc::askControl(socket_, kv::dnc::commandRequest("status"), answer.error, 2000);
            if (asked) answer.lines = kv::dnc::linesOf(*asked);
        }
        guard.lock();
        newest_ = std::move(answer);
        askNow_ = false;
        // The thread sleeps up to IntervalMs and wakes early when ending_ or askNow_ is set. The
        // predicate also covers spurious wake-ups.
        wake_.wait_for(guard, std::chrono::milliseconds(IntervalMs), [this] { return ending_ || askNow_; });
    }
}

TfrmDncLines::TfrmDncLines(QWidget* parent, std::string socket, kv::ShopConnection shop, bool administrator)
    : QDialog(parent), socket_(std::move(socket)), administrator_(administrator), poller_(socket_, std::move(shop))
{
    setWindowTitle(poller_.viaShop() ? "Линии DNC цеха" : "Линии DNC");
    auto* layout = new QVBoxLayout(this);
    lblServer = new QLabel(poller_.viaShop() ? "Сервер цеха: запрос…" : "Сервер DNC: запрос…");
    lblServer->setTextFormat(Qt::PlainText);
    layout->addWidget(lblServer);
    tblLines = new QTableWidget(0, ColumnCount);
    tblLines->setHorizontalHeaderLabels({"Станок", "ПК", "Порт", "Состояние", "Программа", "Ход", "С", "Последний результат"});
    // The PC column is shown only in shop mode, where answers carry holders.
    tblLines->setColumnHidden(Pc, !poller_.viaShop());
    tblLines->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblLines->setSelectionMode(QAbstractItemView::SingleSelection);
    tblLines->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tblLines->horizontalHeader()->setStretchLastSection(true);
    tblLines->verticalHeader()->hide();
    layout->addWidget(tblLines);
    lblSends = new QLabel;
    lblSends->setTextFormat(Qt::PlainText);
    lblSends->setWordWrap(true);
    layout->addWidget(lblSends);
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
    // Both buttons are enabled only while a selected row has a machine name.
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
    QStringList sends;
    for (const std::string& send : answer.sends) sends << shown(send);
    lblSends->setText(sends.join('\n'));
    if (!answer.error.empty()) {
        // In shop mode the error already names the shop server, so no prefix is added.
        lblServer->setText((poller_.viaShop() ? "" : "Сервер DNC: ") + shown(answer.error));
        // On error the table is emptied, which also drops the selection.
        tblLines->setRowCount(0);
        return;
    }
    lblServer->setText(QString(poller_.viaShop() ? "Линии цеха: %1" : "Сервер DNC: линий %1").arg(answer.lines.size()));
    const std::string chosen = chosenMachine();
    // Only the count is compared, so column widths are refitted only when the number of lines
    // changes.
    const bool newRows = tblLines->rowCount() != static_cast<int>(answer.lines.size());
    tblLines->setRowCount(static_cast<int>(answer.lines.size()));
    for (int row = 0; row < static_cast<int>(answer.lines.size()); ++row) {
        const kv::dnc::LineStatus& line = answer.lines[static_cast<std::size_t>(row)];
        QString state = shown(line.text.empty() ? line.state : line.text);
        if (line.queued > 0) state += QString("; в очереди: %1").arg(line.queued);
        const QString cells[ColumnCount] = {
            shown(line.machine),
            row < static_cast<int>(answer.holders.size()) ? shown(answer.holders[static_cast<std::size_t>(row)]) : QString(),
            shown(line.port),
            state,
            shown(line.program),
            line.percent >= 0 ? QString("%1 %").arg(line.percent) : QString(),
            line.since ? QDateTime::fromSecsSinceEpoch(line.since).toString("dd.MM HH:mm:ss") : QString(),
            shown(line.lastResult)};
        for (int column = 0; column < ColumnCount; ++column) {
            auto* item = tblLines->item(row, column);
            if (!item) tblLines->setItem(row, column, item = new QTableWidgetItem);
            // Cells are rewritten only when their text differs, so unchanged cells keep their
            // items and tooltips as they are.
            if (item->text() != cells[column]) {
                item->setText(cells[column]);
                item->setToolTip(cells[column]);
            }
        }
        // The row whose machine matches the name selected before the rewrite is selected again.
        if (line.machine == chosen) tblLines->selectRow(row);
    }
    if (newRows) tblLines->resizeColumnsToContents();
}

std::string TfrmDncLines::chosenMachine() const
{
    // With no selection model there is no selection, which gives an empty name.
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
    // The size is checked before opening, so a file over MaxClientSendBytes is refused without
    // being read.
    if (in.size() > kv::dnc::MaxClientSendBytes) {
        UiDialogs::message(this, *file + ": файл больше " + QString::number(kv::dnc::MaxClientSendBytes) + " байт", "Линии DNC");
        return;
    }
    if (!in.open(QIODevice::ReadOnly)) {
        UiDialogs::message(this, *file + ": " + in.errorString(), "Линии DNC");
        return;
    }
    const QByteArray bytes = in.readAll();
    if (poller_.viaShop()) {
        // Through the shop's queue, to whichever PC holds the line.
        if (!administrator_) {
            UiDialogs::message(this, "Отправка через сервер цеха — в режиме администратора.", "Линии DNC");
            return;
        }
        // The poller puts the send on the shop server in its next round, woken at once by askNow.
        // Its progress appears in lblSends, not here.
        poller_.queueShopSend(machine, QFileInfo(*file).fileName().toStdString(), bytes.toStdString(), chkDrip->isChecked(), userName());
        return;
    }
    std::string error;
    const auto answer = kv::dnc::askControl(socket_,
                                            kv::dnc::sendRequest(machine, QFileInfo(*file).fileName().toStdString(),
                                                                 bytes.toStdString(), chkDrip->isChecked(), userName()),
                                            error);
    // An answer without ok set to true counts as refused, taking the server's error or a default
    // text. A failed request leaves the error that askControl set.
    if (answer && !answer->optValue<bool>("ok", false)) error = answer->optValue<std::string>("error", "сервер DNC отказал");
    if (!error.empty())
        UiDialogs::message(this, "Не отправлено: " + shown(error), "Линии DNC");
    // The poller is asked at once even after a failure, so the table reflects the line's state
    // straight away.
    poller_.askNow();
}

void TfrmDncLines::stopClick()
{
    const std::string machine = chosenMachine();
    if (machine.empty()) return;
    // In shop mode no stop request is sent, and the operator is only told where a line can be
    // stopped.
    if (poller_.viaShop()) {
        UiDialogs::message(this, "Остановить линию можно на ПК, который её держит (kvtool dnc stop).", "Линии DNC");
        return;
    }
    std::string error;
    const auto answer = kv::dnc::askControl(socket_, kv::dnc::commandRequest("stop", machine), error);
    // The same rule as for sending applies: a missing ok means refusal, with the server's error
    // text or the default one.
    if (answer && !answer->optValue<bool>("ok", false)) error = answer->optValue<std::string>("error", "сервер DNC отказал");
    if (!error.empty()) UiDialogs::message(this, "Не остановлено: " + shown(error), "Линии DNC");
    poller_.askNow();
}
