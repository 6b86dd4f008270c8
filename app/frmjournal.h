// The transfer journal's window: the entries newest first, filtered by text,
// machine, channel, result and dates, with the chosen entry shown whole and
// the shown entries exported as CSV.
#pragma once

#include "core/journal.h"

#include <QAbstractTableModel>
#include <QDialog>

#include <vector>

class QComboBox;
class TDateBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class QTimer;

// The entries as table rows.
class JournalTableModel : public QAbstractTableModel {
public:
    enum Column { Time, Result, Channel, Direction, Machine, RemoteName, LocalPath, Bytes, Message, Digest, Duration, ColumnCount };

    void setEntries(std::vector<kv::JournalEntry> entries);
    const std::vector<kv::JournalEntry>& entries() const { return entries_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The words the window uses for the journal's own.
    static QString channelText(const std::string& channel);
    static QString directionText(const std::string& direction);
    static QString resultText(const std::string& result);
    // Local time of the entry, with its offset from UTC.
    static QString localTime(const kv::JournalEntry& entry);
    // The entry in full, a field a line.
    static QString details(const kv::JournalEntry& entry);

private:
    std::vector<kv::JournalEntry> entries_;
};

class TfrmJournal : public QDialog {
public:
    explicit TfrmJournal(kv::Journal& journal, QWidget* parent = nullptr);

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
    // The filter as the controls set it.
    kv::JournalFilter filter() const;
    // Reads the entries again under the present filter.
    void refresh();
    void btnExportClick();

private:
    void showDetails();

    kv::Journal& journal_;
    JournalTableModel model_;
    QTimer* typing_;
};
