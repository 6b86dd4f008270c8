// The transfer journal's window: the entries newest first, filtered by text,
// machine, channel, result and dates, with the chosen entry shown whole and
// the shown entries exported as CSV.
#pragma once

#include "core/journal.h"
#include "shop/shopreader.h"
#include "shop/shopserver.h"

#include <QAbstractTableModel>
#include <QDialog>

#include <deque>
#include <map>
#include <optional>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QComboBox;
class TDateBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class QTimer;

// The entries as table rows, read from the journal a page at a time as the
// view shows them: a journal of any size costs the few pages on screen.
class JournalTableModel : public QAbstractTableModel {
public:
    enum Column { Time, Result, Channel, Direction, Machine, RemoteName, LocalPath, Bytes, Message, Digest, Duration, Pc, ColumnCount };
    static constexpr int PageRows = 200;
    static constexpr std::size_t KeptPages = 16;

    // Shows the entries of `journal` that pass `filter`, newest first.
    void show(const kv::Journal& journal, const kv::JournalFilter& filter);
    // The same from the shop's server, every PC's, the PC named in a column,
    // read by `reader` on its own thread: the rows come once the count is
    // known, each page's entries once they have arrived.
    void show(kv::ShopReader& reader, const kv::JournalFilter& filter);
    // What the reader brought (on the window's thread); `counted` hears of
    // the count, or of why there is none.
    void answered(const kv::ShopReader::Answer& answer);
    std::function<void(std::optional<std::int64_t> count, const std::string& error)> counted;
    // The entry of a row, read when first asked for; null outside the rows
    // (and, from the shop, until its page has arrived).
    const kv::JournalEntry* entryAt(int row) const;
    // The PC that wrote the entry of a row (the shop's view only).
    QString pcAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The words the window uses for the journal's own.
    static QString channelText(const std::string& channel);
    static QString directionText(const std::string& direction);
    static QString resultText(const std::string& result);
    // A column's text for an entry, as the table shows it (not the PC's).
    static QString shownText(const kv::JournalEntry& entry, int column);
    // Local time of the entry, with its offset from UTC.
    static QString localTime(const kv::JournalEntry& entry);
    // The entry in full, a field a line.
    static QString details(const kv::JournalEntry& entry);

private:
    const kv::ShopEntry* itemAt(int row) const;

    // Where the rows come from: a page of them from an offset, or the shop's
    // reader.
    std::function<std::vector<kv::ShopEntry>(std::int64_t offset, std::int64_t limit)> read_;
    kv::ShopReader* reader_ = nullptr;
    kv::JournalFilter filter_;
    std::uint64_t countRequest_ = 0;
    // Pages asked of the reader, by their first row: the request's number.
    mutable std::map<int, std::uint64_t> asked_;
    int rows_ = 0;
    // The pages read lately, by their first row; the oldest goes first.
    mutable std::deque<std::pair<int, std::vector<kv::ShopEntry>>> pages_;
};

class TfrmJournal : public QDialog {
public:
    explicit TfrmJournal(kv::Journal& journal, QWidget* parent = nullptr);

    // "Этот ПК" or "Весь цех", shown when a shop's server is set.
    QComboBox* cbxScope;
    QLineEdit* edtText;
    QComboBox* cbxMachine;
    QComboBox* cbxChannel;
    QComboBox* cbxResult;
    TDateBox* dteSince;
    TDateBox* dteUntil;
    QTableView* tblEntries;
    QPlainTextEdit* memDetails;
    QLabel* lblReach;
    QPushButton* btnExport;
    QPushButton* btnClose;

    JournalTableModel& model() { return model_; }
    // Offers "Весь цех": the shop's journal on this server.
    void offerShop(const kv::ShopConnection& connection);
    bool showingShop() const;
    // The filter as the controls set it.
    kv::JournalFilter filter() const;
    // Reads the entries again under the present filter.
    void refresh();
    void btnExportClick();

private:
    void showDetails();
    void shopCounted(std::optional<std::int64_t> count, const std::string& error);

    kv::Journal& journal_;
    JournalTableModel model_;
    kv::ShopConnection shop_;
    // Made when the shop's view is first chosen; ends before the model.
    std::unique_ptr<kv::ShopReader> reader_;
    QTimer* typing_;
};
