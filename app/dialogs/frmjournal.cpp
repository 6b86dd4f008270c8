/*
 * The journal window lists transfer entries that match its filters (text, machine, channel,
 * result, date range), taken either from this PC's kv::Journal or, once offerShop has given a
 * connection and the scope box is switched, from the shop's server through a kv::ShopReader.
 * JournalTableModel keeps only a few pages of rows, keyed by each page's first row. Local pages
 * are read on demand, while shop pages are requested and filled in when their answers are posted
 * back to the window's thread. Every refresh builds a fresh filter and resets the model. Export
 * writes the same filtered entries as CSV, in the shown form and with the PC column first for the
 * shop.
 */
#include "app/dialogs/frmjournal.h"

#include "app/dialogs/datebox.h"

#include "app/localpath.h"
#include "app/screenfit.h"
#include "app/uidialogs.h"
#include "app/writtentext.h"
#include "core/replacementfile.h"
#include "core/text.h"

#include <QComboBox>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <limits>
#include <QDate>
#include <QDateTime>
#include <QStringList>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// The columns of an export, in the order the window shows them (the PC
// first for the shop's entries).
constexpr JournalTableModel::Column ExportedColumns[] = {
    JournalTableModel::Time,     JournalTableModel::Result,     JournalTableModel::Channel,   JournalTableModel::Direction,
    JournalTableModel::Machine,  JournalTableModel::RemoteName, JournalTableModel::LocalPath, JournalTableModel::Bytes,
    JournalTableModel::Message,  JournalTableModel::Digest,     JournalTableModel::Duration};

// An entry as the window shows it, as a CSV line; its PC first when given.
std::string shownCsvLine(const kv::JournalEntry& entry, const std::string* pc)
{
    // With a PC the line opens with its cell; without one it starts empty, so the first exported
    // column gets no leading comma.
    std::string line = pc ? kv::journalCsvCell(kv::visibleText(*pc)) : std::string();
    for (const JournalTableModel::Column column : ExportedColumns) {
        // The comma is left out only while the line is still empty at the first exported column.
        // Once a PC cell has been written, every exported column is preceded by a comma.
        if (!line.empty() || column != ExportedColumns[0]) line += ',';
        line += kv::journalCsvCell(JournalTableModel::shownText(entry, column).toStdString());
    }
    // Lines end in CR LF, as do the header's.
    return line + "\r\n";
}

// The header of such lines, with a byte order mark so that a spreadsheet
// reads the Cyrillic as such.
std::string shownCsvHeader(const JournalTableModel& model, bool withPc)
{
    // The mark is written once, ahead of the captions, so it opens the file.
    std::string header = "\xEF\xBB\xBF";
    const auto caption = [&model](int column) {
        return kv::journalCsvCell(model.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString().toStdString());
    };
    // The header decides its commas by `withPc` rather than by emptiness, matching the lines'
    // column order of PC, then Time onwards.
    if (withPc) header += caption(JournalTableModel::Pc);
    for (const JournalTableModel::Column column : ExportedColumns) {
        if (withPc || column != ExportedColumns[0]) header += ',';
        header += caption(column);
    }
    return header + "\r\n";
}

// The shop's entries that pass the filter into `out`, a page at a time by the
// order's key, so that entries pushed meanwhile neither double nor push any
// out; false when the server could not be read to the end.
bool writeShopCsv(const kv::ShopConnection& connection, const kv::JournalFilter& filter, kv::ReplacementFile& out, bool& written)
{
    kv::ShopServer server(connection);
    // If the server cannot be opened, the function returns false before any entry is read, and the
    // caller reports an unfinished read.
    return server.open() && server.forEachEntry(filter, std::string(), [&](const kv::ShopEntry& item) {
        const std::string line = shownCsvLine(item.entry, &item.pcName);
        // Returning the write's outcome stops the walk on the first failed write. `written` lets
        // the caller tell a write failure apart from a read that ended early.
        written = out.write(line.data(), line.size());
        return written;
    });
}

// "2026-11-30T…" as the date boxes show dates: 30.11.2026.
QString shownDate(const std::string& timeUtc)
{
    // The first ten characters of an ISO timestamp are its date. A shorter or unparsable value is
    // shown as those characters unchanged.
    const QDate date = QDate::fromString(QString::fromStdString(timeUtc.substr(0, 10)), Qt::ISODate);
    return date.isValid() ? date.toString("dd.MM.yyyy") : QString::fromStdString(timeUtc.substr(0, 10));
}

// A message on one line of the table; the details show it as it was.
QString oneLine(const std::string& message)
{
    QString line = text(message);
    // CR LF pairs are replaced first, so a Windows line break becomes one " / " rather than two.
    line.replace("\r\n", " / ").replace('\n', " / ").replace('\r', " / ");
    return line;
}

QString bytesText(const kv::JournalEntry& entry)
{
    // Digits grouped, as the rest of the window shows numbers.
    const QLocale locale;
    // The default locale groups the digits, so the separators follow the system's settings.
    const QString bytes = locale.toString(static_cast<qlonglong>(entry.bytes));
    // A negative expected size means none is known; otherwise the cell reads as the bytes moved
    // "из" the bytes expected.
    return entry.expectedBytes >= 0 ? bytes + " из " + locale.toString(static_cast<qlonglong>(entry.expectedBytes)) : bytes;
}


}  // namespace

void JournalTableModel::show(const kv::Journal& journal, const kv::JournalFilter& filter)
{
    // Switching to the local journal drops the shop reader, so late shop answers are ignored by
    // `answered`.
    beginResetModel();
    reader_ = nullptr;
    // The reader holds the journal by reference and copies the filter, so the journal must outlive
    // this model's use of it.
    read_ = [&journal, filter](std::int64_t offset, std::int64_t limit) {
        std::vector<kv::ShopEntry> page;
        journal.forEachEntry(filter, offset, limit, [&page](const kv::JournalEntry& entry) {
            // Local entries carry no PC name, which is why the PC column stays empty for them.
            page.push_back({entry, {}, {}});
            return true;
        });
        return page;
    };
    pages_.clear();
    // The count is clamped to the largest int, since the view's row numbers are ints.
    rows_ = static_cast<int>(std::min<std::int64_t>(journal.count(filter), std::numeric_limits<int>::max()));
    endResetModel();
}

void JournalTableModel::show(kv::ShopReader& reader, const kv::JournalFilter& filter)
{
    // For the shop, the table shows zero rows until the count arrives. The count is asked for only
    // after the reset, and its request is remembered so its answer can be recognised.
    beginResetModel();
    read_ = nullptr;
    reader_ = &reader;
    filter_ = filter;
    pages_.clear();
    asked_.clear();
    rows_ = 0;
    endResetModel();
    countRequest_ = reader.count(filter);
}

void JournalTableModel::answered(const kv::ShopReader::Answer& answer)
{
    // Any answer that arrives after the model has gone back to the local journal is dropped.
    if (!reader_) return;
    // A count answer resets the model once more and discards any pages or requests made meanwhile.
    // A failed count shows as zero rows, and the window learns why through `counted`.
    if (answer.request == countRequest_) {
        beginResetModel();
        pages_.clear();
        asked_.clear();
        rows_ = static_cast<int>(std::min<std::int64_t>(answer.count.value_or(0), std::numeric_limits<int>::max()));
        endResetModel();
        if (counted) counted(answer.count, answer.error);
        return;
    }
    // A page answer is kept only if it matches the request still outstanding for its first row.
    // Answers for an earlier filter carry another request id, or find their entry cleared by a
    // reset.
    const int first = static_cast<int>(answer.offset);
    const auto asked = asked_.find(first);
    if (asked == asked_.end() || asked->second != answer.request) return;
    asked_.erase(asked);
    // A page the server could not give shows as rows without entries.
    if (pages_.size() >= KeptPages) pages_.pop_front();
    // A page stored empty is found by itemAt from then on, so its rows stay blank and are not
    // asked for again until the next reset.
    pages_.emplace_back(first, answer.entries.value_or(std::vector<kv::ShopEntry>{}));
    // The last row is clamped to the row count. For example, a page of 100 rows at 200 with 250
    // rows in all repaints rows 200 to 249 only.
    const int last = std::min(rows_, first + PageRows) - 1;
    if (last >= first) emit dataChanged(index(first, 0), index(last, ColumnCount - 1));
}

const kv::ShopEntry* JournalTableModel::itemAt(int row) const
{
    if ((!read_ && !reader_) || row < 0 || row >= rows_) return nullptr;
    // Rows round down to their page's first row; with pages of 100 rows, row 237 belongs to the
    // page at 200.
    const int first = row - row % PageRows;
    auto page = std::find_if(pages_.begin(), pages_.end(), [first](const auto& kept) { return kept.first == first; });
    if (page == pages_.end()) {
        if (reader_) {
            // Each missing shop page is requested once. Until its answer arrives, the rows read as
            // having no entry and their cells stay blank.
            if (!asked_.count(first)) asked_[first] = reader_->page(filter_, first, PageRows);
            return nullptr;
        }
        // A local page is read at once, evicting the oldest kept page first when the limit is
        // reached.
        if (pages_.size() >= KeptPages) pages_.pop_front();
        pages_.emplace_back(first, read_(first, PageRows));
        page = std::prev(pages_.end());
    }
    const auto index = static_cast<std::size_t>(row - first);
    // A row past the end of its page gives no entry. This happens for a page that could not be
    // read, or one that came back short.
    return index < page->second.size() ? &page->second[index] : nullptr;
}

const kv::JournalEntry* JournalTableModel::entryAt(int row) const
{
    const kv::ShopEntry* item = itemAt(row);
    return item ? &item->entry : nullptr;
}

QString JournalTableModel::pcAt(int row) const
{
    const kv::ShopEntry* item = itemAt(row);
    // A PC's name comes from another PC's settings: shown as data.
    return item ? text(kv::visibleText(item->pcName)) : QString();
}

// The model is flat: only the invisible root has rows or columns.
int JournalTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int JournalTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant JournalTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // The captions follow the Column enum's order, which puts the PC last even though the view
    // moves it to the front.
    static const char* const captions[ColumnCount] = {"Время", "Результат", "Канал", "Направление", "Станок", "Имя на станке",
                                                      "Файл на ПК", "Байт", "Сообщение", "SHA-256", "Длительность, с", "ПК"};
    return section >= 0 && section < ColumnCount ? QString(captions[section]) : QVariant();
}

QVariant JournalTableModel::data(const QModelIndex& index, int role) const
{
    // Asking for a row's entry can start a page request, so a cell may stay empty until that page
    // arrives.
    const kv::JournalEntry* entry = index.isValid() ? entryAt(index.row()) : nullptr;
    if (!entry) return {};
    const kv::JournalEntry& e = *entry;
    // The tooltip gives the full details, with the message's line breaks kept.
    if (role == Qt::ToolTipRole) return details(e);
    if (role == Qt::TextAlignmentRole && (index.column() == Bytes || index.column() == Duration))
        return int(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole) return {};
    // The PC comes from the shop entry rather than from the journal entry, so shownText has no
    // case for it.
    return index.column() == Pc ? pcAt(index.row()) : shownText(e, index.column());
}

QString JournalTableModel::shownText(const kv::JournalEntry& e, int column)
{
    switch (column) {
    case Time: return localTime(e);
    case Channel: return channelText(e.channel);
    case Direction: return directionText(e.direction);
    case Machine: return text(e.machine);
    case RemoteName: return text(e.remoteName);
    case LocalPath: return text(e.localPath);
    case Bytes: return bytesText(e);
    case Result: return resultText(e.result);
    case Message: return oneLine(e.message);
    case Digest: return text(e.sha256);
    // Milliseconds are shown as seconds with one decimal; 1234 ms reads as "1.2".
    case Duration: return QString::number(static_cast<double>(e.durationMs) / 1000.0, 'f', 1);
    }
    return {};
}

QString JournalTableModel::channelText(const std::string& channel) { return channel == "command" ? "команда" : text(channel); }

QString JournalTableModel::directionText(const std::string& direction)
{
    if (direction == kv::journal::ToMachine) return "на станок";
    if (direction == kv::journal::FromMachine) return "со станка";
    if (direction == kv::journal::RemovedOnMachine) return "удалено на станке";
    return text(direction);
}

QString JournalTableModel::resultText(const std::string& result)
{
    if (result == kv::journal::Done) return "выполнено";
    if (result == kv::journal::Failed) return "ошибка";
    if (result == kv::journal::Stopped) return "остановлено";
    return text(result);
}

QString JournalTableModel::localTime(const kv::JournalEntry& entry)
{
    // An unparsable timestamp is shown as stored. Otherwise the entry's own offset is added to
    // UTC.
    QDateTime utc = QDateTime::fromString(text(entry.timeUtc), Qt::ISODate);
    if (!utc.isValid()) return text(entry.timeUtc);
    const int offset = entry.utcOffsetMinutes;
    // The sign is a minus character rather than a hyphen. An offset of -90 minutes reads as
    // "(UTC−01:30)", using the absolute value's hours and minutes.
    const QString sign = offset < 0 ? "−" : "+";
    return utc.toUTC().addSecs(offset * 60).toString("yyyy-MM-dd HH:mm:ss") +
           QString(" (UTC%1%2:%3)").arg(sign).arg(std::abs(offset) / 60, 2, 10, QChar('0')).arg(std::abs(offset) % 60, 2, 10, QChar('0'));
}

QString JournalTableModel::details(const kv::JournalEntry& e)
{
    QStringList lines;
    lines << "Время: " + localTime(e) + ", UTC " + text(e.timeUtc);
    lines << "Канал: " + channelText(e.channel) + ", " + directionText(e.direction);
    lines << "Станок: " + text(e.machine);
    lines << "Имя на станке: " + text(e.remoteName);
    lines << "Файл на ПК: " + text(e.localPath);
    lines << "Байт: " + bytesText(e);
    // A missing digest shows as a dash rather than an empty field.
    lines << "SHA-256: " + (e.sha256.empty() ? QString("—") : text(e.sha256));
    if (!e.mode.empty()) lines << "Режим: " + text(e.mode);
    if (!e.access.empty())
        lines << "Доступ: " + (e.access == "administrator" ? QString("администратор") : e.access == "user" ? QString("пользователь") : text(e.access));
    // The duration uses the same one-decimal form as the table's column.
    lines << "Результат: " + resultText(e.result) + QString(", %1 с").arg(static_cast<double>(e.durationMs) / 1000.0, 0, 'f', 1);
    if (!e.message.empty()) lines << "Сообщение:" << text(e.message);
    return lines.join('\n');
}

TfrmJournal::TfrmJournal(kv::Journal& journal, QWidget* parent) : QDialog(parent), journal_(journal)
{
    setWindowTitle("Журнал передач");
    resize(fittedSize(this, {1100, 640}));

    // The scope box stays hidden until offerShop supplies a shop connection; index 1 is the whole
    // shop.
    cbxScope = new QComboBox(this);
    cbxScope->addItems({"Этот ПК", "Весь цех"});
    cbxScope->setVisible(false);

    edtText = new QLineEdit(this);
    edtText->setPlaceholderText("имя, путь, сообщение, SHA-256");
    edtText->setClearButtonEnabled(true);
    cbxMachine = new QComboBox(this);
    cbxMachine->setEditable(true);
    // The empty first item leaves the machine unfiltered.
    cbxMachine->addItem(QString());
    // A machine chosen in the picker is journalled as "NAME (where)", its
    // FTP, command and line entries each naming another "where": it is
    // offered once, by its name, which finds them all.
    QStringList machines;
    for (const std::string& machine : journal_.machines()) {
        QString shown = text(machine);
        // Only a trailing " (…)" is stripped, and only when it does not start the name. "Mill
        // (FTP)" becomes "Mill", and the names that remain are offered once each.
        const qsizetype where = shown.lastIndexOf(" (");
        if (where > 0 && shown.endsWith(')')) shown.truncate(where);
        if (!machines.contains(shown)) machines << shown;
    }
    cbxMachine->addItems(machines);
    cbxMachine->setMinimumContentsLength(16);
    cbxChannel = new QComboBox(this);
    // Each item's data is the filter's value, and an empty value matches every channel.
    cbxChannel->addItem("все", QString());
    cbxChannel->addItem("FTP", "FTP");
    cbxChannel->addItem("RS232", "RS232");
    cbxChannel->addItem("команда", "command");
    cbxResult = new QComboBox(this);
    cbxResult->addItem("все", QString());
    cbxResult->addItem("выполнено", kv::journal::Done);
    cbxResult->addItem("ошибка", kv::journal::Failed);
    cbxResult->addItem("остановлено", kv::journal::Stopped);
    // "not done" is passed to the filter as a result value like the others.
    cbxResult->addItem("не выполнено", "not done");
    dteSince = new TDateBox(this);
    dteUntil = new TDateBox(this);

    // Two rows of filters, so that the window fits a 1024-pixel screen.
    auto* textFilters = new QHBoxLayout;
    auto* choiceFilters = new QHBoxLayout;
    textFilters->addWidget(cbxScope);
    const auto labelled = [&](QHBoxLayout* row, const QString& caption, QWidget* field, int stretch = 0) {
        auto* label = new QLabel(caption, this);
        label->setBuddy(field);
        row->addWidget(label);
        row->addWidget(field, stretch);
    };
    // The text field takes the room the other filters leave.
    edtText->setMinimumWidth(edtText->fontMetrics().horizontalAdvance(edtText->placeholderText()) + 40);
    labelled(textFilters, "&Найти:", edtText, 1);
    labelled(textFilters, "&Станок:", cbxMachine, 1);
    labelled(choiceFilters, "&Канал:", cbxChannel);
    labelled(choiceFilters, "&Результат:", cbxResult);
    labelled(choiceFilters, "&С:", dteSince);
    labelled(choiceFilters, "&по:", dteUntil);
    choiceFilters->addStretch(1);
    auto* filters = new QVBoxLayout;
    filters->addLayout(textFilters);
    filters->addLayout(choiceFilters);

    tblEntries = new QTableView(this);
    tblEntries->setModel(&model_);
    tblEntries->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblEntries->setSelectionMode(QAbstractItemView::SingleSelection);
    tblEntries->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tblEntries->setWordWrap(false);
    tblEntries->verticalHeader()->hide();
    // Rows of one height: the view never measures 100,000 rows.
    tblEntries->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tblEntries->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    // One width for each of the ColumnCount logical columns, in enum order.
    const int widths[JournalTableModel::ColumnCount] = {225, 95, 75, 100, 190, 170, 190, 85, 360, 130, 110, 120};
    for (int column = 0; column < JournalTableModel::ColumnCount; ++column) tblEntries->setColumnWidth(column, widths[column]);
    // The PC is shown for the shop's entries only, as the first column.
    tblEntries->horizontalHeader()->moveSection(JournalTableModel::Pc, 0);
    tblEntries->setColumnHidden(JournalTableModel::Pc, true);
    memDetails = new QPlainTextEdit(this);
    memDetails->setReadOnly(true);
    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(tblEntries);
    split->addWidget(memDetails);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);

    lblReach = new QLabel(this);
    btnExport = new QPushButton("Экспорт CSV…", this);
    btnClose = new QPushButton("Закрыть", this);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(lblReach, 1);
    bottom->addWidget(btnExport);
    bottom->addWidget(btnClose);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(split, 1);
    layout->addLayout(bottom);

    // Typing settles for a moment before the journal is read again.
    typing_ = new QTimer(this);
    // Each keystroke restarts the single-shot timer, so the filter is applied 250 ms after the
    // last one.
    typing_->setSingleShot(true);
    typing_->setInterval(250);
    connect(typing_, &QTimer::timeout, this, [this] { refresh(); });
    connect(edtText, &QLineEdit::textChanged, typing_, qOverload<>(&QTimer::start));
    connect(cbxMachine, &QComboBox::editTextChanged, typing_, qOverload<>(&QTimer::start));
    // Choices in the combo boxes and date boxes refresh at once, without the delay.
    for (QComboBox* box : {cbxChannel, cbxResult, cbxScope})
        connect(box, &QComboBox::currentIndexChanged, this, [this] { refresh(); });
    for (TDateBox* box : {dteSince, dteUntil}) connect(box, &TDateBox::dateChanged, this, [this] { refresh(); });
    connect(tblEntries->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { showDetails(); });
    // After each reset the details pane follows the current row, or clears if there is none.
    connect(&model_, &QAbstractItemModel::modelReset, this, [this] { showDetails(); });
    // Enter filters: no button that writes a file is the default.
    for (QPushButton* button : {btnExport, btnClose}) button->setAutoDefault(false);
    connect(edtText, &QLineEdit::returnPressed, this, [this] { refresh(); });
    connect(btnExport, &QPushButton::clicked, this, [this] { btnExportClick(); });
    connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
    // The window opens showing this PC's journal, because the scope box starts at index 0.
    refresh();
}

kv::JournalFilter TfrmJournal::filter() const
{
    kv::JournalFilter f;
    // Text and machine are trimmed, and the combo boxes contribute their item data rather than the
    // shown captions.
    f.text = edtText->text().trimmed().toStdString();
    f.machine = cbxMachine->currentText().trimmed().toStdString();
    f.channel = cbxChannel->currentData().toString().toStdString();
    f.result = cbxResult->currentData().toString().toStdString();
    f.since = dteSince->bound().toStdString();
    f.until = dteUntil->bound().toStdString();
    return f;
}

void TfrmJournal::offerShop(const kv::ShopConnection& connection)
{
    shop_ = connection;
    // Without a shop the box stays hidden, so showingShop is always false.
    cbxScope->setVisible(!shop_.empty());
}

bool TfrmJournal::showingShop() const { return !shop_.empty() && cbxScope->currentIndex() == 1; }

void TfrmJournal::refresh()
{
    // Stopping the timer keeps a pending keystroke from triggering a second, identical refresh.
    typing_->stop();
    if (showingShop()) {
        // One reader is made and reused for later refreshes. Its callback runs on the reader's
        // thread, so each answer is queued to the model's thread, and `this` must outlive the
        // reader.
        if (!reader_) {
            // Answers come on the reader's thread and are taken on this one.
            reader_ = std::make_unique<kv::ShopReader>(shop_, [this](kv::ShopReader::Answer answer) {
                QMetaObject::invokeMethod(
                    &model_, [this, answer = std::move(answer)] { model_.answered(answer); }, Qt::QueuedConnection);
            });
            model_.counted = [this](std::optional<std::int64_t> count, const std::string& error) { shopCounted(count, error); };
        }
        // Export stays off until the count arrives, because rowCount is zero before then.
        model_.show(*reader_, filter());
        tblEntries->setColumnHidden(JournalTableModel::Pc, false);
        lblReach->setText("Журнал цеха: чтение с сервера…");
        btnExport->setEnabled(false);
        return;
    }
    model_.show(journal_, filter());
    tblEntries->setColumnHidden(JournalTableModel::Pc, true);
    // An empty oldest time means the journal has no entries.
    const std::string oldest = journal_.oldestTime();
    QString reach = oldest.empty() ? QString("Журнал пуст.")
                                   : "Журнал хранит записи с " + shownDate(oldest) + ".";
    lblReach->setText(reach + QString(" Показано записей: %1.").arg(model_.rowCount()));
    btnExport->setEnabled(model_.rowCount() > 0);
}

void TfrmJournal::shopCounted(std::optional<std::int64_t> count, const std::string& error)
{
    // A count arriving after the user has gone back to this PC is ignored.
    if (!showingShop()) return;
    if (!count) {
        // The server cannot be read: this PC's journal again, and why.
        QSignalBlocker quiet(cbxScope);
        cbxScope->setCurrentIndex(0);
        refresh();
        lblReach->setText("Весь цех не показан: " + QString::fromStdString(kv::visibleText(error)));
        return;
    }
    lblReach->setText(QString("Журнал цеха на сервере. Показано записей: %1.").arg(model_.rowCount()));
    btnExport->setEnabled(model_.rowCount() > 0);
}

void TfrmJournal::showDetails()
{
    const QModelIndex current = tblEntries->currentIndex();
    if (!current.isValid()) {
        memDetails->clear();
        return;
    }
    const kv::JournalEntry* entry = model_.entryAt(current.row());
    // A row whose page is still pending shows empty details.
    memDetails->setPlainText(entry ? JournalTableModel::details(*entry) : QString());
}

void TfrmJournal::btnExportClick()
{
    FileDialogRequest request;
    request.kind = FileDialogRequest::Kind::Save;
    request.title = "Экспорт CSV";
    request.fileName = "journal.csv";
    request.filter = "CSV|*.csv";
    request.defaultSuffix = "csv";
    const auto path = UiDialogs::chooseFile(this, request);
    // A cancelled dialog writes nothing.
    if (!path) return;
    // Every entry shown, written as it is read; the shop's with their PC first.
    kv::ReplacementFile out(localPath(*path));
    // What the window shows, as it shows it; kvtool journal --csv keeps the
    // journal's own values for programs that read them.
    const bool shop = showingShop();
    const std::string header = shownCsvHeader(model_, shop);
    // A file that cannot be opened, or a header that fails to write, counts as not written. In
    // that case no read is tried and no commit is made.
    bool written = out.ok() && out.write(header.data(), header.size());
    // `read` starts out equal to `written`, so a failed header is reported as a write failure
    // rather than an unfinished read.
    bool read = written;
    if (shop && written) {
        // Read on a thread of its own: the window keeps drawing meanwhile.
        const kv::JournalFilter shown = filter();
        // The task borrows `out`, `written` and `shown` by reference, so the loop below must wait
        // for it to finish before they go out of scope.
        auto exported = std::async(std::launch::async, [&] { return writeShopCsv(shop_, shown, out, written); });
        while (exported.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
        read = exported.get();
    } else if (written) {
        // Local entries are read through the same callback shape, which stops at the first failed
        // write.
        read = journal_.forEachEntry(filter(), 0, -1, [&](const kv::JournalEntry& entry) {
            const std::string line = shownCsvLine(entry, nullptr);
            written = out.write(line.data(), line.size());
            return written;
        });
    }
    // A commit is tried only when every write succeeded and the read reached its end; it is
    // reached only through the second test.
    if (written && !read)
        UiDialogs::message(this, "Журнал прочитан не до конца: " + *path + " не записан", "Ошибка");
    else if (!written || !out.commit(true))
        UiDialogs::message(this, "Не удалось записать " + *path + ": " + text(out.error()), "Ошибка");
    else
        lblReach->setText(writtenText(*path));
}
